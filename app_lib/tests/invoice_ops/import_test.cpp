// Importing FA(3) documents and saving them: every line amount, rate sum and gross total of
// the document survives import → create → write, or a warning names the field that moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/invoices/import_check.hpp"
#include "db/models/company_payloads.hpp"
#include "invoice_xml/builder.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "ops_db.hpp"
#include "support/fa3_schema.hpp"
#include "util/money.hpp"

namespace fakton::ops_test {
namespace {

// An invoice the company (NIP 5260250274) issued, with the given Fa content between the
// header fields and the annotations, and the lines and tail after the kind.
std::string document(const std::string& currency, const std::string& sums, const std::string& lines,
                     const std::string& tail = "") {
    // The seller's NIP is the company's own, which makes this an issued invoice. The raw strings
    // need the delimiter X because the text "FA (3)" in the header contains a bracket followed by
    // a quote, which would end a plain raw string. The annotations follow the sums: with a P_13_7
    // amount the document states an exemption and its legal ground, otherwise it states that there
    // is none, so that it stays consistent. The lines come after the invoice kind, and further
    // elements that belong there can be put in front of them.
    return R"X(<Faktura xmlns="http://crd.gov.pl/wzor/2025/06/25/13775/"><Naglowek><KodFormularza kodSystemowy="FA (3)" wersjaSchemy="1-0E">FA</KodFormularza><WariantFormularza>3</WariantFormularza><DataWytworzeniaFa>2026-02-01T10:00:00Z</DataWytworzeniaFa></Naglowek>
<Podmiot1><DaneIdentyfikacyjne><NIP>5260250274</NIP><Nazwa>Firma</Nazwa></DaneIdentyfikacyjne>
  <Adres><KodKraju>PL</KodKraju><AdresL1>Długa 5</AdresL1><AdresL2>00-950 Warszawa</AdresL2></Adres></Podmiot1>
<Podmiot2><DaneIdentyfikacyjne><NIP>1234563218</NIP><Nazwa>Beta</Nazwa></DaneIdentyfikacyjne>
  <Adres><KodKraju>PL</KodKraju><AdresL1>Krótka 1</AdresL1><AdresL2>30-001 Kraków</AdresL2></Adres><JST>2</JST><GV>2</GV></Podmiot2>
<Fa><KodWaluty>)X" +
           currency + R"X(</KodWaluty><P_1>2026-02-01</P_1><P_2>FV/IMP/1</P_2><P_6>2026-02-01</P_6>)X" + sums +
           R"X(<Adnotacje><P_16>2</P_16><P_17>2</P_17><P_18>2</P_18><P_18A>2</P_18A><Zwolnienie>)X" +
           (sums.find("<P_13_7>") != std::string::npos ? "<P_19>1</P_19><P_19A>art. 43 ust. 1 pkt 37 ustawy</P_19A>"
                                                         : "<P_19N>1</P_19N>") +
           R"X(</Zwolnienie>
  <NoweSrodkiTransportu><P_22N>1</P_22N></NoweSrodkiTransportu><P_23>2</P_23><PMarzy><P_PMarzyN>1</P_PMarzyN></PMarzy></Adnotacje>
  <RodzajFaktury>VAT</RodzajFaktury>)X" +
           lines + tail + "</Fa></Faktura>";
}

std::string xml_row(int n, const std::string& body, const std::string& rate = "23", const std::string& after = "") {
    // The rate stands between body and after because the schema fixes the order of elements:
    // quantities, prices and amounts go before P_12, the exchange rate after it. The rate is text,
    // since an exempt line has "zw" in place of a percentage.
    return "<FaWiersz><NrWierszaFa>" + std::to_string(n) + "</NrWierszaFa><P_7>Pozycja " + std::to_string(n) +
           "</P_7>" + body + "<P_12>" + rate + "</P_12>" + after + "</FaWiersz>";
}

