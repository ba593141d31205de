// The invoice page drawn from a data object and checked in the PDF it gives: texts and their
// places through pdftotext, images through pdfimages, fonts through pdffonts and pixels
// through pdftoppm.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "invoice_pdf/engine.hpp"
#include "invoice_pdf/fonts.hpp"
#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace fakton::invoice_pdf {
namespace {

using nlohmann::json;

// A4 height in PDF points: 29.7 cm at 2.54 cm to the inch and 72 points to the inch gives about
// 841.9. The 2 cm margin comes to about 56.7 the same way, so body text may reach down to about
// 785.2.
constexpr double page_height = 29.7 / 2.54 * 72;
constexpr double margin = 2 / 2.54 * 72;

// Copies by length, so zero bytes inside the PNG strings are kept and do not end the copy.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// An 8 x 3 RGB picture, the proportions of an invoice logo.
const std::string logo_png(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x08\x00\x00\x00\x03\x08\x02\x00"
    "\x00\x00\x21\xaa\xd9\x1f\x00\x00\x00\x19\x49\x44\x41\x54\x78\xda\x63\x90\x93\x3b\x71\x42\x4e\x0e\x93\x64\xc0"
    "\x2a\x0a\x24\x19\x70\xe9\x00\x00\x92\x88\x18\x61\xfd\x1d\xe1\xd2\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60"
    "\x82",
    82);
// A 21 x 21 black and white pattern standing in for a QR code.
const std::string code_png(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x15\x00\x00\x00\x15\x08\x02\x00"
    "\x00\x00\x26\x75\x32\xc1\x00\x00\x00\x2c\x49\x44\x41\x54\x78\xda\x63\x60\x60\x60\xf8\x0f\x06\x10\x06\xa9\x5c"
    "\x72\xf4\x50\xd3\x08\x06\xb2\xad\x85\x72\x29\x71\x39\xc2\x09\xa3\xe1\x37\x1a\x7e\xa3\xe1\x37\x02\xc3\x0f\x00"
    "\xf2\xe9\x15\x16\xc0\x57\xf3\xcb\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    101);
// The fill #c33 is red 204, green 51, blue 51. SvgLogoIsDrawn counts pixels by these levels, so a
// new colour here needs new thresholds there.
const std::string logo_svg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="80" height="30"><rect width="80" height="30" fill="#c33"/></svg>)";

// Keys are written even when their value is empty: a missing party key makes compile fail, while
// an empty string just leaves its line out of the column.
json party(std::string name, std::string street, std::string city_line, std::string country, std::string tax_id,
           std::string email, std::string phone) {
    return {{"name", name},     {"street", street}, {"city_line", city_line}, {"country", country},
            {"tax_id", tax_id}, {"email", email},   {"phone", phone}};
}

// Amounts are ready-made text that the layout prints as given; a JSON number in their place is
// refused. With quantity 1,00 the unit price equals the net amount, so one argument fills both.
// There is no "discount" key here, so a test that sets has_discount must add it to the row.
json line_item(int number, std::string name, std::string net, std::string vat, std::string gross) {
    return {{"line_number", number}, {"name", name},          {"deposit_text", ""}, {"correction_mark", ""},
            {"unit", "szt."},
            {"quantity", "1,00"},    {"unit_net_price", net}, {"net_amount", net},  {"vat_rate", "23%"},
            {"vat_amount", vat},     {"gross_amount", gross}};
}

// A complete data object of a plain domestic invoice: every key present, every optional
// section switched off.
json complete_data() {
    // Lists are spelled json::array because nlohmann::json reads a braced list made up only of
    // string-and-value pairs as an object. Headers must have as many entries as the flags ask for:
    // nine for the items without a discount and four for the VAT summary without a PLN column.
    json data = {
        {"app_version", "9.8.7"},
        {"title", "FAKTURA VAT"},
        {"subtitle", "Faktura nr: FV 7/2025"},
        {"margin_procedure_text", ""},
        {"is_correction", false},
        {"correction_original_label", "Korekta do faktury"},
        {"correction_original_text", ""},
        {"correction_reason_label", "Przyczyna korekty"},
        {"correction_reason", ""},
        {"correction_type_label", "Typ korekty"},
        {"correction_type_text", ""},
        {"seller_label", "Sprzedawca"},
        {"buyer_label", "Nabywca"},
        {"issue_date_label", "Data wystawienia"},
        {"issue_date", "2025-03-14"},
        {"sale_date_label", "Data sprzedaży"},
        {"sale_date", "2025-03-13"},
        {"period_label", "Okres"},
        {"period_text", ""},
        {"payment_method_label", "Metoda płatności"},
        {"payment_method_text", "Przelew"},
        {"currency_label", "Kod waluty"},
        {"currency_code", "PLN"},
        {"has_buyer_flags", false},
        {"buyer_flags_text", "Faktura dotyczy jednostki podrzędnej JST"},
        {"has_exchange_rate", false},
        {"exchange_rate_label", "Kurs wymiany"},
        {"exchange_rate_text", ""},
        {"exchange_rate_date_label", "Data kursu"},
        {"exchange_rate_date_text", ""},
        {"exchange_rate_table_no_label", "Tabela NBP"},
        {"exchange_rate_table_no_text", ""},
        {"has_logo", false},
        {"logo_filename", ""},
        {"has_invoice_extra_text", false},
        {"invoice_extra_text_lines", json::array()},
        {"seller", party("Źródło Łąki sp. z o.o.", "Długa 12/4", "00-950 Warszawa", "", "NIP: 5260250274",
                         "biuro@zrodlo.pl", "+48 22 123 45 67")},
        {"buyer", party("Żółw Ćma S.A.", "Krótka 1", "30-001 Kraków", "", "NIP: 6762468321", "", "")},
        {"has_additional_subjects", false},
        {"additional_subjects_label", "Dodatkowe podmioty"},
        {"additional_subjects", json::array()},
        {"has_payment_info", true},
        {"payment_info_label", "Informacje o płatności"},
        {"payment_details",
         json::array({{{"label", "Termin płatności"}, {"value", "2025-03-28"}, {"bold", true}},
                      {{"label", "Numer konta"}, {"value", "61 1090 1014 0000 0712 1981 2874"}, {"bold", true}},
                      {{"label", "Bank"}, {"value", "Bank Testowy"}, {"bold", false}}})},
        {"has_payment_qr", false},
        {"payment_qr_caption", "Zeskanuj i zapłać"},
        {"amount_due_text", "Do zapłaty: 1 230,00 PLN"},
        {"amount_due_pln_text", ""},
        {"is_paid", false},
        {"is_split_payment", false},
        {"is_cash_accounting", false},
        {"is_self_billing", false},
        {"is_reverse_charge", false},
        {"has_annotations", false},
        {"annotations_label", "Adnotacje"},
        {"exemption_basis_text", ""},
        {"split_payment_text", "Mechanizm podzielonej płatności"},
        {"cash_accounting_text", "Metoda kasowa"},
        {"self_billing_text", "Samofakturowanie"},
        {"reverse_charge_text", "Odwrotne obciążenie"},
        {"notes_label", "Uwagi"},
        {"notes", ""},
        {"items_header",
         json::array({"Lp.", "Nazwa", "J.m.", "Ilość", "Cena netto", "Netto", "VAT", "Kwota VAT", "Brutto"})},
        {"has_discount", false},
        {"line_items", json::array({line_item(1, "Usługa programistyczna", "1 000,00", "230,00", "1 230,00")})},
        {"has_vat_summary", true},
        {"vat_header", json::array({"Stawka VAT", "Netto", "VAT", "Brutto"})},
        {"vat_summary", json::array({{{"vat_rate", "23%"},
                                      {"net_amount", "1 000,00"},
                                      {"vat_amount", "230,00"},
                                      {"gross_amount", "1 230,00"}}})},
        {"has_vat_pln", false},
        {"vat_total_pln", ""},
        {"total_label", "Razem"},
        {"net_total", "1 000,00"},
        {"vat_total", "230,00"},
        {"gross_total", "1 230,00"},
        {"has_qr_code", false},
        {"is_offline_qr", false},
        {"has_certificate_qr", false},
        {"ksef_label", ""},
        {"ksef_number_text", ""},
        {"verification_code_text", ""},
        {"is_proforma", false},
        {"proforma_disclaimer", "Niniejszy dokument nie jest dokumentem księgowym."},
        {"is_draft", false},
        {"lang", "pl"},
        {"draft_banner", "Wersja robocza — faktura nie została wysłana do KSeF"},
        {"has_payment_adjustments", false},
        {"payment_adjustments", json::array()},
        {"adjustments_label", "Rozliczenie"},
        {"adjustments_header", json::array({"Powód", "Kwota"})},
    };
    return data;
}

// The plain invoice with every optional section switched on.
json rich_data() {
    // Only the keys set below differ from complete_data. The draft banner, the offline and
    // certificate codes, the discount column and the VAT in PLN column keep their switched-off
    // values.
    json data = complete_data();
    data["has_logo"] = true;
    // Must equal the name under which rich_images hands over the picture; a logo that is not among
    // the files is left out with a warning.
    data["logo_filename"] = "logo.png";
    data["margin_procedure_text"] = "procedura marży - towary używane";
    data["is_correction"] = true;
    data["correction_original_text"] = "FV 3/2025 (2025-02-01)";
    data["correction_reason"] = "Błędna cena";
    data["correction_type_text"] = "w dacie faktury pierwotnej";
    data["has_buyer_flags"] = true;
    data["has_invoice_extra_text"] = true;
    // The empty middle entry is deliberate input: it has to come out as a blank line between the
    // two texts.
    data["invoice_extra_text_lines"] = json::array({"Dziękujemy za współpracę", "", "Zapraszamy ponownie"});
    data["has_additional_subjects"] = true;
    data["additional_subjects"] = json::array({{{"rola_text", "1. Faktor"},
                                                {"name", "Faktor Finanse S.A."},
                                                {"tax_id", "NIP: 1234563218"},
                                                {"address", ""}}});
    data["has_exchange_rate"] = true;
    data["exchange_rate_text"] = "1 EUR = 4,3000 PLN";
    data["exchange_rate_date_text"] = "2025-03-12";
    data["exchange_rate_table_no_text"] = "050/A/NBP/2025";
    data["has_payment_adjustments"] = true;
    data["payment_adjustments"] = json::array({{{"reason", "Kaucja zwrotna"}, {"amount", "−50,00"}}});
    // Takes effect only because complete_data leaves has_payment_info on; without that section the
    // payment code is not drawn.
    data["has_payment_qr"] = true;
    data["is_split_payment"] = true;
    data["has_annotations"] = true;
    data["exemption_basis_text"] = "Podstawa zwolnienia z VAT: art. 43 ust. 1 pkt 37";
    data["notes"] = "Uwaga końcowa";
    data["is_proforma"] = true;
    data["has_qr_code"] = true;
    data["ksef_label"] = "Weryfikacja KSeF";
    data["ksef_number_text"] = "Numer KSeF: 5260250274-20250314-0123456789AB-CD";
    data["verification_code_text"] = "Kod weryfikacyjny: ABC123";
    return data;
}

// The object is serialised under the fixed name data.json, which compile looks for. The images
// come in by value, so moving them out touches only this function's own copy.
FileSet files_for(const json& data, FileSet images = {}) {
    FileSet files{{"data.json", bytes_of(data.dump())}};
    for (auto& image : images) files.push_back(std::move(image));
    return files;
}

// Both codes carry the same picture, so tests can count them but not tell them apart by their
// pixels. The names qr.png and qr_payment.png are fixed, while the logo's name comes from the
// data.
FileSet rich_images() {
    return {{"qr.png", bytes_of(code_png)}, {"qr_payment.png", bytes_of(code_png)}, {"logo.png", bytes_of(logo_png)}};
}

// One word as pdftotext reports it. Places are in points from the top left corner of its page, so
// a larger top means lower down; pages count from 1.
struct Word {
    int page = 0;
    double left = 0;
    double top = 0;
    double bottom = 0;
    std::string text;
};

// Standard output of a command whose arguments are plain paths and options.
std::string run(const std::string& command) {
    auto result = test::run_command(command);
    // An ASSERT cannot be used in a function that returns a value, so a failed command is recorded
    // as a failure and the caller goes on with whatever output there is.
    EXPECT_EQ(result.status, 0) << command;
    return result.out;
}

// googletest builds a new fixture object for each test, so the temporary folder and the file
// counter are never shared between tests.
class PdfLayout : public ::testing::Test {
protected:
    // A default-made value, with an empty path and zero pages, is what render returns after a
    // failure.
    struct Rendered {
        std::filesystem::path pdf;
        std::size_t pages = 0;
        std::vector<std::string> warnings;
    };

