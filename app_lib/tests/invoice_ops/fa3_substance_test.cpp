// What created invoices state in their FA(3) documents: gross-priced lines keep the gross typed,
// also through templates and schedules, EU VAT identifiers are normalised or refused at
// creation, and a foreign invoice's VAT in PLN uses NBP's rate whatever rate the parties
// agreed, when created and when edited. Every document is schema-valid.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "commands/invoices/create.hpp"
#include "commands/invoices/read.hpp"
#include "commands/invoices/update.hpp"
#include "commands/recurring.hpp"
#include "commands/templates.hpp"
#include "db/models/company_payloads.hpp"
#include "invoice_xml/builder.hpp"
#include "ops_db.hpp"
#include "support/fa3_schema.hpp"
#include "support/recording_sink.hpp"

namespace fakton::ops_test {
namespace {

using db::models::CreateInvoiceLinePayload;
using db::models::CreateInvoicePayload;
using records::InvoiceType;

// The net price is 0 and calc_mode stays unset: the gross price alone must make creation treat the
// line as gross-priced.
CreateInvoiceLinePayload gross_line(double quantity, double unit_gross_price, std::string rate) {
    CreateInvoiceLinePayload out = line("Towar", quantity, 0.0, std::move(rate));
    out.unit_gross_price = unit_gross_price;
    return out;
}

class Fa3Substance : public OpsDb {
protected:
    // The document of a created invoice, checked against the schema.
    std::string document_of(const db::models::InvoiceWithDetails& saved) {
        // The checks here are EXPECTs followed by a return, because a fatal ASSERT cannot be used
        // in a function that returns a value. The empty string returned on failure then fails each
        // fragment the caller looks for.
        auto config = db::models::read_company_row(pool(), company_);
        EXPECT_TRUE(config) << config.error();
        if (!config) return {};
        auto xml = invoice_xml::build_invoice_xml(
            saved.invoice, saved.line_items, saved.vat_summary, *config,
            saved.contractor_snapshot ? &*saved.contractor_snapshot : nullptr, saved.bank_accounts,
            saved.advance_links, saved.correction_links, saved.additional_subjects, saved.payment_adjustments);
        EXPECT_TRUE(xml) << xml.error();
        if (!xml) return {};
        // Schema errors are reported without stopping, so the caller's fragment checks still run
        // on the same document.
        EXPECT_EQ(test::fa3_schema_errors(*xml), "") << *xml;
        return *xml;
    }