// The amounts of one parsed document in whole grosze, so two documents can be compared exactly and
// without rounding noise.
struct Amounts {
    std::vector<std::int64_t> lines;
    std::vector<std::pair<std::string, std::int64_t>> fields;  // P_13_x / P_14_x by name
    std::int64_t gross = 0;
};

// Used on the source and on the written document alike, so a difference between the results comes
// from the documents and not from the way they are read.
Amounts amounts_of(const invoice_xml::ParsedInvoice& p) {
    Amounts a;
    for (const auto& l : p.line_items) a.lines.push_back(util::to_grosze(l.net_amount));
    for (const auto& row : p.vat_summary) {
        const auto index = invoice_xml::vat_rate_to_field_index(row.vat_rate);
        // A rate without a summary field has no name to be compared under, so it is left out.
        if (!index) continue;
        a.fields.emplace_back(invoice_xml::rate_group_net_field(*index), util::to_grosze(row.net_amount));
        // A group without a VAT field contributes its net amount only.
        if (!invoice_xml::rate_group_vat_field(*index).empty())
            a.fields.emplace_back(invoice_xml::rate_group_vat_field(*index), util::to_grosze(row.vat_amount));
    }
    // Sorted by name, so the order of the summary rows does not count as a difference.
    std::sort(a.fields.begin(), a.fields.end());
    a.gross = util::to_grosze(p.gross_total);
    return a;
}

bool named(const std::vector<std::string>& warnings, const std::string& field) {
    // A plain substring search, so the caller has to pass enough text to keep one field's name
    // from matching inside a longer one.
    return std::any_of(warnings.begin(), warnings.end(),
                       [&](const std::string& w) { return w.find(field) != std::string::npos; });
}

// The base fixture is enough here: the invoices are created but not finalised, so no certificate
// is needed.
class ImportTest : public OpsDb {};

