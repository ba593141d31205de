/*
 * Pins the JSON form of the invoice record and of the larger shapes built around it: a backup
 * entry that flattens the invoice into itself, the full invoice with its lists, the list item and
 * the statistics. One sample invoice and its expected text are shared by the writing tests, so a
 * change to the invoice's members shows up in several places. The reading tests build entries from
 * a table of required members, then drop or add some to reach each rule.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/models/invoice.hpp"
#include "db/models/invoice_details.hpp"

namespace fakton::db::models {
namespace {

// ---------------------------------------------------------------- fixtures

// A foreign-currency invoice with most optional fields empty.
Invoice sample_invoice() {
    Invoice inv;
    inv.id = 42;
    inv.ksef_number = "5260250274-20250312-0100A0B1C2D3-4E";
    inv.direction = records::Direction::received;
    inv.invoice_type = records::InvoiceType::VAT_CORRECTING;
    inv.invoice_number = "FV/1/2025";
    inv.issue_date = "2025-03-12";
    inv.contractor_id = 7;
    inv.currency_code = "EUR";
    // `table_no` is left empty on purpose: the nested object must still write it as null, not drop
    // it.
    inv.exchange_rate_info = ExchangeRateInfo{4.1778, "2025-03-10", std::nullopt};
    inv.net_total = 100.0;
    inv.vat_total = 23.0;
    inv.gross_total = 123.0;
    inv.amount_due = -5.5;
    inv.is_paid = true;
    inv.is_read = true;
    inv.ksef_status = records::KsefStatus::synced;
    inv.has_upo_xml = true;
    // An empty string is not the same as absent: this is written as "" while unset optionals are
    // written as null.
    inv.notes = "";
    inv.correction_type = "1";
    inv.contractor_is_gv = true;
    inv.company_id = 2;
    inv.created_at = "2025-03-12 10:00:00";
    inv.updated_at = "2025-03-12 10:05:00";
    inv.xml_content = "<Faktura/>";  // never written
    return inv;
}

// Members appear in the order of the record's spec, and the comparison is on exact text, so moving
// a member breaks it. The same constant is embedded in the full-invoice test and parsed for the
// generic-value test.
constexpr const char* kInvoiceCompact =
    R"({"id":42,"ksef_number":"5260250274-20250312-0100A0B1C2D3-4E","ksef_reference_number":null,)"
    R"("direction":"received","invoice_type":"VAT_CORRECTING","invoice_number":"FV/1/2025",)"
    R"("issue_date":"2025-03-12","sale_date":null,"period_start":null,"period_end":null,"due_date":null,)"
    R"("contractor_id":7,"currency_code":"EUR","exchange_rate_info":{"rate":4.1778,"date":"2025-03-10",)"
    R"("table_no":null},"vat_exchange_rate":null,"net_total":100.0,"vat_total":23.0,"gross_total":123.0,)"
    R"("amount_due":-5.5,"payment_method":null,"is_paid":true,"internal_is_paid":false,"payment_date":null,)"
    R"("payment_description":null,"system_info":null,"client_number":null,"additional_descriptions":null,)"
    R"("order_number":null,"order_date":null,"is_split_payment":false,"is_cash_accounting":false,)"
    R"("is_self_billing":false,"is_reverse_charge":false,"margin_procedure_type":null,"is_read":true,)"
    R"("issue_place":null,"xml_creation_timestamp":null,"ksef_status":"synced","ksef_send_error":null,)"
    R"("qr_code_url":null,"verification_code":null,"upo_timestamp":null,"has_upo_xml":true,"use_iban":false,)"
    R"("nbp_rate":null,"nbp_rate_date":null,"nbp_rate_table_no":null,"notes":"","correction_reason":null,)"
    R"("correction_type":"1","correction_period":null,"contractor_is_jst":false,"contractor_is_gv":true,)"
    R"("document_kind":"invoice","parent_proforma_id":null,"proforma_status":null,)"
    R"("realized_as_invoice_id":null,"company_id":2,"created_at":"2025-03-12 10:00:00",)"
    R"("updated_at":"2025-03-12 10:05:00"})";

// The backup entry's shape: the invoice's members first, then the entry's own.
struct BackupEntry {
    Invoice invoice;
    std::optional<ContractorSnapshot> contractor_snapshot;
    std::vector<InvoiceLineItem> line_items;
    bool operator==(const BackupEntry&) const = default;
    static const auto& json_spec() {
        // `flatten` puts the invoice's members directly into the entry's object, with no `invoice`
        // key around them. The two members after it have defaults, so an entry that lacks them
        // still reads.
        static const auto spec = records::json_record<BackupEntry>(
            "BackupEntry", records::flatten(&BackupEntry::invoice),
            records::field("contractor_snapshot", &BackupEntry::contractor_snapshot).or_default(),
            records::field("line_items", &BackupEntry::line_items).or_default());
        return spec;
    }
};

// The 21 members a backup entry must hold, in table order, with valid values.
const std::vector<std::pair<std::string, std::string>> kRequired = {
    {"id", "1"},
    {"direction", R"("issued")"},
    {"invoice_type", R"("VAT")"},
    {"invoice_number", R"("FV/2")"},
    {"issue_date", R"("2025-01-02")"},
    {"currency_code", R"("PLN")"},
    {"net_total", "10"},
    {"vat_total", "2.3"},
    {"gross_total", "12.3"},
    {"is_paid", "false"},
    {"internal_is_paid", "false"},
    {"is_split_payment", "false"},
    {"is_cash_accounting", "false"},
    {"is_self_billing", "false"},
    {"is_reverse_charge", "false"},
    {"is_read", "true"},
    {"ksef_status", R"("draft")"},
    {"use_iban", "false"},
    {"company_id", "2"},
    {"created_at", R"("2025-01-02 08:00:00")"},
    {"updated_at", R"("2025-01-02 08:00:00")"},
};

// An entry object of the required members, without `drop`, with `extra` members added.
std::string entry(const std::vector<std::string>& drop = {}, const std::string& extra = "") {
    std::string out = "{";
    // The loop writes the members in table order without spaces, which keeps byte columns
    // predictable. Dropping a key before adding it again through `extra` replaces its value, while
    // adding it without dropping makes a duplicate.
    for (const auto& [key, value] : kRequired) {
        if (std::find(drop.begin(), drop.end(), key) != drop.end()) continue;
        // A size above 1 means something follows the opening brace, so the comma is right even
        // when the first member was dropped.
        if (out.size() > 1) out += ",";
        out += "\"" + key + "\":" + value;
    }
    if (!extra.empty()) out += (out.size() > 1 ? "," : "") + extra;
    return out + "}";
}

std::string read_outcome(const std::string& text) {
    // Reads straight from text, since repeated keys and error positions would be lost by parsing
    // to a generic value first.
    auto r = records::read_json_text<BackupEntry>(text);
    return r ? "ok" : r.error();
}

// ---------------------------------------------------------------- written forms

TEST(InvoiceRecord, ObjectFormHasTheSixtyMembersInOrderWithoutXml) {
    const Invoice inv = sample_invoice();
    EXPECT_EQ(records::write_json_compact(inv), kInvoiceCompact);
    // The ordered parser is used to count the members that were really written. The sample sets
    // `xml_content`, so its absence shows that it is skipped and not merely empty.
    const auto object = nlohmann::ordered_json::parse(records::write_json_compact(inv));
    EXPECT_EQ(object.size(), 60u);
    EXPECT_FALSE(object.contains("xml_content"));
}

TEST(InvoiceRecord, GenericValueHasTheSameMembersSortedByKey) {
    const Invoice inv = sample_invoice();
    const nlohmann::json generic = records::to_json_value(inv);
    // This comparison ignores member order, because both sides hold sorted keys. The checks on the
    // dumped text below then pin that order at the start and the end.
    EXPECT_EQ(generic, nlohmann::json::parse(kInvoiceCompact));
    const std::string dumped = generic.dump();
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(dumped.rfind(R"({"additional_descriptions":null,"amount_due":-5.5,"client_number":null,)", 0), 0u)
        << dumped;
    EXPECT_NE(dumped.find(R"("vat_total":23.0,"verification_code":null,"xml_creation_timestamp":null})"), std::string::npos);
}

TEST(InvoiceRecord, FlattenedFormOpensTheBackupEntryAndReadsBack) {
    BackupEntry e{sample_invoice(), std::nullopt, {}};
    const std::string indented = records::write_json_indented(e);
    // `id` stands at the first indent level, directly in the entry, which shows that the invoice
    // is flattened and not nested.
    EXPECT_EQ(indented.rfind("{\n  \"id\": 42,\n  \"ksef_number\": \"5260250274-20250312-0100A0B1C2D3-4E\",\n", 0), 0u);
    // The closing brace is part of the searched text, so the entry's own two members must come
    // last, right after the invoice's final one.
    EXPECT_NE(indented.find("  \"updated_at\": \"2025-03-12 10:05:00\",\n  \"contractor_snapshot\": null,\n"
                            "  \"line_items\": []\n}"),
              std::string::npos)
        << indented;

    auto back = records::read_json_text<BackupEntry>(indented);
    ASSERT_TRUE(back) << back.error();
    // The sample has XML but the written entry does not, so the field is cleared before comparing.
    // Otherwise the two entries would differ even after a correct read.
    e.invoice.xml_content.reset();  // the one field that does not travel
    EXPECT_EQ(*back, e);
}

// ---------------------------------------------------------------- reading a backup entry

TEST(InvoiceRecord, BackupEntryReadingRules) {
    // Without `is_read` the entry holds 20 members of 418 bytes, 19 commas and 2 braces, 439 in
    // all, so the missing member is reported at the closing brace. A second `is_paid` is refused
    // at its key, before its null is looked at. Names are case-sensitive: "Notes" counts as an
    // unknown member and is skipped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {entry(), "ok"},
        {entry({"is_read"}), "missing field `is_read` at line 1 column 439"},
        {entry({"use_iban"}), "missing field `use_iban`"},
        // Several missing: the first in table order is named.
        {entry({"updated_at", "internal_is_paid", "currency_code"}), "missing field `currency_code`"},
        {entry({}, R"("is_paid":null)"), "duplicate field `is_paid`"},
        {entry({"is_paid"}, R"("is_paid":null)"), "invalid type: null, expected a boolean"},
        {entry({"is_paid"}, R"("is_paid":1)"), "invalid type: integer `1`, expected a boolean"},
        {entry({"id"}, R"("id":1.0)"), "invalid type: floating point `1.0`, expected i64"},
        {entry({}, R"("document_kind":"Invoice")"),
         "unknown variant `Invoice`, expected `invoice` or `proforma`"},
        {entry({}, R"("notes":5)"), "invalid type: integer `5`, expected a string"},
        {entry({}, R"("exchange_rate_info":{"rate":4})"), "missing field `date`"},
        {entry({}, R"("own_party_name":"X","xml_content":"<a/>","notes":null)"), "ok"},
        {entry({}, R"("Notes":"x")"), "ok"},
    };
    for (const auto& [text, expected] : cases) {
        const std::string got = read_outcome(text);
        // Text errors end with a position; the table gives it only where it matters.
        EXPECT_EQ(got.substr(0, expected.size()), expected) << text;
    }
}

TEST(InvoiceRecord, OldBackupEntryReadsAsInvoiceWithMarksOffAndOptionalsAbsent) {
    // The entry holds just the required members plus two extras, so the values checked below come
    // from defaults unless the text names them. `notes` given as null ends up absent, the same as
    // if it were missing.
    auto e =
        records::read_json_text<BackupEntry>(entry({}, R"("notes":null,"exchange_rate_info":{"rate":4,"date":"d"})"));
    ASSERT_TRUE(e) << e.error();
    const Invoice& inv = e->invoice;
    // A missing `document_kind` reads as an invoice, so entries written without that member keep
    // their meaning.
    EXPECT_EQ(inv.document_kind, records::DocumentKind::invoice);
    EXPECT_FALSE(inv.has_upo_xml);
    EXPECT_FALSE(inv.contractor_is_jst);
    EXPECT_FALSE(inv.contractor_is_gv);
    EXPECT_FALSE(inv.notes);
    EXPECT_FALSE(inv.ksef_number);
    EXPECT_FALSE(inv.proforma_status);
    EXPECT_FALSE(inv.xml_content);
    EXPECT_EQ(inv.exchange_rate_info, (ExchangeRateInfo{4.0, "d", std::nullopt}));
    EXPECT_EQ(inv.vat_total, 2.3);
    EXPECT_TRUE(inv.is_read);
}

// ---------------------------------------------------------------- full invoice, list, statistics

TEST(InvoiceDetails, EmptyListsAreArraysAndAbsentPartsNull) {
    InvoiceWithDetails d;
    d.invoice = sample_invoice();
    const std::string compact = records::write_json_compact(d);
    // The ordered parser keeps the written order, so the list of keys below checks the sequence
    // and not just the set.
    const auto object = nlohmann::ordered_json::parse(compact);
    ASSERT_EQ(object.size(), 13u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"invoice", "line_items", "vat_summary", "contractor",
                                              "contractor_snapshot", "bank_accounts", "payment_adjustments",
                                              "xml_content", "attachments", "advance_links", "settlement_links",
                                              "correction_links", "additional_subjects"}));
    // The `xml_content` at this level is a field of its own. It is null here although the nested
    // invoice has XML set, so the invoice's copy is neither written nor passed up.
    EXPECT_EQ(compact, std::string(R"({"invoice":)") + kInvoiceCompact +
                           R"(,"line_items":[],"vat_summary":[],"contractor":null,"contractor_snapshot":null,)"
                           R"("bank_accounts":[],"payment_adjustments":[],"xml_content":null,"attachments":[],)"
                           R"("advance_links":[],"settlement_links":[],"correction_links":[],)"
                           R"("additional_subjects":[]})");

    d.xml_content = "<Faktura/>";
    d.contractor = Contractor{};
    d.contractor->name = "Żabka";
    // Dumping the generic value sorts the keys, so `additional_subjects` opens the text and
    // `xml_content` closes it.
    const std::string generic = records::to_json_value(d).dump();
    EXPECT_EQ(generic.rfind(R"({"additional_subjects":[],"advance_links":[],"attachments":[],)", 0), 0u);
    EXPECT_NE(generic.find(R"("vat_summary":[],"xml_content":"<Faktura/>"})"), std::string::npos);
    EXPECT_NE(generic.find(R"("name":"Żabka")"), std::string::npos);
}

TEST(InvoiceDetails, ListItemWritesUnreadableCodesAsObjects) {
    InvoiceListItem item;
    item.id = 9;
    item.direction = records::Direction::issued;
    // A code that could not be read is kept as its original text and written as an object with the
    // key `unreadable`. A reader can then tell it from a valid code, which is a plain string.
    item.invoice_type = records::Unreadable{"<nieczytelna>"};
    item.invoice_number = "PF/1";
    item.issue_date = "2025-02-28";
    // Set one day apart from `issue_date`, so that swapping the two members would be noticed.
    item.month_assignment_date = "2025-02-27";
    item.currency_code = "PLN";
    item.net_total = 1.5;
    item.gross_total = 2;
    item.ksef_status = records::Unreadable{"queued"};
    item.document_kind = records::DocumentKind::proforma;
    item.company_id = 2;
    item.has_number_clash = true;
    EXPECT_EQ(records::write_json_compact(item),
              R"({"id":9,"direction":"issued","invoice_type":{"unreadable":"<nieczytelna>"},"invoice_number":"PF/1",)"
              R"("issue_date":"2025-02-28","month_assignment_date":"2025-02-27","due_date":null,)"
              R"("contractor_name":null,"currency_code":"PLN","net_total":1.5,"gross_total":2.0,)"
              R"("ksef_status":{"unreadable":"queued"},"ksef_number":null,"ksef_send_error":null,"is_paid":false,)"
              R"("internal_is_paid":false,"is_read":false,"nbp_rate":null,"nbp_rate_date":null,)"
              R"("has_attachment":false,"qr_code_url":null,"document_kind":"proforma","proforma_status":null,)"
              R"("realized_as_invoice_id":null,"company_id":2,"has_whitelist_alert":false,"has_number_clash":true})");
}

TEST(InvoiceDetails, StatisticsAndMonthSummary) {
    // The four counts are positional and all different, so a swapped pair of fields changes the
    // text.
    EXPECT_EQ(records::write_json_compact(DashboardStats{3, 1, 2, 0}),
              R"({"issued_this_month":3,"received_this_month":1,"drafts":2,"ready_to_send":0})");

    // A summary with no data still writes its zeros and both empty lists, so a reader finds the
    // same members in each case.
    EXPECT_EQ(records::write_json_compact(MonthlyAmountSummary{}),
              R"({"issued_gross_pln":0.0,"received_gross_pln":0.0,"issued_missing_rate_count":0,)"
              R"("received_missing_rate_count":0,"issued_by_currency":[],"received_by_currency":[]})");

    MonthlyAmountSummary s;
    s.issued_gross_pln = 1230.0;
    s.issued_missing_rate_count = 1;
    // EUR has one invoice without a rate, so its `gross_pln` is absent and must be written as
    // null, not as 0. PLN needs no conversion, and its 1230 is the same in both gross fields.
    s.issued_by_currency = {{"EUR", 100, 23, 123, std::nullopt, 1}, {"PLN", 1000, 230, 1230, 1230, 0}};
    EXPECT_EQ(records::write_json_compact(s),
              R"({"issued_gross_pln":1230.0,"received_gross_pln":0.0,"issued_missing_rate_count":1,)"
              R"("received_missing_rate_count":0,"issued_by_currency":[{"currency_code":"EUR","net_total":100.0,)"
              R"("vat_total":23.0,"gross_total":123.0,"gross_pln":null,"missing_rate_count":1},)"
              R"({"currency_code":"PLN","net_total":1000.0,"vat_total":230.0,"gross_total":1230.0,)"
              R"("gross_pln":1230.0,"missing_rate_count":0}],"received_by_currency":[]})");
    // The keys inside the nested rows are sorted as well: `gross_pln` moves ahead of
    // `gross_total`, though the direct form writes it after.
    EXPECT_EQ(records::to_json_value(s)["issued_by_currency"][0].dump(),
              R"({"currency_code":"EUR","gross_pln":null,"gross_total":123.0,"missing_rate_count":1,)"
              R"("net_total":100.0,"vat_total":23.0})");
}

}  // namespace
}  // namespace fakton::db::models