    // Compiles and exports; the PDF lands in the temporary folder.
    Rendered render(const FileSet& files) {
        // The two stages fail separately: compile checks the data and lays the pages out,
        // export_pdf turns the document into bytes. Either error is reported with its own text and
        // ends the rendering early.
        auto compiled = compile(files);
        EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error());
        if (!compiled) return {};
        auto pdf = export_pdf(compiled->document);
        EXPECT_TRUE(pdf.has_value()) << (pdf ? "" : pdf.error());
        if (!pdf) return {};
        // The counter gives doc1.pdf, doc2.pdf and so on, so a test that renders several cases
        // keeps their files apart.
        const auto path = dir_ / ("doc" + std::to_string(++count_) + ".pdf");
        test::write_bytes(path, *pdf);
        // The page count and the warnings are the engine's own account, not read back from the
        // file; LongInvoiceBreaksBetweenRowsAndLinesWithTheFooterOnEveryPage compares the count
        // with pdfinfo.
        return {path, compiled->document.page_count(), compiled->warnings};
    }

    // Takes the images by value so that a braced list or a moved set can be passed straight
    // through to files_for.
    Rendered render(const json& data, FileSet images = {}) { return render(files_for(data, std::move(images))); }

    // The final "-" sends the text to standard output. UTF-8 is asked for because the expected
    // texts in this file are UTF-8 too.
    static std::string text(const Rendered& doc) { return run("pdftotext -enc UTF-8 " + doc.pdf.string() + " -"); }