// Takes each document through parsing, import, saving and writing, then parses the result and
// compares the amounts. A moved amount is accepted only if a warning names it, and not at all in
// the cases marked exact.
TEST_F(ImportTest, AmountsSurviveImportAndSaveOrAreNamed) {
    struct Case {
        const char* name;
        std::string xml;
        bool exact;  // no amount warning expected
    };
    // The exact cases add up: 10 × 50 − 50 = 450; 3 × 0.50 − 0.50 = 1.00; 2 × 12.30 = 24.60 gross,
    // which is 20.00 net at 23 %; 23.00 EUR of VAT × 4.30 = 98.90 PLN. The last two do not. VAT on
    // two lines of 0.10 rounds to 0.02 each, 0.04 against the stated 0.05, and 2 × 50 is 100 where
    // the line says 99.
    const std::vector<Case> cases{
        {"discount amount P_10", document("PLN", "<P_13_1>450.00</P_13_1><P_14_1>103.50</P_14_1><P_15>553.50</P_15>",
                                          xml_row(1, "<P_8A>szt.</P_8A><P_8B>10</P_8B><P_9A>50</P_9A><P_10>50</P_10><P_11>450</P_11>")),
         true},
        {"odd discount amount", document("PLN", "<P_13_1>1.00</P_13_1><P_14_1>0.23</P_14_1><P_15>1.23</P_15>",
                                         xml_row(1, "<P_8B>3</P_8B><P_9A>0.5</P_9A><P_10>0.50</P_10><P_11>1.00</P_11>")),
         true},
        {"net amount only", document("PLN", "<P_13_1>100.00</P_13_1><P_14_1>23.00</P_14_1><P_15>123.00</P_15>",
                                     xml_row(1, "<P_11>100.00</P_11>")),
         true},
        {"gross prices", document("PLN", "<P_13_1>20.00</P_13_1><P_14_1>4.60</P_14_1><P_15>24.60</P_15>",
                                  xml_row(1, "<P_8B>2</P_8B><P_9B>12.30</P_9B><P_11A>24.60</P_11A>")),
         true},
        {"several rates",
         document("PLN",
                  "<P_13_1>200.00</P_13_1><P_14_1>46.00</P_14_1><P_13_2>50.00</P_13_2><P_14_2>4.00</P_14_2>"
                  "<P_13_7>30.00</P_13_7><P_15>330.00</P_15>",
                  xml_row(1, "<P_8B>4</P_8B><P_9A>50</P_9A><P_11>200</P_11>") +
                      xml_row(2, "<P_8B>1</P_8B><P_9A>50</P_9A><P_11>50</P_11>", "8") +
                      xml_row(3, "<P_8B>3</P_8B><P_9A>10</P_9A><P_11>30</P_11>", "zw")),
         true},
        {"euro with a VAT rate",
         document("EUR", "<P_13_1>100.00</P_13_1><P_14_1>23.00</P_14_1><P_14_1W>98.90</P_14_1W><P_15>123.00</P_15>",
                  xml_row(1, "<P_8B>4</P_8B><P_9A>25</P_9A><P_11>100</P_11>", "23", "<KursWaluty>4.30</KursWaluty>")),
         true},
        {"VAT on the net sum",  // the document's P_14_1 is 23 % of 0.20, the lines' VAT sums to 0.04
         document("PLN", "<P_13_1>0.20</P_13_1><P_14_1>0.05</P_14_1><P_15>0.25</P_15>",
                  xml_row(1, "<P_8B>1</P_8B><P_9A>0.10</P_9A><P_11>0.10</P_11>") +
                      xml_row(2, "<P_8B>1</P_8B><P_9A>0.10</P_9A><P_11>0.10</P_11>")),
         false},
        {"line amount not quantity × price", document("PLN", "<P_13_1>99.00</P_13_1><P_14_1>22.77</P_14_1><P_15>121.77</P_15>",
                                                      xml_row(1, "<P_8B>2</P_8B><P_9A>50</P_9A><P_11>99</P_11>")),
         false},
    };
    auto config = db::models::read_company_row(pool(), company_);
    ASSERT_TRUE(config) << config.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The documents all carry the number FV/IMP/1, so the previous import has to go first.
        run("DELETE FROM invoices");
        // Parsed separately from the import, to have the document's own amounts to compare with.
        auto source = invoice_xml::parse_fa3_xml(c.xml);
        ASSERT_TRUE(source) << source.error();
        EXPECT_EQ(test::fa3_schema_errors(c.xml), "");
        auto imported = commands::invoices::import_invoice_xml(pool(), company_, c.xml);
        ASSERT_TRUE(imported) << imported.error();
        const auto& warnings = imported->warnings;
        if (c.exact) {
            // front() is evaluated only when the check fails, and then there is a warning to show.
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            EXPECT_FALSE(warnings.empty());
        }

        // Saving may compute amounts anew from quantity, price and rate; this is where a figure of
        // the document can move.
        const auto saved = create(imported->payload);
        // The snapshot is dereferenced without a check, which relies on document() naming a buyer.
        auto xml = invoice_xml::build_invoice_xml(saved.invoice, saved.line_items, saved.vat_summary, *config,
                                                  &*saved.contractor_snapshot, saved.bank_accounts,
                                                  saved.advance_links, saved.correction_links,
                                                  saved.additional_subjects, saved.payment_adjustments);
        ASSERT_TRUE(xml) << xml.error();
        EXPECT_EQ(test::fa3_schema_errors(*xml), "");
        // Read with the same parser as the source, which puts both sides in the same form.
        auto written = invoice_xml::parse_fa3_xml(*xml);
        ASSERT_TRUE(written) << written.error();

        // Matters for the case with an exempt line, whose legal ground must survive. In the others
        // both sides simply have none.
        EXPECT_EQ(written->vat_exemption_reason_type, source->vat_exemption_reason_type);
        EXPECT_EQ(written->vat_exemption_reason, source->vat_exemption_reason);
        const Amounts before = amounts_of(*source);
        const Amounts after = amounts_of(*written);
        // Stops the test on a different number of lines, because the loop below reads both lists
        // by the same index.
        ASSERT_EQ(before.lines.size(), after.lines.size());
        for (std::size_t i = 0; i < before.lines.size(); ++i) {
            if (before.lines[i] != after.lines[i]) {
                // Warnings count lines from 1, the index from 0.
                EXPECT_TRUE(named(warnings, "netto pozycji " + std::to_string(i + 1))) << "line " << i + 1;
            }
        }
        for (const auto& [field, value] : before.fields) {
            const auto it = std::find_if(after.fields.begin(), after.fields.end(),
                                         [&](const auto& f) { return f.first == field; });
            // A field that vanished is treated like one whose value changed: both need a warning.
            if (it == after.fields.end() || it->second != value) {
                // The blank after the name is part of the search: without it P_13_1 would also be
                // found in a warning about P_13_10.
                EXPECT_TRUE(named(warnings, "Kwota " + field + " ")) << field;
            }
        }
        if (before.gross != after.gross) {
            EXPECT_TRUE(named(warnings, "Kwota P_15 "));
        }
        // For an exact case a warning is no excuse. Comparing the full lists also catches a field
        // that appears only in the written document, which the loop above does not look for.
        if (c.exact) {
            EXPECT_EQ(before.lines, after.lines);
            EXPECT_EQ(before.fields, after.fields);
            EXPECT_EQ(before.gross, after.gross);
        }
    }
}

