/*
 * Feeds hand-built invoices through build_template_data and checks the JSON it returns: titles,
 * party blocks, payment entries, item and VAT rows, flags and translated texts. Each test starts
 * from a complete default Doc, changes a few fields and reads the result through Doc::data(), or
 * through Doc::build() when the error text matters. Tests of bad or unknown codes put a LogCapture
 * in scope before the call, because the warning is logged while the JSON is being built. Money and
 * rates are compared as finished strings, so rounding, decimal separators and language are checked
 * together. One test also builds the FA(3) XML from the same Doc and checks that both outputs
 * agree.
 */
#include "invoice_pdf/template_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/models/additional_subject.hpp"
#include "db/models/company.hpp"
#include "db/models/invoice.hpp"
#include "invoice_xml/builder.hpp"
#include "db/models/line_item.hpp"
#include "db/models/links.hpp"
#include "db/models/payment_adjustment.hpp"
#include "db/models/snapshots.hpp"
#include "support/log_capture.hpp"

namespace fakton::invoice_pdf {
namespace {

namespace m = db::models;
using nlohmann::json;
using records::InvoiceType;
using Lang = PdfLanguage;

// Log target that the captures are filtered by. The expected messages must be logged under exactly
// this name, or lines() and contains() will not find them.
constexpr const char* kTarget = "app_lib::invoice_pdf::generator";

// Every input of one document; by default an issued PLN VAT invoice between two Polish
// parties with one line at 23%.
struct Doc {
    m::Invoice invoice;
    std::vector<m::InvoiceLineItem> lines;
    std::vector<m::InvoiceVatSummary> summary;
    m::CompanyConfig company;
    // Filled by the constructor and reset by a test that needs an invoice without a contractor.
    // build() turns the empty state into a null pointer.
    std::optional<m::ContractorSnapshot> contractor;
    std::vector<m::BankAccountSnapshot> accounts;
    std::vector<m::InvoiceCorrectionLink> corrections;
    std::vector<m::AdditionalSubject> subjects;
    QrMode qr;
    // An empty optional means no personalisation was asked for, which also hides the extra text. A
    // present value without a logo still lets the text through, as the "not wanted" and "no logo"
    // cases of the personalisation test show.
    std::optional<Personalisation> personalisation;
    std::optional<PaymentQr> payment_qr;
    Lang lang = Lang::pl;
    std::vector<m::PaymentAdjustment> adjustments;

    // The totals, the single line and the summary row agree with one another (100 + 23 = 123).
    // Nothing keeps them in step afterwards: a test that adds lines or changes a rate leaves the
    // totals and the summary as set here.
    Doc() {
        // The id appears in log and error texts ("Invoice 7", "faktura id=7"), so changing it
        // breaks the tests that compare those messages whole.
        invoice.id = 7;
        invoice.invoice_number = "FV/2024/05/001";
        invoice.issue_date = "2024-05-10";
        invoice.net_total = 100;
        invoice.vat_total = 23;
        invoice.gross_total = 123;
        // An accepted status keeps the default document from counting as a draft. The draft test
        // overrides it.
        invoice.ksef_status = records::KsefStatus::accepted;
        company.company_name = "Firma Sp. z o.o.";
        company.nip = "5260250274";
        company.street = "Długa";
        company.building_number = "12";
        company.postal_code = "00-950";
        company.city = "Warszawa";
        company.country_code = "PL";
        // The optional has to hold a value before the member assignments below, since operator->
        // on an empty optional is undefined.
        contractor = m::ContractorSnapshot{};
        contractor->name = "Klient S.A.";
        contractor->tax_id_type = "NIP";
        contractor->tax_id_value = "1234563218";
        contractor->street = "Krótka";
        contractor->building_number = "3";
        contractor->postal_code = "30-001";
        contractor->city = "Kraków";
        contractor->country_code = "PL";
        add_line("23", 100, 23);
        summary.push_back({.vat_rate = "23", .net_amount = 100, .vat_amount = 23, .gross_amount = 123});
    }

    // Appends a line of quantity 1 and returns a reference into the vector, so that the caller can
    // adjust it. The next call may reallocate the vector and leave that reference dangling, so
    // finish with one line before adding another. Neither the summary nor the invoice totals are
    // updated.
    m::InvoiceLineItem& add_line(std::string rate, double net, double vat) {
        m::InvoiceLineItem line;
        // Numbering follows the current size, so the first line gets 1 and the next 2. A line
        // pushed straight into the vector keeps whatever number it already has.
        line.line_number = static_cast<std::int64_t>(lines.size()) + 1;
        // The name must be composed before the rate is moved from further down, otherwise it would
        // read a moved-from string.
        line.name = "Usługa " + rate;
        line.unit = "godz.";
        line.quantity = 1;
        line.unit_net_price = net;
        line.net_amount = net;
        line.vat_rate = std::move(rate);
        line.vat_amount = vat;
        line.gross_amount = net + vat;
        lines.push_back(line);
        return lines.back();
    }