    // Hands back the Result itself, so that a test can read the message of a refusal. The request
    // is taken by value, which leaves the caller's copy usable for a second attempt.
    util::Result<commands::invoices::CreateInvoiceResult> try_create(CreateInvoicePayload p) {
        return commands::invoices::create_invoice_core(pool(), rates(), company_, std::move(p));
    }
};

// Each fragment is a whole element, so 9.99 cannot match inside 19.99 and the number of decimals
// is checked too. Order and position are not: a fragment may come from any line or from the
// totals.
void expect_fragments(const std::string& xml, const std::vector<std::string>& fragments) {
    for (const auto& fragment : fragments) EXPECT_NE(xml.find(fragment), std::string::npos) << fragment << "\n" << xml;
}

// Worked by hand: gross = round(quantity × unit gross), VAT = round(gross × r / (100 + r)),
// net = gross − VAT.
TEST_F(Fa3Substance, GrossPricedLinesKeepTheGrossTyped) {
    struct Case {
        const char* name;
        std::vector<CreateInvoiceLinePayload> lines;
        std::vector<std::string> fragments;
        double gross_total;
    };
    // In the first case 3 × 9.99 is 29.97, its VAT 29.97 × 23 / 123 rounds to 5.60 and the net is
    // 24.37. Starting from a rounded unit net of 8.12 would give 24.36 + 5.60 = 29.96, a grosz
    // short. The mixed case adds a net line of 100.00 with 23.00 VAT: 124.37 + 28.60 = 152.97.
    const Case cases[] = {
        {"3 × 9.99 at 23 %",
         {gross_line(3, 9.99, "23")},
         {"<P_8B>3.00</P_8B>", "<P_9B>9.99</P_9B>", "<P_11A>29.97</P_11A>", "<P_13_1>24.37</P_13_1>",
          "<P_14_1>5.60</P_14_1>", "<P_15>29.97</P_15>"},
         29.97},
        {"2 × 2.15 at 5 %",
         {gross_line(2, 2.15, "5")},
         {"<P_9B>2.15</P_9B>", "<P_11A>4.30</P_11A>", "<P_13_3>4.10</P_13_3>", "<P_14_3>0.20</P_14_3>",
          "<P_15>4.30</P_15>"},
         4.30},
        {"1000 × 411.50 at 23 %",
         {gross_line(1000, 411.50, "23")},
         {"<P_9B>411.50</P_9B>", "<P_11A>411500.00</P_11A>", "<P_13_1>334552.85</P_13_1>",
          "<P_14_1>76947.15</P_14_1>", "<P_15>411500.00</P_15>"},
         411500.00},
        {"gross and net lines together",
         {gross_line(3, 9.99, "23"), line("Usługa", 1, 100.0)},
         {"<P_9B>9.99</P_9B>", "<P_9A>100.00</P_9A>", "<P_11>100.00</P_11>", "<P_13_1>124.37</P_13_1>",
          "<P_14_1>28.60</P_14_1>", "<P_15>152.97</P_15>"},
         152.97},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = request();
        p.line_items = c.lines;
        const auto saved = create(p);
        ASSERT_FALSE(saved.line_items.empty());
        EXPECT_DOUBLE_EQ(saved.invoice.gross_total, c.gross_total);
        // gross_line() sets no calc_mode, so this value was filled in by creation.
        EXPECT_EQ(saved.line_items[0].calc_mode, "w_stu");
        EXPECT_EQ(saved.line_items[0].unit_gross_price, c.lines[0].unit_gross_price);
        const std::string xml = document_of(saved);
        expect_fragments(xml, c.fragments);
        // A gross-priced line states its gross figures only.
        const auto first_line = xml.substr(xml.find("<FaWiersz>"), xml.find("</FaWiersz>") - xml.find("<FaWiersz>"));
        EXPECT_EQ(first_line.find("<P_9A>"), std::string::npos);
        EXPECT_EQ(first_line.find("<P_11>"), std::string::npos);
    }
}

// A template or a schedule made from a gross-priced line keeps its gross price, so the invoice
// made from it is priced as the line was typed: the amounts and the document of a direct one.
TEST_F(Fa3Substance, TemplatesAndSchedulesKeepTheGrossTyped) {
    struct Case {
        const char* name;
        double quantity;
        double unit_gross_price;
        double gross_total;
        std::vector<std::string> fragments;
    };
    // The large quantity magnifies any rounding of the unit price: 411.50 at 23 % is 334.55 net,
    // and 1000 of those come to 411496.50 gross, 3.50 short of what was typed.
    const Case cases[] = {
        {"3 × 9.99 at 23 %", 3, 9.99, 29.97,
         {"<P_9B>9.99</P_9B>", "<P_11A>29.97</P_11A>", "<P_13_1>24.37</P_13_1>", "<P_14_1>5.60</P_14_1>",
          "<P_15>29.97</P_15>"}},
        {"1000 × 411.50 at 23 %", 1000, 411.50, 411500.00,
         {"<P_9B>411.50</P_9B>", "<P_11A>411500.00</P_11A>", "<P_13_1>334552.85</P_13_1>",
          "<P_14_1>76947.15</P_14_1>", "<P_15>411500.00</P_15>"}},
    };
    // One stored contractor serves the direct invoice, the template row and the invoice made from
    // it, so buyer data cannot account for a difference between them.
    const auto contractor = add_contractor();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        auto direct_request = request("BR/" + std::to_string(n));
        direct_request.contractor_id = contractor;
        direct_request.line_items = {gross_line(c.quantity, c.unit_gross_price, "23")};
        // This invoice is both the reference for the amounts and the source of the template line
        // and the schedule.
        const auto direct = create(direct_request);
        ASSERT_EQ(direct.line_items.size(), 1U);

        // A template saved with the line, read back from its stored text.
        const auto template_id =
            run("INSERT INTO invoice_templates (company_id, name, contractor_id, line_items_json) VALUES (?, ?, ?, ?)",
                {company_, std::string(c.name), contractor,
                 db::models::line_items_to_json({db::models::template_line_from(direct.line_items[0])})});
        auto stored_template = commands::get_invoice_template_core(pool(), template_id, company_);
        ASSERT_TRUE(stored_template) << stored_template.error();
        auto template_request = request("SZ/" + std::to_string(n));
        template_request.contractor_id = contractor;
        template_request.line_items = db::models::invoice_line_requests(stored_template->line_items);
        const auto from_template = create(template_request);

        // A schedule made from the invoice, and the invoice of its first date.
        auto schedule = commands::recurring::create_recurring_from_invoice_core(
            pool(), company_, direct.invoice.id, {.name = c.name},
            *commands::recurring::parse_schedule_date("2025-03-12"));
        ASSERT_TRUE(schedule) << schedule.error();
        const auto outcome =
            commands::recurring::generate_occurrence(pool(), rates(), schedule->id, company_, std::nullopt);
        const auto* failed = std::get_if<commands::recurring::OccurrenceFailed>(&outcome);
        // The message dereferences the pointer, which works because gtest evaluates it only when
        // the check fails, that is, when there is a failure to describe.
        ASSERT_EQ(failed, nullptr) << failed->error;
        const auto* generated = std::get_if<commands::recurring::RecurringGenerationResult>(&outcome);
        // Both the result and its optional invoice id must be present before the id is
        // dereferenced on the next line.
        ASSERT_TRUE(generated && generated->invoice_id);
        const auto from_schedule = commands::invoices::fetch_invoice_details(pool(), *generated->invoice_id, company_);
        ASSERT_TRUE(from_schedule) << from_schedule.error();

        // The direct invoice is in the list as well: its net and VAT are the yardstick here, and
        // its own figures are held to the expected fragments.
        for (const auto* made : {&direct, &from_template, &*from_schedule}) {
            SCOPED_TRACE(made->invoice.invoice_number);
            EXPECT_DOUBLE_EQ(made->invoice.gross_total, c.gross_total);
            EXPECT_DOUBLE_EQ(made->invoice.net_total, direct.invoice.net_total);
            EXPECT_DOUBLE_EQ(made->invoice.vat_total, direct.invoice.vat_total);
            ASSERT_EQ(made->line_items.size(), 1U);
            EXPECT_EQ(made->line_items[0].unit_gross_price, c.unit_gross_price);
            expect_fragments(document_of(*made), c.fragments);
        }
    }
}

// A correction of a gross-priced line states the line before and after at their gross prices,
// and its totals are the difference, to the grosz of the VAT inside each gross.
TEST_F(Fa3Substance, ACorrectionOfAGrossPricedLineStatesTheDifference) {
    auto original = request("FV/ORG/1");
    original.line_items = {gross_line(2, 100.0, "23")};
    const auto id = create(original).invoice.id;
    // The original gets its accepted status and KSeF number straight in the database, since this
    // test sends nothing.
    run("UPDATE invoices SET ksef_status = 'accepted', ksef_number = '5260250274-20250312-ABCDEF012345-AB' WHERE id = ?",
        {id});

    auto p = request("FV/KOR/1");
    p.invoice_type = InvoiceType::VAT_CORRECTING;
    p.correction_reason = "Zwrot jednej sztuki";
    p.correction_type = "1";
    p.original_invoice_ids.emplace(std::vector<std::int64_t>{id});
    p.line_items = {gross_line(2, 100.0, "23"), gross_line(1, 100.0, "23")};
    // The first line is the state before, two pieces; the second is the state after, one piece.
    p.line_items[0].is_before_correction = true;
    const auto saved = create(p);
    // Before, 200.00 holds 37.40 VAT and 162.60 net; after, 100.00 holds 18.70 and 81.30. After
    // minus before is −100.00, −18.70 and −81.30.
    EXPECT_DOUBLE_EQ(saved.invoice.gross_total, -100.0);
    EXPECT_DOUBLE_EQ(saved.invoice.vat_total, -18.70);
    EXPECT_DOUBLE_EQ(saved.invoice.net_total, -81.30);
    // The before-line keeps its positive value of 200.00 and is marked by StanPrzed; the minus
    // signs appear only in the totals.
    expect_fragments(document_of(saved), {"<P_8B>2.00</P_8B>", "<P_8B>1.00</P_8B>", "<P_9B>100.00</P_9B>",
                                          "<P_11A>200.00</P_11A>", "<StanPrzed>1</StanPrzed>",
                                          "<P_13_1>-81.30</P_13_1>", "<P_14_1>-18.70</P_14_1>", "<P_15>-100.00</P_15>"});
}

TEST_F(Fa3Substance, EuVatIdentifiersAreNormalisedOrRefusedAtCreation) {
    struct Case {
        const char* typed;
        std::string code;    // empty: refused
        std::string number;  // or the start of the refusal
    };
    // Spaces are dropped and letters raised to capitals, then the first two characters are split
    // off: ATU12345678 is AT with the number U12345678. The refusals cover a missing prefix, an
    // unknown one, GR for Greece, 13 characters after the code, a hyphen and nothing after the
    // code.
    const Case cases[] = {
        {"DE123456789", "DE", "123456789"},
        {"lt123456789", "LT", "123456789"},
        {" fr 12 345 678 901 ", "FR", "12345678901"},
        {"EL123456789", "EL", "123456789"},
        {"ATU12345678", "AT", "U12345678"},
        {"ES+1234567*", "ES", "+1234567*"},
        {"12345678901", "", "Kontrahent \"Kontrahent sp. z o.o.\": Numer VAT UE '12345678901' musi zaczynać się"},
        {"XX123456789", "", "Kontrahent \"Kontrahent sp. z o.o.\": Numer VAT UE 'XX123456789' zaczyna się od 'XX'"},
        {"GR123456789", "", "Kontrahent \"Kontrahent sp. z o.o.\": Numer VAT UE 'GR123456789' zaczyna się od GR, a "
                            "FA(3) oznacza Grecję kodem EL"},
        {"DE1234567890123", "", "Kontrahent \"Kontrahent sp. z o.o.\": Numer VAT UE 'DE1234567890123' po kodzie kraju"},
        {"DE12345-678", "", "Kontrahent \"Kontrahent sp. z o.o.\": Numer VAT UE 'DE12345-678' po kodzie kraju"},
        {"DE", "", "Kontrahent \"Kontrahent sp. z o.o.\": Numer VAT UE 'DE' po kodzie kraju"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto p = request("UE/" + std::to_string(++n));
        p.contractor_tax_id_type = "VAT_EU";
        p.contractor_tax_id_value = c.typed;
        p.contractor_nip.reset();
        // The country stays DE for each case, and prefixes such as LT and FR are still accepted,
        // so the prefix does not have to match the buyer's country.
        p.contractor_country_code = "DE";
        auto created = try_create(p);
        if (c.code.empty()) {
            ASSERT_FALSE(created);
            // Only the start of the message is compared. It quotes the identifier as it was typed,
            // not in its normalised form.
            EXPECT_TRUE(created.error().starts_with(c.number)) << created.error();
            continue;
        }
        ASSERT_TRUE(created) << created.error();
        // The snapshot stores prefix and number as one normalised string, and the document splits
        // them into KodUE and NrVatUE.
        EXPECT_EQ(created->invoice.contractor_snapshot->tax_id_value, c.code + c.number);
        expect_fragments(document_of(created->invoice),
                         {"<KodUE>" + c.code + "</KodUE>", "<NrVatUE>" + c.number + "</NrVatUE>"});
    }
}

TEST_F(Fa3Substance, EveryEuCountryPrefixMakesAValidDocument) {
    for (const char* code : {"AT", "BE", "BG", "CY", "CZ", "DK", "EE", "FI", "FR", "DE", "EL", "HR", "HU", "IE",
                             "IT", "LV", "LT", "LU", "MT", "NL", "PL", "PT", "RO", "SK", "SI", "ES", "SE"}) {
        SCOPED_TRACE(code);
        // A Polish VAT-EU number is the NIP, check digit and all.
        const bool polish = std::string_view(code) == "PL";
        // The check digit is the weighted sum modulo 11: for 123456321 with weights 6, 5, 7, 2, 3,
        // 4, 5, 6, 7 the sum is 118, which leaves 8, the last digit of 1234563218. Changing a
        // digit of either Polish number would break it.
        const std::string buyer_number = polish ? "1234563218" : "123456789";
        // Differs from the buyer's number, so that finding both NrVatUE values proves both parties
        // were written; the shared KodUE could come from either.
        const std::string third_number = polish ? "5260250274" : "987654321";
        auto p = request(std::string("UE/") + code);
        p.contractor_tax_id_type = "VAT_EU";
        p.contractor_tax_id_value = std::string(code) + buyer_number;
        p.contractor_nip.reset();
        // A third party with an EU identifier goes through the same check.
        db::models::AdditionalSubjectPayload third;
        third.name = "Odbiorca";
        third.tax_id_type = "VAT_EU";
        third.tax_id_value = std::string(code) + third_number;
        third.country_code = "DE";
        third.rola = 2;
        p.additional_subjects = {third};
        const auto saved = create(p);
        ASSERT_EQ(saved.additional_subjects.size(), 1U);
        expect_fragments(document_of(saved), {std::string("<KodUE>") + code + "</KodUE>",
                                              "<NrVatUE>" + buyer_number + "</NrVatUE>",
                                              "<NrVatUE>" + third_number + "</NrVatUE>"});
    }
}

TEST_F(Fa3Substance, AThirdPartysEuIdentifierIsCheckedToo) {
    auto p = request();
    db::models::AdditionalSubjectPayload third;
    third.name = "Odbiorca";
    third.tax_id_type = "VAT_EU";
    // Lower case and a space do not hide the prefix: it is recognised as GR, while the message
    // repeats the text as typed and names the third party.
    third.tax_id_value = "gr 123456789";
    third.country_code = "GR";
    third.rola = 2;
    p.additional_subjects = {third};
    auto created = try_create(p);
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().starts_with("Podmiot3 \"Odbiorca\": Numer VAT UE 'gr 123456789' zaczyna się od GR"))
        << created.error();
    // Same request, now with the prefix FA(3) uses for Greece. The country code stays GR: only the
    // VAT identifier has to say EL.
    p.additional_subjects[0].tax_id_value = "el 123 456 789";
    const auto saved = create(p);
    ASSERT_EQ(saved.additional_subjects.size(), 1U);
    EXPECT_EQ(saved.additional_subjects[0].tax_id_value, "EL123456789");
}

// EUR at 23 %: VAT 23.00 at NBP's rate of the last day before the sale (2025-03-10, 4.1778)
// is 96.09 zł, with or without a rate the parties agreed.
TEST_F(Fa3Substance, ForeignVatInPlnUsesNbpsRateWithOrWithoutAnAgreedRate) {
    struct Case {
        const char* name;
        std::optional<db::models::ExchangeRateInfo> agreed;
        std::string agreed_fragment;
    };
    // With no agreed rate, KursUmowny falls back to NBP's 4.1778. With 4.5 agreed, only KursUmowny
    // changes; VAT converted at that rate would have been 103.50 instead of 96.09.
    const Case cases[] = {
        {"no agreed rate", std::nullopt, "<KursUmowny>4.1778</KursUmowny>"},
        {"agreed rate", db::models::ExchangeRateInfo{4.5, "2025-03-01", std::nullopt}, "<KursUmowny>4.5000</KursUmowny>"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = request("EUR/" + std::to_string(++n));
        p.currency_code = "EUR";
        p.exchange_rate_info = c.agreed;
        const auto saved = create(p);
        ASSERT_TRUE(saved.invoice.vat_exchange_rate);
        EXPECT_DOUBLE_EQ(*saved.invoice.vat_exchange_rate, 4.1778);
        expect_fragments(document_of(saved),
                         {"<P_14_1>23.00</P_14_1>", "<P_14_1W>96.09</P_14_1W>", "<KursWaluty>4.1778</KursWaluty>",
                          c.agreed_fragment});
    }
}

// An edit states its VAT in PLN the same way: without a VAT rate it takes NBP's of the last day
// before the new sale date (2025-04-17, 4.2914: 23.00 EUR is 98.70 zł); a rate given is kept.
TEST_F(Fa3Substance, AnEditedForeignInvoiceTakesNbpsRateForItsVat) {
    auto created = request("EUR/EDIT");
    created.currency_code = "EUR";
    created.exchange_rate_info = db::models::ExchangeRateInfo{4.5, "2025-03-01", std::nullopt};
    // Both cases below edit this one invoice, the second on top of the first.
    const auto id = create(created).invoice.id;
    struct Case {
        const char* name;
        std::optional<double> given;
        double vat_rate;
        std::string vat_in_pln;
    };
    const Case cases[] = {
        {"no VAT rate given", std::nullopt, 4.2914, "<P_14_1W>98.70</P_14_1W>"},
        {"a VAT rate given", 4.3, 4.3, "<P_14_1W>98.90</P_14_1W>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each edit starts from the original request, so the VAT rate settled in the first case
        // does not carry over into the second.
        auto edit = created;
        // Moving the sale date from the one request() set is what calls for a new rate: the day
        // before it is now 2025-04-17.
        edit.issue_date = "2025-04-18";
        edit.sale_date = "2025-04-18";
        edit.vat_exchange_rate = c.given;
        test_support::RecordingSink events;
        auto edited = commands::invoices::update_invoice_unguarded(rates(), events, pool(), company_, id, edit);
        ASSERT_TRUE(edited) << edited.error();
        ASSERT_TRUE(edited->invoice.vat_exchange_rate);
        EXPECT_DOUBLE_EQ(*edited->invoice.vat_exchange_rate, c.vat_rate);
        // The agreed 4.5000 stays in KursUmowny in both cases, while the VAT follows its own rate:
        // 23.00 × 4.3 is 98.90.
        expect_fragments(document_of(*edited),
                         {"<P_14_1>23.00</P_14_1>", c.vat_in_pln, "<KursUmowny>4.5000</KursUmowny>"});
    }
}

// A simplified invoice may leave its buyer unnamed: the document says the buyer has no
// identifier.
TEST_F(Fa3Substance, ASimplifiedInvoiceWithoutABuyerIsWritten) {
    auto p = request();
    p.invoice_type = InvoiceType::SIMPLIFIED;
    // Name, NIP and address are all cleared, which leaves creation nothing to make a buyer
    // snapshot from.
    p.contractor_name.reset();
    p.contractor_nip.reset();
    p.contractor_street.reset();
    p.contractor_building_number.reset();
    p.contractor_postal_code.reset();
    p.contractor_city.reset();
    const auto saved = create(p);
    // Without a snapshot document_of() passes the builder a null buyer, and the document must
    // still satisfy the schema.
    EXPECT_FALSE(saved.contractor_snapshot);
    expect_fragments(document_of(saved), {"<BrakID>1</BrakID>", "<RodzajFaktury>UPR</RodzajFaktury>"});
}

}  // namespace
}  // namespace fakton::ops_test
