/*
 * Tests the validate methods of CreateInvoicePayload, which check the meaning of a payload that
 * has already been read. Each case is a JSON fragment that payload merges over a minimal object
 * and reads, after which expect_rule calls one validate method through a member pointer and
 * compares its result. A method reports the first problem it meets, so cases with several faults
 * fix the order of its checks. The messages are user-facing Polish text and are compared whole.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/models/invoice_payload.hpp"

namespace fakton::db::models {
namespace {

using nlohmann::json;

// A payload from the minimal object with `fields` (JSON object text) merged over it.
CreateInvoicePayload payload(const char* fields) {
    json value = {{"issue_date", "2025-03-01"}, {"line_items", json::array()}};
    // update replaces whole top-level values, so a fragment with line_items puts its own list in
    // place of the empty one.
    value.update(json::parse(fields));
    auto read = records::read_json_value<CreateInvoicePayload>(value);
    // A function that returns a value cannot use a fatal assertion, so a failed read is recorded
    // here and the run goes on with a default payload.
    EXPECT_TRUE(read) << fields << ": " << read.error();
    return read.value_or(CreateInvoicePayload{});
}

struct RuleCase {
    // A borrowed pointer: whoever builds the text must keep it alive until expect_rule returns.
    const char* fields;
    std::string error;  // empty: the rule set passes
};

using RuleSet = util::Result<void> (CreateInvoicePayload::*)() const;

void expect_rule(RuleSet rule, const std::vector<RuleCase>& cases) {
    for (const auto& c : cases) {
        const CreateInvoicePayload p = payload(c.fields);
        // The rule methods are const and need no setup beyond the payload, so each one can be run
        // alone on a fresh object.
        const util::Result<void> result = (p.*rule)();
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.fields << ": " << (result ? "" : result.error());
        } else {
            ASSERT_FALSE(result) << c.fields;
            EXPECT_EQ(result.error(), c.error) << c.fields;
        }
    }
}

// Builds one valid line by joining string literals. The argument must be a literal that starts
// with a comma, or be empty, since it lands between the last key and the closing brace.
#define LINE(extra) R"({"name":"A","quantity":1,"unit_net_price":1,"vat_rate":"23")" extra "}"

// One exempt line whose basis is `chars` times "ą".
std::string exempt(int chars) {
    // The letter takes two bytes in UTF-8, so 256 of them make 512 bytes. A limit counted in bytes
    // would already refuse the longest basis that must pass.
    std::string basis;
    for (int i = 0; i < chars; ++i) basis += "ą";
    return R"({"line_items":[{"name":"A","quantity":1,"unit_net_price":1,"vat_rate":"zw","vat_exemption_reason":")" +
           basis + R"("}]})";
}

TEST(PayloadRules, LineItems) {
    // Named variables because the table keeps pointers into them; c_str() of a temporary would
    // dangle before the rule runs.
    const std::string basis_256 = exempt(256);
    const std::string basis_257 = exempt(257);
    // GTU codes match exactly, with two digits and upper case, and GTU_00 and GTU_14 fall outside
    // the accepted range. An empty code is an invalid code, not an absent one, and the message
    // quotes the value as sent, blanks included. A deposit must be above zero with at most two
    // decimals: 2.50 passes, 1.005 does not. The exemption type is case-sensitive and is checked
    // even on a line with rate 23, as the "Statute" case shows.
    expect_rule(
        &CreateInvoicePayload::validate_line_items,
        {
            {R"({"line_items":[)" LINE() "]}", ""},
            {R"({"line_items":[)" LINE(R"(,"gtu_code":null)") "]}", ""},
            {R"({"line_items":[)" LINE(R"(,"gtu_code":"GTU_13","deposit_per_unit":0.1)") "]}", ""},
            {R"({"line_items":[)" LINE(R"(,"deposit_per_unit":2.50)") "]}", ""},
            {R"({"line_items":[)" LINE(R"(,"gtu_code":"gtu_01")") "]}", "Nieprawidłowy kod GTU w pozycji 1: gtu_01"},
            {R"({"line_items":[)" LINE(R"(,"gtu_code":"GTU_1")") "]}", "Nieprawidłowy kod GTU w pozycji 1: GTU_1"},
            {R"({"line_items":[)" LINE(R"(,"gtu_code":"GTU_14")") "]}", "Nieprawidłowy kod GTU w pozycji 1: GTU_14"},
            {R"({"line_items":[)" LINE(R"(,"gtu_code":" GTU_01")") "]}", "Nieprawidłowy kod GTU w pozycji 1:  GTU_01"},
            {R"({"line_items":[)" LINE(R"(,"gtu_code":"")") "]}", "Nieprawidłowy kod GTU w pozycji 1: "},
            {R"({"line_items":[)" LINE(R"(,"deposit_per_unit":0)") "]}",
             "Pozycja 1: kaucja za sztukę musi być większa od zera (jest 0)."},
            {R"({"line_items":[)" LINE(R"(,"deposit_per_unit":-1.5)") "]}",
             "Pozycja 1: kaucja za sztukę musi być większa od zera (jest -1.5)."},
            {R"({"line_items":[)" LINE(R"(,"deposit_per_unit":1.005)") "]}",
             "Pozycja 1: kaucja za sztukę może mieć najwyżej dwa miejsca po przecinku (jest 1.005)."},
            // Within a line the deposit goes first; across lines the first line decides.
            {R"({"line_items":[)" LINE(R"(,"deposit_per_unit":0,"gtu_code":"X")") "]}",
             "Pozycja 1: kaucja za sztukę musi być większa od zera (jest 0)."},
            {R"({"line_items":[)" LINE(R"(,"deposit_per_unit":0.5,"gtu_code":"X")") "," LINE(
                 R"(,"deposit_per_unit":-2)") "]}",
             "Nieprawidłowy kod GTU w pozycji 1: X"},
            {R"({"line_items":[)" LINE() "," LINE(R"(,"gtu_code":"GTU_00")") "]}",
             "Nieprawidłowy kod GTU w pozycji 2: GTU_00"},
            // The basis type is one of the three provisions; anything else is named with the list.
            {R"({"line_items":[)" LINE(R"(,"vat_rate":"zw","vat_exemption_reason_type":"directive")") "]}", ""},
            {R"({"line_items":[)" LINE(R"(,"vat_rate":"zw","vat_exemption_reason_type":"ustawa")") "]}",
             "Nieprawidłowy typ podstawy zwolnienia z VAT w pozycji 1: \"ustawa\". Dozwolone: statute (przepis "
             "ustawy), directive (przepis dyrektywy), other (inna podstawa)."},
            {R"({"line_items":[)" LINE() "," LINE(R"(,"vat_exemption_reason_type":"Statute")") "]}",
             "Nieprawidłowy typ podstawy zwolnienia z VAT w pozycji 2: \"Statute\". Dozwolone: statute (przepis "
             "ustawy), directive (przepis dyrektywy), other (inna podstawa)."},
            // An exemption basis fits one FA(3) field: 256 characters (counted, not bytes).
            {basis_256.c_str(), ""},
            {basis_257.c_str(), "Podstawa zwolnienia z VAT w pozycji 1 ma 257 znaków, a FA(3) przyjmuje najwyżej 256. Skróć "
                          "ją i spróbuj ponownie."},
        });
}

TEST(PayloadRules, Annotations) {
    // A correction with a valid reason and type but no corrected invoice. Taken alone it passes
    // for a received invoice; without a direction it still needs original_invoice_ids.
    const std::string corr = R"("invoice_type":"VAT_CORRECTING","correction_reason":"Zwrot","correction_type":"2")";
    const std::string ref = R"({"invoice_number":"FV/1","issue_date":"2024-01-05"})";
    auto obj = [](const std::string& inner) { return "{" + inner + "}"; };
    // Each entry is paired by position with the message in errors, so the two lists must be edited
    // together. Entry 1, counting from 0, has two faults: both flags are set and the margin
    // procedure is missing. The clash of the flags is the one reported.
    const std::vector<std::string> fields = {
        obj(""),
        obj(R"("is_self_billing":true,"is_reverse_charge":true,"invoice_type":"MARGIN")"),
        obj(R"("invoice_type":"MARGIN")"),
        obj(R"("invoice_type":"VAT","margin_procedure_type":"ART")"),
        obj(R"("margin_procedure_type":"ART")"),
        obj(R"("invoice_type":"MARGIN","margin_procedure_type":"art")"),
        obj(R"("invoice_type":"MARGIN","margin_procedure_type":"USED_GOODS")"),
        obj(R"("invoice_type":"MARGIN","margin_procedure_type":"USED_GOODS","correction_reason":"x")"),
        obj(R"("invoice_type":"VAT","correction_reason":"")"),
        obj(R"("invoice_type":"VAT","correction_reason":null)"),
        obj(R"("correction_period":"2024-01")"),
        obj(R"("original_invoice_ids":[])"),
        obj(R"("original_invoice_ids":null,"corrected_invoice_refs":[])"),
        obj(R"("original_invoice_ids":[4])"),
        obj(R"("corrected_invoice_refs":[)" + ref + "]"),
        obj(R"("line_items":[)" LINE(R"(,"is_before_correction":false)") "]"),
        obj(R"("line_items":[)" LINE(R"(,"is_before_correction":true)") "]"),
        obj(R"("invoice_type":"ADVANCE_CORRECTING","correction_reason":"   ","correction_type":"1")"),
        obj(R"("invoice_type":"SETTLEMENT_CORRECTING","correction_reason":"x","correction_type":"4")"),
        obj(R"("invoice_type":"VAT_CORRECTING","correction_reason":"x","correction_type":" 1")"),
        obj(R"("invoice_type":"VAT_CORRECTING","correction_reason":"x")"),
        obj(corr + R"(,"original_invoice_ids":[4],"corrected_invoice_refs":[)" + ref + "]"),
        obj(corr + R"(,"corrected_invoice_refs":[)" + ref + "]"),
        obj(corr + R"(,"original_invoice_ids":[])"),
        obj(corr + R"(,"original_invoice_ids":[4],"correction_period":"2024-01","line_items":[)" LINE(
                       R"(,"is_before_correction":true)") "]"),
        obj(corr + R"(,"direction":"received","corrected_invoice_refs":[)" + ref + "]"),
        obj(corr + R"(,"direction":"received")"),
        obj(corr + R"(,"direction":"received","corrected_invoice_refs":[)" + ref + "," + ref + "]"),
        obj(corr + R"(,"direction":"issued","original_invoice_ids":[4],"corrected_invoice_refs":[])"),
    };
    // Outside corrections a correction field counts as set even when it is an empty string, but
    // null, an empty list and is_before_correction false do not. On an issued correction, outside
    // references do not stand in for original_invoice_ids: alone they give the "at least one"
    // message, and next to an id they are refused. A received correction may use them or name no
    // invoice at all, but must not repeat one.
    const std::vector<std::string> errors = {
        "",
        "Samofakturowanie i odwrotne obciążenie nie mogą być zaznaczone jednocześnie",
        "Faktura marżowa wymaga wskazania procedury marży",
        "Procedura marży może być ustawiona tylko dla faktur marżowych",
        "Procedura marży może być ustawiona tylko dla faktur marżowych",
        "Nieprawidłowy typ procedury marży: art",
        "",
        "Pola korekty mogą być ustawione tylko dla faktur korygujących",
        "Pola korekty mogą być ustawione tylko dla faktur korygujących",
        "",
        "Pola korekty mogą być ustawione tylko dla faktur korygujących",
        "",
        "",
        "Pola korekty mogą być ustawione tylko dla faktur korygujących",
        "Pola korekty mogą być ustawione tylko dla faktur korygujących",
        "",
        "Pozycje „przed korektą\" (StanPrzed) są dozwolone tylko na fakturach korygujących",
        "Faktura korygująca wymaga podania przyczyny korekty",
        "Faktura korygująca wymaga wskazania typu korekty (1, 2 lub 3)",
        "Faktura korygująca wymaga wskazania typu korekty (1, 2 lub 3)",
        "Faktura korygująca wymaga wskazania typu korekty (1, 2 lub 3)",
        "Wystawiana korekta wskazuje fakturę korygowaną z listy, nie wpisem spoza aplikacji",
        "Faktura korygująca wymaga wskazania przynajmniej jednej faktury korygowanej",
        "Faktura korygująca wymaga wskazania przynajmniej jednej faktury korygowanej",
        "",
        "",
        "",
        "Faktura korygowana FV/1 z 2024-01-05 jest wpisana dwa razy",
        "",
    };
    // Fatal, because the loop below indexes errors by the size of fields and would run past its
    // end if it were shorter.
    ASSERT_EQ(fields.size(), errors.size());
    std::vector<RuleCase> cases;
    cases.reserve(fields.size());
    // The cases point into fields, which must stay unchanged until expect_rule is done.
    for (std::size_t i = 0; i < fields.size(); ++i) cases.push_back({fields[i].c_str(), errors[i]});
    expect_rule(&CreateInvoicePayload::validate_annotations, cases);
}

// Two entries are the same invoice when the trimmed number and the canonical date agree. [" FV/1",
// "2024-01-05 "] therefore repeats ["FV/1", "2024-1-5"]. Letter case keeps numbers apart, and the
// KSeF number plays no part: A and B do not separate two entries, and a shared KSEF-A does not
// join them. The entry in a message is counted from 1, and the number is shown trimmed.
TEST(PayloadRules, CorrectedInvoiceRefs) {
    expect_rule(
        &CreateInvoicePayload::validate_corrected_invoice_refs,
        {
            {R"({})", ""},
            {R"({"corrected_invoice_refs":null})", ""},
            {R"({"corrected_invoice_refs":[]})", ""},
            {R"({"corrected_invoice_refs":[["FV/1","2024-01-05"],["fv/1","2024-01-05"]]})", ""},
            {R"({"corrected_invoice_refs":[["FV/1","2024-01-05","KSEF-A"],["FV/1","2024-01-06","KSEF-A"]]})", ""},
            // Entry 2 is blank; its bad date does not matter any more.
            {R"({"corrected_invoice_refs":[["FV/1","2024-01-05"],["   ","2024-02-30"]]})",
             "Faktura korygowana spoza aplikacji (wpis 2) wymaga numeru"},
            {R"({"corrected_invoice_refs":[[" FV/2 ","2024/01/05"]]})",
             "Faktura korygowana spoza aplikacji FV/2 wymaga daty wystawienia w formacie RRRR-MM-DD"},
            {R"({"corrected_invoice_refs":[["FV/1","2024-1-5"],[" FV/1","2024-01-05 "]]})",
             "Faktura korygowana FV/1 z 2024-01-05 jest wpisana dwa razy"},
            {R"({"corrected_invoice_refs":[["FV/1","2024-01-05","A"],["FV/1","2024-01-05","B"]]})",
             "Faktura korygowana FV/1 z 2024-01-05 jest wpisana dwa razy"},
        });
}

TEST(PayloadRules, ContractorFields) {
    // Expected when contractor data is present without a usable name and no contractor_id is
    // given.
    const std::string no_name =
        "Podano dane kontrahenta bez nazwy. Uzupełnij nazwę albo wyczyść pozostałe pola kontrahenta.";
    // Strings of blanks count as absent, both for the name and for the other fields. With
    // contractor_id set a name is not needed, but saving is refused because the contractor already
    // comes from the list. A country code, a tax id type or the two flags do not count as
    // contractor data, so alone they ask for no name. When saving is requested without a name, its
    // own message is used in place of the general one.
    expect_rule(&CreateInvoicePayload::validate_contractor_fields,
                {
                    {R"({})", ""},
                    {R"({"contractor_id":3})", ""},
                    {R"({"contractor_id":3,"contractor_city":"Kraków"})", ""},
                    {R"({"contractor_name":"ACME","contractor_city":"Kraków"})", ""},
                    {R"({"save_contractor":true,"contractor_name":"ACME"})", ""},
                    {R"({"save_contractor":true,"contractor_id":3,"contractor_name":"ACME"})",
                     "Nie można zapisać kontrahenta gdy jest wybrany z listy"},
                    {R"({"save_contractor":true,"contractor_name":"  "})",
                     "Zaznaczono zapis kontrahenta, ale brak danych (wymagana nazwa)"},
                    {R"({"save_contractor":true})", "Zaznaczono zapis kontrahenta, ale brak danych (wymagana nazwa)"},
                    {R"({"contractor_name":" ","contractor_city":"Kraków"})", no_name},
                    {R"({"contractor_nip":"5260250995"})", no_name},
                    {R"({"contractor_address_line2":"x"})", no_name},
                    {R"({"contractor_short_name":"  ","contractor_street":""})", ""},
                    {R"({"contractor_country_code":"DE","contractor_tax_id_type":"VAT_EU","contractor_is_jst":true,
             "contractor_is_gv":true})",
                     ""},
                });
}

TEST(PayloadRules, ExchangeRateFields) {
    // table_no is left out, so the passing cases also show that it is optional.
    const std::string rate = R"("exchange_rate_info":{"rate":4.27,"date":"2025-02-28"})";
    auto obj = [](const std::string& inner) { return "{" + inner + "}"; };
    // An absent currency is treated as PLN. The comparison is exact, so "pln" and " PLN" count as
    // foreign and need a rate. The checks run in order: the rate info must be present, its value
    // positive, then its date given and well formed. A zero rate with an empty date thus reports
    // the rate. The VAT rate comes after that, with its value tested before the currency, so -1
    // without a currency is an invalid value and 4.2 is a rate not allowed in PLN. The rate date
    // must be padded: 2025-9-13 is refused.
    const std::vector<std::pair<std::string, std::string>> table = {
        {obj(""), ""},
        {obj(R"("currency_code":"PLN")"), ""},
        {obj(R"("currency_code":"EUR",)" + rate), ""},
        {obj(R"("currency_code":"pln",)" + rate), ""},
        {obj(R"("currency_code":"EUR",)" + rate + R"(,"vat_exchange_rate":4.2)"), ""},
        {obj(R"("currency_code":"EUR")"), "Faktura walutowa wymaga podania kursu wymiany i daty kursu"},
        {obj(R"("currency_code":"pln")"), "Faktura walutowa wymaga podania kursu wymiany i daty kursu"},
        {obj(R"("currency_code":" PLN")"), "Faktura walutowa wymaga podania kursu wymiany i daty kursu"},
        {obj(rate), "Faktura w PLN nie powinna zawierać kursu wymiany"},
        {obj(R"("currency_code":"EUR","exchange_rate_info":{"rate":0,"date":""})"),
         "Nieprawidłowa wartość kursu wymiany: 0"},
        {obj(R"("currency_code":"EUR","exchange_rate_info":{"rate":-1.5,"date":"2025-02-28"})"),
         "Nieprawidłowa wartość kursu wymiany: -1.5"},
        {obj(R"("currency_code":"EUR","exchange_rate_info":{"rate":4.27,"date":""})"),
         "Data kursu wymiany jest wymagana"},
        {obj(R"("currency_code":"EUR","exchange_rate_info":{"rate":4.27,"date":" "})"),
         "Nieprawidłowa data kursu wymiany: oczekiwano RRRR-MM-DD (istniejący dzień), otrzymano ' '"},
        {obj(R"("currency_code":"EUR","exchange_rate_info":{"rate":4.27,"date":"2025-02-30"})"),
         "Nieprawidłowa data kursu wymiany: oczekiwano RRRR-MM-DD (istniejący dzień), otrzymano '2025-02-30'"},
        {obj(R"("currency_code":"EUR","exchange_rate_info":{"rate":4.27,"date":"13.09.2025"})"),
         "Nieprawidłowa data kursu wymiany: oczekiwano RRRR-MM-DD (istniejący dzień), otrzymano '13.09.2025'"},
        {obj(R"("currency_code":"EUR","exchange_rate_info":{"rate":4.27,"date":"2025-9-13"})"),
         "Nieprawidłowa data kursu wymiany: oczekiwano RRRR-MM-DD (istniejący dzień), otrzymano '2025-9-13'"},
        {obj(R"("vat_exchange_rate":-1)"), "Nieprawidłowa wartość kursu VAT: -1"},
        {obj(R"("vat_exchange_rate":4.2)"), "Faktura w PLN nie powinna zawierać kursu VAT"},
        {obj(R"("currency_code":"EUR",)" + rate + R"(,"vat_exchange_rate":0)"), "Nieprawidłowa wartość kursu VAT: 0"},
        {obj(R"("currency_code":"EUR","vat_exchange_rate":0)"),
         "Faktura walutowa wymaga podania kursu wymiany i daty kursu"},
    };
    std::vector<RuleCase> cases;
    cases.reserve(table.size());
    // Bound by reference on purpose: c_str() of a copied pair would dangle as soon as the
    // iteration ends.
    for (const auto& [fields, error] : table) cases.push_back({fields.c_str(), error});
    expect_rule(&CreateInvoicePayload::validate_exchange_rate_fields, cases);

    // A rate that is not finite only comes from memory; it prints as the text of its value.
    CreateInvoicePayload p = payload(R"({"currency_code":"EUR"})");
    p.exchange_rate_info = ExchangeRateInfo{.rate = std::numeric_limits<double>::infinity(), .date = "2025-02-28"};
    // Infinity is greater than zero, so a test for a positive rate would not be enough to reject
    // it.
    EXPECT_EQ(p.validate_exchange_rate_fields().error(), "Nieprawidłowa wartość kursu wymiany: inf");
}

// The checks stop at the first bad field: the issue date is reported before the sale date, and the
// due date before the payment date. Padding is optional here, so 2025-3-1 passes, unlike in the
// exchange rate date. Blanks are not trimmed, unlike in issue_date_canonical, so " 2025-02-28"
// fails. An empty due_date is a malformed date and not an absent one, a time part is refused, and
// 2025-02-30 fails because the day does not exist.
TEST(PayloadRules, Dates) {
    expect_rule(
        &CreateInvoicePayload::validate_dates,
        {
            {R"({})", ""},
            {R"({"sale_date":"2025-02-28","period_start":"2025-02-01","period_end":"2025-02-28",
             "due_date":"2025-03-15","payment_date":"2025-3-1"})",
             ""},
            {R"({"issue_date":"2024/05/01","sale_date":"01.05.2024"})",
             "Nieprawidłowy format daty wystawienia: oczekiwano RRRR-MM-DD, otrzymano '2024/05/01'"},
            {R"({"sale_date":"2025-02-30"})",
             "Nieprawidłowy format daty sprzedaży: oczekiwano RRRR-MM-DD, otrzymano '2025-02-30'"},
            {R"({"period_end":" 2025-02-28"})",
             "Nieprawidłowy format końca okresu: oczekiwano RRRR-MM-DD, otrzymano ' 2025-02-28'"},
            {R"({"due_date":"","payment_date":"x"})",
             "Nieprawidłowy format terminu płatności: oczekiwano RRRR-MM-DD, otrzymano ''"},
            {R"({"payment_date":"2025-03-01T12:00:00"})",
             "Nieprawidłowy format daty zapłaty: oczekiwano RRRR-MM-DD, otrzymano '2025-03-01T12:00:00'"},
        });
}

}  // namespace
}  // namespace fakton::db::models