    // Passes every input on unchanged and hands back the raw result, so a test can inspect the
    // error. The contractor goes as a pointer into this Doc, null when there is none, and so is
    // valid only while the Doc lives and its optional stays filled.
    [[nodiscard]] util::Result<json> build() const {
        return build_template_data(invoice, lines, summary, company, contractor ? &*contractor : nullptr, accounts,
                                   corrections, subjects, qr, personalisation, payment_qr, lang, adjustments);
    }
    // For tests that expect success. A failed build marks the test as failed and yields an empty
    // object, so the function still has something to return.
    [[nodiscard]] json data() const {
        auto result = build();
        // GoogleTest evaluates the streamed part only when the expectation fails, so error() is
        // not called on a successful result.
        EXPECT_TRUE(result) << result.error();
        return result ? *result : json::object();
    }
};

// Gathers the names into a sorted set, so two objects compare equal whatever order their keys were
// written in, and a mismatch shows both missing and surplus names.
std::set<std::string> keys_of(const json& object) {
    std::set<std::string> keys;
    for (const auto& item : object.items()) keys.insert(item.key());
    return keys;
}

// Makes an account of kind "bank" with a number, an IBAN, both or neither. Bank name, SWIFT and
// description stay unset, and an unset one produces no entry in the payment details.
m::BankAccountSnapshot bank(std::optional<std::string> number, std::optional<std::string> iban) {
    m::BankAccountSnapshot account;
    account.kind = "bank";
    account.account_name = "Główne";
    account.account_number = std::move(number);
    account.iban = std::move(iban);
    return account;
}

// One expected row of payment_details, with the same three keys that the full-key test requires of
// each such row.
json entry(const char* label, const char* value, bool bold) {
    return json{{"label", label}, {"value", value}, {"bold", bold}};
}

// Sets up one of everything that has an optional row or column, so that index 0 exists in each
// array inspected below and the conditional row keys are present.
TEST(TemplateData, FullInvoiceHasExactlyTheKeysOfThePage) {
    Doc doc;
    // A foreign currency together with a VAT exchange rate is what brings vat_amount_pln into the
    // summary rows. The general exchange rate alone does not do it.
    doc.invoice.currency_code = "EUR";
    doc.invoice.vat_exchange_rate = 4.3;
    doc.invoice.exchange_rate_info = m::ExchangeRateInfo{4.3, "2024-05-09", "089/A/NBP/2024"};
    doc.lines[0].discount_percent = 10;
    doc.adjustments.push_back({.kind = records::PaymentAdjustmentKind::charge, .amount = 5, .reason = "Transport"});
    doc.subjects.push_back(
        m::AdditionalSubject{.name = "Faktor", .tax_id_type = "NIP", .country_code = "PL", .rola = 1});
    doc.accounts.push_back(bank("61109010140000071219812874", std::nullopt));
    const json data = doc.data();

    // The full list of top-level keys. Sets are compared for equality, so adding a key to the
    // data, or removing one, fails here until this list is changed too.
    const std::set<std::string> expected{"app_version",
                                         "title",
                                         "subtitle",
                                         "margin_procedure_text",
                                         "is_correction",
                                         "correction_original_label",
                                         "correction_original_text",
                                         "correction_reason_label",
                                         "correction_reason",
                                         "correction_type_label",
                                         "correction_type_text",
                                         "seller_label",
                                         "buyer_label",
                                         "issue_date_label",
                                         "issue_date",
                                         "sale_date_label",
                                         "sale_date",
                                         "period_label",
                                         "period_text",
                                         "payment_method_label",
                                         "payment_method_text",
                                         "currency_label",
                                         "currency_code",
                                         "has_buyer_flags",
                                         "buyer_flags_text",
                                         "has_exchange_rate",
                                         "exchange_rate_label",
                                         "exchange_rate_text",
                                         "exchange_rate_date_label",
                                         "exchange_rate_date_text",
                                         "exchange_rate_table_no_label",
                                         "exchange_rate_table_no_text",
                                         "has_logo",
                                         "logo_filename",
                                         "has_invoice_extra_text",
                                         "invoice_extra_text_lines",
                                         "seller",
                                         "buyer",
                                         "has_additional_subjects",
                                         "additional_subjects_label",
                                         "additional_subjects",
                                         "has_payment_info",
                                         "payment_info_label",
                                         "payment_details",
                                         "has_payment_qr",
                                         "payment_qr_caption",
                                         "amount_due_text",
                                         "amount_due_pln_text",
                                         "is_paid",
                                         "is_split_payment",
                                         "is_cash_accounting",
                                         "is_self_billing",
                                         "is_reverse_charge",
                                         "exemption_basis_text",
                                         "has_annotations",
                                         "annotations_label",
                                         "split_payment_text",
                                         "cash_accounting_text",
                                         "self_billing_text",
                                         "reverse_charge_text",
                                         "notes_label",
                                         "notes",
                                         "items_header",
                                         "has_discount",
                                         "line_items",
                                         "has_vat_summary",
                                         "vat_header",
                                         "vat_summary",
                                         "has_vat_pln",
                                         "vat_total_pln",
                                         "total_label",
                                         "net_total",
                                         "vat_total",
                                         "gross_total",
                                         "has_qr_code",
                                         "is_offline_qr",
                                         "has_certificate_qr",
                                         "ksef_label",
                                         "ksef_number_text",
                                         "verification_code_text",
                                         "is_proforma",
                                         "proforma_disclaimer",
                                         "is_draft",
                                         "lang",
                                         "draft_banner",
                                         "has_payment_adjustments",
                                         "payment_adjustments",
                                         "adjustments_label",
                                         "adjustments_header"};
    EXPECT_EQ(keys_of(data), expected);
    const std::set<std::string> party{"name", "street", "city_line", "country", "tax_id", "email", "phone"};
    EXPECT_EQ(keys_of(data["seller"]), party);
    EXPECT_EQ(keys_of(data["buyer"]), party);
    EXPECT_EQ(keys_of(data["additional_subjects"][0]),
              (std::set<std::string>{"rola_text", "name", "tax_id", "address"}));
    EXPECT_EQ(keys_of(data["payment_details"][0]), (std::set<std::string>{"label", "value", "bold"}));
    // correction_mark and deposit_text belong to the fixed keys and are empty strings when they do
    // not apply. Only discount depends on the document.
    EXPECT_EQ(keys_of(data["line_items"][0]),
              (std::set<std::string>{"line_number", "name", "correction_mark", "deposit_text", "unit", "quantity",
                                     "unit_net_price",
                                     "net_amount", "vat_rate", "vat_amount", "gross_amount", "discount"}));
    EXPECT_EQ(keys_of(data["vat_summary"][0]),
              (std::set<std::string>{"vat_rate", "net_amount", "vat_amount", "gross_amount", "vat_amount_pln"}));
    EXPECT_EQ(keys_of(data["payment_adjustments"][0]), (std::set<std::string>{"reason", "amount"}));
    EXPECT_EQ(data["app_version"], FAKTON_VERSION);
    EXPECT_EQ(data["lang"], "pl");
    EXPECT_EQ(data["line_items"][0]["line_number"], 1);

    // Without a discount or a PLN column the rows carry no such keys.
    const json plain = Doc().data();
    EXPECT_FALSE(plain["line_items"][0].contains("discount"));
    EXPECT_FALSE(plain["vat_summary"][0].contains("vat_amount_pln"));
    // The bare document has the same top-level keys as the full one. Optional parts are switched
    // by has_ and is_ flags and by empty texts, while conditional keys exist only inside rows.
    EXPECT_EQ(keys_of(plain), expected);
}

// Shows how the title is chosen. A proforma gets its own title although its type is VAT, and a
// plain VAT invoice with a margin code takes the margin title. A correction with a margin code
// keeps its correction title and only gains the procedure text.
TEST(TemplateData, TitleByDocumentKindTypeAndMarginCode) {
    struct Case {
        InvoiceType type;
        bool proforma;
        std::optional<std::string> margin;
        Lang lang;
        const char* title;
        const char* margin_text;
    };
    const Case cases[] = {
        {InvoiceType::VAT, false, std::nullopt, Lang::pl, "FAKTURA VAT", ""},
        {InvoiceType::VAT, false, "TRAVEL", Lang::en, "MARGIN SCHEME INVOICE", "Margin scheme — Travel agents"},
        {InvoiceType::VAT, true, std::nullopt, Lang::de, "PRO-FORMA-RECHNUNG", ""},
        {InvoiceType::VAT_CORRECTING, false, std::nullopt, Lang::pl, "FAKTURA KORYGUJĄCA", ""},
        {InvoiceType::ADVANCE, false, std::nullopt, Lang::en, "ADVANCE INVOICE", ""},
        {InvoiceType::ADVANCE_CORRECTING, false, std::nullopt, Lang::pl, "KOREKTA FAKTURY ZALICZKOWEJ", ""},
        {InvoiceType::SETTLEMENT, false, std::nullopt, Lang::de, "ABRECHNUNGSRECHNUNG", ""},
        {InvoiceType::SETTLEMENT_CORRECTING, false, std::nullopt, Lang::en, "SETTLEMENT CORRECTIVE INVOICE", ""},
        {InvoiceType::MARGIN, false, "ART", Lang::pl, "FAKTURA VAT MARŻA", "procedura marży - dzieła sztuki"},
        {InvoiceType::RR, false, std::nullopt, Lang::pl, "FAKTURA VAT RR", ""},
        {InvoiceType::SIMPLIFIED, false, std::nullopt, Lang::de, "VEREINFACHTE RECHNUNG", ""},
        // A correction of a margin sale still shows its procedure.
        {InvoiceType::VAT_CORRECTING, false, "USED_GOODS", Lang::de, "KORREKTURRECHNUNG",
         "Gebrauchtgegenstände/Sonderregelung"},
    };
    for (const auto& c : cases) {
        Doc doc;
        doc.invoice.invoice_type = c.type;
        doc.invoice.document_kind = c.proforma ? records::DocumentKind::proforma : records::DocumentKind::invoice;
        doc.invoice.margin_procedure_type = c.margin;
        doc.lang = c.lang;
        // Declared inside the loop, so each case starts with an empty capture and a stray message
        // is blamed on the right row.
        test::LogCapture capture;
        const json data = doc.data();
        EXPECT_EQ(data["title"], c.title) << c.title;
        EXPECT_EQ(data["margin_procedure_text"], c.margin_text) << c.title;
        // Known codes and types must build silently. The cases that do log are tested separately.
        EXPECT_TRUE(capture.lines(kTarget).empty()) << c.title;
    }
    EXPECT_EQ(Doc().data()["subtitle"], "Faktura nr: FV/2024/05/001");
}

// Two ways for a margin invoice to lack a known procedure. With no code the annotation is empty
// and an error is logged. With an unknown code the raw code is printed and a message names it.
TEST(TemplateData, MarginWithoutKnownCodeIsLogged) {
    Doc doc;
    doc.invoice.invoice_type = InvoiceType::MARGIN;
    {
        // This capture ends with its block, before the second one below is created, so the two
        // checks do not share messages.
        test::LogCapture capture;
        const json data = doc.data();
        EXPECT_EQ(data["title"], "FAKTURA VAT MARŻA");
        EXPECT_EQ(data["margin_procedure_text"], "");
        const auto lines = capture.lines(kTarget);
        // Must be an ASSERT, because the checks after it index the first element and would read
        // past the end of an empty vector.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, spdlog::level::err);
        EXPECT_EQ(lines[0].message,
                  "Invoice 7: invoice_type = Margin but margin_procedure_type is empty — PDF prints the margin title "
                  "without the procedure annotation");
    }
    // The lower-case spelling is the point: "TRAVEL" is a known code, "travel" is not, so codes
    // are matched with regard to case.
    doc.invoice.margin_procedure_type = "travel";
    test::LogCapture capture;
    EXPECT_EQ(doc.data()["margin_procedure_text"], "travel");
    EXPECT_TRUE(capture.contains(
        kTarget, "Nieznana procedura marży 'travel' — adnotacja PDF bez tłumaczenia zamiast wymaganej prawem treści"));
}

// Two links, the second without a KSeF number, show how the originals are joined: number and date
// for each, the KSeF part only where there is one, and "; " between them.
TEST(TemplateData, CorrectionFields) {
    Doc doc;
    doc.invoice.invoice_type = InvoiceType::VAT_CORRECTING;
    doc.invoice.correction_reason = "Błędna cena";
    doc.corrections.push_back({.original_invoice_number = "FV/1",
                               .original_issue_date = "2024-01-02",
                               .original_ksef_number = "5260250274-20240102-ABCDEF-01"});
    doc.corrections.push_back({.original_invoice_number = "FV/2", .original_issue_date = "2024-01-03"});
    struct Case {
        std::optional<std::string> type;
        const char* text;
    };
    // Only the exact strings "1", "2" and "3" have a text. A leading space or a further digit
    // gives an empty text rather than a match on part of the value, so " 1" and "12" both print
    // nothing.
    const Case cases[] = {{"1", "w dacie faktury pierwotnej"},
                          {"2", "w dacie wystawienia korekty"},
                          {"3", "w innej dacie"},
                          {" 1", ""},
                          {"12", ""},
                          {std::nullopt, ""}};
    for (const auto& c : cases) {
        doc.invoice.correction_type = c.type;
        const json data = doc.data();
        EXPECT_EQ(data["correction_type_text"], c.text) << c.type.value_or("(none)");
    }
    // The loop has left the correction type unset. The links and the reason are shown all the
    // same, so they do not depend on it.
    const json data = doc.data();
    EXPECT_EQ(data["is_correction"], true);
    EXPECT_EQ(data["correction_original_text"],
              "FV/1 (2024-01-02), KSeF: 5260250274-20240102-ABCDEF-01; FV/2 (2024-01-03)");
    EXPECT_EQ(data["correction_reason"], "Błędna cena");

    // An invoice that is no correction shows neither links nor reason.
    doc.invoice.invoice_type = InvoiceType::VAT;
    // The links and the reason are still stored in the Doc. It is the invoice type alone that
    // keeps them off the page.
    const json plain = doc.data();
    EXPECT_EQ(plain["is_correction"], false);
    EXPECT_EQ(plain["correction_original_text"], "");
    EXPECT_EQ(plain["correction_reason"], "");
}

// Rows before and after a correction share a line number; only their marks tell them apart.
TEST(TemplateData, CorrectionRowsSayWhetherTheyStandBeforeOrAfterIt) {
    Doc doc;
    doc.invoice.invoice_type = InvoiceType::VAT_CORRECTING;
    doc.lines[0].is_before_correction = true;
    // Copies the first line instead of calling add_line, which would number the row 2. Both rows
    // have to keep number 1 for this test to mean anything.
    doc.lines.push_back(doc.lines[0]);
    doc.lines[1].is_before_correction = false;
    doc.lines[1].net_amount = 90;
    struct Case {
        Lang lang;
        const char* before;
        const char* after;
    };
    // The same Doc is reused for the three languages; only the words of the mark may change
    // between them, not the order of the rows.
    for (const Case& c : {Case{Lang::pl, "przed korektą", "po korekcie"},
                          Case{Lang::en, "before correction", "after correction"},
                          Case{Lang::de, "vor der Korrektur", "nach der Korrektur"}}) {
        doc.lang = c.lang;
        const json rows = doc.data()["line_items"];
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0]["correction_mark"], c.before);
        EXPECT_EQ(rows[1]["correction_mark"], c.after);
        EXPECT_EQ(rows[0]["line_number"], rows[1]["line_number"]);
    }

