// What the rendered invoice PDF says, read back with pdftotext: the same dates, rates and
// amounts its FA(3) document states.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/fmt/fmt.h>

#include "db/models/company.hpp"
#include "db/models/invoice_details.hpp"
#include "invoice_pdf/generator.hpp"
#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace fakton::invoice_pdf {
namespace {

namespace m = db::models;

m::InvoiceWithDetails invoice() {
    m::InvoiceWithDetails d;
    d.invoice.id = 1;
    d.invoice.invoice_number = "FV/7/2026";
    d.invoice.issue_date = "2026-02-02";
    d.invoice.currency_code = "PLN";
    m::ContractorSnapshot buyer;
    buyer.name = "Beta S.A.";
    buyer.nip = "1234563218";
    buyer.country_code = "PL";
    buyer.street = "Krótka";
    buyer.building_number = "1";
    buyer.postal_code = "30-001";
    buyer.city = "Kraków";
    d.contractor_snapshot = buyer;
    m::InvoiceLineItem line;
    line.line_number = 1;
    line.name = "Usługa";
    line.unit = "szt.";
    line.quantity = 2;
    line.unit_net_price = 100;
    line.net_amount = 200;
    line.vat_rate = "23";
    line.vat_amount = 46;
    line.gross_amount = 246;
    d.line_items = {line};
    d.vat_summary = {{0, 1, "23", 200, 46, 246}};
    d.invoice.net_total = 200;
    d.invoice.vat_total = 46;
    d.invoice.gross_total = 246;
    return d;
}

class PdfText : public ::testing::Test {
protected:
    std::string text_of(const m::InvoiceWithDetails& details, PdfLanguage language = PdfLanguage::pl) {
        m::CompanyConfig company;
        company.company_name = "Firma";
        company.nip = "5260250274";
        auto pdf = generate_invoice_pdf(details, company, std::nullopt, language, std::nullopt, std::nullopt, false);
        EXPECT_TRUE(pdf) << pdf.error();
        if (!pdf) return {};
        const auto path = dir_.path() / "invoice.pdf";
        test::write_bytes(path, *pdf);
        auto text = test::run_command("pdftotext -layout -enc UTF-8 " + path.string() + " -");
        EXPECT_EQ(text.status, 0);
        return text.out;
    }