    // The order of the result is pdftotext's reading order. find depends on it, since it looks for
    // words that are neighbours in this list.
    static std::vector<Word> words(const Rendered& doc) {
        std::vector<Word> result;
        std::istringstream tsv(run("pdftotext -enc UTF-8 -tsv " + doc.pdf.string() + " -"));
        std::string row;
        std::getline(tsv, row);  // header
        while (std::getline(tsv, row)) {
            std::vector<std::string> cols;
            std::istringstream fields(row);
            for (std::string col; std::getline(fields, col, '\t');) cols.push_back(col);
            // Level 5 marks a word; the other levels are pages, blocks and lines. A row with an
            // empty last field splits into fewer than 12 columns, so this test also guards the
            // access to cols[11].
            if (cols.size() < 12 || cols[0] != "5") continue;
            // Columns 6 to 9 are left, top, width and height. A word with top 100 and height 11
            // gets bottom 111.
            result.push_back({std::stoi(cols[1]), std::stod(cols[6]), std::stod(cols[7]),
                              std::stod(cols[7]) + std::stod(cols[9]), cols[11]});
        }
        return result;
    }

    // The first place where the words of `phrase` follow each other on one line.
    static std::optional<Word> find(const std::vector<Word>& all, const std::string& phrase) {
        // Splitting at spaces turns "1 230,00" into the two words "1" and "230,00", the way
        // pdftotext lists them. The phrase must hold at least one word.
        std::vector<std::string> parts;
        std::istringstream split(phrase);
        for (std::string part; split >> part;) parts.push_back(part);
        // Written as a sum because the sizes are unsigned: all.size() - parts.size() would wrap to
        // a huge number when the phrase is longer than the list.
        for (std::size_t i = 0; i + parts.size() <= all.size(); ++i) {
            bool match = true;
            for (std::size_t k = 0; k < parts.size() && match; ++k) {
                // Words are compared whole, so "Pozycja 1" does not match "Pozycja 12". The page
                // is compared too, as equal heights on two pages are not one line. A phrase that
                // wraps to a second line is not found.
                match = all[i + k].text == parts[k] && all[i + k].page == all[i].page &&
                        std::abs(all[i + k].top - all[i].top) < 1;
            }
            // This is the place of the first word only; left and bottom say nothing about the rest
            // of the phrase.
            if (match) return all[i];
        }
        return std::nullopt;
    }

    // The words on the line of `anchor`, left to right, from the anchor's left edge on and
    // before `right`.
    static std::string line_of(const std::vector<Word>& all, const Word& anchor, double right = 1e9) {
        // Collects by position, not by list order, so words of one table row are joined even where
        // pdftotext lists the cells apart. The default for right is far beyond the page and means
        // no limit.
        std::vector<Word> line;
        for (const Word& w : all) {
            // The slack of half a point on the left keeps the anchor itself in, and 1.5 points in
            // height lets regular and bold text on one line differ a little.
            if (w.page == anchor.page && std::abs(w.top - anchor.top) < 1.5 && w.left >= anchor.left - 0.5 &&
                w.left < right) {
                line.push_back(w);
            }
        }
        // Sorted by left edge because the list order need not follow the columns.
        std::sort(line.begin(), line.end(), [](const Word& a, const Word& b) { return a.left < b.left; });
        std::string joined;
        for (const Word& w : line) joined += (joined.empty() ? "" : " ") + w.text;
        return joined;
    }

    static std::size_t image_count(const Rendered& doc) {
        // The listing has one row per picture under its two header lines: five line ends mean
        // three pictures, two mean none. Vector drawings do not appear in it, so an SVG logo
        // counts as zero.
        const std::string list = run("pdfimages -list " + doc.pdf.string());
        return static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n')) - 2;  // two header lines
    }

    // Holds the PDFs and the files the command line tools write next to them.
    test::TempDir dir_;
    int count_ = 0;
};

TEST_F(PdfLayout, SetsEverySectionInItsOrder) {
    const auto doc = render(rich_data(), rich_images());
    EXPECT_TRUE(doc.warnings.empty());
    const auto all = words(doc);
    // Listed from top to bottom. Two texts that share a line cannot both stand here, because the
    // loop below wants each one strictly lower than the one before; that is why the buyer's label
    // is not in the list.
    const std::vector<std::string> sections = {
        "FAKTURA VAT",
        "Faktura nr: FV 7/2025",
        "procedura marży - towary używane",
        "Korekta do faktury: FV 3/2025 (2025-02-01)",
        "Przyczyna korekty: Błędna cena",
        "Typ korekty: w dacie faktury pierwotnej",
        "Sprzedawca",
        "Źródło Łąki sp. z o.o.",
        "Faktura dotyczy jednostki podrzędnej JST",
        "Dziękujemy za współpracę",
        "Zapraszamy ponownie",
        "Dodatkowe podmioty",
        "1. Faktor",
        "Faktor Finanse S.A.",
        "Data wystawienia: 2025-03-14",
        "Lp.",
        "Stawka VAT",
        "Razem",
        "Rozliczenie",
        "Kaucja zwrotna",
        "Do zapłaty: 1 230,00 PLN",
        "Informacje o płatności",
        "Termin płatności",
        "Zeskanuj i zapłać",
        "Adnotacje",
        "Mechanizm podzielonej płatności",
        "Podstawa zwolnienia z VAT: art. 43 ust. 1 pkt 37",
        "Uwagi",
        "Uwaga końcowa",
        "Niniejszy dokument nie jest dokumentem księgowym.",
        "Weryfikacja KSeF",
        "Numer KSeF: 5260250274-20250314-0123456789AB-CD",
        "Kod weryfikacyjny: ABC123",
    };
    // Pages start at 1, so the first section is beyond this start value wherever it stands on its
    // page.
    std::pair<int, double> previous{0, 0};
    for (const auto& section : sections) {
        const auto found = find(all, section);
        ASSERT_TRUE(found) << section;
        // Pairs compare by page first and by height only on equal pages: (2, 60) counts as after
        // (1, 700).
        EXPECT_GT(std::pair(found->page, found->top), previous) << section;
        previous = {found->page, found->top};
    }
    // The dates grid puts the payment terms beside the dates, the buyer beside the seller.
    const auto issue = find(all, "Data wystawienia:");
    // Holds the place of the payment method, the first entry of the right half of the grid.
    const auto currency = find(all, "Metoda płatności: Przelew");
    ASSERT_TRUE(issue && currency);
    EXPECT_NEAR(issue->top, currency->top, 1);
    // 200 points are about 7 cm, enough to show that the two entries stand in separate columns and
    // do not just follow each other on one line.
    EXPECT_GT(currency->left, issue->left + 200);
    EXPECT_TRUE(find(all, "Kurs wymiany: 1 EUR = 4,3000 PLN"));
    EXPECT_TRUE(find(all, "Tabela NBP: 050/A/NBP/2025"));
    // The empty extra-text line stays a line of its own.
    const auto first = find(all, "Dziękujemy");
    const auto third = find(all, "Zapraszamy");
    ASSERT_TRUE(first && third);
    // The bound is 13.6 points. With the empty line kept the texts are two line steps apart;
    // dropping it would pull the third text up to one step below the first.
    EXPECT_GT(third->top - first->top, 1.7 * 8);
    EXPECT_EQ(image_count(doc), 3u);  // logo, payment code, verification code
}

