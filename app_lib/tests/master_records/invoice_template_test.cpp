/*
 * Checks three paths of the invoice template models: payloads read from JSON, templates written as
 * JSON, and templates rebuilt from SQLite rows. The payload tests feed run_cases a table of
 * reader, input text and expected outcome, where the outcome starts with "ok" or "error". Some
 * then read one value directly to see how missing, null and empty input end up in the fields. The
 * row test fills a MasterDb with a template and its child tables, decodes the rows and then spoils
 * the stored template to check the error texts.
 */
#include <SQLiteCpp/Statement.h>

#include "cases.hpp"
#include "db/models/invoice_template.hpp"

namespace fakton::db::models {
namespace {

using test::reads;
using test::run_cases;
using test::via_value;

using Create = CreateInvoiceTemplatePayload;
using Update = UpdateInvoiceTemplatePayload;

// `n` values: a name, then nulls.
std::string named(std::size_t n) { return n == 0 ? "[]" : test::array_of(n - 1).insert(1, n == 1 ? R"("T")" : R"("T",)"); }
// The create array up to and including `line_items`, then `extra`.
std::string create_array(const std::string& extra = "") {
    // Holds 18 values, with a list in the fourth place and `line_items` as the eighteenth. The
    // struct has 20 elements and the last two may be absent, so the cases below add nothing, one
    // value, two values, and then a third that makes 21 and is refused.
    return R"(["T",null,null,[],null,null,null,null,null,null,null,null,null,null,null,null,null,[])" + extra + "]";
}

// In object form both fields may be absent and an unknown key such as `display_order` is dropped.
// In array form the length must be exactly 2, nulls included. Numbers are not converted: the text
// "4" and the value 4.5 are both refused for the id. via_value also shows the value written back,
// so the expected text proves that absent fields come out as null.
TEST(TemplateBankAccountRowJson, Reading) {
    run_cases({
        {via_value<TemplateBankAccountRow>, "{}", R"(ok {"bank_account_id":null,"opis_rachunku":null})"},
        {via_value<TemplateBankAccountRow>, "[null,null]", R"(ok {"bank_account_id":null,"opis_rachunku":null})"},
        {via_value<TemplateBankAccountRow>, R"({"bank_account_id":4,"display_order":9})",
         R"(ok {"bank_account_id":4,"opis_rachunku":null})"},
        {via_value<TemplateBankAccountRow>, R"({"bank_account_id":"4"})", "error invalid type: string \"4\", expected i64"},
        {via_value<TemplateBankAccountRow>, R"({"bank_account_id":4.5})",
         "error invalid type: floating point `4.5`, expected i64"},
        {via_value<TemplateBankAccountRow>, R"({"opis_rachunku":true})",
         "error invalid type: boolean `true`, expected a string"},
        {via_value<TemplateBankAccountRow>, "[]", "error invalid length 0, expected struct TemplateBankAccountRow with 2 elements"},
        {via_value<TemplateBankAccountRow>, "[4]", "error invalid length 1, expected struct TemplateBankAccountRow with 2 elements"},
        {via_value<TemplateBankAccountRow>, "[4,null,null]", "error invalid length 3, expected fewer elements in array"},
        {via_value<TemplateBankAccountRow>, "4", "error invalid type: integer `4`, expected struct TemplateBankAccountRow"},
    });
}

// A missing list and a null list differ: `bank_accounts` may be absent but not null. The number
// 2147483648 is one above the i32 maximum. In a short array the reported length is the first
// position, counted from 0, that has no value and no default. Three values therefore fail at 4,
// because position 3 falls back to an empty list and position 4 cannot. Fields that are optional
// in an object still need their place in an array.
TEST(TemplatePayloadJson, CreateReading) {
    run_cases({
        {reads<Create>, R"({"name":"T","line_items":[]})", "ok"},
        {reads<Create>, R"({"line_items":[]})", "error missing field `name`"},
        {reads<Create>, R"({"name":"T"})", "error missing field `line_items`"},
        {reads<Create>, R"({"name":null,"line_items":[]})", "error invalid type: null, expected a string"},
        {reads<Create>, R"({"name":"T","line_items":[],"bank_accounts":null})", "error invalid type: null, expected a sequence"},
        {reads<Create>, R"({"name":"T","line_items":null})", "error invalid type: null, expected a sequence"},
        {reads<Create>, R"({"name":"T","line_items":[],"additional_subjects":null})",
         "error invalid type: null, expected a sequence"},
        {reads<Create>, R"({"name":"T","line_items":[],"payment_days":2147483648})",
         "error invalid value: integer `2147483648`, expected i32"},
        {reads<Create>, R"({"name":"T","line_items":[],"payment_days":"14"})", "error invalid type: string \"14\", expected i32"},
        {reads<Create>, R"({"name":"T","line_items":[],"is_paid":1})", "error invalid type: integer `1`, expected a boolean"},
        {reads<Create>, R"({"name":"T","line_items":[],"invoice_type":"FAKTURA"})",
         "error unknown variant `FAKTURA`, expected one of `VAT`, `VAT_CORRECTING`, `ADVANCE`, `ADVANCE_CORRECTING`, "
         "`SETTLEMENT`, `SETTLEMENT_CORRECTING`, `MARGIN`, `RR`, `SIMPLIFIED`"},
        {reads<Create>, R"({"name":"T","line_items":[],"additional_subjects":[{"name":"X"}]})", "error missing field `rola`"},
        {reads<Create>, R"({"name":"T","line_items":[],"bank_accounts":[[1]]})",
         "error invalid length 1, expected struct TemplateBankAccountRow with 2 elements"},
        {reads<Create>, "true", "error invalid type: boolean `true`, expected struct CreateInvoiceTemplatePayload"},
        {reads<Create>, named(2), "error invalid length 2, expected struct CreateInvoiceTemplatePayload with 20 elements"},
        {reads<Create>, named(3), "error invalid length 4, expected struct CreateInvoiceTemplatePayload with 20 elements"},
        {reads<Create>, R"(["T",null,null,[],null,null,null,null,null,null,null,null,null,null,null,null,null])", "error invalid length 17, expected struct CreateInvoiceTemplatePayload with 20 elements"},
        {reads<Create>, create_array(), "ok"},
        {reads<Create>, create_array(",[]"), "ok"},
        {reads<Create>, create_array(",[],7"), "ok"},
        {reads<Create>, create_array(",[],7,0"), "error invalid length 21, expected fewer elements in array"},
    });
    // A null `is_paid` reads like a missing one, and the four keys after it are not payload
    // fields, so they are ignored. Comparing the whole struct also proves that the remaining
    // fields kept their defaults, which checks on single fields would miss.
    auto p = records::read_json_value<Create>(nlohmann::json::parse(
        R"({"name":"T","line_items":[],"is_paid":null,"id":3,"company_id":1,"is_active":false,"created_at":"x"})"));
    // The assertion has to come before the dereference below, since a failed read holds an error
    // and no value.
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, Create{.name = "T"});
}

// No field is required in an object, so an empty one passes, while the array form still needs 19
// places. Positions 5 and 6 have a fallback when the array ends early, so five and six values both
// fail at 7, whereas four values fail at 4.
TEST(TemplatePayloadJson, UpdateStates) {
    run_cases({
        {reads<Update>, "{}", "ok"},
        {reads<Update>, test::array_of(19), "ok"},
        {reads<Update>, test::array_of(4), "error invalid length 4, expected struct UpdateInvoiceTemplatePayload with 19 elements"},
        {reads<Update>, test::array_of(5), "error invalid length 7, expected struct UpdateInvoiceTemplatePayload with 19 elements"},
        {reads<Update>, test::array_of(6), "error invalid length 7, expected struct UpdateInvoiceTemplatePayload with 19 elements"},
        {reads<Update>, test::array_of(18), "error invalid length 18, expected struct UpdateInvoiceTemplatePayload with 19 elements"},
        {reads<Update>, test::array_of(20), "error invalid length 20, expected fewer elements in array"},
        {reads<Update>, R"({"payment_days":1.0})", "error invalid type: floating point `1.0`, expected i32"},
        {reads<Update>, R"(5)", "error invalid type: integer `5`, expected struct UpdateInvoiceTemplatePayload"},
    });
    // Null has two meanings here, depending on the field. For `notes` and `contractor_id` it is a
    // request to clear the stored value. For `name`, `is_paid` and the lists it is the same as
    // leaving the key out.
    auto p = records::read_json_value<Update>(nlohmann::json::parse(
        R"({"notes":null,"contractor_id":null,"is_paid":null,"bank_accounts":null,"line_items":null,)"
        R"("additional_subjects":[],"payment_description":"","name":null})"));
    ASSERT_TRUE(p) << p.error();
    // The cleared state must stay distinct from a missing key; if reading merged the two, an
    // update could no longer empty a field.
    EXPECT_EQ(p->notes, Update::Clearable<std::string>(std::in_place));  // cleared
    EXPECT_EQ(p->contractor_id, Update::Clearable<std::int64_t>(std::in_place));
    EXPECT_FALSE(p->is_paid);       // kept
    EXPECT_FALSE(p->bank_accounts);  // kept
    EXPECT_FALSE(p->line_items);
    EXPECT_FALSE(p->name);
    // An empty list is a value to store, unlike the null given for `bank_accounts`, which leaves
    // the stored list alone.
    EXPECT_EQ(p->additional_subjects, std::vector<AdditionalSubjectPayload>{});  // removes them all
    // Empty text is kept as a set value at this stage and is not turned into the cleared state.
    EXPECT_EQ(p->payment_description, Update::Clearable<std::string>(""));
    EXPECT_FALSE(p->issue_place);  // missing: kept
}

// Key names are case-sensitive, so `Name` leaves `name` missing. The reader checks the type of
// `rola` but no lower bound, as 0 passes, and `nip` must be text even when it has digits alone. In
// the first array case, offset 6 is just behind "[null,", so "X" becomes the second of 13 values.
// Position 13 has a fallback and `rola` at position 14 does not, which gives length 14.
TEST(AdditionalSubjectPayloadJson, Reading) {
    run_cases({
        {reads<AdditionalSubjectPayload>, "{}", "error missing field `name`"},
        {reads<AdditionalSubjectPayload>, R"({"name":"X"})", "error missing field `rola`"},
        {reads<AdditionalSubjectPayload>, R"({"name":"X","rola":0})", "ok"},
        {reads<AdditionalSubjectPayload>, R"({"name":"X","rola":"2"})", "error invalid type: string \"2\", expected i64"},
        {reads<AdditionalSubjectPayload>, R"({"name":"X","rola":2.0})", "error invalid type: floating point `2.0`, expected i64"},
        {reads<AdditionalSubjectPayload>, R"({"name":"X","rola":null})", "error invalid type: null, expected i64"},
        {reads<AdditionalSubjectPayload>, R"({"name":"X","rola":1,"nip":5260250274})",
         "error invalid type: integer `5260250274`, expected a string"},
        {reads<AdditionalSubjectPayload>, R"({"Name":"X","rola":1})", "error missing field `name`"},
        {reads<AdditionalSubjectPayload>, test::array_of(12).insert(6, R"("X",)"),
         "error invalid length 14, expected struct AdditionalSubjectPayload with 19 elements"},
        {reads<AdditionalSubjectPayload>, R"([null,"X",null,null,null,null,null,null,null,null,null,null,null,null,1,null,null,null])",
         "error invalid length 18, expected struct AdditionalSubjectPayload with 19 elements"},
        {reads<AdditionalSubjectPayload>, "\"X\"", "error invalid type: string \"X\", expected struct AdditionalSubjectPayload"},
    });
    // With just two fields set, 19 keys are still written, so unset fields appear as null and are
    // not left out. The spaces around the name must survive the round trip: neither writing nor
    // reading trims text.
    AdditionalSubjectPayload s{.name = " Oddział ", .rola = 2};
    const std::string written = records::write_json_compact(s);
    EXPECT_EQ(nlohmann::json::parse(written).size(), 19u);
    EXPECT_EQ(records::read_json_text<AdditionalSubjectPayload>(written), s);
}

// The exact text, key order included, expected for a template with five fields set. The currency,
// the VAT type and the active flag in it are defaults of the struct, so changing a default breaks
// this text too.
constexpr const char* kEmptyTemplate =
    R"({"id":5,"company_id":2,"name":"Abonament","currency_code":"PLN","contractor_id":null,"bank_accounts":[],)"
    R"("payment_method":null,"payment_description":null,"payment_days":null,"is_split_payment":false,"is_paid":false,)"
    R"("use_iban":null,"is_cash_accounting":false,"is_self_billing":false,"is_reverse_charge":false,"invoice_type":"VAT",)"
    R"("margin_procedure_type":null,"issue_place":null,"notes":null,"line_items":[],"additional_subjects":[],)"
    R"("is_active":true,"created_at":"c","updated_at":"u"})";

// Two writers are compared: the text writers keep the declared key order, while to_json_value
// gives sorted keys.
TEST(InvoiceTemplateJson, WrittenInTableOrderWithEmptyListsNeverNull) {
    InvoiceTemplate t{.id = 5, .company_id = 2, .name = "Abonament", .created_at = "c", .updated_at = "u"};
    EXPECT_EQ(records::write_json_compact(t), kEmptyTemplate);
    // One account has just a description and the other just an id, so both kinds of half-filled
    // entry are written.
    t.bank_accounts = {{std::nullopt, "Rachunek VAT"}, {7, std::nullopt}};
    t.additional_subjects = {TemplateAdditionalSubject{.id = 1, .template_id = 5, .name = "Oddział", .rola = 2}};
    const std::string indented = records::write_json_indented(t);
    // The fragment pins two spaces per level and one member per line, down to an object inside a
    // list. A failed search prints the whole text.
    EXPECT_NE(indented.find("  \"bank_accounts\": [\n    {\n      \"bank_account_id\": null,\n      \"opis_rachunku\": "
                            "\"Rachunek VAT\"\n    },"),
              std::string::npos)
        << indented;
    // All 22 keys are present although four fields were set.
    const auto subject = nlohmann::json::parse(records::write_json_compact(t.additional_subjects[0]));
    EXPECT_EQ(subject.size(), 22u);
    // Sorting puts `additional_subjects` first, where the text writer starts with `id`.
    EXPECT_EQ(records::to_json_value(t).begin().key(), "additional_subjects");
}

// Covers the split of work between the row functions and their caller: one function call decodes
// one row of one table, and the caller joins the child rows to the template.
TEST(InvoiceTemplateRow, AssemblesFromTheRowAndItsTables) {
    test::MasterDb db;
    const auto company = db.add_company();
    db.exec("INSERT INTO invoice_templates (company_id, name, line_items_json, use_iban, payment_days, invoice_type) "
            "VALUES (?, 'Abonament', ?, 1, 14, 'MARGIN')",
            {std::to_string(company),
             R"([{"name":"Usługa","quantity":1,"unit_net_price":100,"vat_rate":"23","calc_mode":"w_stu"}])"});
    // The rows go in against their display order, so the check further down fails if the ordering
    // is dropped from the query.
    db.exec("INSERT INTO template_bank_accounts (template_id, display_order, bank_account_id, opis_rachunku) "
            "VALUES (1, 1, NULL, ' opis '), (1, 0, NULL, NULL)");
    db.exec("INSERT INTO template_additional_subjects (template_id, name, rola, country_code, address_line1, sort_order) "
            "VALUES (1, 'Oddział', 2, 'DE', 'Raum 5', 0)");
    auto conn = db.conn();
    // The statement must be stepped onto a row before the row function reads its columns. It also
    // depends on the connection, which is declared first and so is destroyed last.
    SQLite::Statement st(conn.db(), "SELECT * FROM invoice_templates");
    ASSERT_TRUE(st.executeStep());
    auto t = row_to_invoice_template(st);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->invoice_type, records::InvoiceType::MARGIN);
    EXPECT_EQ(t->use_iban, true);
    EXPECT_EQ(t->payment_days, 14);
    ASSERT_EQ(t->line_items.size(), 1u);
    EXPECT_EQ(t->line_items[0].calc_mode, "w_stu");
    // Two account rows exist by now, yet the list is empty: decoding the template row does not
    // look into the child tables.
    EXPECT_TRUE(t->bank_accounts.empty());
    EXPECT_FALSE(t->is_paid);

