// What the FA(3) schema bounds is bounded when an issued invoice is created or edited and again
// when it is finalised: an invoice at each bound is saved, finalised and its document passes the schema;
// one past it is refused with the sentence naming the bound, and nothing is stored.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/invoices/create.hpp"
#include "commands/invoices/finalize.hpp"
#include "commands/invoices/read.hpp"
#include "commands/invoices/update.hpp"
#include "db/models/company_payloads.hpp"
#include "invoice_xml/builder.hpp"
#include "ops_db.hpp"
#include "support/fa3_schema.hpp"

namespace fakton::ops_test {
namespace {

using db::models::CreateInvoicePayload;

// The fixture runs the invoice commands against a database and judges them by their results: the
// error sentence, row counts, the stored status and the XML built from the stored rows. A typical
// accepted case goes through try_create, try_finalize and document_errors in that order, as the
// last two need the id that the first one yields.
class DocumentBounds : public OpsDb {
protected:
    void SetUp() override {
        // GoogleTest calls the most derived SetUp and does not chain to the base, so the base
        // set-up has to be called here, before the certificate is added to the company.
        OpsDb::SetUp();
        add_offline_certificate(company_);
    }

    // Flattens the create command's result to the invoice with its details. The error is passed on
    // unchanged, because the tests compare the whole sentence.
    util::Result<db::models::InvoiceWithDetails> try_create(CreateInvoicePayload p) {
        auto created = commands::invoices::create_invoice_core(pool(), rates(), company_, std::move(p));
        if (!created) return std::unexpected(std::move(created.error()));
        return std::move(created->invoice);
    }

    util::Result<void> try_finalize(std::int64_t id) {
        return commands::invoices::finalize_invoice_core(pool(), rates(), company_, id);
    }

    // The stored invoice's FA(3) document.
    util::Result<std::string> document(std::int64_t id) {
        // Reads the invoice and the company back from the database rather than using the created
        // object, so the document shows what was stored, including rows a test has changed with
        // SQL in between.
        auto saved = commands::invoices::fetch_invoice_details(pool(), id, company_);
        auto config = db::models::read_company_row(pool(), company_);
        // Both results are dereferenced below, so a failure of either has to stop here. Their own
        // errors are dropped for one short text.
        if (!saved || !config) return std::unexpected(std::string("not read"));
        // The snapshot is optional and is handed over as a pointer, null when there is none. It
        // points into saved, which outlives the call.
        return invoice_xml::build_invoice_xml(saved->invoice, saved->line_items, saved->vat_summary, *config,
                                              saved->contractor_snapshot ? &*saved->contractor_snapshot : nullptr,
                                              saved->bank_accounts, saved->advance_links, saved->correction_links,
                                              saved->additional_subjects, saved->payment_adjustments);
    }

    // The schema's complaints about the stored invoice's FA(3) document ("" for a valid one).
    std::string document_errors(std::int64_t id) {
        auto xml = document(id);
        // The prefix keeps a failed build from being an empty string, which callers compare
        // against as the sign of a valid document.
        if (!xml) return "not built: " + xml.error();
        return test::fa3_schema_errors(*xml);
    }

    // Saved, finalised and schema-valid; fails the test otherwise.
    void expect_accepted(CreateInvoicePayload p) {
        // ASSERT macros in a void helper return from the helper, not from the test that called it.
        // In the table-driven tests a failed case is therefore recorded and the loop goes on with
        // the next one.
        auto made = try_create(std::move(p));
        ASSERT_TRUE(made) << made.error();
        const auto id = made->invoice.id;
        auto finalised = try_finalize(id);
        ASSERT_TRUE(finalised) << finalised.error();
        // A finalised invoice must have left the draft state, and its document is checked after
        // finalisation, so anything finalising writes to the invoice is covered by the schema
        // check too.
        EXPECT_EQ(status_of(id), "ready_to_send");
        EXPECT_EQ(document_errors(id), "");
    }

    // The invoice count is taken before the attempt and compared afterwards, so the check also
    // works when earlier cases of the same test have already stored invoices.
    void expect_refused(CreateInvoicePayload p, const std::string& sentence) {
        const auto before = count("SELECT COUNT(*) FROM invoices");
        auto made = try_create(std::move(p));
        // The assertion has to come before made.error() is read: a result that holds a value has
        // no error to read. On failure it prints the id of the invoice that was saved by mistake.
        ASSERT_FALSE(made) << "saved as invoice " << made->invoice.id;
        EXPECT_EQ(made.error(), sentence);
        EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), before);
    }
};

