// What created invoices state in their FA(3) documents: gross-priced lines keep the gross typed,
// EU VAT identifiers are normalised or refused at creation, and a foreign invoice's VAT in PLN
// uses NBP's rate whatever rate the parties agreed. Every document is schema-valid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/invoices/create.hpp"
#include "db/models/company_payloads.hpp"
#include "invoice_xml/builder.hpp"
#include "ops_db.hpp"
#include "support/fa3_schema.hpp"

namespace fakton::ops_test {
namespace {

using db::InvoiceType;
using db::models::CreateInvoiceLinePayload;
using db::models::CreateInvoicePayload;

CreateInvoiceLinePayload gross_line(double quantity, double unit_gross_price, std::string rate) {
    CreateInvoiceLinePayload out = line("Towar", quantity, 0.0, std::move(rate));
    out.unit_gross_price = unit_gross_price;
    return out;
}

class Fa3Substance : public OpsDb {
protected:
    // The document of a created invoice, checked against the schema.
    std::string document_of(const db::models::InvoiceWithDetails& saved) {
        auto config = db::models::read_company_row(pool(), company_);
        EXPECT_TRUE(config) << config.error();
        if (!config) return {};
        auto xml = invoice_xml::build_invoice_xml(
            saved.invoice, saved.line_items, saved.vat_summary, *config,
            saved.contractor_snapshot ? &*saved.contractor_snapshot : nullptr, saved.bank_accounts,
            saved.advance_links, saved.correction_links, saved.additional_subjects, saved.payment_adjustments);
        EXPECT_TRUE(xml) << xml.error();
        if (!xml) return {};
        EXPECT_EQ(test::fa3_schema_errors(*xml), "") << *xml;
        return *xml;
    }

    Result<commands::invoices::CreateInvoiceResult> try_create(CreateInvoicePayload p) {
        return commands::invoices::create_invoice_core(pool(), rates(), company_, std::move(p));
    }
};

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

TEST_F(Fa3Substance, ACorrectionTakesANegativeGrossPricedLine) {
    auto original = request("FV/ORG/1");
    original.line_items = {gross_line(2, 100.0, "23")};
    const auto id = create(original).invoice.id;
    run("UPDATE invoices SET ksef_status = 'accepted', ksef_number = '5260250274-20250312-ABCDEF012345-AB' WHERE id = ?",
        {id});

    auto p = request("FV/KOR/1");
    p.invoice_type = InvoiceType::VAT_CORRECTING;
    p.correction_reason = "Zwrot jednej sztuki";
    p.correction_type = "1";
    p.original_invoice_ids.emplace(std::vector<std::int64_t>{id});
    p.line_items = {gross_line(-1, 100.0, "23")};
    const auto saved = create(p);
    EXPECT_DOUBLE_EQ(saved.invoice.gross_total, -100.0);
    EXPECT_DOUBLE_EQ(saved.invoice.vat_total, -18.70);
    EXPECT_DOUBLE_EQ(saved.invoice.net_total, -81.30);
    expect_fragments(document_of(saved), {"<P_8B>-1.00</P_8B>", "<P_9B>100.00</P_9B>", "<P_11A>-100.00</P_11A>",
                                          "<P_13_1>-81.30</P_13_1>", "<P_14_1>-18.70</P_14_1>", "<P_15>-100.00</P_15>"});
}

TEST_F(Fa3Substance, EuVatIdentifiersAreNormalisedOrRefusedAtCreation) {
    struct Case {
        const char* typed;
        std::string code;    // empty: refused
        std::string number;  // or the start of the refusal
    };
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
        p.contractor_country_code = "DE";
        auto created = try_create(p);
        if (c.code.empty()) {
            ASSERT_FALSE(created);
            EXPECT_TRUE(created.error().starts_with(c.number)) << created.error();
            continue;
        }
        ASSERT_TRUE(created) << created.error();
        EXPECT_EQ(created->invoice.contractor_snapshot->tax_id_value, c.code + c.number);
        expect_fragments(document_of(created->invoice),
                         {"<KodUE>" + c.code + "</KodUE>", "<NrVatUE>" + c.number + "</NrVatUE>"});
    }
}

TEST_F(Fa3Substance, EveryEuCountryPrefixMakesAValidDocument) {
    for (const char* code : {"AT", "BE", "BG", "CY", "CZ", "DK", "EE", "FI", "FR", "DE", "EL", "HR", "HU", "IE",
                             "IT", "LV", "LT", "LU", "MT", "NL", "PL", "PT", "RO", "SK", "SI", "ES", "SE"}) {
        SCOPED_TRACE(code);
        auto p = request(std::string("UE/") + code);
        p.contractor_tax_id_type = "VAT_EU";
        p.contractor_tax_id_value = std::string(code) + "123456789";
        p.contractor_nip.reset();
        // A third party with an EU identifier goes through the same check.
        db::models::AdditionalSubjectPayload third;
        third.name = "Odbiorca";
        third.tax_id_type = "VAT_EU";
        third.tax_id_value = std::string(code) + "987654321";
        third.country_code = "DE";
        third.rola = 2;
        p.additional_subjects = {third};
        const auto saved = create(p);
        ASSERT_EQ(saved.additional_subjects.size(), 1U);
        expect_fragments(document_of(saved), {std::string("<KodUE>") + code + "</KodUE>",
                                              "<NrVatUE>123456789</NrVatUE>", "<NrVatUE>987654321</NrVatUE>"});
    }
}

TEST_F(Fa3Substance, AThirdPartysEuIdentifierIsCheckedToo) {
    auto p = request();
    db::models::AdditionalSubjectPayload third;
    third.name = "Odbiorca";
    third.tax_id_type = "VAT_EU";
    third.tax_id_value = "gr 123456789";
    third.country_code = "GR";
    third.rola = 2;
    p.additional_subjects = {third};
    auto created = try_create(p);
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().starts_with("Podmiot3 \"Odbiorca\": Numer VAT UE 'gr 123456789' zaczyna się od GR"))
        << created.error();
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

// A simplified invoice may leave its buyer unnamed: the document says the buyer has no
// identifier.
TEST_F(Fa3Substance, ASimplifiedInvoiceWithoutABuyerIsWritten) {
    auto p = request();
    p.invoice_type = InvoiceType::SIMPLIFIED;
    p.contractor_name.reset();
    p.contractor_nip.reset();
    p.contractor_street.reset();
    p.contractor_building_number.reset();
    p.contractor_postal_code.reset();
    p.contractor_city.reset();
    const auto saved = create(p);
    EXPECT_FALSE(saved.contractor_snapshot);
    expect_fragments(document_of(saved), {"<BrakID>1</BrakID>", "<RodzajFaktury>UPR</RodzajFaktury>"});
}

}  // namespace
}  // namespace fakton::ops_test