    // A correction by differences (no before rows) and a plain invoice mark nothing.
    Doc differences;
    // The line keeps its default, unmarked state. An "after" mark would be misleading here, since
    // there is no "before" row to set it against.
    differences.invoice.invoice_type = InvoiceType::VAT_CORRECTING;
    Doc plain;
    plain.lines[0].is_before_correction = true;  // a stray mark on an invoice that corrects nothing
    // Both documents must give an empty mark, for opposite reasons: one is a correction without
    // before rows, the other has a before row but is no correction.
    for (const Doc* d : {&differences, &plain}) EXPECT_EQ(d->data()["line_items"][0]["correction_mark"], "");
}

TEST(TemplateData, PeriodWhenBothDatesAreKnown) {
    struct Case {
        std::optional<std::string> start, end, sale;
        const char* text;
    };
    // A period needs both ends and no sale date. With either end missing the text is empty, not an
    // open range such as "2024-04-01 – ".
    const Case cases[] = {
        {"2024-04-01", "2024-04-30", std::nullopt, "2024-04-01 – 2024-04-30"},
        // With a sale date the FA(3) document states that date and no period, and so does the PDF.
        {"2024-04-01", "2024-04-30", "2024-04-30", ""},
        {"2024-04-01", std::nullopt, std::nullopt, ""},
        {std::nullopt, "2024-04-30", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        Doc doc;
        doc.lang = Lang::de;
        doc.invoice.period_start = c.start;
        doc.invoice.period_end = c.end;
        doc.invoice.sale_date = c.sale;
        const json data = doc.data();
        EXPECT_EQ(data["period_text"], c.text) << c.start.value_or("-") << " " << c.end.value_or("-");
        // The label is present even when the period text is empty, so the text is what tells
        // whether there is a period.
        EXPECT_EQ(data["period_label"], "Zeitraum");
        EXPECT_EQ(data["sale_date"], c.sale.value_or(""));
    }
}

// Follows one Doc through three states: both parties Polish, a foreign buyer, and the same data as
// a received invoice. The changes build on each other, so the order of the blocks matters.
TEST(TemplateData, PartiesByDirectionWithCountriesWhenAnyPartyIsForeign) {
    Doc doc;
    doc.company.email = "biuro@firma.pl";
    doc.company.phone = "+48 22 000 00 00";
    const json domestic = doc.data();
    // With both parties in Poland the country stays empty and the NIP has no prefix. An unset
    // e-mail or phone, as for the buyer below, becomes an empty string and not null.
    EXPECT_EQ(domestic["seller"], (json{{"name", "Firma Sp. z o.o."},
                                        {"street", "Długa 12"},
                                        {"city_line", "00-950 Warszawa"},
                                        {"country", ""},
                                        {"tax_id", "NIP: 5260250274"},
                                        {"email", "biuro@firma.pl"},
                                        {"phone", "+48 22 000 00 00"}}));
    EXPECT_EQ(domestic["buyer"], (json{{"name", "Klient S.A."},
                                       {"street", "Krótka 3"},
                                       {"city_line", "30-001 Kraków"},
                                       {"country", ""},
                                       {"tax_id", "NIP: 1234563218"},
                                       {"email", ""},
                                       {"phone", ""}}));

    // Lower case on purpose: the code must still be recognised and give "GERMANY" below.
    doc.contractor->country_code = "de";
    doc.contractor->tax_id_type = "VAT_EU";
    doc.contractor->tax_id_value = "DE123456789";
    // The structured street and city from the constructor are still set. For this foreign party
    // the two free lines win over them.
    doc.contractor->address_line1 = "Hauptstraße 5";
    doc.contractor->address_line2 = "10115 Berlin";
    doc.lang = Lang::en;
    const json issued = doc.data();
    EXPECT_EQ(issued["seller"]["country"], "POLAND");
    // One foreign party is enough to change the seller too: its country appears, and on an issued
    // invoice its NIP gets the PL prefix.
    EXPECT_EQ(issued["seller"]["tax_id"], "NIP: PL5260250274");
    EXPECT_EQ(issued["buyer"]["street"], "Hauptstraße 5");
    EXPECT_EQ(issued["buyer"]["city_line"], "10115 Berlin");
    EXPECT_EQ(issued["buyer"]["country"], "GERMANY");
    EXPECT_EQ(issued["buyer"]["tax_id"], "VAT UE: DE123456789");

    // Direction decides who is who. On a received invoice the contractor becomes the seller and
    // the company the buyer; the stored records stay as they were.
    doc.invoice.direction = records::Direction::received;
    const json received = doc.data();
    EXPECT_EQ(received["seller"]["name"], "Klient S.A.");
    EXPECT_EQ(received["buyer"]["name"], "Firma Sp. z o.o.");
    EXPECT_EQ(received["buyer"]["tax_id"], "NIP: 5260250274");  // no prefix on our own received invoice
    EXPECT_EQ(received["buyer"]["country"], "POLAND");

    // A NIP already carrying the prefix, in any case, gets no second one.
    doc.invoice.direction = records::Direction::issued;
    doc.company.nip = "pl5260250274";
    // The existing prefix is recognised without regard to case but printed as stored, so the
    // result is neither "PLpl5260250274" nor upper-cased.
    EXPECT_EQ(doc.data()["seller"]["tax_id"], "NIP: pl5260250274");
}

TEST(TemplateData, ForeignCompanyUsesItsFreeLinesAndSubjectsAlsoSetTheFlag) {
    Doc doc;
    doc.company.country_code = "GB";
    // The surrounding spaces check that free address lines are trimmed before printing.
    doc.company.address_line1 = "  221B Baker Street ";
    doc.company.street = "ignored";
    const json data = doc.data();
    EXPECT_EQ(data["seller"]["street"], "221B Baker Street");
    // The company still has a Polish postal code and city from the constructor. They must not be
    // mixed into an address given by free lines, so an unset second line leaves this empty.
    EXPECT_EQ(data["seller"]["city_line"], "");
    EXPECT_EQ(data["seller"]["country"], "WIELKA BRYTANIA");
    // The buyer is Polish, yet its country is printed because the seller's is foreign. Countries
    // are shown for both parties or for neither.
    EXPECT_EQ(data["buyer"]["country"], "POLSKA");

    // Here seller and buyer are both Polish and only the additional subject is foreign, which
    // isolates its effect on the country names and the NIP prefix.
    Doc with_subject;
    m::AdditionalSubject subject{.name = "Zahler GmbH",
                                 .tax_id_type = "VAT_EU",
                                 .tax_id_value = "DE999",
                                 .country_code = "DE",
                                 .street = "Hauptstr.",
                                 .building_number = "5",
                                 .postal_code = "10115",
                                 .city = "Berlin",
                                 .rola = 6};
    with_subject.subjects.push_back(subject);
    const json flagged = with_subject.data();
    EXPECT_EQ(flagged["seller"]["country"], "POLSKA");
    EXPECT_EQ(flagged["seller"]["tax_id"], "NIP: PL5260250274");
    // The subject's address is a single string: street and number, postal code and city, then the
    // country, joined by commas. It has no free lines, so the structured fields are used although
    // it is foreign.
    EXPECT_EQ(flagged["additional_subjects"][0], (json{{"rola_text", "6. Dokonujący płatności"},
                                                       {"name", "Zahler GmbH"},
                                                       {"tax_id", "VAT UE: DE999"},
                                                       {"address", "Hauptstr. 5, 10115 Berlin, NIEMCY"}}));
}

TEST(TemplateData, ContractorTaxIdByKind) {
    struct Case {
        const char* type;
        std::optional<std::string> value;
        const char* expected;
    };
    // The type picks the word in front of the value. "NONE" and an empty type hide the value even
    // when one is stored, and an empty or absent value drops the word too, so a bare "NIP: " is
    // never printed in these cases.
    const Case cases[] = {
        {"NIP", "1234563218", "NIP: 1234563218"},
        {"PESEL", "44051401359", "PESEL: 44051401359"},
        {"VAT_EU", "FR123", "VAT UE: FR123"},
        {"OTHER", "X-1", "Inny: X-1"},
        {"IDWEW", "1234563218-00001", "IDWEW: 1234563218-00001"},
        {"NONE", "abc", ""},
        {"", "abc", ""},
        {"NIP", "", ""},
        {"NIP", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        Doc doc;
        doc.lang = Lang::en;  // the kind words do not follow the language
        doc.contractor->tax_id_type = c.type;
        doc.contractor->tax_id_value = c.value;
        EXPECT_EQ(doc.data()["buyer"]["tax_id"], c.expected) << c.type;
    }
}

// The same gap has two outcomes. On an issued invoice the contractor is the buyer, so the page is
// built with an empty buyer and a message is logged. On a received one it is the seller, and the
// build fails.
TEST(TemplateData, MissingContractor) {
    Doc doc;
    doc.contractor.reset();
    {
        test::LogCapture capture;
        const json data = doc.data();
        // The buyer object is still there with its keys; the values are empty strings. The seller
        // is unaffected.
        for (const auto& [key, value] : data["buyer"].items()) EXPECT_EQ(value, "") << key;
        EXPECT_EQ(data["seller"]["name"], "Firma Sp. z o.o.");
        EXPECT_TRUE(capture.contains(
            kTarget, "Issued invoice 'FV/2024/05/001' has no contractor — buyer data will be empty in PDF"));
    }
    doc.invoice.direction = records::Direction::received;
    // Uses build() because a failure is expected here; data() would report it as a test failure.
    EXPECT_EQ(doc.build().error(),
              "Faktura otrzymana 'FV/2024/05/001' nie ma kontrahenta (sprzedawcy) — nie można wygenerować PDF");
}

// Checks the order of the entries as well as their content: due date first, then each account in
// stored order, and the split payment note last.
TEST(TemplateData, PaymentDetailsInOrder) {
    Doc doc;
    doc.invoice.due_date = "2024-05-24";
    doc.invoice.is_split_payment = true;
    // The account number is printed exactly as stored, while the IBAN, stored without spaces, is
    // regrouped in fours.
    auto full = bank("61 1090 1014 0000 0712 1981 2874", "PL61109010140000071219812874");
    // Set but empty, which still yields a "Bank" entry with an empty value. The last account below
    // leaves the name unset and gets no such entry.
    full.bank_name = "";
    full.swift = "WBKPPLPP";
    full.opis_rachunku = "Rachunek VAT";
    doc.accounts.push_back(full);
    // For kind "other" the account name becomes the label and the identifier the bold value,
    // followed by the description if there is one.
    m::BankAccountSnapshot other{
        .kind = "other", .account_name = "PayPal", .opis_rachunku = "Płatność online", .identifier = "pay@firma.pl"};
    doc.accounts.push_back(other);
    // Neither name nor identifier, so the account is skipped and logged. It sits between usable
    // accounts to show that those after it are still printed.
    doc.accounts.push_back(m::BankAccountSnapshot{.kind = "other", .account_name = "", .identifier = ""});
    // An empty number counts as no number. With no IBAN either, this account is skipped with a
    // message of its own.
    doc.accounts.push_back(bank("", std::nullopt));
    // The IBAN is not bold although it is this account's only number, because boldness follows the
    // invoice's use_iban setting and not what happens to be available.
    doc.accounts.push_back(bank(std::nullopt, "DE89370400440532013000"));

    test::LogCapture capture;
    const json data = doc.data();
    EXPECT_EQ(data["has_payment_info"], true);
    EXPECT_EQ(data["payment_details"],
              (json{entry("Termin płatności", "2024-05-24", true),
                    entry("Numer konta", "61 1090 1014 0000 0712 1981 2874", true),
                    entry("IBAN", "PL61 1090 1014 0000 0712 1981 2874", false), entry("Bank", "", false),
                    entry("SWIFT/BIC", "WBKPPLPP", false), entry("Opis rachunku", "Rachunek VAT", false),
                    entry("PayPal", "pay@firma.pl", true), entry("Opis", "Płatność online", false),
                    entry("IBAN", "DE89 3704 0044 0532 0130 00", false),
                    entry("Mechanizm podzielonej płatności", "Tak", true)}));
    EXPECT_TRUE(
        capture.contains(kTarget, "Other-payment snapshot has neither a name nor an identifier; skipping in PDF"));
    EXPECT_TRUE(capture.contains(
        kTarget, "Bank account snapshot 'Główne' has no account_number or iban; skipping snapshot details in PDF"));

    // With the IBAN chosen the IBAN is the bold one.
    doc.invoice.use_iban = true;
    // Entry 0 is the due date, so 1 and 2 are the first account's number and IBAN. The bold mark
    // moves from one to the other; both stay listed.
    const json iban = doc.data();
    EXPECT_EQ(iban["payment_details"][1]["bold"], false);
    EXPECT_EQ(iban["payment_details"][2]["bold"], true);
}

TEST(TemplateData, PaymentInfoShownForAnyOfItsSources) {
    Doc doc;
    EXPECT_EQ(doc.data()["has_payment_info"], false);
    // An empty array and not null, so a reader can iterate over it without a special case.
    EXPECT_EQ(doc.data()["payment_details"], json::array());
    doc.invoice.is_split_payment = true;
    EXPECT_EQ(doc.data()["has_payment_info"], true);
    doc.invoice.is_split_payment = false;
    doc.accounts.push_back(bank(std::nullopt, std::nullopt));  // skipped, yet the section stays
    // The flag follows the presence of stored accounts and not of printed entries, so it can be
    // true while payment_details is empty.
    EXPECT_EQ(doc.data()["has_payment_info"], true);
}

TEST(TemplateData, AmountDueAndItsPlnEquivalent) {
    struct Case {
        std::optional<double> amount_due;
        bool paid;
        const char* currency;
        std::optional<double> rate;
        Lang lang;
        const char* text;
        const char* pln;
    };
    // Without an explicit amount due the gross total of 123 is used. A negative amount changes the
    // wording to an overpayment and drops the sign, but "paid" takes precedence over that wording.
    // The PLN amount is rounded to grosze: 10 × 4.2556 = 42.556 gives 42,56. Only the exact code
    // "PLN" counts as the home currency, so "pln" with a rate of 1 does get an equivalent.
    const Case cases[] = {
        {std::nullopt, false, "PLN", std::nullopt, Lang::pl, "Do zapłaty: 123,00 PLN", ""},
        {-50, false, "PLN", std::nullopt, Lang::pl, "Do rozliczenia (nadpłata): 50,00 PLN", ""},
        {-50, true, "PLN", std::nullopt, Lang::pl, "Zapłacono: 50,00 PLN", ""},
        {80, false, "PLN", 4.3, Lang::pl, "Do zapłaty: 80,00 PLN", ""},  // never a PLN equivalent of PLN
        {1000, false, "EUR", 4.3, Lang::en, "Amount due: 1,000.00 EUR", "(4,300.00 PLN at rate 4.3000 PLN/EUR)"},
        {-10, false, "EUR", 4.2556, Lang::de, "Zu verrechnende Überzahlung: 10,00 EUR",
         "(42,56 PLN zum Kurs 4,2556 PLN/EUR)"},
        {10, false, "pln", 1.0, Lang::pl, "Do zapłaty: 10,00 pln", "(10,00 PLN wg kursu 1,0000 PLN/pln)"},
        {10, false, "EUR", std::nullopt, Lang::pl, "Do zapłaty: 10,00 EUR", ""},
    };
    for (const auto& c : cases) {
        Doc doc;
        doc.invoice.amount_due = c.amount_due;
        doc.invoice.is_paid = c.paid;
        doc.invoice.currency_code = c.currency;
        // A case without a rate leaves the info unset, and then a foreign amount simply has no PLN
        // equivalent; that is not an error.
        if (c.rate) doc.invoice.exchange_rate_info = m::ExchangeRateInfo{*c.rate, "2024-05-09", std::nullopt};
        doc.lang = c.lang;
        const json data = doc.data();
        EXPECT_EQ(data["amount_due_text"], c.text);
        EXPECT_EQ(data["amount_due_pln_text"], c.pln) << c.text;
        EXPECT_EQ(data["is_paid"], c.paid);
    }
}

// The rate is printed with four decimals, so 4.3 becomes 4,3000. The same document then loses its
// table number and finally the whole rate, to show that each step only empties the texts
// concerned.
TEST(TemplateData, ExchangeRateTexts) {
    Doc doc;
    doc.invoice.currency_code = "EUR";
    doc.invoice.exchange_rate_info = m::ExchangeRateInfo{4.3, "2024-05-09", "089/A/NBP/2024"};
    json data = doc.data();
    EXPECT_EQ(data["has_exchange_rate"], true);
    EXPECT_EQ(data["exchange_rate_text"], "1 EUR = 4,3000 PLN");
    EXPECT_EQ(data["exchange_rate_date_text"], "2024-05-09");
    EXPECT_EQ(data["exchange_rate_table_no_text"], "089/A/NBP/2024");
    doc.invoice.exchange_rate_info->table_no.reset();
    EXPECT_EQ(doc.data()["exchange_rate_table_no_text"], "");
    doc.invoice.exchange_rate_info.reset();
    data = doc.data();
    EXPECT_EQ(data["has_exchange_rate"], false);
    EXPECT_EQ(data["exchange_rate_text"], "");
    EXPECT_EQ(data["exchange_rate_date_text"], "");
}

// The summary prints one row per FA(3) field: 23% and 22% fill P_13_1 together, and its VAT
// in PLN is the field's P_14_1W.
TEST(TemplateData, VatInPlnPerRateField) {
    Doc doc;
    doc.invoice.currency_code = "EUR";
    doc.invoice.vat_exchange_rate = 4.3333;
    // The 23% and 22% rows are deliberately not adjacent. Merging must work by field and not by
    // neighbouring rows, and the merged row stands where the first of them stood, ahead of 8%.
    doc.summary = {
        {.vat_rate = "23", .net_amount = 43.52, .vat_amount = 10.01, .gross_amount = 53.53},
        {.vat_rate = "8", .net_amount = 69.38, .vat_amount = 5.55, .gross_amount = 74.93},
        {.vat_rate = "22", .net_amount = 91.05, .vat_amount = 20.03, .gross_amount = 111.08},
        {.vat_rate = "zw", .net_amount = 10, .vat_amount = 0, .gross_amount = 10},
    };
    const json data = doc.data();
    // Stops the test if there is no PLN column, since the row checks below look up a key that
    // would then be absent.
    ASSERT_EQ(data["has_vat_pln"], true);
    EXPECT_EQ(data["vat_header"], (json{"Stawka VAT", "Netto", "VAT", "VAT w PLN", "Brutto"}));
    ASSERT_EQ(data["vat_summary"].size(), 3u);
    // 30.04 × 4.3333 = 130.17 for the field, not 43.38 + 86.80 row by row.
    EXPECT_EQ(data["vat_summary"][0], (json{{"vat_rate", "23% / 22%"},
                                            {"net_amount", "134,57"},
                                            {"vat_amount", "30,04"},
                                            {"vat_amount_pln", "130,17"},
                                            {"gross_amount", "164,61"}}));
    EXPECT_EQ(data["vat_summary"][1]["vat_rate"], "8%");
    // 5.55 × 4.3333 = 24.0498, rounded to 24,05.
    EXPECT_EQ(data["vat_summary"][1]["vat_amount_pln"], "24,05");
    // An exempt row has no VAT to state, so both VAT columns show a dash and not 0,00. Its net and
    // gross amounts are printed as usual.
    EXPECT_EQ(data["vat_summary"][2]["vat_amount_pln"], "—");
    EXPECT_EQ(data["vat_summary"][2]["vat_amount"], "—");
    EXPECT_EQ(data["vat_summary"][2]["vat_rate"], "zw.");
    // Equals the sum of the two printed field amounts, 130.17 + 24.05 = 154.22, so the column adds
    // up for the reader.
    EXPECT_EQ(data["vat_total_pln"], "154,22");
}

TEST(TemplateData, VatInPlnOnlyForForeignCurrencyWithRateAndPlnField) {
    struct Case {
        const char* name;
        const char* currency;
        std::optional<double> vat_rate;
        const char* row_rate;
        bool expected;
    };
    // The column needs three things at once: a currency other than exactly "PLN", a VAT exchange
    // rate, and at least one summary rate with a PLN field. Each of the last three cases removes
    // one of them.
    const Case cases[] = {
        {"eur", "EUR", 4.3, "23", true},
        {"lower-case pln is foreign", "pln", 1.0, "5", true},
        {"pln", "PLN", 4.3, "23", false},
        {"no vat rate", "EUR", std::nullopt, "23", false},
        {"no pln field", "EUR", 4.3, "0 WDT", false},
    };
    for (const auto& c : cases) {
        Doc doc;
        doc.invoice.currency_code = c.currency;
        doc.invoice.vat_exchange_rate = c.vat_rate;
        // Set in every case, including those that expect no column, to prove that the general
        // exchange rate is no substitute for the VAT one.
        doc.invoice.exchange_rate_info = m::ExchangeRateInfo{4.3, "2024-05-09", std::nullopt};
        doc.summary[0].vat_rate = c.row_rate;
        const json data = doc.data();
        EXPECT_EQ(data["has_vat_pln"], c.expected) << c.name;
        EXPECT_EQ(data["vat_header"].size(), c.expected ? 5u : 4u) << c.name;
        // The total has to vanish together with the column, so this compares emptiness with the
        // expectation and leaves the amount to the test above.
        EXPECT_EQ(data["vat_total_pln"] == "", !c.expected) << c.name;
    }
}

// Covers the per-row texts: deposit rounding, default units, and VAT amounts for rates that carry
// no VAT.
TEST(TemplateData, LineRows) {
    Doc doc;
    doc.lang = Lang::en;
    // This reference is used only before the first add_line call, which may move the lines. Later
    // changes go through doc.lines again.
    auto& first = doc.lines[0];
    first.quantity = 2;
    first.deposit_per_unit = 0.004;
    auto& exempt = doc.add_line("zw", 10, 0);
    // An absent unit is replaced by the default in the page's language, "pcs" here. The third line
    // has an empty unit instead, which is kept empty.
    exempt.unit.reset();
    // Exactly half a grosz at quantity 1. It must round up and give a deposit text of 0.01.
    exempt.deposit_per_unit = 0.005;
    doc.add_line("np II", 5, 0).unit = "";
    json data = doc.data();
    EXPECT_EQ(data["has_discount"], false);
    EXPECT_EQ(data["items_header"],
              (json{"No.", "Description", "Unit", "Qty", "Net Price", "Net", "VAT", "VAT Amt", "Gross"}));
    // Refers into data, which is assigned anew further down, so it must not be read after that
    // point.
    const auto& rows = data["line_items"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["quantity"], "2.00");
    EXPECT_EQ(rows[0]["deposit_text"], "deposit 0.01 PLN");  // 0.004 × 2 = 0.008 rounds up to a grosz
    EXPECT_EQ(rows[0]["vat_rate"], "23%");
    EXPECT_EQ(rows[0]["vat_amount"], "23.00");
    EXPECT_EQ(rows[1]["deposit_text"], "deposit 0.01 PLN");
    EXPECT_EQ(rows[1]["unit"], "pcs");
    // The stored VAT amount is 0, but for an exempt rate a dash is printed instead of 0.00.
    EXPECT_EQ(rows[1]["vat_amount"], "—");
    EXPECT_EQ(rows[2]["unit"], "");
    EXPECT_EQ(rows[2]["vat_rate"], "n/a (EU)");
    EXPECT_EQ(rows[2]["line_number"], 3);

    // With quantity 1 the deposit is 0.004, which rounds to 0.00, so no text is shown. The
    // rounding is applied to the product and not to the unit deposit: above, 0.004 × 2 = 0.008 did
    // reach 0.01.
    doc.lines[0].quantity = 1;
    doc.lines[0].deposit_per_unit = 0.004;
    // A deposit that is not a number is treated as no deposit and does not fail the build, unlike
    // the amounts in the test at the end.
    doc.lines[1].deposit_per_unit = std::numeric_limits<double>::quiet_NaN();
    data = doc.data();
    EXPECT_EQ(data["line_items"][0]["deposit_text"], "");
    EXPECT_EQ(data["line_items"][1]["deposit_text"], "");
}

TEST(TemplateData, DiscountColumnWhenAnyLineHasADiscount) {
    struct Case {
        std::optional<double> discount;
        bool shown;
        const char* text;
    };
    // Percentages drop needless decimals (10 gives "10%") and use the language's separator
    // (12,5%). Zero counts as no discount and does not open the column, whereas NaN is not zero,
    // so it does and is printed as such.
    const Case cases[] = {{12.5, true, "12,5%"},
                          {10, true, "10%"},
                          {0, false, ""},
                          {std::nullopt, false, ""},
                          {std::numeric_limits<double>::quiet_NaN(), true, "NaN%"}};
    for (const auto& c : cases) {
        Doc doc;
        doc.lang = Lang::de;
        doc.lines[0].discount_percent = c.discount;
        // This line has no discount, which shows what the others print once one line has opened
        // the column: a dash, so that every row fills it.
        doc.add_line("8", 10, 0.8);
        const json data = doc.data();
        EXPECT_EQ(data["has_discount"], c.shown) << c.text;
        EXPECT_EQ(data["items_header"].size(), c.shown ? 10u : 9u) << c.text;
        if (!c.shown) {
            EXPECT_FALSE(data["line_items"][0].contains("discount"));
            // Without the column there is no discount key and header 5 is a different one, so the
            // checks below do not apply.
            continue;
        }
        // The discount comes right after the net price and before the net amount, pushing the
        // later columns one place on.
        EXPECT_EQ(data["items_header"][5], "Rabatt");
        EXPECT_EQ(data["line_items"][0]["discount"], c.text);
        EXPECT_EQ(data["line_items"][1]["discount"], "—");
    }
}

// The page states what the FA(3) document of the same invoice states: a gross-priced line has
// its discount inside its unit gross price (no P_10), so no discount is shown for it, while a
// net-priced one shows the discount its P_10 carries; a margin sale in EUR has no VAT, so no
// "VAT w PLN" column, and its summary row is named by its procedure, not left as a dash.
TEST(TemplateData, DiscountAndMarginRowsFollowTheDocument) {
    // Builds the FA(3) XML from the same inputs as the page. It dereferences the contractor, so it
    // may only be given a Doc that has one.
    const auto xml_of = [](const Doc& doc) {
        m::ContractorSnapshot buyer = *doc.contractor;
        // Doc stores the number only as tax_id_value, so the copy gets it as nip as well for the
        // XML builder. Working on a copy leaves the Doc, and so the JSON, unchanged.
        buyer.nip = buyer.tax_id_value;
        auto xml = invoice_xml::build_invoice_xml(doc.invoice, doc.lines, doc.summary, doc.company, &buyer,
                                                  doc.accounts, {}, {}, {}, doc.adjustments);
        EXPECT_TRUE(xml) << xml.error();
        // An empty string would satisfy the "not found" checks below, but the expectation above
        // has already failed the test by then.
        return xml ? *xml : std::string();
    };
    {
        Doc gross;
        gross.lines[0].discount_percent = 10;
        // The unit gross price is what makes the line gross-priced. The discount percentage is
        // still stored, yet neither output may show it.
        gross.lines[0].unit_gross_price = 123;
        EXPECT_EQ(xml_of(gross).find("<P_10>"), std::string::npos);
        const json data = gross.data();
        EXPECT_EQ(data["has_discount"], false);
        EXPECT_FALSE(data["line_items"][0].contains("discount"));

        Doc net;
        net.lines[0].discount_percent = 10;
        // The price before the discount: 111.11 less 10% is 99.999, which rounds to the line's net
        // amount of 100.
        net.lines[0].unit_net_price = 111.11;
        EXPECT_NE(xml_of(net).find("<P_10>"), std::string::npos);
        EXPECT_EQ(net.data()["line_items"][0]["discount"], "10%");
    }
    {
        Doc margin;
        margin.invoice.invoice_type = records::InvoiceType::MARGIN;
        margin.invoice.margin_procedure_type = "USED_GOODS";
        // Foreign currency, a VAT rate of exchange and a 23% line would be enough for the PLN
        // column on an ordinary invoice. Here the margin procedure has to be what suppresses it.
        margin.invoice.currency_code = "EUR";
        margin.invoice.exchange_rate_info = m::ExchangeRateInfo{4.3, "2024-05-09", std::string("089/A/NBP/2024")};
        margin.invoice.vat_exchange_rate = 4.3;
        margin.lines[0].vat_rate = "23";
        const std::string xml = xml_of(margin);
        // Matches any tag whose name ends in W, as the PLN fields such as P_14_1W do, so no rate
        // field needs to be listed.
        EXPECT_EQ(xml.find("W>"), std::string::npos) << "no VAT in PLN field";
        const json data = margin.data();
        EXPECT_EQ(data["has_vat_pln"], false);
        EXPECT_EQ(data["vat_summary"][0]["vat_rate"], "procedura marży - towary używane");
        EXPECT_EQ(data["vat_summary"][0]["vat_amount"], "—");
    }
}

// The logo and the extra text appear only when the invoice is issued and personalisation is
// present. The text comes from the company and not from the Personalisation value, so both have to
// be set up for each case.
TEST(TemplateData, PersonalisationOnIssuedInvoicesOnly) {
    const Personalisation svg{Logo{{'<', 's'}, invoice_pdf::logo::LogoFormat::Svg}};
    const Personalisation png{Logo{{0x89, 'P'}, invoice_pdf::logo::LogoFormat::Png}};
    struct Case {
        const char* name;
        records::Direction direction;
        std::optional<Personalisation> personalisation;
        std::optional<std::string> text;
        bool has_logo;
        const char* logo;
        std::vector<std::string> lines;
    };
    // The text is split at line feeds, and a carriage return before one is dropped: "A\r\n\r\nB\n"
    // gives A, an empty line and B, with no further line for the final feed. A carriage return on
    // its own stays in the line, spaces are kept, and a lone line feed counts as one empty line.
    const Case cases[] = {
        {"svg", records::Direction::issued, svg, "A\r\n\r\nB\n", true, "logo.svg", {"A", "", "B"}},
        {"png", records::Direction::issued, png, "Konto: 1\rx", true, "logo.png", {"Konto: 1\rx"}},
        {"no logo", records::Direction::issued, Personalisation{}, " wcięcie ", false, "", {" wcięcie "}},
        {"no text", records::Direction::issued, png, std::nullopt, true, "logo.png", {}},
        {"only a line feed", records::Direction::issued, png, "\n", true, "logo.png", {""}},
        {"not wanted", records::Direction::issued, std::nullopt, "A", false, "", {}},
        {"received", records::Direction::received, svg, "A", false, "", {}},
    };
    for (const auto& c : cases) {
        Doc doc;
        doc.invoice.direction = c.direction;
        doc.personalisation = c.personalisation;
        doc.company.invoice_extra_text = c.text;
        const json data = doc.data();
        EXPECT_EQ(data["has_logo"], c.has_logo) << c.name;
        EXPECT_EQ(data["logo_filename"], c.logo) << c.name;
        EXPECT_EQ(data["invoice_extra_text_lines"], json(c.lines)) << c.name;
        // Depends on the number of lines, not on their content, so one empty line still sets the
        // flag.
        EXPECT_EQ(data["has_invoice_extra_text"], !c.lines.empty()) << c.name;
    }
}

TEST(TemplateData, AdditionalSubjects) {
    Doc doc;
    // The first subject has its NIP in nip and the last only in tax_id_value. For type "NIP" only
    // the former is printed, so the last one ends up without a tax id. An empty country, like
    // "PL", does not count as foreign, so no address here names a country.
    doc.subjects = {
        m::AdditionalSubject{.name = "Faktor S.A.",
                             .nip = "1234563218",
                             .tax_id_type = "NIP",
                             .country_code = "PL",
                             .street = "Polna",
                             .building_number = "1",
                             .postal_code = "00-001",
                             .city = "Warszawa",
                             .rola = 1},
        m::AdditionalSubject{
            .name = "Kowalski", .tax_id_type = "PESEL", .tax_id_value = "44051401359", .country_code = "", .rola = 0},
        m::AdditionalSubject{.name = "Inny",
                             .tax_id_type = "OTHER",
                             .tax_id_value = "X-9",
                             .country_code = "PL",
                             .city = "Wola",
                             .rola = 12},
        m::AdditionalSubject{
            .name = "Brak", .tax_id_type = "NIP", .tax_id_value = "1", .country_code = "PL", .rola = 11},
    };
    const json data = doc.data();
    EXPECT_EQ(data["has_additional_subjects"], true);
    // Roles 0 and 12 have no name of their own and fall back to "Inny podmiot" with their number
    // kept. Type "OTHER" prints the bare value here, whereas for the contractor it is preceded by
    // "Inny: ". Missing address parts leave no stray commas, so a city alone gives just "Wola".
    EXPECT_EQ(
        data["additional_subjects"],
        (json{
            {{"rola_text", "1. Faktor"},
             {"name", "Faktor S.A."},
             {"tax_id", "NIP: 1234563218"},
             {"address", "Polna 1, 00-001 Warszawa"}},
            {{"rola_text", "0. Inny podmiot"}, {"name", "Kowalski"}, {"tax_id", "PESEL: 44051401359"}, {"address", ""}},
            {{"rola_text", "12. Inny podmiot"}, {"name", "Inny"}, {"tax_id", "X-9"}, {"address", "Wola"}},
            {{"rola_text", "11. Pracownik"}, {"name", "Brak"}, {"tax_id", ""}, {"address", ""}}}));
    EXPECT_EQ(Doc().data()["has_additional_subjects"], false);
}

// Checks that the QR mode, and not the stored KSeF data, decides which texts are printed under the
// code.
TEST(TemplateData, VerificationCodeFieldsFollowTheQrMode) {
    using K = QrMode::Kind;
    struct Case {
        QrMode mode;
        bool has_number;
        bool has_qr, offline, certificate;
        const char* label;
        const char* number;
        const char* code;
    };
    // The first three cases have a KSeF number and verification code stored, but outside online
    // mode they are not shown. A second address adds the certificate code in offline mode. The
    // last case is online without stored numbers: the code and its label remain and only the two
    // number texts are empty.
    const Case cases[] = {
        {{K::None, "", std::nullopt}, true, false, false, false, "", "", ""},
        {{K::Offline, "https://q/1", std::nullopt}, true, true, true, false, "", "", ""},
        {{K::Offline, "https://q/1", "https://q/c"}, true, true, true, true, "", "", ""},
        {{K::Online, "https://q/2", std::nullopt},
         true,
         true,
         false,
         false,
         "Weryfikacja KSeF",
         "Numer KSeF: 5260250274-20240510-0A1B2C-3D",
         "Kod weryfikacyjny: abc123"},
        {{K::Online, "https://q/2", std::nullopt}, false, true, false, false, "Weryfikacja KSeF", "", ""},
    };
    for (const auto& c : cases) {
        Doc doc;
        doc.qr = c.mode;
        if (c.has_number) {
            doc.invoice.ksef_number = "5260250274-20240510-0A1B2C-3D";
            doc.invoice.verification_code = "abc123";
        }
        const json data = doc.data();
        EXPECT_EQ(data["has_qr_code"], c.has_qr);
        EXPECT_EQ(data["is_offline_qr"], c.offline);
        EXPECT_EQ(data["has_certificate_qr"], c.certificate);
        EXPECT_EQ(data["ksef_label"], c.label);
        EXPECT_EQ(data["ksef_number_text"], c.number);
        EXPECT_EQ(data["verification_code_text"], c.code);
    }
}

// Goes through the flags in three steps on one Doc: a Polish draft, the same data as a German
// proforma, and finally without a payment QR and with an unknown payment method.
TEST(TemplateData, FlagsAndShortTexts) {
    Doc doc;
    doc.invoice.ksef_status = records::KsefStatus::draft;
    doc.invoice.is_cash_accounting = true;
    doc.invoice.contractor_is_jst = true;
    doc.invoice.contractor_is_gv = true;
    doc.invoice.payment_method = "transfer";
    doc.invoice.notes = "#uwaga *ważne*";
    // The second member selects the caption: true asks the payer to type the amount at the bank,
    // false, used further down, only says to scan and pay.
    doc.payment_qr = PaymentQr{{1, 2}, true};
    // Both amounts are stored as positive numbers. The kind supplies the sign, so a deduction of
    // 10 prints as −10,00 with a true minus sign, not a hyphen.
    doc.adjustments = {{.kind = records::PaymentAdjustmentKind::deduction, .amount = 10, .reason = "Rabat"},
                       {.kind = records::PaymentAdjustmentKind::charge, .amount = 5.5, .reason = "Opłata"}};
    json data = doc.data();
    EXPECT_EQ(data["is_draft"], true);
    EXPECT_EQ(data["is_proforma"], false);
    EXPECT_EQ(data["has_annotations"], true);
    EXPECT_EQ(data["has_buyer_flags"], true);
    EXPECT_EQ(data["buyer_flags_text"],
              "Faktura dotyczy jednostki podrzędnej JST   ·   Faktura dotyczy członka grupy GV");
    EXPECT_EQ(data["payment_method_text"], "Przelew");
    // The markup characters must come through untouched; the data carries the notes literally,
    // without escaping.
    EXPECT_EQ(data["notes"], "#uwaga *ważne*");
    EXPECT_EQ(data["has_payment_qr"], true);
    EXPECT_EQ(data["payment_qr_caption"], "Zeskanuj i wpisz kwotę w banku");
    EXPECT_EQ(data["has_payment_adjustments"], true);
    EXPECT_EQ(data["payment_adjustments"],
              (json{{{"reason", "Rabat"}, {"amount", "−10,00"}}, {{"reason", "Opłata"}, {"amount", "5,50"}}}));
    EXPECT_EQ(data["adjustments_header"], (json{"Powód", "Kwota"}));

    // A proforma is never a draft, whatever its stored status.
    doc.invoice.document_kind = records::DocumentKind::proforma;
    // Cash accounting was the only thing behind has_annotations, so clearing it must turn that
    // flag off.
    doc.invoice.is_cash_accounting = false;
    doc.invoice.contractor_is_jst = false;
    doc.payment_qr = PaymentQr{{1, 2}, false};
    doc.lang = Lang::de;
    data = doc.data();
    // ksef_status is still draft from the first step; the document kind overrides it.
    EXPECT_EQ(data["is_draft"], false);
    EXPECT_EQ(data["is_proforma"], true);
    EXPECT_EQ(data["proforma_disclaimer"], "Dieses Dokument ist kein Buchhaltungsbeleg.");
    EXPECT_EQ(data["has_annotations"], false);
    // One flag is left, so its text stands alone without the separator dot.
    EXPECT_EQ(data["buyer_flags_text"], "Rechnung betrifft ein Mitglied einer MwSt.-Gruppe");
    EXPECT_EQ(data["payment_method_text"], "Überweisung");
    EXPECT_EQ(data["payment_qr_caption"], "Scannen und bezahlen");
    EXPECT_EQ(data["lang"], "de");

    doc.payment_qr.reset();
    doc.invoice.payment_method = "crypto";
    test::LogCapture capture;
    data = doc.data();
    EXPECT_EQ(data["has_payment_qr"], false);
    // The caption does not depend on there being a code. has_payment_qr is what tells whether to
    // show it.
    EXPECT_EQ(data["payment_qr_caption"], "Scannen und bezahlen");
    // An unknown method is printed as stored and logged, so the page still says how to pay. An
    // absent one, at the end, prints nothing.
    EXPECT_EQ(data["payment_method_text"], "crypto");
    EXPECT_TRUE(capture.contains(kTarget, "Nieznana forma płatności 'crypto' — etykieta PDF bez tłumaczenia"));
    doc.invoice.payment_method.reset();
    EXPECT_EQ(doc.data()["payment_method_text"], "");
}

TEST(TemplateData, ExemptionBasisOfTheExemptLinesOnceEach) {
    Doc doc;
    // The middle entry has a leading space and the last repeats the first. The expected text shows
    // trimming, removal of duplicates and the order of first appearance.
    for (const char* basis : {"art. 43 ust. 1 pkt 37", " art. 43 ust. 1 pkt 18", "art. 43 ust. 1 pkt 37"}) {
        auto& line = doc.add_line("zw", 10, 0);
        line.vat_exemption_reason_type = "statute";
        line.vat_exemption_reason = basis;
    }
    // Has a reason but a taxed rate. Reasons are collected from exempt lines only, so this text
    // must not appear.
    doc.add_line("23", 10, 2.3).vat_exemption_reason = "nie dotyczy";
    json data = doc.data();
    EXPECT_EQ(data["exemption_basis_text"], "Podstawa zwolnienia z VAT: art. 43 ust. 1 pkt 37; art. 43 ust. 1 pkt 18");
    // Nothing else in this Doc asks for an annotation, so the exemption basis alone must switch
    // the section on, and off again for the margin sale below.
    EXPECT_EQ(data["has_annotations"], true);

    // A margin sale shows no rate, so no basis either.
    doc.invoice.invoice_type = records::InvoiceType::MARGIN;
    data = doc.data();
    EXPECT_EQ(data["exemption_basis_text"], "");
    EXPECT_EQ(data["has_annotations"], false);
}

// A value that is not finite in an amount or rate that is printed must stop the build with a
// message naming what is wrong, so no page shows "NaN" or "inf" as money.
TEST(TemplateData, FailsOnValuesThatCannotBePrinted) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    {
        Doc doc;
        doc.invoice.gross_total = nan;
        EXPECT_EQ(doc.build().error(), "Nieprawidłowa wartość kwoty: NaN");
    }
    {
        Doc doc;
        doc.invoice.currency_code = "EUR";
        doc.invoice.exchange_rate_info = m::ExchangeRateInfo{inf, "2024-05-09", std::nullopt};
        EXPECT_EQ(doc.build().error(), "Nieprawidłowa wartość kursu wymiany: inf");
    }
    {
        Doc doc;
        doc.invoice.currency_code = "EUR";
        // exchange_rate_info stays unset, so the failure comes from the VAT conversion and not
        // from the general rate tested just above.
        doc.invoice.vat_exchange_rate = inf;
        // A distinctive amount, so that the message can be seen to quote the row's own VAT and not
        // a total.
        doc.summary[0].vat_amount = 10.5;
        EXPECT_EQ(doc.build().error(),
                  "Nieprawidłowa wartość kwoty VAT w PLN (faktura id=7, pole P_14_1W): vat_amount=10.5, kurs=inf — "
                  "wynik nie jest liczbą skończoną");
        // Another rate belongs to another field, and the message has to follow it: P_14_3W for 5%
        // where 23% gave P_14_1W.
        doc.summary[0].vat_rate = "5";
        EXPECT_NE(doc.build().error().find("pole P_14_3W"), std::string::npos);
    }
    {
        Doc doc;
        // Line prices are checked as the totals are, and the sign is kept in the message.
        doc.lines[0].unit_net_price = -inf;
        EXPECT_EQ(doc.build().error(), "Nieprawidłowa wartość kwoty: -inf");
    }
}

}  // namespace
}  // namespace fakton::invoice_pdf