TEST_F(PdfLayout, ShowsOnlyTheSectionsItsFlagsAskFor) {
    // Each case edits a fresh plain invoice and lists pieces of text that must or must not occur
    // anywhere in the PDF's text.
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Searching is case-sensitive, so "korekt" covers the labels "Przyczyna korekty" and "Typ
    // korekty" but not "Korekta do faktury", which needs its own entry.
    const std::vector<std::string> optional_texts = {"Korekta do faktury",
                                                     "Okres:",
                                                     "korekt",
                                                     "Faktura dotyczy",
                                                     "Dodatkowe podmioty",
                                                     "Kurs wymiany",
                                                     "Rozliczenie",
                                                     "Adnotacje",
                                                     "Uwagi",
                                                     "Wersja robocza",
                                                     "Niniejszy dokument",
                                                     "Weryfikacja KSeF",
                                                     "OFFLINE",
                                                     "CERTYFIKAT",
                                                     "Zeskanuj"};
    // A line break inside an expected text also checks position: "A\nB" is found only where B
    // begins the line right after A. The case of the nameless buyer shows that its address goes
    // too and "---" takes the place of the whole party.
    const std::vector<Case> cases = {
        {"plain invoice", [](json&) {}, {"Informacje o płatności", "Do zapłaty: 1 230,00 PLN"}, optional_texts},
        {"buyer without a name",
         [](json& d) { d["buyer"] = party("", "Krótka 1", "30-001 Kraków", "", "", "", ""); },
         {"Nabywca", "---"},
         {"Krótka 1", "30-001 Kraków"}},
        {"markup characters print as themselves",
         [](json& d) {
             // Characters that mean something to Markdown-like, HTML-like or typesetting markup
             // must come out as typed. The doubled backslash is one backslash in the data. Notes
             // print although has_annotations is off: their own text decides.
             d["notes"] = "#set *gwiazdka* _podkreślnik_ <b>znacznik</b> $x$ @ref [a](b) \\ `kod`";
             // An unescaped "&" or "<Syn>" would be a syntax error if the name were handed to
             // Pango as markup.
             d["buyer"]["name"] = "Firma *Gwiazda* & <Syn> #1";
         },
         {"#set *gwiazdka* _podkreślnik_ <b>znacznik</b> $x$ @ref [a](b) \\ `kod`", "Firma *Gwiazda* & <Syn> #1"},
         {}},
        {"draft", [](json& d) { d["is_draft"] = true; }, {"Wersja robocza — faktura nie została wysłana do KSeF"}, {}},
        {"period below the sale date",
         [](json& d) { d["period_text"] = "2025-03-01 – 2025-03-31"; },
         {"Data sprzedaży: 2025-03-13\nOkres: 2025-03-01 – 2025-03-31"},
         {}},
        {"payment code without payment information",
         [](json& d) {
             // The code belongs to the payment section: with that section off, has_payment_qr
             // alone must print neither the code's caption nor any payment label.
             d["has_payment_info"] = false;
             d["has_payment_qr"] = true;
         },
         {},
         {"Informacje o płatności", "Termin płatności", "Zeskanuj i zapłać"}},
        {"offline code",
         [](json& d) {
             // No key of the data holds the word OFFLINE, so finding it shows that the layout
             // prints it by itself under this flag.
             d["has_qr_code"] = true;
             d["is_offline_qr"] = true;
         },
         {"OFFLINE"},
         {"CERTYFIKAT", "Weryfikacja KSeF"}},
        {"offline and certificate codes",
         [](json& d) {
             // The certificate code comes in addition to the offline one, not in its place; both
             // captions are expected.
             d["has_qr_code"] = true;
             d["is_offline_qr"] = true;
             d["has_certificate_qr"] = true;
         },
         {"OFFLINE", "CERTYFIKAT"},
         {"Weryfikacja KSeF"}},
        {"stored verification link without a number",
         [](json& d) {
             // The KSeF number stays empty here. Label and verification text must print without
             // it, and in the wording of the data, here English.
             d["has_qr_code"] = true;
             d["ksef_label"] = "KSeF Verification";
             d["verification_code_text"] = "Verification code: XYZ";
         },
         {"KSeF Verification", "Verification code: XYZ"},
         {"OFFLINE"}},
        {"annotations in their order",
         [](json& d) {
             // The flags are set with self-billing first, yet cash accounting is expected above
             // it: the order is the layout's, not that of the data.
             d["has_annotations"] = true;
             d["is_self_billing"] = true;
             d["is_cash_accounting"] = true;
         },
         {"Adnotacje", "Metoda kasowa\nSamofakturowanie"},
         {"Mechanizm podzielonej płatności", "Odwrotne obciążenie"}},
    };
    // The same four pictures go into every case. A code whose flag is off must stay undrawn
    // although its file is there, and a code whose flag is on always finds its file.
    const FileSet codes = {{"qr.png", bytes_of(code_png)},
                           {"qr_offline.png", bytes_of(code_png)},
                           {"qr_certificate.png", bytes_of(code_png)},
                           {"qr_payment.png", bytes_of(code_png)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json data = complete_data();
        c.change(data);
        const auto doc = render(data, codes);
        // Also shows that files the data does not ask for cause no warning: the plain invoice uses
        // none of the four.
        EXPECT_TRUE(doc.warnings.empty());
        const std::string all = text(doc);
        EXPECT_NE(all.find("Stworzona w https://fakton.pl v9.8.7"), std::string::npos);
        for (const auto& t : c.present) EXPECT_NE(all.find(t), std::string::npos) << t << "\n" << all;
        for (const auto& t : c.absent) EXPECT_EQ(all.find(t), std::string::npos) << t;
    }
}

TEST_F(PdfLayout, CorrectionMarkStandsAboveItsLineName) {
    json data = complete_data();
    // Both rows carry the same number and name, as a correction lists a line before and after the
    // change. Only marks and amounts tell them apart.
    json before = line_item(1, "Usługa programistyczna", "1 000,00", "230,00", "1 230,00");
    // The data holds the bare words; the layout adds the parentheses that the search below
    // expects.
    before["correction_mark"] = "przed korektą";
    json after = line_item(1, "Usługa programistyczna", "900,00", "207,00", "1 107,00");
    after["correction_mark"] = "po korekcie";
    data["line_items"] = json::array({before, after});
    const auto all = words(render(data));
    const auto before_mark = find(all, "(przed korektą)");
    const auto after_mark = find(all, "(po korekcie)");
    ASSERT_TRUE(before_mark && after_mark);
    std::vector<Word> names;
    // The word occurs only in the line names of this invoice, so two hits are the two rows, in
    // reading order.
    for (const Word& w : all)
        if (w.text == "Usługa") names.push_back(w);
    ASSERT_EQ(names.size(), 2u);
    // Each mark sits in the name column on the line above its own name, before row first.
    for (const auto& [mark, name] : {std::pair{*before_mark, names[0]}, std::pair{*after_mark, names[1]}}) {
        EXPECT_NEAR(mark.left, name.left, 1);
        EXPECT_GT(name.top, mark.top);
        // Less than 14 points keeps the mark on the line directly above the name, with no room for
        // another line between them.
        EXPECT_LT(name.top - mark.top, 14);
    }
    // Together with the loop this fixes the full order: first mark, first name, second mark,
    // second name.
    EXPECT_LT(names[0].top, after_mark->top);
}

TEST_F(PdfLayout, TablesHaveTheColumnsOfTheirFlags) {
    // Expected rows are written as line_of joins them, with single spaces, so cell borders do not
    // show: "1 000,00 1 000,00" is two cells.
    struct Case {
        bool discount;
        bool pln;
        std::string items_header;
        std::string item_row;
        std::string vat_header;
        std::string vat_row;
        std::string total_row;
    };
    // The first case has neither optional column, the second has both: the discount after the unit
    // price, and the VAT in PLN between the VAT and the gross amount.
    const std::vector<Case> cases = {
        {false, false, "Lp. Nazwa J.m. Ilość Cena netto Netto VAT Kwota VAT Brutto",
         "1 Usługa programistyczna szt. 1,00 1 000,00 1 000,00 23% 230,00 1 230,00", "Stawka VAT Netto VAT Brutto",
         "23% 1 000,00 230,00 1 230,00", "Razem 1 000,00 230,00 1 230,00"},
        {true, true, "Lp. Nazwa J.m. Ilość Cena netto Rabat Netto VAT Kwota VAT Brutto",
         "1 Usługa programistyczna szt. 1,00 1 000,00 12.5% 1 000,00 23% 230,00 1 230,00",
         "Stawka VAT Netto VAT VAT w PLN Brutto", "23% 1 000,00 230,00 989,00 1 230,00",
         "Razem 1 000,00 230,00 989,00 1 230,00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items_header);
        json data = complete_data();
        data["has_discount"] = c.discount;
        // Flag, header and row value have to change together. compile refuses has_discount without
        // the row's "discount" key, and a header whose width does not fit the flags.
        if (c.discount) {
            data["items_header"] = json::array(
                {"Lp.", "Nazwa", "J.m.", "Ilość", "Cena netto", "Rabat", "Netto", "VAT", "Kwota VAT", "Brutto"});
            data["line_items"][0]["discount"] = "12.5%";
        }
        data["has_vat_pln"] = c.pln;
        if (c.pln) {
            data["vat_header"] = json::array({"Stawka VAT", "Netto", "VAT", "VAT w PLN", "Brutto"});
            data["vat_summary"][0]["vat_amount_pln"] = "989,00";
            data["vat_total_pln"] = "989,00";
        }
        const auto doc = render(data);
        const auto all = words(doc);
        const auto header = find(all, "Lp. Nazwa");
        const auto row = find(all, "Usługa programistyczna");
        const auto vat = find(all, "Stawka VAT");
        const auto total = find(all, "Razem");
        ASSERT_TRUE(header && row && vat && total);
        EXPECT_EQ(line_of(all, *header), c.items_header);
        // line_of drops what lies left of its anchor. Starting at the name would lose the line
        // number, so the anchor is moved to the left edge of the "Lp." column.
        Word row_start = *row;
        row_start.left = header->left;
        EXPECT_EQ(line_of(all, row_start), c.item_row);
        EXPECT_EQ(line_of(all, *vat), c.vat_header);
        EXPECT_EQ(line_of(all, *total), c.total_row);
        // The rate "23%" stands in the item row as well. Only a hit below the VAT header and above
        // the total belongs to the summary.
        const auto rate = std::find_if(all.begin(), all.end(), [&](const Word& w) {
            return w.text == "23%" && w.top > vat->top + 1 && w.top < total->top - 1;
        });
        ASSERT_NE(rate, all.end());
        EXPECT_EQ(line_of(all, *rate), c.vat_row);
    }
}

// A word too long for its column breaks without a hyphen of pango's own: a product code must
// print exactly as stored. An added hyphen is a drawn glyph without text, so it is counted
// among the glyphs of the page (pdftocairo's SVG draws each one as a <use>).
TEST_F(PdfLayout, LongWordsBreakWithoutAnAddedHyphen) {
    // Returns how many glyphs the whole page draws for a given line name. The SVG file is
    // overwritten by the next call, which does no harm as it is read to the end before the lambda
    // returns.
    const auto glyphs = [&](const std::string& name) {
        json data = complete_data();
        data["line_items"][0]["name"] = name;
        const auto doc = render(data);
        const auto svg = dir_ / "page.svg";
        run("pdftocairo -svg " + doc.pdf.string() + " " + svg.string());
        std::ifstream in(svg);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        std::size_t count = 0;
        // Each search starts one character after the last hit, so a hit is counted once and the
        // scan ends with npos.
        for (auto at = text.find("<use xlink:href=\"#glyph"); at != std::string::npos;
             at = text.find("<use xlink:href=\"#glyph", at + 1))
            ++count;
        return count;
    };
    const std::string code = "ZXCVBNMASDFGHJKLQWERTYUIOPZXCVBNMASDFGHJKLQWERTYUIOPZXCVBNMASDFGHJKLQWERTYUIOP";
    // Everything but the name is equal in both renderings, so the difference is the glyphs of the
    // name alone. The code has 78 letters; a hyphen drawn at a line break would make the
    // difference 79 or more.
    EXPECT_EQ(glyphs(code) - glyphs(""), code.size());
}

// Amounts in the billions fill the fitted columns; the name still keeps a readable width.
TEST_F(PdfLayout, WideAmountsLeaveTheNameReadable) {
    json data = complete_data();
    const std::string huge = "1 234 567 890 123,45";
    data["has_discount"] = true;
    data["items_header"] =
        json::array({"Lp.", "Nazwa", "J.m.", "Ilość", "Cena netto", "Rabat", "Netto", "VAT", "Kwota VAT", "Brutto"});
    // The reference stays good because nothing is added to line_items after this point; only keys
    // inside the row are set.
    auto& line = data["line_items"][0];
    line["name"] = "Usługa programistyczna";
    line["discount"] = "12.5%";
    for (const char* key : {"quantity", "unit_net_price", "net_amount", "vat_amount", "gross_amount"}) line[key] = huge;
    const auto all = words(render(data));
    // Words are matched whole, so a name broken into single letters or parts gives no hit.
    EXPECT_TRUE(find(all, "Usługa")) << "the name was squeezed to single characters";
    EXPECT_TRUE(find(all, "programistyczna"));
}

// However wide the amounts, each stays whole on one line of its cell: a narrow column wraps
// only its header between words, and where the amounts alone are too wide they are set smaller.
TEST_F(PdfLayout, AmountsNeverBreakInsideTheNumber) {
    // Three widths: one that is small, one in the millions and one of 20 characters in the
    // billions, so that both the wrapping of headers and the smaller type come into play.
    for (const std::string amount : {"12 345,67", "12 345 678,90", "1 234 567 890 123,45"}) {
        SCOPED_TRACE(amount);
        json data = complete_data();
        data["has_discount"] = true;
        data["items_header"] = json::array(
            {"Lp.", "Nazwa", "J.m.", "Ilość", "Cena netto", "Rabat", "Netto", "VAT", "Kwota VAT", "Brutto"});
        auto& line = data["line_items"][0];
        line["discount"] = "12.5%";
        for (const char* key : {"quantity", "unit_net_price", "net_amount", "vat_amount", "gross_amount"})
            line[key] = amount;
        data["has_vat_pln"] = true;
        data["vat_header"] = json::array({"Stawka VAT", "Netto", "VAT", "VAT w PLN", "Brutto"});
        for (const char* key : {"net_amount", "vat_amount", "vat_amount_pln", "gross_amount"})
            data["vat_summary"][0][key] = amount;
        for (const char* key : {"net_total", "vat_total", "vat_total_pln", "gross_total"}) data[key] = amount;
        const auto all = words(render(data));
        // Five amounts in the line row, four in the summary row, four in the totals.
        std::size_t whole = 0;
        // find returns the first match in the rest of the list. It counts only if it starts at
        // word i itself, so an amount is counted once, at its own first word. An amount split over
        // two lines has words of different heights and is not matched.
        for (std::size_t i = 0; i < all.size(); ++i) {
            std::vector<Word> rest(all.begin() + static_cast<std::ptrdiff_t>(i), all.end());
            if (const auto at = find(rest, amount); at && at->left == all[i].left && at->top == all[i].top) ++whole;
        }
        EXPECT_EQ(whole, 13u);
        const std::string last_group = amount.substr(amount.rfind(' ') + 1);
        // For "12 345 678,90" this is "678,90". Exactly 13 such words mean that the last group is
        // nowhere cut and nowhere run together with text of the next cell.
        EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const Word& w) { return w.text == last_group; }), 13);
        EXPECT_TRUE(find(all, "Usługa") && find(all, "programistyczna")) << "the name was squeezed";
        // Headers and short texts may wrap between words, never inside one.
        for (const char* word : {"Lp.", "J.m.", "szt.", "Cena", "netto", "Kwota", "23%", "12.5%"})
            EXPECT_TRUE(find(all, word)) << word;
    }
}