    test::TempDir dir_;
};

struct Case {
    const char* name;
    std::function<void(m::InvoiceWithDetails&)> change;
    PdfLanguage language;
    std::vector<std::string> says;
    std::vector<std::string> never = {};
};

TEST_F(PdfText, ThePageSaysWhatTheDocumentStates) {
    const std::vector<Case> cases{
        {"a sale date with a period: the date alone, as the FA(3) states P_6",
         [](auto& d) {
             d.invoice.sale_date = "2026-01-31";
             d.invoice.period_start = "2026-01-01";
             d.invoice.period_end = "2026-01-31";
         },
         PdfLanguage::pl,
         {"2026-01-31"},
         {"Okres", "2026-01-01"}},
        {"a period without a sale date",
         [](auto& d) {
             d.invoice.period_start = "2026-01-01";
             d.invoice.period_end = "2026-01-31";
         },
         PdfLanguage::pl,
         {"Okres", "2026-01-01 – 2026-01-31"}},
        {"a margin line shows no rate",
         [](auto& d) {
             d.invoice.invoice_type = records::InvoiceType::MARGIN;
             d.invoice.margin_procedure_type = "USED_GOODS";
             d.line_items[0].vat_amount = 0;
             d.line_items[0].gross_amount = 200;
             d.vat_summary = {{0, 1, "23", 200, 0, 200}};
             d.invoice.vat_total = 0;
             d.invoice.gross_total = 200;
         },
         PdfLanguage::pl,
         {"FAKTURA VAT MARŻA", "procedura marży - towary używane"},
         {"23%"}},
        {"a discount in Polish",
         [](auto& d) { d.line_items[0].discount_percent = 12.5; },
         PdfLanguage::pl,
         {"12,5%"},
         {"12.5%"}},
        {"a discount in English",
         [](auto& d) { d.line_items[0].discount_percent = 12.5; },
         PdfLanguage::en,
         {"12.5%"},
         {"12,5%"}},
        {"a discount in German",
         [](auto& d) { d.line_items[0].discount_percent = 12.5; },
         PdfLanguage::de,
         {"12,5%"},
         {"12.5%"}},
        // A discount of a gross-priced line is inside its gross price, as P_9B states it: no
        // discount of its own is shown.
        {"gross-priced lines show their gross price and no discount",
         [](auto& d) {
             d.line_items[0].calc_mode = "w_stu";
             d.line_items[0].quantity = 3;
             d.line_items[0].unit_gross_price = 9.99;
             d.line_items[0].unit_net_price = 8.12;
             d.line_items[0].discount_percent = 10;
         },
         PdfLanguage::pl,
         {"Cena brutto", "9,99"},
         {"Cena netto", "8,12", "Rabat", "10%"}},
        {"a margin sale in EUR: its row named by the procedure, no VAT in PLN",
         [](auto& d) {
             d.invoice.invoice_type = records::InvoiceType::MARGIN;
             d.invoice.margin_procedure_type = "USED_GOODS";
             d.invoice.currency_code = "EUR";
             d.invoice.exchange_rate_info = m::ExchangeRateInfo{4.3, "2026-01-30", std::string("020/A/NBP/2026")};
             d.invoice.vat_exchange_rate = 4.3;
             d.line_items[0].vat_amount = 0;
             d.line_items[0].gross_amount = 200;
             d.vat_summary = {{0, 1, "23", 200, 0, 200}};
             d.invoice.vat_total = 0;
             d.invoice.gross_total = 200;
         },
         PdfLanguage::pl,
         {"procedura marży - towary używane"},
         {"VAT w PLN", "23%"}},
        {"a gross-priced line among net-priced ones says so",
         [](auto& d) {
             d.line_items.push_back(d.line_items[0]);
             d.line_items[1].line_number = 2;
             d.line_items[1].calc_mode = "w_stu";
             d.line_items[1].unit_gross_price = 9.99;
             d.line_items[1].unit_net_price = 8.12;
         },
         PdfLanguage::en,
         {"Price", "9.99 gross", "100.00"},
         {"Net Price"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = invoice();
        c.change(d);
        const std::string text = text_of(d, c.language);
        for (const auto& fragment : c.says) EXPECT_NE(text.find(fragment), std::string::npos) << fragment << "\n" << text;
        for (const auto& fragment : c.never) EXPECT_EQ(text.find(fragment), std::string::npos) << fragment << "\n" << text;
    }
}

// The summary has one row per FA(3) field, with the amounts of every rate the field gathers:
// the row's label stands on one line of the page, and that line carries the field's sums.
TEST_F(PdfText, TheSummaryHasOneRowPerDocumentField) {
    const struct {
        const char* name;
        std::vector<m::InvoiceVatSummary> summary;
        bool margin;
        std::string label;
        std::vector<std::string> row;  // net, [VAT,] gross of the field
    } cases[] = {
        {"margin lines at two rates", {{0, 1, "23", 200, 0, 200}, {0, 1, "8", 100, 0, 100}}, true,
         "procedura marży", {"300,00", "—", "300,00"}},
        {"0 and 0 KR", {{0, 1, "0", 200, 0, 200}, {0, 1, "0 KR", 50, 0, 50}}, false, "0% (kraj)",
         {"250,00", "0,00", "250,00"}},
        {"np and np I", {{0, 1, "np", 120, 0, 120}, {0, 1, "np I", 30, 0, 30}}, false, "n.p.",
         {"150,00", "—", "150,00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = invoice();
        d.line_items.clear();
        double net = 0;
        for (const auto& row : c.summary) {
            m::InvoiceLineItem line;
            line.line_number = static_cast<int>(d.line_items.size()) + 1;
            line.name = "Pozycja " + std::to_string(line.line_number);
            line.unit = "szt.";
            line.quantity = 1;
            line.unit_net_price = row.net_amount;
            line.net_amount = row.net_amount;
            line.vat_rate = row.vat_rate;
            line.gross_amount = row.gross_amount;
            d.line_items.push_back(line);
            net += row.net_amount;
        }
        d.vat_summary = c.summary;
        d.invoice.net_total = net;
        d.invoice.vat_total = 0;
        d.invoice.gross_total = net;
        if (c.margin) {
            d.invoice.invoice_type = records::InvoiceType::MARGIN;
            d.invoice.margin_procedure_type = "USED_GOODS";
        }
        const std::string text = text_of(d);
        // The summary's lines: those that begin with the label and go on with amounts (a line
        // of goods begins with its number; a long label wraps after the amounts).
        std::vector<std::string> rows;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find_first_not_of(' ');
            if (at != std::string::npos && line.compare(at, c.label.size(), c.label) == 0 &&
                line.find(',', at + c.label.size()) != std::string::npos)
                rows.push_back(line);
        }
        EXPECT_EQ(rows.size(), 1u) << text;
        if (rows.size() != 1) continue;
        std::istringstream cells(rows[0].substr(rows[0].find(c.label) + c.label.size()));
        std::vector<std::string> amounts;
        for (std::string cell; cells >> cell;)
            if (cell == "—" || cell.find(',') != std::string::npos) amounts.push_back(cell);
        EXPECT_EQ(amounts, c.row) << rows[0];
    }
}

// A correction states what it changes: money owed back under its own label, never as a
// negative amount due, and an increase as the difference to pay.
TEST_F(PdfText, ACorrectionStatesTheDifferenceOrTheRefund) {
    const struct {
        double gross_total;
        PdfLanguage language;
        std::string says;
    } cases[] = {
        {-123.0, PdfLanguage::pl, "Kwota do zwrotu: 123,00 PLN"},
        {-123.0, PdfLanguage::en, "Amount to be refunded: 123.00 PLN"},
        {-123.0, PdfLanguage::de, "Zu erstattender Betrag: 123,00 PLN"},
        {45.0, PdfLanguage::pl, "Różnica do zapłaty: 45,00 PLN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        auto d = invoice();
        d.invoice.invoice_type = records::InvoiceType::VAT_CORRECTING;
        d.invoice.correction_reason = "Zwrot";
        d.invoice.gross_total = c.gross_total;
        d.correction_links = {m::InvoiceCorrectionLink{}};
        d.correction_links[0].original_invoice_number = "FV/1/2026";
        d.correction_links[0].original_issue_date = "2026-01-10";
        const std::string text = text_of(d, c.language);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        for (const char* plain : {"Do zapłaty:", "Amount due:", "Zahlbetrag:"})
            EXPECT_EQ(text.find(plain), std::string::npos) << plain << "\n" << text;
    }
}

// The pages as pdftotext gives them (it ends each with a form feed).
std::vector<std::string> pages_of(const std::string& text) {
    std::vector<std::string> pages;
    std::size_t start = 0;
    for (std::size_t feed = text.find('\f'); feed != std::string::npos; feed = text.find('\f', start)) {
        pages.push_back(text.substr(start, feed - start));
        start = feed + 1;
    }
    if (start < text.size()) pages.push_back(text.substr(start));
    return pages;
}

// A table's heading row never stands alone at a page's foot: wherever the page breaks near the
// VAT summary of a long EUR invoice, its heading and its first row are on one page.
TEST_F(PdfText, ATableHeadingStaysWithItsFirstRow) {
    std::size_t broken_near_summary = 0;
    for (int count = 30; count <= 70; ++count) {
        SCOPED_TRACE(count);
        auto d = invoice();
        d.invoice.currency_code = "EUR";
        d.invoice.exchange_rate_info = m::ExchangeRateInfo{4.3, "2026-01-30", std::string("020/A/NBP/2026")};
        d.invoice.vat_exchange_rate = 4.3;
        d.line_items.clear();
        for (int n = 1; n <= count; ++n) {
            m::InvoiceLineItem line;
            line.line_number = n;
            line.name = "Usługa " + std::to_string(n);
            line.unit = "szt.";
            line.quantity = 1;
            line.unit_net_price = 10;
            line.net_amount = 10;
            line.vat_rate = "23";
            line.vat_amount = 2.3;
            line.gross_amount = 12.3;
            d.line_items.push_back(line);
        }
        const double net = 10.0 * count;
        d.vat_summary = {{0, 1, "23", net, net * 0.23, net * 1.23}};
        d.invoice.net_total = net;
        d.invoice.vat_total = net * 0.23;
        d.invoice.gross_total = net * 1.23;
        const auto pages = pages_of(text_of(d));
        ASSERT_FALSE(pages.empty());
        // The summary's first row is the only text with the invoice's net total; its heading
        // row is the only one naming "Stawka VAT".
        const std::string first_row = fmt::format("{},00", count * 10);
        std::optional<std::size_t> heading_page;
        std::optional<std::size_t> row_page;
        for (std::size_t p = 0; p < pages.size(); ++p) {
            if (pages[p].find("Stawka VAT") != std::string::npos) heading_page = p;
            if (!row_page && pages[p].find(first_row) != std::string::npos) row_page = p;
        }
        ASSERT_TRUE(heading_page && row_page);
        EXPECT_EQ(*heading_page, *row_page) << "the heading on page " << *heading_page + 1 << ", the row on page "
                                            << *row_page + 1;
        // The last item line is not on the summary's page: the break fell near the summary.
        if (pages[*row_page].find("Usługa " + std::to_string(count) + " ") == std::string::npos) ++broken_near_summary;
    }
    // Some counts put the break right before the summary, where it once split from its heading.
    EXPECT_GT(broken_near_summary, 0u);
}

// A unit price is printed as the decimal that was typed, as the document states it, not as
// its binary expansion.
TEST_F(PdfText, APriceIsPrintedAsTyped) {
    auto d = invoice();
    d.line_items[0].quantity = 1;
    d.line_items[0].unit_net_price = 98765432.10;
    auto second = d.line_items[0];
    second.line_number = 2;
    second.unit_net_price = 333333333.33;
    d.line_items.push_back(second);
    const std::string text = text_of(d);
    EXPECT_NE(text.find("98 765 432,10"), std::string::npos) << text;
    EXPECT_NE(text.find("333 333 333,33"), std::string::npos) << text;
    EXPECT_EQ(text.find("432,0999"), std::string::npos) << text;
    EXPECT_EQ(text.find("333,3299"), std::string::npos) << text;
}

// A correction that takes a line off states only its before-row; the page says the line is
// removed, beside the marks of the changed line.
TEST_F(PdfText, ARemovedLineOfACorrectionIsMarkedRemoved) {
    auto d = invoice();
    d.invoice.invoice_type = records::InvoiceType::VAT_CORRECTING;
    d.invoice.correction_reason = "Zwrot";
    auto changed_before = d.line_items[0];
    changed_before.is_before_correction = true;
    auto changed_after = d.line_items[0];
    changed_after.line_number = 2;
    changed_after.quantity = 1;
    auto removed = d.line_items[0];
    removed.line_number = 3;
    removed.name = "Dostawa";
    removed.is_before_correction = true;
    d.line_items = {changed_before, changed_after, removed};
    for (const auto language : {PdfLanguage::pl, PdfLanguage::en, PdfLanguage::de}) {
        const std::string text = text_of(d, language);
        const auto count = [&](const std::string& what) {
            std::size_t n = 0;
            for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
            return n;
        };
        const std::string removed_mark = language == PdfLanguage::pl   ? "(przed korektą; pozycja usunięta)"
                                         : language == PdfLanguage::en ? "(before correction; line removed)"
                                                                       : "(vor der Korrektur; Position entfernt)";
        EXPECT_EQ(count(removed_mark), 1u) << text;
        const std::string after = language == PdfLanguage::pl   ? "(po korekcie)"
                                  : language == PdfLanguage::en ? "(after correction)"
                                                                : "(nach der Korrektur)";
        EXPECT_EQ(count(after), 1u) << text;
    }
}

}  // namespace
}  // namespace fakton::invoice_pdf