    SQLite::Statement positions(conn.db(),
                                "SELECT * FROM template_bank_accounts WHERE template_id = 1 ORDER BY display_order");
    while (positions.executeStep()) t->bank_accounts.push_back(*row_to_template_bank_account(positions));
    // The row with order 0 has nulls in both fields and equals an empty struct. The spaces in '
    // opis ' are kept as stored.
    EXPECT_EQ(t->bank_accounts, (std::vector<TemplateBankAccountRow>{{}, {std::nullopt, " opis "}}));

    SQLite::Statement subjects(conn.db(), "SELECT * FROM template_additional_subjects ORDER BY sort_order");
    ASSERT_TRUE(subjects.executeStep());
    auto subject = row_to_template_additional_subject(subjects);
    ASSERT_TRUE(subject) << subject.error();
    EXPECT_EQ(subject->template_id, t->id);
    // The insert above names no `tax_id_type`, so this value comes from a default.
    EXPECT_EQ(subject->tax_id_type, "NIP");
    EXPECT_EQ(subject->address_line1, "Raum 5");
    EXPECT_FALSE(subject->nip);

    // The stored lines are decoded together with the row, so one bad line makes the whole template
    // unreadable. The column counts characters of the stored text from 1: in [{"name":1}] the
    // digit is the tenth.
    conn->db().exec("UPDATE invoice_templates SET line_items_json = '[{\"name\":1}]'");
    // A newly prepared statement starts again from the first row and sees the changed data.
    SQLite::Statement bad_lines(conn.db(), "SELECT * FROM invoice_templates");
    ASSERT_TRUE(bad_lines.executeStep());
    EXPECT_EQ(row_to_invoice_template(bad_lines).error(),
              "Nieprawidłowe dane pozycji szablonu (id: 1): invalid type: integer `1`, expected a string at line 1 column 10");
    // The lines are made valid again in the same update, so the unknown type is the sole cause of
    // the next error.
    conn->db().exec("UPDATE invoice_templates SET line_items_json = '[]', invoice_type = 'PROFORMA'");
    SQLite::Statement bad_type(conn.db(), "SELECT * FROM invoice_templates");
    ASSERT_TRUE(bad_type.executeStep());
    EXPECT_EQ(row_to_invoice_template(bad_type).error(),
              "Nieznany typ faktury 'PROFORMA' w szablonie (id: 1): unknown variant `PROFORMA`, expected one of `VAT`, "
              "`VAT_CORRECTING`, `ADVANCE`, `ADVANCE_CORRECTING`, `SETTLEMENT`, `SETTLEMENT_CORRECTING`, `MARGIN`, `RR`, "
              "`SIMPLIFIED`");
}

}  // namespace
}  // namespace fakton::db::models