// Replaces the payload's lines with the given number of lines of 1 × 1.00. At 10 000 lines the net
// is just 10 000.00, far from the limits on amounts, so the number of lines is what decides the
// outcome.
CreateInvoicePayload with_lines(CreateInvoicePayload p, std::size_t lines) {
    p.line_items.clear();
    p.line_items.reserve(lines);
    for (std::size_t i = 0; i < lines; ++i) p.line_items.push_back(line("Towar " + std::to_string(i + 1), 1, 1.0));
    return p;
}

TEST_F(DocumentBounds, AnInvoiceHasAtMostTenThousandLines) {
    // The two requests carry different invoice numbers because the first one stays stored while
    // the second is tried.
    expect_accepted(with_lines(request("FV/1/2025"), 10'000));
    expect_refused(with_lines(request("FV/2/2025"), 10'001), "Faktura może mieć najwyżej 10 000 pozycji (ma 10 001).");

    // An edit passes through the same rule.
    auto draft = try_create(request("FV/3/2025"));
    // The update needs an existing draft, so a one-line invoice is stored first, and the test
    // stops here if that fails, since its id is used below.
    ASSERT_TRUE(draft) << draft.error();
    auto edited = commands::invoices::update_invoice_core(pool(), rates(), company_, draft->invoice.id,
                                                          with_lines(request("FV/3/2025"), 10'001));
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error(), "Faktura może mieć najwyżej 10 000 pozycji (ma 10 001).");
    // The draft was saved with one line. Finding one line still there shows that the refused edit
    // neither removed the old lines nor wrote any of the 10 001 new ones.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_line_items WHERE invoice_id = ?", {draft->invoice.id}), 1);
}

// Just the name depends on n. All subjects share one NIP and address, so the case with 100 of them
// also shows that repeated parties are accepted.
db::models::AdditionalSubjectPayload subject(std::size_t n) {
    db::models::AdditionalSubjectPayload s;
    s.name = "Odbiorca " + std::to_string(n);
    s.nip = "1234563218";
    s.street = "Polna";
    s.building_number = "3";
    s.city = "Gdańsk";
    s.postal_code = "80-001";
    s.rola = 2;
    return s;
}

// One row of a table test. The set function is run on two fresh requests, once with past false and
// once with past true, so it must put everything its case needs into the payload itself. The
// refusal is compared in full, including the count or amount it quotes.
struct BoundCase {
    const char* name;
    // Puts the invoice at the bound (`past` false) or one past it.
    std::function<void(CreateInvoicePayload&, bool past)> set;
    std::string refusal;  // the sentence one past the bound
};

// Repeats a string n times, so the length is n characters and not n bytes. With "ż", two bytes in
// UTF-8, chars(512, "ż") is 1024 bytes long, and its acceptance as a name shows that the limit
// counts characters.
std::string chars(std::size_t n, std::string_view one = "a") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += one;
    return out;
}

TEST_F(DocumentBounds, EveryOtherBoundHoldsAtItsLimitAndRefusesPastIt) {
    // Lengths are those of the text as the document states it. For the name with blanks, the outer
    // blanks go and the inner run with the line break becomes one: 510 + 1 + 1 = 512 characters,
    // or 513 with one more letter. The number adds the three characters of "FV/" to 253 or 254
    // digits. The notes hold 10 000 × 256 = 2 560 000 characters, and one more would need entry 10
    // 001.
    const std::vector<BoundCase> cases{
        {"the buyer's name", [](auto& p, bool past) { p.contractor_name = chars(past ? 513 : 512, "ż"); },
         "Nazwa kontrahenta może mieć najwyżej 512 znaków (ma 513)."},
        {"the buyer's name counted as the schema collapses blanks",
         [](auto& p, bool past) { p.contractor_name = "  " + chars(past ? 511 : 510) + "   \n  b  "; },
         "Nazwa kontrahenta może mieć najwyżej 512 znaków (ma 513)."},
        {"the buyer's other identifier",
         [](auto& p, bool past) {
             // The NIP is cleared so that the buyer is identified by the other identifier alone,
             // whose length is under test.
             p.contractor_nip.reset();
             p.contractor_country_code = "US";
             p.contractor_tax_id_type = "OTHER";
             p.contractor_tax_id_value = chars(past ? 51 : 50, "7");
         },
         "Identyfikator podatkowy kontrahenta może mieć najwyżej 50 znaków (ma 51)."},
        {"the buyer's street line",
         [](auto& p, bool past) { p.contractor_street = chars(past ? 511 : 510); },  // and " 1"
         "Adres kontrahenta (ulica z numerem budynku i lokalu) może mieć najwyżej 512 znaków (ma 513)."},
        {"the buyer's postal line",
         [](auto& p, bool past) { p.contractor_city = chars(past ? 506 : 505); },  // "00-001 " and the city
         "Kod pocztowy z miejscowością kontrahenta może mieć najwyżej 512 znaków (ma 513)."},
        {"third parties",
         [](auto& p, bool past) {
             for (std::size_t i = 0; i < (past ? 101U : 100U); ++i) p.additional_subjects.push_back(subject(i + 1));
         },
         "Faktura może wskazywać najwyżej 100 podmiotów trzecich (wskazuje 101)."},
        {"a third party's name",
         [](auto& p, bool past) {
             // Two parties are given and the second has the long name, so the sentence must say 2.
             // The index is 1, as sentences count from one.
             p.additional_subjects = {subject(1), subject(2)};
             p.additional_subjects[1].name = chars(past ? 513 : 512);
         },
         "Nazwa podmiotu trzeciego 2 może mieć najwyżej 512 znaków (ma 513)."},
        {"a third party's client number",
         [](auto& p, bool past) {
             p.additional_subjects = {subject(1)};
             p.additional_subjects[0].nr_klienta = chars(past ? 257 : 256, "9");
         },
         "Numer klienta podmiotu trzeciego 1 może mieć najwyżej 256 znaków (ma 257)."},
        {"a third party's role description",
         [](auto& p, bool past) {
             p.additional_subjects = {subject(1)};
             // The description is set together with rola_inna, while rola keeps the value given by
             // subject(). The accepted half of the case shows that the document built from this
             // combination passes the schema.
             p.additional_subjects[0].rola_inna = "1";
             p.additional_subjects[0].opis_roli = chars(past ? 257 : 256);
         },
         "Opis roli podmiotu trzeciego 1 może mieć najwyżej 256 znaków (ma 257)."},
        {"a third party's share",
         [](auto& p, bool past) {
             p.additional_subjects = {subject(1)};
             // The share is text with a decimal comma. "100,5" has one decimal place, so it is
             // refused for exceeding 100 and not for its precision, and the sentence quotes it as
             // typed.
             p.additional_subjects[0].udzial = past ? "100,5" : "100";
         },
         "Udział podmiotu trzeciego 1 („100,5”) musi być liczbą procent od 0 do 100, z najwyżej 6 cyframi po "
         "przecinku."},
        {"a line's name", [](auto& p, bool past) { p.line_items[0].name = chars(past ? 513 : 512, "ó"); },
         "Nazwa pozycji 1 może mieć najwyżej 512 znaków (ma 513)."},
        {"a line's PKWiU", [](auto& p, bool past) { p.line_items[0].pkwiu = chars(past ? 51 : 50, "1"); },
         "Symbol PKWiU pozycji 1 może mieć najwyżej 50 znaków (ma 51)."},
        {"a line's CN code",
         [](auto& p, bool past) {
             // A second line is added to carry the long code, so that the sentence has to name
             // position 2 while the request's first line stays valid.
             p.line_items.push_back(line("Druga", 1, 5));
             p.line_items[1].cn_code = chars(past ? 51 : 50, "2");
         },
         "Kod CN pozycji 2 może mieć najwyżej 50 znaków (ma 51)."},
        {"a line's unit", [](auto& p, bool past) { p.line_items[0].unit = chars(past ? 257 : 256, "m"); },
         "Jednostka miary pozycji 1 może mieć najwyżej 256 znaków (ma 257)."},
        {"the joined exemption bases",
         [](auto& p, bool past) {
             // Neither base is too long alone; the limit applies to the joined text: 127 + 2 + 127
             // = 256 characters, and 127 + 2 + 128 = 257 past the bound. Different letters keep
             // the two bases distinct, which matters because the sentence itself offers making
             // them uniform as a way to shorten the text.
             p.line_items = {line("A", 1, 10, "zw"), line("B", 1, 10, "zw")};
             p.line_items[0].vat_exemption_reason_type = "statute";
             p.line_items[0].vat_exemption_reason = chars(127, "x");
             p.line_items[1].vat_exemption_reason_type = "statute";
             p.line_items[1].vat_exemption_reason = chars(past ? 128 : 127, "y");  // joined by "; "
         },
         "Podstawy zwolnienia z VAT pozycji faktury mogą mieć razem najwyżej 256 znaków (mają 257), bo dokument "
         "podaje jedną podstawę dla całej faktury. Skróć je albo ujednolić."},
        {"the invoice number", [](auto& p, bool past) { p.invoice_number = "FV/" + chars(past ? 254 : 253, "7"); },
         "Numer faktury może mieć najwyżej 256 znaków (ma 257)."},
        {"the place of issue", [](auto& p, bool past) { p.issue_place = chars(past ? 257 : 256, "ł"); },
         "Miejsce wystawienia może mieć najwyżej 256 znaków (ma 257)."},
        {"the description of another payment form",
         [](auto& p, bool past) {
             p.payment_method = "other";
             p.payment_description = chars(past ? 257 : 256);
         },
         "Opis formy płatności może mieć najwyżej 256 znaków (ma 257)."},
        {"an account's bank name",
         [](auto& p, bool past) {
             p.bank_accounts.push_back(
                 {.account_number = "61109010140000071219812874", .bank_name = chars(past ? 257 : 256)});
         },
         "Nazwa banku rachunku 1 może mieć najwyżej 256 znaków (ma 257)."},
        {"the notes, in entries of 256 characters",
         [](auto& p, bool past) { p.notes = chars(10'000 * 256 + (past ? 1 : 0)); },
         "Uwagi faktury są za długie: dokument mieści najwyżej 10 000 wpisów uwag po 256 znaków, a te zajęłyby 10 001. "
         "Skróć uwagi."},
        {"the latest issue date",
         [](auto& p, bool past) {
             // The sale date stays at 2049-12-30, inside its own range, so that the issue date
             // alone crosses a limit.
             p.issue_date = past ? "2050-01-02" : "2050-01-01";
             p.sale_date = "2049-12-30";
         },
         "Data wystawienia faktury musi przypadać od 2006-01-01 do 2050-01-01 (podano 2050-01-02)."},
        {"the earliest sale date",
         [](auto& p, bool past) {
             // The issue date is one day inside the range, which leaves the sale date as the one
             // value that can fall before 2006-01-01.
             p.issue_date = "2006-01-02";
             p.sale_date = past ? "2005-12-31" : "2006-01-01";
         },
         "Data sprzedaży musi przypadać od 2006-01-01 do 2050-01-01 (podano 2005-12-31)."},
        {"the earliest due date",
         [](auto& p, bool past) {
             // The due date has a later lower limit than the other two dates. June 2016 is valid
             // for issue and sale, yet a due date of 2016-06-30 is refused and the next day is
             // accepted.
             p.issue_date = "2016-06-01";
             p.sale_date = "2016-06-01";
             p.due_date = past ? "2016-06-30" : "2016-07-01";
         },
         "Termin płatności musi przypadać od 2016-07-01 do 2050-01-01 (podano 2016-06-30)."},
        {"a unit price's digits",
         [](auto& p, bool past) { p.line_items[0].unit_net_price = past ? 1e14 : 99999999999999.0; },
         "Cena jednostkowa pozycji 1 może mieć najwyżej 14 cyfr przed przecinkiem (podano 100000000000000,00)."},
        {"a unit gross price's digits",
         [](auto& p, bool past) {
             // With the net price at zero, the line is priced from its gross price. The digit rule
             // and its sentence are the same as for a net price: 99 999 999 999 999 has 14 digits,
             // 1e14 has 15.
             p.line_items[0].unit_net_price = 0;
             p.line_items[0].unit_gross_price = past ? 1e14 : 99999999999999.0;
         },
         "Cena jednostkowa pozycji 1 może mieć najwyżej 14 cyfr przed przecinkiem (podano 100000000000000,00)."},
        {"a discount's digits",
         [](auto& p, bool past) {
             // The price itself has 14 digits and passes. The value before discount is 2 × 6e13 =
             // 1.2e14, so 80 % gives a discount of 9.6e13 with 14 digits, and 90 % gives 1.08e14
             // with 15.
             p.line_items[0].quantity = 2;
             p.line_items[0].unit_net_price = 6e13;
             p.line_items[0].discount_percent = past ? 90 : 80;
         },
         "Rabat pozycji 1 może mieć najwyżej 14 cyfr przed przecinkiem (wynosi 108000000000000,00)."},
    };
    // Incremented for both halves of a case, so no two invoices in the test share a number; the
    // accepted ones remain stored while later cases run.
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("at the bound");
            auto p = request("FV/" + std::to_string(++number) + "/2025");
            c.set(p, false);
            expect_accepted(std::move(p));
        }
        {
            SCOPED_TRACE("past the bound");
            auto p = request("FV/" + std::to_string(++number) + "/2025");
            c.set(p, true);
            expect_refused(std::move(p), c.refusal);
        }
    }
}

// Bounds whose limit takes more than one invoice can cheaply hold, refused past it before the
// entries named are read.
TEST_F(DocumentBounds, LinkedInvoicesAndTheVatInZlotyAreBoundedToo) {
    // The type, reason and kind of correction are filled in so that the number of corrected
    // invoices is what the refusal is about.
    auto correction = request("KOR/1/2025");
    correction.invoice_type = records::InvoiceType::VAT_CORRECTING;
    correction.correction_reason = "Zmiana";
    correction.correction_type = "1";
    std::vector<std::int64_t> ids;
    // This test creates no invoices with these ids. Getting the sentence about the count therefore
    // depends on the count being checked before the ids are looked up.
    for (std::int64_t id = 1; id <= 50'001; ++id) ids.push_back(id);
    correction.original_invoice_ids.emplace(ids);
    expect_refused(correction, "Korekta może wskazywać najwyżej 50 000 faktur korygowanych (wskazuje 50 001).");

    // Before conversion all amounts fit: the net is 100 × 7e13 = 7e15 and the VAT 1.61e15, both of
    // 16 digits. Multiplying the VAT by the rate of 7.0 brings it to 17 digits, so the limit is
    // tested on the converted sum.
    auto euro = request("FV/EUR/1");
    euro.currency_code = "EUR";
    euro.exchange_rate_info = db::models::ExchangeRateInfo{7.0, "2025-03-11", "049/A/NBP/2025"};
    euro.vat_exchange_rate = 7.0;
    euro.line_items[0].quantity = 100;
    euro.line_items[0].unit_net_price = 7e13;  // VAT 1.61e15 EUR, so 1.127e16 zł
    expect_refused(euro,
                   "Suma VAT w złotych w stawce 23% może mieć najwyżej 16 cyfr przed przecinkiem (wynosi "
                   "11270000000000000,00).");
}

// The settlement the document states: the sums of the charges and of the deductions and the
// amount due each take 16 digits before the point, however many entries make them up.
TEST_F(DocumentBounds, TheSettlementSumsHoldSixteenDigitsAndRefuseSeventeen) {
    using records::PaymentAdjustmentKind;
    auto adjust = [](CreateInvoicePayload& p, PaymentAdjustmentKind kind, double amount) {
        p.payment_adjustments.push_back({kind, amount, "Rozliczenie"});
    };
    // The request's line is 1 × 100.00 at 23%: 123.00 gross.
    const std::vector<BoundCase> cases{
        {"the sum of the charges",
         [&](auto& p, bool past) {
             // 9e15 + 999 999 999 999 999 = 9 999 999 999 999 999, the largest whole amount of 16
             // digits; 9e15 + 1e15 is the first of 17. The sum is split in two because a single
             // charge of that size would need 16 significant digits.
             adjust(p, PaymentAdjustmentKind::charge, 9e15);
             adjust(p, PaymentAdjustmentKind::charge, past ? 1e15 : 999999999999999.0);
             // Without this deduction the accepted half would owe 123 + 9 999 999 999 999 999,
             // which has 17 digits, and would break the limit on the amount due instead.
             adjust(p, PaymentAdjustmentKind::deduction, 1000.0);  // keeps the amount due within 16 digits
         },
         "Suma obciążeń może mieć najwyżej 16 cyfr przed przecinkiem (wynosi 10000000000000000,00)."},
        {"the sum of the deductions",
         [&](auto& p, bool past) {
             // The amount due becomes negative here, 123 − 9 999 999 999 999 999 = −9 999 999 999
             // 999 876. It still has 16 digits, so just the sum of the deductions can be refused.
             adjust(p, PaymentAdjustmentKind::deduction, 9e15);
             adjust(p, PaymentAdjustmentKind::deduction, past ? 1e15 : 999999999999999.0);
         },
         "Suma odliczeń może mieć najwyżej 16 cyfr przed przecinkiem (wynosi 10000000000000000,00)."},
        {"the amount due",
         [&](auto& p, bool past) {
             // The invoice's own 123.00 tips the balance: 123 + 9e15 + 999 999 999 999 876 = 9 999
             // 999 999 999 999, and one more makes 1e16. The charges alone stay at 16 digits in
             // both halves, so their own limit is not reached.
             adjust(p, PaymentAdjustmentKind::charge, 9e15);
             adjust(p, PaymentAdjustmentKind::charge, past ? 999999999999877.0 : 999999999999876.0);
         },
         "Kwota do zapłaty może mieć najwyżej 16 cyfr przed przecinkiem (wynosi 10000000000000000,00)."},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("16 digits");
            auto p = request("FV/S" + std::to_string(++number) + "/2025");
            c.set(p, false);
            expect_accepted(std::move(p));
        }
        {
            SCOPED_TRACE("17 digits");
            auto p = request("FV/S" + std::to_string(++number) + "/2025");
            c.set(p, true);
            expect_refused(std::move(p), c.refusal);
        }
    }
    // The sums are written to the grosz, not as the nearest double.
    auto p = request("FV/S/DUE");
    // Above 2^53, about 9.007e15, doubles are 2 apart, so the odd amount due of 9 999 999 999 999
    // 999 has no double of its own and would come out as 1e16. The exact text expected below
    // requires the sum to be formed another way.
    adjust(p, PaymentAdjustmentKind::charge, 9e15);
    adjust(p, PaymentAdjustmentKind::charge, 999999999999876.0);
    auto made = try_create(std::move(p));
    ASSERT_TRUE(made) << made.error();
    auto xml = document(made->invoice.id);
    ASSERT_TRUE(xml) << xml.error();
    EXPECT_NE(xml->find("<SumaObciazen>9999999999999876.00</SumaObciazen>"), std::string::npos) << *xml;
    EXPECT_NE(xml->find("<DoZaplaty>9999999999999999.00</DoZaplaty>"), std::string::npos) << *xml;

    // A stored draft whose charges were raised since is refused at finalisation.
    auto draft = try_create(request("FV/S/LATER"));
    ASSERT_TRUE(draft) << draft.error();
    // The rows are inserted directly, past the checks made on saving. Together they make 1e16,
    // which has 17 digits. The comparison in the parameters gives 9e15 display order 0 and 1e15
    // order 1.
    for (const double amount : {9e15, 1e15})
        run("INSERT INTO invoice_payment_adjustments (invoice_id, kind, amount, reason, origin, display_order) VALUES "
            "(?, "
            "'charge', ?, 'Rozliczenie', 'manual', ?)",
            {draft->invoice.id, amount, static_cast<std::int64_t>(amount > 1e15 ? 0 : 1)});
    auto finalised = try_finalize(draft->invoice.id);
    ASSERT_FALSE(finalised);
    EXPECT_EQ(finalised.error(),
              "Suma obciążeń może mieć najwyżej 16 cyfr przed przecinkiem (wynosi 10000000000000000,00).");
    EXPECT_EQ(status_of(draft->invoice.id), "draft");
}

// Every price, quantity and amount is written as the decimal that was typed. A typed number of
// more than 15 significant digits, or an amount a double cannot hold to the grosz, is refused
// in Polish rather than written as another number.
TEST_F(DocumentBounds, PricesAreWrittenAsTypedAndWhatCannotBeHeldIsRefused) {
    auto p = request("FV/T/1");
    // Two different prices test both the amounts of the lines and their sum: 98 765 432.10 + 333
    // 333 333.33 = 432 098 765.43.
    p.line_items = {line("Lokal A", 1, 98765432.10), line("Lokal B", 1, 333333333.33)};
    auto made = try_create(p);
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(try_finalize(made->invoice.id));
    auto xml = document(made->invoice.id);
    ASSERT_TRUE(xml) << xml.error();
    EXPECT_EQ(test::fa3_schema_errors(*xml), "");
    for (const char* stated : {"<P_9A>98765432.10</P_9A>", "<P_11>98765432.10</P_11>", "<P_9A>333333333.33</P_9A>",
                               "<P_11>333333333.33</P_11>", "<P_13_1>432098765.43</P_13_1>"})
        EXPECT_NE(xml->find(stated), std::string::npos) << stated;

    // At the edge of the sums' digits: 100 × 73 170 731 707 317 is held to the grosz.
    p = request("FV/T/2");
    // The net is 7 317 073 170 731 700, the VAT at 23 % is 1 682 926 829 268 291 and the gross 8
    // 999 999 999 999 991. All are whole and below 2^53, so doubles hold them exactly although
    // grosze would no longer fit at this size.
    p.line_items = {line("Grunt", 100, 73170731707317.0)};
    made = try_create(p);
    ASSERT_TRUE(made) << made.error();
    xml = document(made->invoice.id);
    ASSERT_TRUE(xml) << xml.error();
    EXPECT_EQ(test::fa3_schema_errors(*xml), "");
    for (const char* stated : {"<P_13_1>7317073170731700.00</P_13_1>", "<P_14_1>1682926829268291.00</P_14_1>",
                               "<P_15>8999999999999991.00</P_15>"})
        EXPECT_NE(xml->find(stated), std::string::npos) << stated;

    // Each payload is built by a lambda called on the spot, as a request has to be changed before
    // it can be stored in the list.
    const std::vector<std::pair<CreateInvoicePayload, std::string>> refused{
        {[&] {
             auto r = request("FV/T/3");
             // There are 14 digits before the point, which the digit limit allows, but 16
             // significant digits with the grosze, which is one too many.
             r.line_items = {line("Grunt", 1, 99999999999999.99)};
             return r;
         }(),
         "Cena jednostkowa pozycji 1 ma więcej niż 15 cyfr znaczących, a program przechowuje liczby dokładnie tylko do "
         "15 cyfr: dokument mógłby podać inną wartość, niż wpisano. Podaj ją z najwyżej 15 cyframi znaczącymi."},
        {[&] {
             auto r = request("FV/T/4");
             // The same quantity and price without the 7 grosze were accepted above, so the two
             // extra digits are what causes the refusal.
             r.line_items = {line("Grunt", 100, 73170731707317.07)};
             return r;
         }(),
         "Cena jednostkowa pozycji 1 ma więcej niż 15 cyfr znaczących, a program przechowuje liczby dokładnie tylko do "
         "15 cyfr: dokument mógłby podać inną wartość, niż wpisano. Podaj ją z najwyżej 15 cyframi znaczącymi."},
        {[&] {
             auto r = request("FV/T/5");
             // The price has exactly 15 significant digits and the net is a whole 999 999 999 999
             // 999. The VAT is the amount that fails: doubles near 2.3e14 are 1/32 apart, and the
             // closest to ,77 is ,78125.
             r.line_items = {line("Grunt", 100, 9999999999999.99)};  // VAT 229 999 999 999 999,77
             return r;
         }(),
         "Kwota VAT pozycji 1 wynosi 229999999999999,77, a tak dużej kwoty program nie przechowuje dokładnie do "
         "grosza (każdą kwotę poniżej 70368744177664,00 przechowuje dokładnie). Podziel pozycję na mniejsze albo "
         "wystaw kilka faktur."},
        {[&] {
             auto r = request("FV/T/6");
             r.payment_adjustments.push_back({records::PaymentAdjustmentKind::charge, 99999999999999.99, "Opłata"});
             return r;
         }(),
         "Kwota pozycji rozliczenia 1 ma więcej niż 15 cyfr znaczących, a program przechowuje liczby dokładnie tylko "
         "do 15 cyfr: dokument mógłby podać inną wartość, niż wpisano. Podaj ją z najwyżej 15 cyframi znaczącymi."},
    };
    // The name request hides the helper of the same name inside this loop, so new payloads cannot
    // be made with it here. The bound payload is const and is copied into the call.
    for (const auto& [request, sentence] : refused) {
        SCOPED_TRACE(sentence);
        expect_refused(request, sentence);
    }
}

// Each amount the lines are summed into is held to the grosz where it is formed: a line's value
// before its discount, its gross when priced from gross, its net, a rate's sums and the
// invoice's totals. Past 2^46 zł a double holds only some grosze (80 800 000 000 000,71 is
// held as ,70; two nets summed in doubles come to ,31 where they make ,30), and the sentence
// names the exact amount that would be stated otherwise.
TEST_F(DocumentBounds, AnAmountADoubleHoldsOtherwiseIsRefusedWhereItIsFormed) {
    // The shared end of the sentences; it starts with a comma because it follows the amount.
    // 70368744177664 is 2^46: from there doubles are 1/64 apart, more than a grosz, while just
    // below they are 1/128 apart.
    constexpr const char* kTail =
        ", a tak dużej kwoty program nie przechowuje dokładnie do grosza (każdą kwotę poniżej 70368744177664,00 "
        "przechowuje dokładnie). Podziel pozycję na mniejsze albo wystaw kilka faktur.";
    int number = 0;
    auto with = [&](std::vector<db::models::CreateInvoiceLinePayload> lines) {
        auto r = request("FV/H/" + std::to_string(++number));
        r.line_items = std::move(lines);
        return r;
    };
    // 1.01 × 80 000 000 000 000.70 is 80 800 000 000 000.707, rounded to ,71. Half of it would be
    // below 2^46, so this case is refused just because the value before the discount is checked as
    // well.
    auto discounted = line("Grunt", 1.01, 80000000000000.7);
    discounted.discount_percent = 50.0;
    // Priced from gross, the line's net would be about 6.57e13, below 2^46, which leaves the gross
    // as the amount that cannot be held.
    auto from_gross = line("Grunt", 1.01, 0.0);
    from_gross.unit_gross_price = 80000000000000.7;
    // In the last two cases both nets are below 2^46 and their sum is not: ,10 + ,22 = ,32, for
    // which the nearest double is ,3125. With one rate the rate's sum is named; with the second
    // line at 8 % no rate's net is that large, so the invoice's net is named instead.
    const std::vector<std::pair<CreateInvoicePayload, std::string>> refused{
        {with({line("Grunt", 1.01, 80000000000000.7)}), "Kwota netto pozycji 1 wynosi 80800000000000,71"},
        {with({discounted}), "Wartość pozycji 1 przed rabatem wynosi 80800000000000,71"},
        {with({from_gross}), "Kwota brutto pozycji 1 wynosi 80800000000000,71"},
        {with({line("Grunt A", 1, 65000000000000.1), line("Grunt B", 1, 9000000000000.22)}),
         "Suma netto pozycji w stawce 23% wynosi 74000000000000,32"},
        {with({line("Grunt A", 1, 65000000000000.1), line("Grunt B", 1, 9000000000000.22, "8")}),
         "Suma netto faktury wynosi 74000000000000,32"},
    };
    for (const auto& [request, opening] : refused) {
        SCOPED_TRACE(opening);
        expect_refused(request, opening + kTail);
    }
}

// Below 2^46 zł every amount is held to the grosz, also a gross or a sum formed of two amounts
// whose doubles add up to a half grosz: 40000000000000,10 net at 23 % is 49200000000000,12 gross,
// on the line, in the rate's sums and in the invoice's total.
TEST_F(DocumentBounds, AmountsBelowTheExactBoundAddUpToTheGrosz) {
    struct Case {
        const char* name;
        std::vector<db::models::CreateInvoiceLinePayload> lines;
    };
    // VAT on 40 000 000 000 000.10 is 9 200 000 000 000.02. In the second case the lines have
    // gross amounts of 36 900 000 000 000.12 and 12 300 000 000 000.00, so both cases expect the
    // same total.
    const Case cases[] = {
        {"the line's gross", {line("Grunt", 1, 40000000000000.1)}},
        {"the invoice's gross", {line("Grunt A", 1, 30000000000000.1), line("Grunt B", 1, 10000000000000.0)}},
    };
    // Added as doubles, ,1015625 and ,01953125 give ,12109375, which at this size is rounded to
    // ,125. That is half a grosz and could be written as ,13, so the expected ,12 depends on
    // rounding to the grosz correctly.
    const std::string gross = "49200000000000.12";
    int number = 0;
    for (const auto& [name, lines] : cases) {
        SCOPED_TRACE(name);
        auto r = request("FV/G/" + std::to_string(++number));
        r.line_items = lines;
        auto made = try_create(std::move(r));
        ASSERT_TRUE(made) << made.error();
        auto xml = document(made->invoice.id);
        ASSERT_TRUE(xml) << xml.error();
        EXPECT_NE(xml->find("<P_15>" + gross + "</P_15>"), std::string::npos) << *xml;
        EXPECT_EQ(document_errors(made->invoice.id), "");
    }
}

// A stored draft is judged again at finalisation: one changed past a bound since it was saved is
// refused there, and stays a draft.
TEST_F(DocumentBounds, AStoredDraftPastABoundIsRefusedAtFinalisation) {
    auto made = try_create(request("FV/1/2025"));
    ASSERT_TRUE(made) << made.error();
    const auto id = made->invoice.id;
    // Written straight to the table, so the check made on saving does not see the name and
    // finalisation is the one place left to refuse it.
    run("UPDATE invoice_line_items SET name = ? WHERE invoice_id = ?", {chars(513), id});
    auto finalised = try_finalize(id);
    ASSERT_FALSE(finalised);
    EXPECT_EQ(finalised.error(), "Nazwa pozycji 1 może mieć najwyżej 512 znaków (ma 513).");
    EXPECT_EQ(status_of(id), "draft");

    // The name is made valid again first, so that the next refusal can concern nothing but the
    // third parties.
    run("UPDATE invoice_line_items SET name = 'Usługa' WHERE invoice_id = ?", {id});
    // Sort orders run from 0 to 100, which makes 101 rows, one past the bound.
    for (std::int64_t i = 0; i < 101; ++i)
        run("INSERT INTO invoice_additional_subjects (invoice_id, name, nip, tax_id_type, country_code, street, "
            "building_number, postal_code, city, rola, sort_order) VALUES (?, 'Odbiorca', '1234563218', 'NIP', 'PL', "
            "'Polna', '3', '80-001', 'Gdańsk', 2, ?)",
            {id, i});
    finalised = try_finalize(id);
    ASSERT_FALSE(finalised);
    EXPECT_EQ(finalised.error(), "Faktura może wskazywać najwyżej 100 podmiotów trzecich (wskazuje 101).");
    EXPECT_EQ(status_of(id), "draft");

    // Removing the last row leaves exactly 100. The same draft can then be finalised, which shows
    // that the two refusals left nothing behind that blocks it.
    run("DELETE FROM invoice_additional_subjects WHERE invoice_id = ? AND sort_order = 100", {id});
    finalised = try_finalize(id);
    ASSERT_TRUE(finalised) << finalised.error();
    EXPECT_EQ(document_errors(id), "");
}

// A received invoice is the supplier's document and keeps what it prints.
TEST_F(DocumentBounds, AReceivedInvoiceIsRecordedAsPrinted) {
    auto p = request("FZ/1/2025");
    p.direction = records::Direction::received;
    // At 600 characters the name is well past the 512 allowed on an issued invoice, so saving it
    // depends on the direction set above.
    p.contractor_name = chars(600);
    auto made = try_create(std::move(p));
    ASSERT_TRUE(made) << made.error();
    // The snapshot is optional and is dereferenced next, so its presence is asserted first. The
    // full 600 characters must come back, neither refused nor cut to the limit.
    ASSERT_TRUE(made->contractor_snapshot);
    EXPECT_EQ(made->contractor_snapshot->name, chars(600));
}

}  // namespace
}  // namespace fakton::ops_test