TEST_F(ImportTest, ContentNotCarriedIsNamedOnceAndNotesAreCarried) {
    // The second and third lines cost nothing, so the sums are those of the first line and no
    // amount warning joins the two expected below. Both have a delivery date of their own, to show
    // that two occurrences give one warning.
    const std::string xml = document(
        "PLN", "<P_13_1>100.00</P_13_1><P_14_1>23.00</P_14_1><P_15>123.00</P_15>",
        "<DodatkowyOpis><Klucz>Uwagi</Klucz><Wartosc>Dostawa</Wartosc></DodatkowyOpis>"
        "<DodatkowyOpis><Klucz>Uwagi</Klucz><Wartosc>w dwóch częściach</Wartosc></DodatkowyOpis>"
        "<DodatkowyOpis><Klucz>Projekt</Klucz><Wartosc>P-7</Wartosc></DodatkowyOpis>" +
            xml_row(1, "<P_8B>1</P_8B><P_9A>100</P_9A><P_11>100</P_11>") +
            xml_row(2, "<P_6A>2026-01-15</P_6A><P_8B>1</P_8B><P_9A>0</P_9A><P_11>0</P_11>") +
            xml_row(3, "<P_6A>2026-01-16</P_6A><P_8B>1</P_8B><P_9A>0</P_9A><P_11>0</P_11>"),
        "<Platnosc><FormaPlatnosci>6</FormaPlatnosci><RachunekBankowy><NrRB>61109010140000071219812874</NrRB>"
        "</RachunekBankowy></Platnosc>");
    auto imported = commands::invoices::import_invoice_xml(pool(), company_, xml);
    ASSERT_TRUE(imported) << imported.error();
    // The two entries with the key Uwagi are joined by a blank and lose their key. An entry with
    // another key gets a line of its own, as "Projekt: P-7".
    EXPECT_EQ(imported->payload.notes, "Dostawa w dwóch częściach\nProjekt: P-7");
    const auto& w = imported->warnings;
    // Stops the test on another count, since both warnings are read by index below. The message
    // guards against an empty list, where front() would not be allowed.
    ASSERT_EQ(w.size(), 2u) << (w.empty() ? "" : w.front());
    EXPECT_TRUE(w[0].starts_with("Rachunki bankowe z pliku XML nie zostały przeniesione")) << w[0];
    EXPECT_NE(w[1].find("daty dostawy pozycji (P_6A)"), std::string::npos) << w[1];
}

}  // namespace
}  // namespace fakton::ops_test