TEST_F(PdfLayout, PartyColumnKeepsItsLinesTogether) {
    // address_lines counts from the name on and leaves out the label, so the name stands at index
    // 1 of lines.
    struct Case {
        const char* name;
        json seller;
        std::vector<std::string> lines;
        std::size_t address_lines;  // name and address, one paragraph
    };
    // Empty fields leave no line at all, and "tel. " is put before the phone number by the layout,
    // not by the data.
    const std::vector<Case> cases = {
        {"full address",
         party("Źródło Łąki sp. z o.o.", "Długa 12/4", "00-950 Warszawa", "Polska", "NIP: PL5260250274",
               "biuro@zrodlo.pl", "+48 22 123 45 67"),
         {"Sprzedawca", "Źródło Łąki sp. z o.o.", "Długa 12/4", "00-950 Warszawa", "Polska", "NIP: PL5260250274",
          "biuro@zrodlo.pl", "tel. +48 22 123 45 67"},
         4},
        {"street and country, no city line",
         party("Hof GmbH", "Hauptstraße 5", "", "NIEMCY", "VAT UE: DE123456789", "", ""),
         {"Sprzedawca", "Hof GmbH", "Hauptstraße 5", "NIEMCY", "VAT UE: DE123456789"},
         3},
        {"phone alone",
         party("Jan Kowalski", "", "Wola 12", "", "", "", "601 202 303"),
         {"Sprzedawca", "Jan Kowalski", "Wola 12", "tel. 601 202 303"},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json data = complete_data();
        data["seller"] = c.seller;
        const auto all = words(render(data));
        const auto label = find(all, "Sprzedawca");
        const auto buyer = find(all, "Nabywca");
        const auto dates = find(all, "Data wystawienia:");
        ASSERT_TRUE(label && buyer && dates);
        // The seller's column: left of the buyer's, above the dates; grouped into lines.
        std::vector<Word> column;
        for (const Word& w : all) {
            // Cuts a rectangle out of the page by position. The one-point slack keeps the label's
            // own line in and the buyer's column and the dates out.
            if (w.left < buyer->left - 1 && w.top >= label->top - 1 && w.top < dates->top - 1) column.push_back(w);
        }
        std::vector<std::string> lines;
        std::vector<double> tops;
        for (const Word& w : column) {
            // A new line begins when the height changes by more than a point. This needs the words
            // of the column in reading order, as only the last height is compared.
            if (tops.empty() || std::abs(w.top - tops.back()) > 1) {
                tops.push_back(w.top);
                // The right limit is needed because the buyer's lines stand at the same heights
                // and would otherwise be joined on.
                lines.push_back(line_of(all, w, buyer->left - 1));
            }
        }
        EXPECT_EQ(lines, c.lines);
        // Name and address lines follow each other at one line pitch: no empty line between.
        ASSERT_EQ(tops.size(), c.lines.size());
        for (std::size_t i = 1; i + 1 < 1 + c.address_lines; ++i) {
            // The pitch is 9 × 1.29 = 11.61 points, so 10.1 to 13.1 passes. An empty line between
            // would give about 23.2.
            EXPECT_NEAR(tops[i + 1] - tops[i], 9 * 1.29, 1.5) << c.lines[i + 1];
        }
    }
}

TEST_F(PdfLayout, LongInvoiceBreaksBetweenRowsAndLinesWithTheFooterOnEveryPage) {
    json data = complete_data();
    data["line_items"] = json::array();
    for (int i = 1; i <= 120; ++i) {
        // The gross amount carries the row number, "7,99" for row 7, so each row can be found
        // again by a text that occurs once.
        json line = line_item(i, "Pozycja " + std::to_string(i), "10,00", "2,30", std::to_string(i) + ",99");
        // 17 of the 120 rows get a second line, which makes rows of two heights meet the page
        // ends.
        if (i % 7 == 0) line["deposit_text"] = "kaucja 0,50 PLN";
        data["line_items"].push_back(line);
    }
    std::string notes;
    for (int i = 1; i <= 90; ++i) notes += "Wiersz uwag " + std::to_string(i) + "\n";
    data["notes"] = notes;
    const auto doc = render(data);
    ASSERT_GE(doc.pages, 4u);
    // Kept in a named string because the match results point into it and must not outlive it.
    const std::string info = run("pdfinfo " + doc.pdf.string());
    std::smatch pages;
    ASSERT_TRUE(std::regex_search(info, pages, std::regex(R"(Pages:\s+(\d+))")));
    // The PDF's own page count has to agree with the one the engine reported.
    EXPECT_EQ(pages[1].str(), std::to_string(doc.pages));

    const auto all = words(doc);
    std::vector<int> footers;
    for (std::size_t page = 1; page <= doc.pages; ++page) {
        // find stops at the first hit, so the words are narrowed to one page; otherwise page 2
        // would find the footer of page 1.
        std::vector<Word> on_page;
        std::copy_if(all.begin(), all.end(), std::back_inserter(on_page),
                     [&](const Word& w) { return w.page == int(page); });
        const auto footer = find(on_page, "Stworzona w https://fakton.pl v9.8.7");
        EXPECT_TRUE(footer) << "page " << page;
        // The page number stands on the footer's line, right of the footer text.
        const auto number = find(on_page, std::to_string(page) + " / " + std::to_string(doc.pages));
        ASSERT_TRUE(number && footer) << "page " << page;
        EXPECT_NEAR(number->top, footer->top, 1) << "page " << page;
        EXPECT_GT(number->left, footer->left) << "page " << page;
        for (const Word& w : on_page) {
            // The footer stands outside the area the body may use, so its line, page number
            // included, is exempt from the bound below.
            if (footer && std::abs(w.top - footer->top) < 1) continue;
            // No word of the body may reach below the bottom margin: about 841.9 - 56.7 + 1 =
            // 786.2 points.
            EXPECT_LE(w.bottom, page_height - margin + 1) << w.text << " on page " << page;
        }
    }
    // A single page needs no number.
    EXPECT_FALSE(find(words(render(complete_data())), "1 / 1"));
    // The first table row is not repeated on later pages; each row stays whole on one page.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Word& w) { return w.text == "Lp."; }), 1);
    for (int i = 1; i <= 120; ++i) {
        const auto name = find(all, "Pozycja " + std::to_string(i));
        ASSERT_TRUE(name) << i;
        const auto gross =
            std::find_if(all.begin(), all.end(), [&](const Word& w) { return w.text == std::to_string(i) + ",99"; });
        ASSERT_NE(gross, all.end());
        // Name and amount on the same page and at the same height show that the row was not torn
        // apart at a page end.
        EXPECT_EQ(gross->page, name->page) << i;
        EXPECT_NEAR(gross->top, name->top, 1) << i;
        if (i % 7 == 0) {
            const auto deposit = std::find_if(all.begin(), all.end(), [&](const Word& w) {
                // The second line of a row must follow within 15 points on the page of its name; a
                // deposit text moved to the next page is not accepted.
                return w.text == "kaucja" && w.page == name->page && w.top > name->top && w.top < name->top + 15;
            });
            EXPECT_NE(deposit, all.end()) << i;
        }
    }
    // The notes run on over a page break, line after line in order.
    std::optional<Word> previous;
    for (int i = 1; i <= 90; ++i) {
        const auto line = find(all, "Wiersz uwag " + std::to_string(i));
        ASSERT_TRUE(line) << i;
        if (previous) {
            // Going on to a later page is enough by itself, since the height starts again near the
            // top there.
            EXPECT_TRUE(line->page > previous->page || line->top > previous->top) << i;
        }
        previous = line;
    }
    EXPECT_GT(find(all, "Wiersz uwag 90")->page, find(all, "Wiersz uwag 1")->page);
}

TEST_F(PdfLayout, RowTallerThanAPageGoesOnOverTheNextPages) {
    // A draft line name of some 30,000 characters: every word of it is printed, inside the pages.
    json data = complete_data();
    std::string name;
    constexpr int kWords = 4500;
    // Numbered words make each one unique, so a lost word and a repeated one can both be told.
    for (int i = 1; i <= kWords; ++i) name += "w" + std::to_string(i) + " ";
    data["line_items"] = json::array(
        {line_item(1, name, "10,00", "2,30", "12,30"), line_item(2, "Pozycja po długiej", "1,00", "0,23", "1,23")});
    const auto doc = render(data);
    ASSERT_GE(doc.pages, 3u);
    const auto all = words(doc);
    // This is the footer of the first page. Its height serves for all pages, which relies on the
    // footer standing at the same height throughout.
    const auto footer = find(all, "Stworzona w https://fakton.pl v9.8.7");
    ASSERT_TRUE(footer);
    std::map<std::string, int> seen;
    for (const Word& w : all) {
        if (std::abs(w.top - footer->top) < 1) continue;
        ++seen[w.text];
        EXPECT_LE(w.bottom, page_height - margin + 1) << w.text << " on page " << w.page;
    }
    // Exactly one: zero means the text was cut at a page end, two means that a line was printed on
    // both sides of it. A word not seen is created with count zero, so it fails here and does not
    // throw.
    for (int i = 1; i <= kWords; ++i) EXPECT_EQ(seen["w" + std::to_string(i)], 1) << i;
    // The rest of the row starts on the page after the part before it; the next row follows.
    const auto first = find(all, "w1");
    const auto last = find(all, "w" + std::to_string(kWords));
    ASSERT_TRUE(first && last);
    EXPECT_GT(last->page, first->page);
    const auto gross = std::find_if(all.begin(), all.end(), [](const Word& w) { return w.text == "12,30"; });
    ASSERT_NE(gross, all.end());
    // The amounts belong to the first part of the row and must not move along with the rest of the
    // name.
    EXPECT_EQ(gross->page, first->page);
    const auto next = find(all, "Pozycja po długiej");
    ASSERT_TRUE(next);
    // The next row may share the last page of the long one, but only below its end.
    EXPECT_TRUE(next->page > last->page || (next->page == last->page && next->top > last->top));
}

TEST_F(PdfLayout, SectionLabelMovesToTheNextPageWithItsSection) {
    // However many rows come before it, the payment label is never left alone at a page foot.
    bool crossed = false;
    // Each further row pushes the payment section down by one row height, so the range walks the
    // label past the foot of the first page.
    for (int rows = 14; rows <= 22; ++rows) {
        json data = complete_data();
        data["line_items"] = json::array();
        for (int i = 1; i <= rows; ++i) data["line_items"].push_back(line_item(i, "Pozycja", "1,00", "0,23", "1,23"));
        const auto doc = render(data);
        const auto all = words(doc);
        const auto label = find(all, "Informacje o płatności");
        const auto first_entry = find(all, "Termin płatności");
        ASSERT_TRUE(label && first_entry) << rows;
        EXPECT_EQ(label->page, first_entry->page) << rows;
        crossed = crossed || label->page > 1;
    }
    // Guards the range itself: if a change of spacing kept the label on page 1 for all nine row
    // counts, the test would prove nothing and fails here. The range must then be moved.
    EXPECT_TRUE(crossed);
}

TEST_F(PdfLayout, RefusesDataTheLayoutCannotRead) {
    struct Case {
        const char* name;
        std::function<FileSet()> files;
        std::string error;
    };
    // Turns an edit of the data into a maker of files, so that each case below needs only the one
    // change that spoils it.
    const auto changed = [](const std::function<void(json&)>& change) {
        // Captured by copy: the parameter refers to a temporary that is gone by the time the
        // returned function runs in the loop.
        return [change] {
            json data = complete_data();
            change(data);
            return files_for(data);
        };
    };
    // The expected texts are parts of the message, so the wording around them may change. Nested
    // keys are named by their path, such as line_items[0].quantity. Keys are wanted even for
    // sections that are off; "discount" is the exception and is asked for only with has_discount.
    const std::vector<Case> cases = {
        {"no data file",
         [] {
             return FileSet{{"qr.png", bytes_of(code_png)}};
         },
         "brak pliku data.json"},
        {"not JSON",
         [] {
             return FileSet{{"data.json", bytes_of("{\"title\": ")}};
         },
         "data.json: niepoprawny JSON"},
        {"not an object",
         [] {
             return FileSet{{"data.json", bytes_of("[1, 2]")}};
         },
         "oczekiwano obiektu"},
        {"missing key", changed([](json& d) { d.erase("gross_total"); }), "brak klucza \"gross_total\""},
        {"missing key of a section that is off", changed([](json& d) { d.erase("draft_banner"); }),
         "brak klucza \"draft_banner\""},
        {"wrong type", changed([](json& d) { d["has_logo"] = "tak"; }), "klucz \"has_logo\" ma typ string"},
        {"missing party key", changed([](json& d) { d["buyer"].erase("tax_id"); }), "brak klucza \"buyer.tax_id\""},
        {"wrong type in a row", changed([](json& d) { d["line_items"][0]["quantity"] = 1; }),
         "klucz \"line_items[0].quantity\" ma typ number"},
        {"discount column without discounts", changed([](json& d) { d["has_discount"] = true; }),
         "brak klucza \"line_items[0].discount\""},
        {"header of the wrong width", changed([](json& d) { d["vat_header"].push_back("VAT w PLN"); }),
         "\"vat_header\" ma 5 pozycji"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto compiled = compile(c.files());
        // Must stop the case here, because error() below is meaningful only when there is no
        // value.
        ASSERT_FALSE(compiled.has_value());
        EXPECT_NE(compiled.error().find(c.error), std::string::npos) << compiled.error();
    }
}

TEST_F(PdfLayout, UnreadableImageIsLeftOutWithAWarning) {
    // An empty file name stands for a logo that the data names but the files lack; images is the
    // number of pictures expected in the PDF.
    struct Case {
        const char* name;
        std::string file;
        std::string bytes;
        std::size_t images;
        bool warned;
    };
    // The broken PNG keeps 40 of its 82 bytes: signature and image header are whole, but the pixel
    // data is gone. SVG text under a .png name must warn as well, so the ending and the content
    // have to agree.
    const std::vector<Case> cases = {
        {"PNG logo", "logo.png", logo_png, 1, false},
        {"SVG logo", "logo.svg", logo_svg, 0, false},  // drawn as paths, no picture
        {"broken PNG logo", "logo.png", logo_png.substr(0, 40), 0, true},
        {"broken SVG logo", "logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect", 0, true},
        {"text posing as a PNG", "logo.png", logo_svg, 0, true},
        {"logo missing from the files", "", "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json data = complete_data();
        data["has_logo"] = true;
        data["logo_filename"] = c.file.empty() ? "logo.png" : c.file;
        FileSet images;
        if (!c.file.empty()) images.push_back({c.file, bytes_of(c.bytes)});
        const auto doc = render(data, images);
        // An ASSERT, because the next step reads the first warning. An unreadable logo is not an
        // error: compile still succeeds and the page is made without it.
        ASSERT_EQ(doc.warnings.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            // "logo." fits both logo.png and logo.svg; the warning has to name the file.
            EXPECT_NE(doc.warnings[0].find("logo."), std::string::npos) << doc.warnings[0];
        }
        EXPECT_EQ(image_count(doc), c.images);
        EXPECT_NE(text(doc).find("FAKTURA VAT"), std::string::npos);
    }
}

TEST_F(PdfLayout, SvgLogoIsDrawn) {
    json data = complete_data();
    data["title"] = "";
    data["has_logo"] = true;
    data["logo_filename"] = "logo.svg";
    const auto doc = render(data, {{"logo.svg", bytes_of(logo_svg)}});
    // The red logo shows in the top left corner of the page.
    run("pdftoppm -r 36 -f 1 -l 1 -x 28 -y 28 -W 20 -H 20 " + doc.pdf.string() + " " + (dir_ / "corner").string());
    // pdftoppm adds the page number to the given name. At 36 dots per inch a pixel is 2 points, so
    // the cut from pixel 28 starts 56 points in, right at the margin, and its 20 pixels cover 40
    // points each way.
    std::ifstream ppm(dir_ / "corner-1.ppm", std::ios::binary);
    std::string magic;
    int w = 0, h = 0, max = 0;
    // A binary PPM starts with its kind, width, height and highest level as text. Exactly one
    // whitespace character follows before the pixels, and get() takes it away so that the first
    // byte read is the first red value.
    ppm >> magic >> w >> h >> max;
    ppm.get();
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w * h * 3));
    ppm.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    ASSERT_EQ(magic, "P6");
    std::size_t red_pixels = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
        // The logo's 204, 51, 51 passes. White paper fails on green and blue, and black text fails
        // on red.
        if (rgb[i] > 150 && rgb[i + 1] < 100 && rgb[i + 2] < 100) ++red_pixels;
    }
    // For the 20 x 20 cut the buffer has 1200 bytes, which is 400 pixels, so more than 200 of them
    // have to be red.
    EXPECT_GT(red_pixels, rgb.size() / 3 / 2);
}

TEST_F(PdfLayout, PageRasterisesToInk) {
    const auto doc = render(rich_data(), rich_images());
    run("pdftoppm -r 36 -gray -f 1 -l 1 " + doc.pdf.string() + " " + (dir_ / "page").string());
    // With -gray the file is a PGM of one byte per pixel. The name has a one-digit page number
    // only while the document stays under ten pages.
    std::ifstream pgm(dir_ / "page-1.pgm", std::ios::binary);
    std::string magic;
    int w = 0, h = 0, max = 0;
    pgm >> magic >> w >> h >> max;
    pgm.get();
    // If the file could not be opened the kind stays empty, and the test ends before sizes and
    // pixels are used.
    ASSERT_EQ(magic, "P5");
    std::vector<unsigned char> pixels(static_cast<std::size_t>(w * h));
    pgm.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    const auto dark = std::count_if(pixels.begin(), pixels.end(), [](unsigned char p) { return p < 128; });
    // At this resolution the page has about 125,000 pixels, so dark ones must number more than
    // some 1,250 and fewer than some 62,700. A blank page fails the first bound, a page flooded
    // with black the second.
    EXPECT_GT(dark, static_cast<long>(pixels.size() / 100));
    EXPECT_LT(dark, static_cast<long>(pixels.size() / 2));
}

TEST_F(PdfLayout, UsesOnlyTheTwoEmbeddedFaces) {
    const auto fonts = embedded_fonts();
    ASSERT_EQ(fonts.size(), 2u);
    // The exact sizes tie the test to these two font files; replacing a font means new numbers
    // here.
    EXPECT_EQ(fonts[0].bytes.size(), 410712u);
    EXPECT_EQ(fonts[1].bytes.size(), 414456u);

    const auto doc = render(rich_data(), rich_images());
    std::istringstream list(run("pdffonts " + doc.pdf.string()));
    std::string row;
    // The first two rows are the column titles and the rule under them.
    std::getline(list, row);
    std::getline(list, row);
    std::vector<std::string> names;
    while (std::getline(list, row)) {
        std::istringstream cols(row);
        std::string name, type, sub, encoding, emb;
        // Only the name is used. The type may be two words, as in "CID TrueType", which shifts the
        // fields after it.
        cols >> name >> type >> sub >> encoding >> emb;
        // A subset font has a tag before its name: "ABCDEF+LiberationSans" is cut to
        // "LiberationSans".
        const auto plus = name.find('+');
        names.push_back(plus == std::string::npos ? name : name.substr(plus + 1));
        EXPECT_NE(row.find(" yes "), std::string::npos) << row;  // embedded
    }
    // cairo may split a face into a Latin and a CID subset; both come from the same file.
    std::sort(names.begin(), names.end());
    // unique drops only neighbours that are equal, so it needs the sort above.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"LiberationSans", "LiberationSans-Bold"}));
}

TEST_F(PdfLayout, DocumentsOnSeveralThreadsMatchOneMadeAlone) {
    const FileSet files = files_for(rich_data(), rich_images());
    // Compiled and exported in one expression, which keeps the compiled result alive until the
    // export is done.
    const auto alone = export_pdf(compile(files)->document);
    ASSERT_TRUE(alone.has_value());

    // Counted after a first document, so that anything opened once and kept is already in the
    // number. The listing's own handle is included here and in the count at the end, so it cancels
    // out.
    const auto fds_before = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    std::vector<std::vector<std::uint8_t>> results(6);
    {
        // A jthread joins when it is destroyed. The inner block therefore ends only after the last
        // thread is done, and the results may be read without a lock.
        std::vector<std::jthread> threads;
        threads.reserve(results.size());
        for (auto& result : results) {
            // Here result refers to an element of results, so each thread writes to its own slot.
            // The vector must not grow while the threads run.
            threads.emplace_back([&files, &result] {
                for (int round = 0; round < 3; ++round) {
                    auto compiled = compile(files);
                    // A failure in the first round leaves the slot empty, and the comparison below
                    // then reports it. A googletest check is not needed inside the thread.
                    if (!compiled) return;
                    auto pdf = export_pdf(compiled->document);
                    if (pdf) result = std::move(*pdf);
                }
            });
        }
    }
    // Byte for byte equality means that nothing that changes from run to run, such as a time of
    // creation, may enter the PDF. Comparing inside EXPECT_TRUE keeps a failure from printing the
    // bytes.
    for (const auto& result : results) EXPECT_TRUE(result == *alone);

    // Nothing of a document stays open after it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}), fds_before);
}

}  // namespace
}  // namespace fakton::invoice_pdf
