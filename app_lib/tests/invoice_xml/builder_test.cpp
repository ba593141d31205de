/*
 * Tests the invoice XML writer by building documents from complete in-memory inputs and checking
 * the text, the schema result and the refusals. Doc bundles the arguments of build_invoice_xml,
 * and base_doc returns one valid domestic invoice that a test then changes before calling build.
 * The Variant table drives the widest test, where the produced XML must pass the FA(3) schema
 * check, hold or lack given fragments, and come back from parse_fa3_xml with the values that went
 * in. A second table holds inputs that must be refused, together with the start of the expected
 * message. A change that touches line amounts has to call summarise afterwards, because the
 * summary rows and the gross total are stored apart from the lines.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "db/models/additional_subject.hpp"
#include "db/vat_rates.hpp"
#include "db/models/company.hpp"
#include "db/models/invoice.hpp"
#include "db/models/line_item.hpp"
#include "db/models/links.hpp"
#include "db/models/payment_adjustment.hpp"
#include "db/models/snapshots.hpp"
#include "invoice_xml/builder.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "support/fa3_schema.hpp"
#include "support/log_capture.hpp"
#include "util/nip.hpp"

namespace fakton::invoice_xml {
namespace {

namespace m = db::models;
using records::InvoiceType;

// Every input of one document.
struct Doc {
    m::Invoice invoice;
    std::vector<m::InvoiceLineItem> lines;
    // Filled by summarise from the lines, or edited directly when a test wants summary and lines
    // to disagree, as the refusal case with rate 12 does.
    std::vector<m::InvoiceVatSummary> summary;
    m::CompanyConfig config;
    // Empty stands for an invoice without a buyer, and build then hands the writer a null pointer.
    std::optional<m::ContractorSnapshot> buyer;
    std::vector<m::BankAccountSnapshot> accounts;
    std::vector<m::InvoiceAdvanceLink> advances;
    std::vector<m::InvoiceCorrectionLink> corrections;
    std::vector<m::AdditionalSubject> subjects;
    std::vector<m::PaymentAdjustment> adjustments;

    // The buyer pointer refers into this Doc and lives as long as the call needs it. The result
    // holds either the XML text or an error message, so callers test it before dereferencing.
    [[nodiscard]] util::Result<std::string> build() const {
        return build_invoice_xml(invoice, lines, summary, config, buyer ? &*buyer : nullptr, accounts, advances,
                                 corrections, subjects, adjustments);
    }

    // Appends a line whose net is quantity times price with no discount. A test that sets
    // discount_percent later must also set net_amount itself, since nothing here recomputes it.
    // The summary stays stale until summarise runs.
    void add_line(std::string rate, double qty, double price, std::optional<std::string> gtu = std::nullopt) {
        m::InvoiceLineItem line;
        // Numbers run from 1 in order of insertion, so the first line a test adds to base_doc is
        // number 2. The refusal messages that begin with "Pozycja 2" rely on this.
        line.line_number = static_cast<std::int64_t>(lines.size()) + 1;
        line.name = "Pozycja " + rate;
        line.unit = "szt.";
        line.quantity = qty;
        line.unit_net_price = price;
        // Rounds to whole grosze: 2 × 50 gives 100.00, while 0.125 × 0.0045 = 0.0005625 rounds to
        // 0.
        line.net_amount = std::round(qty * price * 100) / 100;
        // The rate is moved only here, after the name above has been built from it. Moving it
        // earlier would leave the name without its rate.
        line.vat_rate = std::move(rate);
        line.gtu_code = std::move(gtu);
        lines.push_back(line);
    }
    // The summary of the lines, rates as the lines carry them.
    void summarise() {
        // Starting from empty rows makes the call repeatable, so a test may add lines to base_doc
        // and summarise again without counting the old ones twice.
        summary.clear();
        double gross = 0;
        for (const auto& line : lines) {
            // Lines showing the state before a correction do not count toward the totals, so a
            // correction keeps the totals of its current lines.
            if (line.is_before_correction) continue;
            // Codes without VAT, such as zw or oo, are not numbers and would make std::stod throw,
            // so they are caught first and taken as 0 percent.
            const double pct = db::vat_rates::is_no_vat_rate(line.vat_rate) ? 0 : std::stod(line.vat_rate);
            // The percentage is not divided by 100 before rounding, so the product is already in
            // grosze: 100.00 × 23 = 2300, and 2300 / 100 = 23.00.
            const double vat = std::round(line.net_amount * pct) / 100;
            // One row per line, even when two lines share a rate. Adding up rows that belong to
            // the same field is therefore left to the writer, and the test of unit prices depends
            // on it with two lines at 23.
            summary.push_back({0, 0, line.vat_rate, line.net_amount, vat, line.net_amount + vat});
            gross += line.net_amount + vat;
        }
        // Rounding the sum once more removes the binary residue that adding many decimals leaves
        // behind.
        invoice.gross_total = std::round(gross * 100) / 100;
    }
};

// A valid VAT invoice: one line of 2 × 50.00 at 23 percent, so net 100.00, VAT 23.00 and gross
// 123.00. Many expected values below are derived from these amounts. Fields not set here, such as
// the currency and the invoice type, keep the defaults of the models, which the first test shows
// to come out as PLN and VAT.
Doc base_doc() {
    Doc d;
    d.invoice.id = 7;
    d.invoice.invoice_number = "FV/2026/02/001";
    d.invoice.issue_date = "2026-02-10";
    d.invoice.sale_date = "2026-02-09";
    // The surrounding blanks are deliberate input: the document and the read-back must both show
    // the place without them.
    d.invoice.issue_place = " Kraków ";
    d.invoice.due_date = "2026-02-24";
    d.invoice.payment_method = "transfer";
    // Quotes, an ampersand and angle brackets force the writer to escape the text, and the
    // read-back test then expects the same raw name again.
    d.config.company_name = "Firma \"Alfa\" & Syn <sp. j.>";
    d.config.nip = "5260250274";
    d.config.street = "Długa";
    d.config.building_number = "5";
    // Street, building and apartment end up in one address line, here Długa 5/12.
    d.config.apartment_number = "12";
    d.config.postal_code = "00-001";
    d.config.city = "Warszawa";
    m::ContractorSnapshot buyer;
    buyer.name = "Beta S.A.";
    buyer.tax_id_type = "NIP";
    buyer.nip = "1234563218";
    buyer.country_code = "PL";
    buyer.street = "Krótka";
    buyer.building_number = "1";
    buyer.postal_code = "30-001";
    buyer.city = "Kraków";
    d.buyer = buyer;
    m::BankAccountSnapshot account;
    account.account_name = "Główny";
    account.account_number = "61109010140000071219812874";
    // The same account as account_number with its country code in front. The two differ, so a test
    // can tell which of them the writer chose; the plain variant expects the number without PL.
    account.iban = "PL61109010140000071219812874";
    account.swift = "WBKPPLPP";
    account.bank_name = "Bank";
    d.accounts.push_back(account);
    d.add_line("23", 2, 50);
    // Has to follow add_line, otherwise the document would have a line but no summary row and no
    // total.
    d.summarise();
    return d;
}

// Builds a third party with a full Polish address. The name carries the role, so role 12 becomes
// Podmiot 12 and can be recognised in an error message. Identifier fields are filled whatever the
// type is, which lets a test check that the writer picks the one the type calls for.
m::AdditionalSubject subject(std::string type, std::int64_t rola, std::int64_t order) {
    m::AdditionalSubject s;
    s.name = "Podmiot " + std::to_string(rola);
    s.tax_id_type = std::move(type);
    s.nip = "1234563218";
    // The value matches the type for IDWEW and VAT_EU. The other types get the DE number as well;
    // for NIP the number sits in the nip field instead.
    s.tax_id_value = s.tax_id_type == "IDWEW" ? "1234567890-00001" : "DE123456789";
    s.country_code = "PL";
    s.street = "Polna";
    s.building_number = "3";
    s.city = "Gdańsk";
    s.postal_code = "80-001";
    s.rola = rola;
    s.sort_order = order;
    return s;
}

// Replaces the creation time, which differs from run to run, with the letter T so that the rest of
// the document can be compared as a whole. The pattern stops at the next angle bracket and leaves
// the closing tag intact.
std::string normalised(const std::string& xml) {
    return std::regex_replace(xml, std::regex("<DataWytworzeniaFa>[^<]*<"), "<DataWytworzeniaFa>T<");
}

// Pins the exact text: element order, indentation, escaping and number format. Any change to the
// writer's layout shows up here first, even one that would still satisfy the schema.
TEST(Fa3Writer, ByteFormOfASmallInvoice) {
    Doc d = base_doc();
    // Without accounts, due date and payment method the writer leaves out the payment section,
    // which keeps the expected text short.
    d.accounts.clear();
    d.invoice.due_date.reset();
    d.invoice.payment_method.reset();
    auto xml = d.build();
    ASSERT_TRUE(xml) << xml.error();
    // The raw literal is cut in two around FAKTON_VERSION so that the expectation follows the
    // version of the build. The std::string around the first half makes the plus signs join text.
    const std::string expected = std::string(R"X(<?xml version="1.0" encoding="UTF-8"?>
<Faktura xmlns="http://crd.gov.pl/wzor/2025/06/25/13775/">
  <Naglowek>
    <KodFormularza kodSystemowy="FA (3)" wersjaSchemy="1-0E">FA</KodFormularza>
    <WariantFormularza>3</WariantFormularza>
    <DataWytworzeniaFa>T</DataWytworzeniaFa>
    <SystemInfo>Fakton/)X") + FAKTON_VERSION + R"X(</SystemInfo>
  </Naglowek>
  <Podmiot1>
    <DaneIdentyfikacyjne>
      <NIP>5260250274</NIP>
      <Nazwa>Firma &quot;Alfa&quot; &amp; Syn &lt;sp. j.&gt;</Nazwa>
    </DaneIdentyfikacyjne>
    <Adres>
      <KodKraju>PL</KodKraju>
      <AdresL1>Długa 5/12</AdresL1>
      <AdresL2>00-001 Warszawa</AdresL2>
    </Adres>
  </Podmiot1>
  <Podmiot2>
    <DaneIdentyfikacyjne>
      <NIP>1234563218</NIP>
      <Nazwa>Beta S.A.</Nazwa>
    </DaneIdentyfikacyjne>
    <Adres>
      <KodKraju>PL</KodKraju>
      <AdresL1>Krótka 1</AdresL1>
      <AdresL2>30-001 Kraków</AdresL2>
    </Adres>
    <JST>2</JST>
    <GV>2</GV>
  </Podmiot2>
  <Fa>
    <KodWaluty>PLN</KodWaluty>
    <P_1>2026-02-10</P_1>
    <P_1M>Kraków</P_1M>
    <P_2>FV/2026/02/001</P_2>
    <P_6>2026-02-09</P_6>
    <P_13_1>100.00</P_13_1>
    <P_14_1>23.00</P_14_1>
    <P_15>123.00</P_15>
    <Adnotacje>
      <P_16>2</P_16>
      <P_17>2</P_17>
      <P_18>2</P_18>
      <P_18A>2</P_18A>
      <Zwolnienie>
        <P_19N>1</P_19N>
      </Zwolnienie>
      <NoweSrodkiTransportu>
        <P_22N>1</P_22N>
      </NoweSrodkiTransportu>
      <P_23>2</P_23>
      <PMarzy>
        <P_PMarzyN>1</P_PMarzyN>
      </PMarzy>
    </Adnotacje>
    <RodzajFaktury>VAT</RodzajFaktury>
    <FaWiersz>
      <NrWierszaFa>1</NrWierszaFa>
      <P_7>Pozycja 23</P_7>
      <P_8A>szt.</P_8A>
      <P_8B>2.00</P_8B>
      <P_9A>50.00</P_9A>
      <P_11>100.00</P_11>
      <P_12>23</P_12>
    </FaWiersz>
  </Fa>
</Faktura>)X";
    EXPECT_EQ(normalised(*xml), expected);
    // The timestamp was masked in the comparison above, so its shape is checked here on the
    // untouched text: date, T, time to the second and a closing Z.
    EXPECT_TRUE(std::regex_search(*xml, std::regex("<DataWytworzeniaFa>20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z<")));
    EXPECT_EQ(test::fa3_schema_errors(*xml), "");
}

// One row of the read-back test: a change applied to a fresh base_doc, plus fragments to look for
// in the XML. The name is only a label for failures, and several rows may share it.
struct Variant {
    const char* name;
    std::function<void(Doc&)> change;
    // Matched as plain substrings, so a fragment that spans elements must contain the exact line
    // breaks and indentation of the output.
    std::vector<std::string> contains;      // fragments the document must hold
    // The default lets a row stop after contains. An entry without angle brackets, such as P_19B,
    // also rules out longer names that include it.
    std::vector<std::string> lacks = {};    // fragments it must not hold
};

// Builds the table anew on each call. The changes are stored and run after this function has
// returned, so a lambda that needs a loop variable captures it by value.
std::vector<Variant> variants() {
    using S = std::vector<std::string>;
    std::vector<Variant> v;
    v.push_back({"plain", [](Doc&) {}, S{"<FormaPlatnosci>6</FormaPlatnosci>", "<NrRB>61109010140000071219812874</NrRB>"}});
    v.push_back({"foreign currency",
                 [](Doc& d) {
                     // Two different rates are in play. The VAT rate 4.3 converts the tax, 23.00 ×
                     // 4.3 = 98.90, and is printed on the line with four decimals, while the
                     // 4.2512 of exchange_rate_info appears as KursUmowny.
                     d.invoice.currency_code = "EUR";
                     d.invoice.vat_exchange_rate = 4.3;
                     d.invoice.exchange_rate_info = m::ExchangeRateInfo{4.2512, "2026-02-09", "028/A/NBP/2026"};
                     d.accounts[0].iban = "DE89370400440532013000";
                     // Makes the writer print the iban field set just above instead of
                     // account_number.
                     d.invoice.use_iban = true;
                 },
                 S{"<P_14_1W>98.90</P_14_1W>", "<KursWaluty>4.3000</KursWaluty>", "<KursUmowny>4.2512</KursUmowny>",
                   "<WalutaUmowna>EUR</WalutaUmowna>", "<NrRB>DE89370400440532013000</NrRB>"}});
    v.push_back({"lower-case pln counts as foreign",
                 [](Doc& d) {
                     // With PLN as the currency, a stored VAT rate must leave no trace: no
                     // converted tax and no rate on the lines.
                     d.invoice.currency_code = "PLN";
                     d.invoice.vat_exchange_rate = 4.3;
                 },
                 S{}, S{"P_14_1W", "KursWaluty"}});
    v.push_back({"every rate code",
                 [](Doc& d) {
                     // Dropping the base line makes the indexes follow the list of rates, so that
                     // index 11 below is the zw line. Several rates share a field: 23 and 22 give
                     // 10 + 10 = 20.00 net and 2.30 + 2.20 = 4.50 VAT in P_13_1 and P_14_1.
                     d.lines.clear();
                     for (const char* rate : {"23", "22", "8", "7", "5", "4", "3", "0", "0 KR", "0 WDT", "0 EX", "zw",
                                              "np", "np I", "np II", "oo"}) {
                         d.add_line(rate, 1, 10);
                     }
                     // An exempt line needs both the kind of its basis and the text, or the whole
                     // document is refused, as one of the refusal cases shows.
                     d.lines[11].vat_exemption_reason_type = "statute";
                     d.lines[11].vat_exemption_reason = "art. 43 ust. 1 pkt 37";
                     d.summarise();
                 },
                 S{"<P_13_1>20.00</P_13_1>", "<P_14_1>4.50</P_14_1>", "<P_13_2>20.00</P_13_2>", "<P_13_3>10.00</P_13_3>",
                   "<P_13_4>20.00</P_13_4>", "<P_13_6_1>20.00</P_13_6_1>", "<P_13_6_2>", "<P_13_6_3>",
                   "<P_13_7>10.00</P_13_7>", "<P_13_8>20.00</P_13_8>", "<P_13_9>", "<P_13_10>",
                   "<P_12>0 KR</P_12>", "<P_12>np I</P_12>", "<P_19>1</P_19>", "<P_19A>art. 43 ust. 1 pkt 37</P_19A>"}});
    v.push_back({"exemption bases of one kind are joined",
                 [](Doc& d) {
                     // Three lines but two distinct bases: the second loses its outer blanks, the
                     // third repeats the first and is dropped. The order of first appearance is
                     // kept.
                     for (const char* basis : {"art. 43 ust. 1 pkt 37", " art. 43 ust. 1 pkt 18 ", "art. 43 ust. 1 pkt 37"}) {
                         d.add_line("zw", 1, 10);
                         d.lines.back().vat_exemption_reason_type = "statute";
                         d.lines.back().vat_exemption_reason = basis;
                     }
                     d.summarise();
                 },
                 S{"<P_19A>art. 43 ust. 1 pkt 37; art. 43 ust. 1 pkt 18</P_19A>"}, S{"P_19B", "P_19C"}});
    v.push_back({"GTU codes",
                 [](Doc& d) {
                     d.add_line("8", 1, 10, "GTU_01");
                     d.add_line("5", 1, 10, "GTU_13");
                     d.summarise();
                 },
                 S{"<GTU>GTU_01</GTU>", "<GTU>GTU_13</GTU>"}});
    // Makes the change shared by the three correcting types. The returned lambda copies the type,
    // because the parameter is gone by the time the change runs.
    auto correcting = [](InvoiceType type) {
        return [type](Doc& d) {
            d.invoice.invoice_type = type;
            d.invoice.correction_reason = "Zmiana ceny";
            d.invoice.correction_type = "2";
            d.invoice.correction_period = " 2026-01 ";
            // One corrected invoice has a KSeF number and the other has none, so both forms,
            // NrKSeF and NrKSeFN, occur in the same document.
            d.corrections.push_back({0, 0, 1, "FV/2026/01/001", "2026-01-15", "5260250274-20260115-0A1B2C-3D4E5F-6A", ""});
            d.corrections.push_back({0, 0, std::nullopt, "FV/2026/01/002", "2026-01-16", std::nullopt, ""});
            // A copy of the current line becomes its state before the correction. It goes in front
            // and shares number 1 with the current one. The summary needs no refresh, since
            // summarise would skip this line anyway.
            auto before = d.lines[0];
            before.is_before_correction = true;
            before.line_number = 1;
            d.lines.insert(d.lines.begin(), before);
        };
    };
    v.push_back({"correction", correcting(InvoiceType::VAT_CORRECTING),
                 S{"<RodzajFaktury>KOR</RodzajFaktury>", "<NrKSeF>1</NrKSeF>", "<NrKSeFN>1</NrKSeFN>",
                   "<StanPrzed>1</StanPrzed>", "<OkresFaKorygowanej>2026-01</OkresFaKorygowanej>"}});
    v.push_back({"advance", [](Doc& d) { d.invoice.invoice_type = InvoiceType::ADVANCE; },
                 S{"<RodzajFaktury>ZAL</RodzajFaktury>"}});
    v.push_back({"advance correction", correcting(InvoiceType::ADVANCE_CORRECTING),
                 S{"<RodzajFaktury>KOR_ZAL</RodzajFaktury>"}});
    v.push_back({"settlement",
                 [](Doc& d) {
                     d.invoice.invoice_type = InvoiceType::SETTLEMENT;
                     // The first advance is identified by its KSeF number. The second has none, so
                     // it must appear with the marker NrKSeFZN and its own invoice number.
                     m::InvoiceAdvanceLink a;
                     a.advance_invoice_number = "FZ/1";
                     a.advance_ksef_number = "5260250274-20260115-0A1B2C-3D4E5F-6A";
                     m::InvoiceAdvanceLink b;
                     b.advance_invoice_number = "FZ/2";
                     d.advances = {a, b};
                 },
                 S{"<RodzajFaktury>ROZ</RodzajFaktury>", "<NrKSeFFaZaliczkowej>5260250274-20260115-0A1B2C-3D4E5F-6A<",
                   "<NrKSeFZN>1</NrKSeFZN>", "<NrFaZaliczkowej>FZ/2</NrFaZaliczkowej>"}});
    v.push_back({"settlement correction", correcting(InvoiceType::SETTLEMENT_CORRECTING),
                 S{"<RodzajFaktury>KOR_ROZ</RodzajFaktury>"}});
    for (const auto& [type, flag] : std::vector<std::pair<const char*, const char*>>{
             {"TRAVEL", "P_PMarzy_2"}, {"USED_GOODS", "P_PMarzy_3_1"}, {"ART", "P_PMarzy_3_2"}, {"COLLECTIBLES", "P_PMarzy_3_3"}}) {
        // Each margin procedure has its own flag element. The type is copied into the lambda as a
        // string, and the expected flag is assembled from the pair at the moment the row is built.
        v.push_back({"margin",
                     [type = std::string(type)](Doc& d) {
                         d.invoice.invoice_type = InvoiceType::MARGIN;
                         // A margin invoice states its sum in P_13_11 and shows neither a rate nor
                         // a tax amount, though the line in the input still carries 23.
                         d.invoice.margin_procedure_type = type;
                     },
                     S{"<P_PMarzy>1</P_PMarzy>", "<" + std::string(flag) + ">1<", "<RodzajFaktury>VAT</RodzajFaktury>",
                       "<P_13_11>"},
                     S{"<P_12>", "<P_13_1>", "<P_14_1>"}});
    }
    v.push_back({"simplified without buyer",
                 [](Doc& d) {
                     // The base total of 123.00 stays under the 450 zł limit for simplified
                     // invoices, so the missing buyer is the only thing this row exercises.
                     d.invoice.invoice_type = InvoiceType::SIMPLIFIED;
                     d.buyer.reset();
                 },
                 S{"<RodzajFaktury>UPR</RodzajFaktury>", "<BrakID>1</BrakID>"}});
    v.push_back({"foreign parties with free lines",
                 [](Doc& d) {
                     d.config.country_code = "DE";
                     d.config.address_line1 = "Hauptstr. 5";
                     d.config.address_line2 = "10115 Berlin";
                     // The seller has no building number but does have free address lines, and
                     // those must be enough for an address outside Poland.
                     d.config.building_number = "";
                     d.buyer->tax_id_type = "VAT_EU";
                     d.buyer->tax_id_value = "FR12345678901";
                     d.buyer->country_code = "FR";
                     d.buyer->address_line1 = "1 rue de la Paix";
                     // The buyer keeps the postal code and city from base_doc. The expected
                     // fragment closes the address right after AdresL1, which shows that they are
                     // not mixed into the free form.
                     d.buyer->building_number.reset();
                 },
                 S{"<KodKraju>DE</KodKraju>\n      <AdresL1>Hauptstr. 5</AdresL1>\n      <AdresL2>10115 Berlin</AdresL2>",
                   "<KodUE>FR</KodUE>", "<NrVatUE>12345678901</NrVatUE>", "<AdresL1>1 rue de la Paix</AdresL1>\n    </Adres>"}});
    v.push_back({"buyer without identifier",
                 [](Doc& d) {
                     // A PESEL has no place in the document, so the buyer is marked with BrakID.
                     // The nip field is still filled in, and the unwanted fragment makes sure it
                     // does not slip through.
                     d.buyer->tax_id_type = "PESEL";
                     d.buyer->is_jst = true;
                     d.buyer->is_gv = true;
                     // The JST and GV marks require third parties in roles 8 and 10, and leaving
                     // one out is refused. Their type is NONE so that their own stored NIP cannot
                     // produce the fragment that must be absent.
                     d.subjects = {subject("NONE", 8, 1), subject("NONE", 10, 2)};
                 },
                 S{"<BrakID>1</BrakID>", "<JST>1</JST>", "<GV>1</GV>"}, S{"<NIP>1234563218</NIP>"}});
    v.push_back({"third parties",
                 [](Doc& d) {
                     for (std::int64_t rola = 1; rola <= 11; ++rola) {
                         static const char* types[] = {"NIP", "IDWEW", "VAT_EU", "NONE", "OTHER"};
                         // The remainder of the role picks the type: role 1 gives IDWEW, role 4
                         // gives OTHER, role 5 gives NIP. The sort orders run from 19 down to 9,
                         // so input order and output order are opposite.
                         d.subjects.push_back(subject(types[rola % 5], rola, 20 - rola));
                     }
                     // Role 0 is refused on its own, as a case further down shows. It passes here
                     // because rola_inna and a description say what the role is.
                     auto other_role = subject("NIP", 0, 100);
                     other_role.rola_inna = "1";
                     other_role.opis_roli = " Pełnomocnik ";
                     other_role.udzial = "25.5";
                     other_role.nr_klienta = "K/9";
                     d.subjects.push_back(other_role);
                     auto foreign = subject("VAT_EU", 2, 101);
                     foreign.country_code = "DE";
                     foreign.address_line1 = "Hauptstr. 5";
                     d.subjects.push_back(foreign);
                     // Without street and city the party cannot have an address, yet the document
                     // must still be valid.
                     auto no_address = subject("NONE", 3, 102);
                     no_address.street.reset();
                     no_address.city.reset();
                     d.subjects.push_back(no_address);
                 },
                 S{"<IDWew>1234567890-00001</IDWew>", "<RolaInna>1</RolaInna>\n    <OpisRoli>Pełnomocnik</OpisRoli>",
                   "<Udzial>25.5</Udzial>", "<NrKlienta>K/9</NrKlienta>", "<Rola>11</Rola>"}});
    for (const char* method : {"cash", "card", "voucher", "cheque", "credit", "mobile"}) {
        // The fragment only proves that some payment form was written. Whether it is the right one
        // follows from the read-back, which must return the same method name. The pointer captured
        // here refers to a string literal and stays valid.
        v.push_back({"payment form", [method](Doc& d) { d.invoice.payment_method = method; }, S{"<FormaPlatnosci>"}});
    }
    v.push_back({"compensation, paid",
                 [](Doc& d) {
                     // Compensation is written as another form of payment with a fixed
                     // description. No payment date is given, and the expected DataZaplaty equals
                     // the issue date.
                     d.invoice.payment_method = "compensation";
                     d.invoice.is_paid = true;
                 },
                 S{"<Zaplacono>1</Zaplacono>", "<DataZaplaty>2026-02-10</DataZaplaty>", "<PlatnoscInna>1</PlatnoscInna>",
                   "<OpisPlatnosci>Kompensata</OpisPlatnosci>"}});
    v.push_back({"other payment position",
                 [](Doc& d) {
                     d.invoice.payment_method = "other";
                     // A blank description counts as missing, and the text is then taken from the
                     // payment position as its name, a colon and its identifier.
                     d.invoice.payment_description = "  ";
                     m::BankAccountSnapshot stripe;
                     // A position of this kind is not a bank account, so no RachunekBankowy may
                     // appear for it.
                     stripe.kind = "other";
                     stripe.account_name = "Stripe";
                     stripe.identifier = "acct-1";
                     d.accounts = {stripe};
                 },
                 S{"<OpisPlatnosci>Stripe: acct-1</OpisPlatnosci>"}, S{"RachunekBankowy"}});
    v.push_back({"discount and fine quantities",
                 [](Doc& d) {
                     // Quantity and price with more than two decimals must keep them. The first
                     // added line is worth less than a grosz and has net 0.
                     d.add_line("23", 0.125, 0.0045);
                     d.add_line("23", 3, 99.99);
                     // The base line has index 0, so this is the line of 3 × 99.99 = 299.97. With
                     // the net of 269.97 the discount comes out as 299.97 − 269.97 = 30.00.
                     d.lines[2].discount_percent = 10;
                     d.lines[2].net_amount = 269.97;
                     d.lines[1].discount_percent = 100;
                     d.summarise();
                 },
                 S{"<P_8B>0.125</P_8B>", "<P_9A>0.0045</P_9A>", "<P_9A>99.99</P_9A>", "<P_10>30.00</P_10>"},
                 S{"P_9B"}});
    v.push_back({"discount amount and net add up to the undiscounted net",
                 [](Doc& d) {
                     d.lines.clear();
                     d.add_line("23", 3, 2378.57);
                     d.lines[0].discount_percent = 50;
                     // Half a grosz falls on both sides here. Rounding the discount separately
                     // would also give 3567.86, and the two would add up to 7135.72. The discount
                     // is the remainder instead: 7135.71 − 3567.86 = 3567.85.
                     d.lines[0].net_amount = 3567.86;  // 7135.71 × 0.5 = 3567.855
                     d.summarise();
                 },
                 S{"<P_10>3567.85</P_10>", "<P_11>3567.86</P_11>"}});
    v.push_back({"typing variants are normalised",
                 [](Doc& d) {
                     // Identifiers and numbers as people type them, with dashes, blanks, a PL
                     // prefix or lower case, must reach the document in the compact form the
                     // schema takes. The buyer's expected fragment runs on into the name, because
                     // a third party has the same NIP.
                     d.config.nip = "526-025-02-74";
                     d.buyer->nip = "PL 123-456-32-18";
                     auto s = subject("NIP", 2, 0);
                     s.nip = " pl1234563218 ";
                     // A comma is accepted as the decimal sign of a share, and in the next party a
                     // percent sign and blanks are dropped.
                     s.udzial = "12,5";
                     d.subjects.push_back(s);
                     auto t = subject("NIP", 3, 1);
                     t.udzial = " 50 % ";
                     d.subjects.push_back(t);
                     d.accounts[0].swift = " wbkp plpp ";
                     d.accounts[0].account_number = "61 1090 1014 0000 0712 1981 2874";
                 },
                 S{"<NIP>5260250274</NIP>", "<NIP>1234563218</NIP>\n      <Nazwa>Beta", "<Udzial>12.5</Udzial>",
                   "<Udzial>50</Udzial>", "<SWIFT>WBKPPLPP</SWIFT>", "<NrRB>61109010140000071219812874</NrRB>"}});
    // The raw name has 806 characters, but runs of blanks count as one: 500 + 1 + 2 = 503, below
    // the limit of 512. The text itself is not shortened, since the read-back compares it with the
    // raw name.
    v.push_back({"lengths count after the schema's blank collapsing",
                 [](Doc& d) { d.lines[0].name = std::string(500, 'x') + std::string(300, ' ') + "\n\n  yz"; },
                 S{"<P_7>xxx"}});
    v.push_back({"buyer with another tax identifier",
                 [](Doc& d) {
                     // An identifier of this type goes into NrID with the buyer's country in
                     // front. Its dashes stay, and only the outer blanks go.
                     d.buyer->tax_id_type = "OTHER";
                     d.buyer->tax_id_value = " 123-45-6789 ";
                     d.buyer->country_code = "US";
                     d.buyer->address_line1 = "1 Main St";
                 },
                 S{"<KodKraju>US</KodKraju>\n      <NrID>123-45-6789</NrID>"}, S{"BrakID"}});
    v.push_back({"reverse-charge lines mark the invoice",
                 [](Doc& d) {
                     // One such line next to an ordinary one at 23 percent is enough to set the
                     // mark for the whole invoice.
                     d.add_line("np II", 1, 10);
                     d.summarise();
                 },
                 S{"<P_18>1</P_18>"}});
    v.push_back({"self-billing is never reverse charge",
                 [](Doc& d) {
                     // The line with oo would set P_18 by itself. Self-billing takes precedence,
                     // so P_17 is 1 and P_18 stays 2.
                     d.invoice.is_self_billing = true;
                     d.add_line("oo", 1, 10);
                     d.summarise();
                 },
                 S{"<P_17>1</P_17>", "<P_18>2</P_18>"}});
    v.push_back({"long notes go into several entries",
                 [](Doc& d) {
                     std::string notes;
                     for (int i = 0; i < 60; ++i) notes += "słowo ";  // 360 characters
                     // The text is too long for a single entry. The second fragment shows one
                     // entry closing and another opening directly after it.
                     d.invoice.notes = notes;
                 },
                 S{"<Klucz>Uwagi</Klucz>\n      <Wartosc>słowo", "</DodatkowyOpis>\n    <DodatkowyOpis>"}});
    v.push_back({"delivery period without a sale date",
                 [](Doc& d) {
                     // The sale date has to go first, because the writer prefers it and would
                     // leave out the period, as the next row checks.
                     d.invoice.sale_date.reset();
                     d.invoice.period_start = "2026-01-01";
                     d.invoice.period_end = "2026-01-31";
                 },
                 S{"<OkresFa>\n      <P_6_Od>2026-01-01</P_6_Od>\n      <P_6_Do>2026-01-31</P_6_Do>\n    </OkresFa>"},
                 S{"<P_6>"}});
    v.push_back({"a sale date wins over the period",
                 [](Doc& d) {
                     d.invoice.period_start = "2026-01-01";
                     d.invoice.period_end = "2026-01-31";
                 },
                 S{"<P_6>2026-02-09</P_6>"}, S{"OkresFa"}});
    v.push_back({"foreign currency without VAT needs no VAT rate",
                 [](Doc& d) {
                     // No exchange rate is set. That is accepted since the only line has no VAT to
                     // convert; the same currency with a taxed line is refused.
                     d.invoice.currency_code = "EUR";
                     d.lines.clear();
                     d.add_line("0 WDT", 2, 50);
                     d.summarise();
                 },
                 S{"<P_13_6_2>100.00</P_13_6_2>"}, S{"P_14_", "KursWaluty"}});
    v.push_back({"deposits and deductions",
                 [](Doc& d) {
                     // 123.00 + 10.00 − 150.00 = −17.00, so the deductions exceed what is due. The
                     // excess is written without its sign as DoRozliczenia. The blank reason of
                     // the deduction is replaced by a placeholder text.
                     d.adjustments.push_back({records::PaymentAdjustmentKind::charge, 10, "Kaucja za opakowania",
                                              records::PaymentAdjustmentOrigin::line_deposits});
                     d.adjustments.push_back({records::PaymentAdjustmentKind::deduction, 150, " ",
                                              records::PaymentAdjustmentOrigin::manual});
                 },
                 S{"<SumaObciazen>10.00</SumaObciazen>", "<SumaOdliczen>150.00</SumaOdliczen>",
                   "<DoRozliczenia>17.00</DoRozliczenia>", "<Powod>(brak powodu)</Powod>"}});
    v.push_back({"EU VAT identifiers typed loosely",
                 [](Doc& d) {
                     d.buyer->tax_id_type = "VAT_EU";
                     // Blanks are removed and letters raised before the first two characters are
                     // split off as the country code. In the Austrian number below the U belongs
                     // to the number, not to the code.
                     d.buyer->tax_id_value = "el 123 456 789";
                     d.subjects.push_back(subject("VAT_EU", 2, 0));
                     d.subjects[0].tax_id_value = "atu1234567";
                 },
                 S{"<KodUE>EL</KodUE>", "<NrVatUE>123456789</NrVatUE>", "<KodUE>AT</KodUE>",
                   "<NrVatUE>U1234567</NrVatUE>"}});
    // A full discount took the whole price: P_8B × P_9A less P_10 is P_11.
    v.push_back({"full discount",
                 [](Doc& d) {
                     d.lines[0].discount_percent = 100;
                     // Has to be set by hand along with the discount, so that summarise yields a
                     // net, a VAT and a gross of 0.
                     d.lines[0].net_amount = 0;
                     d.summarise();
                 },
                 S{"<P_9A>50.00</P_9A>", "<P_10>100.00</P_10>", "<P_11>0.00</P_11>"}});
    return v;
}

// Maps a rate of the input to the one the parser returns. The codes 0 and np are written in a more
// specific form and cannot be told apart afterwards from 0 KR and np I; 23, for example, comes
// back unchanged.
std::string expected_p12(const std::string& rate) {
    if (rate == "0") return "0 KR";
    if (rate == "np") return "np I";
    return rate;
}

// Runs the table through writer, schema and parser. EXPECT lets a variant report several
// differences at once, while a failing ASSERT ends the whole test, so the variants after it are
// not run.
TEST(Fa3Writer, EveryVariantIsSchemaValidAndReadsBack) {
    for (const auto& variant : variants()) {
        SCOPED_TRACE(variant.name);
        // A fresh document per variant, so no change leaks into the next one.
        Doc d = base_doc();
        variant.change(d);
        auto xml = d.build();
        ASSERT_TRUE(xml) << xml.error();
        EXPECT_EQ(test::fa3_schema_errors(*xml), "") << *xml;
        for (const auto& fragment : variant.contains) EXPECT_NE(xml->find(fragment), std::string::npos) << fragment;
        for (const auto& fragment : variant.lacks) EXPECT_EQ(xml->find(fragment), std::string::npos) << fragment;

        auto parsed = parse_fa3_xml(*xml);
        ASSERT_TRUE(parsed) << parsed.error();
        const auto& p = *parsed;
        const auto& inv = d.invoice;
        EXPECT_EQ(p.invoice_number, inv.invoice_number);
        EXPECT_EQ(p.issue_date, inv.issue_date);
        EXPECT_EQ(p.sale_date, inv.sale_date);
        // Written as a literal because the input has blanks around it and would not compare equal.
        EXPECT_EQ(p.issue_place, "Kraków");
        EXPECT_EQ(p.currency_code, inv.currency_code);
        // The document calls a margin invoice VAT, so its type cannot survive the round trip. What
        // distinguishes it is the margin procedure, compared on the next line.
        EXPECT_EQ(p.invoice_type, inv.invoice_type == InvoiceType::MARGIN ? InvoiceType::VAT : inv.invoice_type);
        EXPECT_EQ(p.margin_procedure_type, inv.margin_procedure_type);
        EXPECT_DOUBLE_EQ(p.gross_total, inv.gross_total);
        EXPECT_EQ(p.seller.name, d.config.company_name);
        // Normalised on the expected side, since one variant types the number with dashes and the
        // document holds digits.
        EXPECT_EQ(p.seller.tax_id_value, util::normalize_nip(d.config.nip));
        if (d.buyer) {
            ASSERT_TRUE(p.buyer);
            EXPECT_EQ(p.buyer->name, d.buyer->name);
            EXPECT_EQ(p.buyer->is_jst, d.buyer->is_jst);
            if (d.buyer->tax_id_type == "OTHER") {
                EXPECT_EQ(p.buyer->tax_id_value, "123-45-6789");
            }
        }
        // Must stop the test on a mismatch, because the loop below indexes the parsed lines by the
        // positions of the input. For corrections the count includes the lines from before.
        ASSERT_EQ(p.line_items.size(), d.lines.size());
        for (std::size_t i = 0; i < d.lines.size(); ++i) {
            const auto& a = d.lines[i];
            const auto& b = p.line_items[i];
            EXPECT_EQ(b.name, a.name);
            // A margin line states no rate.
            EXPECT_EQ(b.vat_rate, inv.invoice_type == InvoiceType::MARGIN ? "0" : expected_p12(a.vat_rate));
            EXPECT_DOUBLE_EQ(b.quantity, a.quantity);
            EXPECT_DOUBLE_EQ(b.unit_net_price, a.unit_net_price);
            EXPECT_DOUBLE_EQ(b.net_amount, a.net_amount);
            EXPECT_EQ(b.gtu_code, a.gtu_code);
            EXPECT_EQ(b.is_before_correction, a.is_before_correction);
            EXPECT_DOUBLE_EQ(b.unit_gross_price, 0);  // no P_9B
        }
        // Only the number of entries is compared here, not their order, because the writer sorts
        // third parties by sort_order.
        EXPECT_EQ(p.additional_subjects.size(), d.subjects.size());
        EXPECT_EQ(p.corrected_invoices.size(), d.corrections.size());
        EXPECT_EQ(p.payment_adjustments.size(), d.adjustments.size());
        EXPECT_EQ(p.is_paid, inv.is_paid);
        EXPECT_EQ(p.due_date, inv.due_date);
        EXPECT_EQ(p.payment_method, inv.payment_method);
        // For PLN the rate is not written, so a variant that stores one anyway could not get it
        // back.
        if (inv.currency_code != "PLN") {
            EXPECT_EQ(p.vat_exchange_rate, inv.vat_exchange_rate);
            if (inv.exchange_rate_info) {
                EXPECT_EQ(p.exchange_rate, inv.exchange_rate_info->rate);
            }
        }
        if (inv.invoice_type == InvoiceType::VAT_CORRECTING) {
            EXPECT_EQ(p.correction_reason, inv.correction_reason);
            EXPECT_EQ(p.correction_type, inv.correction_type);
            EXPECT_EQ(p.corrected_invoices[0].ksef_number, d.corrections[0].original_ksef_number);
        }
    }
}

// Rows and products saved with '' in their optional codes still make a valid document.
TEST(Fa3Writer, BlankOptionalTextsAreLeftOut) {
    // Empty strings and blanks are both used, to show that each counts as no value. An empty
    // element in their place could fail the schema.
    Doc d = base_doc();
    d.lines[0].pkwiu = "";
    d.lines[0].cn_code = " ";
    d.lines[0].unit = "";
    d.lines[0].gtu_code = "";
    d.accounts[0].bank_name = "";
    d.accounts[0].opis_rachunku = "  ";
    auto xml = d.build();
    ASSERT_TRUE(xml) << xml.error();
    EXPECT_EQ(test::fa3_schema_errors(*xml), "") << *xml;
    // The names are searched without their closing bracket, so an element with attributes or a
    // longer name would be found too.
    for (const char* element : {"<PKWiU", "<CN", "<P_8A", "<GTU", "<NazwaBanku", "<OpisRachunku"})
        EXPECT_EQ(xml->find(element), std::string::npos) << element;
}

// Each case breaks the valid base document in one respect, or in a combination chosen to show
// which problem is reported. No XML may come out, and the message must start with the given text.
TEST(Fa3Writer, RefusalsNameTheCause) {
    struct Case {
        const char* name;
        std::function<void(Doc&)> change;
        // Compared as a prefix, so a case may quote just the part of the message that matters to
        // it.
        std::string error;
    };
    // The first case also empties the seller's country, yet expects the message about lines: that
    // check comes before those on the seller.
    const Case cases[] = {
        {"no lines", [](Doc& d) { d.lines.clear(); d.config.country_code = ""; },
         "Faktura musi mieć co najmniej jedną pozycję, aby wygenerować XML"},
        {"incomplete seller",
         [](Doc& d) {
             // Lower case still counts as Poland, so the parts of a Polish address are required.
             // The missing ones are named together in one message instead of one at a time.
             d.config.country_code = "pl";
             d.config.postal_code = "";
             d.config.building_number = "";
             d.config.city = "";
         },
         "Dane firmy mają niekompletny adres. Brakuje: numer budynku, kod pocztowy, miasto. Uzupełnij adres w "
         "Ustawieniach, w danych firmy."},
        {"blank line name", [](Doc& d) { d.lines[0].name = " \t "; },
         "Pozycja 1: Pole P_7 jest puste, a FA(3) wymaga w nim tekstu. Uzupełnij je i spróbuj ponownie."},
        {"incomplete buyer", [](Doc& d) { d.buyer->city.reset(); },
         "Kontrahent \"Beta S.A.\" ma niekompletne dane adresowe. Brakuje: miasto"},
        // EU VAT identifiers the schema cannot take, whatever let them into the record.
        {"EU VAT number without a number", [](Doc& d) { d.buyer->tax_id_type = "VAT_EU"; d.buyer->tax_id_value = "DE"; },
         "Numer VAT UE 'DE' po kodzie kraju musi mieć od 1 do 12 znaków"},
        {"EU VAT number without a prefix",
         [](Doc& d) { d.buyer->tax_id_type = "VAT_EU"; d.buyer->tax_id_value = "12345678901"; },
         "Numer VAT UE '12345678901' musi zaczynać się od dwuliterowego kodu kraju UE"},
        {"Greece as GR", [](Doc& d) { d.buyer->tax_id_type = "VAT_EU"; d.buyer->tax_id_value = "GR123456789"; },
         "Numer VAT UE 'GR123456789' zaczyna się od GR, a FA(3) oznacza Grecję kodem EL"},
        {"third party's EU VAT number of 13 characters",
         [](Doc& d) {
             d.subjects.push_back(subject("VAT_EU", 2, 0));
             // After DE come 13 characters, one more than the limit of 12.
             d.subjects[0].tax_id_value = "DE1234567890123";
         },
         "Numer VAT UE 'DE1234567890123' po kodzie kraju musi mieć od 1 do 12 znaków"},
        {"unsupported third party", [](Doc& d) { d.subjects.push_back(subject("PESEL", 1, 0)); },
         "Nieobsługiwany typ identyfikatora podatkowego dla Podmiot3: 'PESEL'"},
        {"bad IDWew",
         [](Doc& d) {
             auto s = subject("IDWEW", 1, 0);
             // The shape is right, but the leading NIP has 00 as its second and third digits,
             // which is not accepted.
             s.tax_id_value = "1004567890-00001";
             d.subjects.push_back(s);
         },
         "Identyfikator wewnętrzny jednostki '1004567890-00001' nie pasuje do formatu NIP-XXXXX (np. "
         "1234567890-00001)"},
        {"exempt line without a basis",
         [](Doc& d) {
             // The base line is number 1, so the exempt line without a basis is reported as number
             // 2.
             d.add_line("zw", 1, 10);
             d.summarise();
         },
         "Pozycja 2 jest zwolniona z VAT (zw), ale nie podaje podstawy zwolnienia (jej rodzaju: przepis ustawy, "
         "dyrektywy albo inna podstawa, i treści). Uzupełnij podstawę zwolnienia."},
        {"exemption bases of two kinds",
         [](Doc& d) {
             d.add_line("zw", 1, 10);
             d.add_line("zw", 1, 20);
             // The kinds are named in the message in the order of the lines, with other before
             // directive.
             d.lines[1].vat_exemption_reason_type = "other";
             d.lines[1].vat_exemption_reason = "inna";
             d.lines[2].vat_exemption_reason_type = "directive";
             d.lines[2].vat_exemption_reason = "art. 132 dyrektywy";
             d.summarise();
         },
         "Pozycje zwolnione z VAT podają podstawy różnych rodzajów (inna podstawa i przepis dyrektywy), a faktura może wskazać tylko jeden "
         "rodzaj podstawy zwolnienia. Wystaw osobne faktury albo ujednolić podstawę."},
        {"exemption bases over the field",
         [](Doc& d) {
             for (char c : {'a', 'b'}) {
                 d.add_line("zw", 1, 10);
                 d.lines.back().vat_exemption_reason_type = "statute";
                 // The letters differ, so the two bases are not merged as duplicates. The
                 // separator counts as well: 128 + 2 + 128 = 258, over the limit of 256.
                 d.lines.back().vat_exemption_reason = std::string(128, c);
             }
             d.summarise();
         },
         "Podstawy zwolnienia z VAT pozycji faktury mogą mieć razem najwyżej 256 znaków (mają 258), bo dokument "
         "podaje jedną podstawę dla całej faktury. Skróć je albo ujednolić."},
        {"simplified over 450 zł",
         [](Doc& d) {
             d.invoice.invoice_type = InvoiceType::SIMPLIFIED;
             // Net 100 + 400 = 500, with VAT 615.00 gross, which is above 450 zł.
             d.add_line("23", 4, 100);
             d.summarise();
         },
         "Faktura uproszczona może dokumentować sprzedaż do 450 zł brutto (lub 100 euro), a ta wynosi 615,00 zł. "
         "Wystaw zwykłą fakturę VAT."},
        {"simplified over 100 euro",
         [](Doc& d) {
             d.invoice.invoice_type = InvoiceType::SIMPLIFIED;
             d.invoice.currency_code = "EUR";
             // The total of 123.00 euro is over the limit of 100. The message states it in złoty:
             // 123.00 × 4.3 = 528.90.
             d.invoice.exchange_rate_info = m::ExchangeRateInfo{4.3, "2026-02-09", "027/A/NBP/2026"};
         },
         "Faktura uproszczona może dokumentować sprzedaż do 450 zł brutto (lub 100 euro), a ta wynosi 528,90 zł. "
         "Wystaw zwykłą fakturę VAT."},
        {"JST buyer without its unit", [](Doc& d) { d.buyer->is_jst = true; d.subjects = {subject("NIP", 10, 1)}; },
         "Nabywca jest oznaczony jako jednostka samorządu terytorialnego (JST), ale faktura nie wskazuje jednostki "
         "podrzędnej JST jako podmiotu trzeciego w roli 8 (JST - odbiorca). Dodaj ten podmiot albo zdejmij oznaczenie "
         "JST."},
        {"VAT group buyer without its member", [](Doc& d) { d.buyer->is_gv = true; },
         "Nabywca jest oznaczony jako grupa VAT (GV), ale faktura nie wskazuje członka grupy VAT jako podmiotu "
         "trzeciego w roli 10 (członek grupy VAT - odbiorca). Dodaj ten podmiot albo zdejmij oznaczenie GV."},
        {"unknown summary rate", [](Doc& d) { d.summary[0].vat_rate = "12"; },
         "Nierozpoznana stawka VAT: '12'. Nie można wygenerować XML."},
        {"correction without links",
         [](Doc& d) {
             d.invoice.invoice_type = InvoiceType::VAT_CORRECTING;
             // Reason and type are given so that the missing links are what the writer complains
             // about.
             d.invoice.correction_reason = "x";
             d.invoice.correction_type = "1";
         },
         "Faktura korygująca wymaga przynajmniej jednej referencji do faktury korygowanej (DaneFaKorygowanej)"},
        {"control character", [](Doc& d) { d.lines[0].name = "Usługa\x01"; },
         "Pozycja 1: Pole P_7 zawiera niedozwolony znak sterujący (U+0001), którego nie przyjmuje FA(3). Usuń go i "
         "spróbuj ponownie."},
        {"control character in the seller", [](Doc& d) { d.config.company_name = "A\x0B"; },
         "Pole Nazwa zawiera niedozwolony znak sterujący (U+000B)"},
        {"broken UTF-8", [](Doc& d) { d.buyer->name = "B\xC3"; }, "Pole Nazwa zawiera znaki, które nie są poprawnym tekstem UTF-8."},
        {"non-finite total", [](Doc& d) { d.invoice.gross_total = std::nan(""); },
         "Pole P_15 ma nieprawidłową wartość liczbową (nan). Nie można wygenerować XML."},
        {"short NIP", [](Doc& d) { d.buyer->nip = "123-456-32"; },
         "Pole NIP nabywcy ma wartość '123-456-32', której FA(3) nie przyjmuje: NIP to 10 cyfr"},
        {"NIP with 00 in the office prefix", [](Doc& d) { d.config.nip = "1004567890"; },
         "Pole NIP sprzedawcy ma wartość '1004567890'"},
        {"third-party NIP", [](Doc& d) { d.subjects.push_back(subject("NIP", 1, 0)); d.subjects[0].nip = "12345"; },
         "Pole NIP podmiotu trzeciego \"Podmiot 1\" ma wartość '12345'"},
        {"lower-case currency", [](Doc& d) { d.invoice.currency_code = "eur"; },
         "Pole KodWaluty ma wartość 'eur', której FA(3) nie przyjmuje: kod waluty ISO 4217"},
        {"role 0", [](Doc& d) { d.subjects.push_back(subject("NIP", 0, 0)); },
         "Pole Rola podmiotu trzeciego \"Podmiot 0\" ma wartość '0', której FA(3) nie przyjmuje: rola od 1 do 11"},
        {"role 12", [](Doc& d) { d.subjects.push_back(subject("NIP", 12, 0)); },
         "Pole Rola podmiotu trzeciego \"Podmiot 12\" ma wartość '12'"},
        {"share over 100", [](Doc& d) { d.subjects.push_back(subject("NIP", 1, 0)); d.subjects[0].udzial = "100,5"; },
         "Pole Udzial ma wartość '100,5', której FA(3) nie przyjmuje: procent od 0 do 100"},
        {"share in words", [](Doc& d) { d.subjects.push_back(subject("NIP", 1, 0)); d.subjects[0].udzial = "połowa"; },
         "Pole Udzial ma wartość 'połowa'"},
        {"share with 7 fraction digits", [](Doc& d) { d.subjects.push_back(subject("NIP", 1, 0)); d.subjects[0].udzial = "1.0000001"; },
         "Pole Udzial ma wartość '1.0000001'"},
        {"SWIFT too short", [](Doc& d) { d.accounts[0].swift = "WBKPPL"; },
         "Pole SWIFT ma wartość 'WBKPPL', której FA(3) nie przyjmuje: 8 lub 11 znaków"},
        {"SWIFT with a digit in the bank code", [](Doc& d) { d.accounts[0].swift = "WBK1PLPP"; },
         "Pole SWIFT ma wartość 'WBK1PLPP'"},
        {"5-character account", [](Doc& d) { d.accounts[0].account_number = "12345"; },
         "Pole NrRB ma wartość '12345', której FA(3) nie przyjmuje: numer rachunku ma od 10 do 34 znaków"},
        {"issue date after 2050", [](Doc& d) { d.invoice.issue_date = "2051-01-01"; },
         "Pole P_1 ma wartość '2051-01-01', której FA(3) nie przyjmuje: data od 2006-01-01 do 2050-01-01"},
        {"no such day", [](Doc& d) { d.invoice.sale_date = "2026-02-30"; },
         "Pole P_6 ma wartość '2026-02-30', której FA(3) nie przyjmuje: data w postaci RRRR-MM-DD"},
        {"period end not a date",
         [](Doc& d) {
             // With a sale date present the period would not be used, and its bad end date would
             // go unnoticed.
             d.invoice.sale_date.reset();
             d.invoice.period_start = "2026-01-01";
             d.invoice.period_end = "31.01.2026";
         },
         "Pole P_6_Do ma wartość '31.01.2026'"},
        {"due date before 2016-07", [](Doc& d) { d.invoice.due_date = "2016-06-30"; },
         "Pole Termin ma wartość '2016-06-30', której FA(3) nie przyjmuje: data od 2016-07-01 do 2050-01-01"},
        {"foreign currency with VAT and no VAT rate", [](Doc& d) { d.invoice.currency_code = "EUR"; },
         "Faktura w walucie EUR z podatkiem VAT nie ma kursu do przeliczenia VAT na złote. Kurs pobiera się z NBP"},
        {"long line name after collapsing", [](Doc& d) { d.lines[0].name = std::string(510, 'x') + "  \t y z"; },
         "Nazwa pozycji 1 może mieć najwyżej 512 znaków (ma 514)."},
        {"RR", [](Doc& d) { d.invoice.invoice_type = InvoiceType::RR; }, "Faktura VAT RR nie ma postaci FA(3)"},
        {"other without description", [](Doc& d) { d.invoice.payment_method = "other"; },
         "Forma płatności \"Inne\" wymaga opisu płatności (OpisPlatnosci w FA(3))"},
    };
    for (const auto& c : cases) {
        Doc d = base_doc();
        c.change(d);
        auto xml = d.build();
        // Stops here if a document was produced, because there would be no error to read in the
        // next check.
        ASSERT_FALSE(xml) << c.name;
        EXPECT_TRUE(xml.error().starts_with(c.error)) << c.name << ": " << xml.error();
    }
}

TEST(Fa3Writer, TabsAndLineBreaksPassAndThirdPartiesKeepTheirOrder) {
    Doc d = base_doc();
    // Line breaks and tabs are legal characters in the text and must arrive unchanged, unlike the
    // control characters refused above.
    d.invoice.notes = "Linia 1\nLinia 2\tkoniec";
    // Input order and sort order disagree on purpose. Order 1 comes before 2, and the two parties
    // sharing order 1 keep the order in which they were added: Pierwszy, Trzeci, Drugi.
    auto first = subject("NIP", 1, 2);
    first.name = "Drugi";
    auto second = subject("NIP", 2, 1);
    second.name = "Pierwszy";
    auto third = subject("NIP", 3, 1);
    third.name = "Trzeci";
    d.subjects = {first, second, third};
    auto xml = d.build();
    ASSERT_TRUE(xml) << xml.error();
    const auto a = xml->find(">Pierwszy<");
    const auto b = xml->find(">Trzeci<");
    const auto c = xml->find(">Drugi<");
    EXPECT_TRUE(a < b && b < c);
    EXPECT_NE(xml->find("<Wartosc>Linia 1\nLinia 2\tkoniec</Wartosc>"), std::string::npos);
}

// A price is written as the decimal it stands for, not as its binary expansion; one of more
// digits than a double carries exactly is refused, never written as another number.
TEST(Fa3Writer, UnitPricesAreWrittenAsTyped) {
    Doc d = base_doc();
    d.lines.clear();
    // Neither price has an exact binary form, yet both have at most 11 significant digits and
    // print as typed. Their sum in P_13_1 is 98765432.10 + 333333333.33 = 432098765.43.
    for (const double price : {98765432.10, 333333333.33}) d.add_line("23", 1, price);
    d.summarise();
    auto xml = d.build();
    ASSERT_TRUE(xml) << xml.error();
    EXPECT_EQ(test::fa3_schema_errors(*xml), "");
    for (const char* stated : {"<P_9A>98765432.10</P_9A>", "<P_9A>333333333.33</P_9A>", "<P_11>98765432.10</P_11>",
                               "<P_13_1>432098765.43</P_13_1>"})
        EXPECT_NE(xml->find(stated), std::string::npos) << stated << "\n" << *xml;

    // Sixteen significant digits. Doubles of this size are 1/64 apart, so the nearest one prints
    // as .98, the value the message quotes. The two earlier lines are still present, which makes
    // this number 3.
    d.add_line("23", 1, 99999999999999.99);
    d.summarise();
    xml = d.build();
    ASSERT_FALSE(xml);
    EXPECT_EQ(xml.error(),
              "Pozycja 3: Pole P_9A ma więcej niż 15 cyfr znaczących (99999999999999.98), a program przechowuje "
              "dokładnie najwyżej 15: wartość mogłaby trafić do dokumentu inna, niż ją podano. Podaj ją z najwyżej 15 "
              "cyframi znaczącymi.");
}

// Checks the small formatting helpers directly, on inputs that are awkward to reach through a
// whole document.
TEST(Fa3Writer, HelperForms) {
    EXPECT_EQ(escaped_text("a\"b'c<d>e&f"), "a&quot;b&apos;c&lt;d&gt;e&amp;f");
    EXPECT_TRUE(is_valid_idwew("1234567890-00001"));
    // In turn: 00 after the first digit, a leading zero, an underscore in place of the dash, and
    // four digits where five are needed.
    for (const char* bad : {"1004567890-00001", "0234567890-00001", "1234567890_00001", "1234567890-0001"}) {
        EXPECT_FALSE(is_valid_idwew(bad)) << bad;
    }
    // Places without street names use the town in the street's position. Without a postal code,
    // the second line is just the town with no leading blank.
    EXPECT_EQ(format_address_l1("", "7", std::nullopt, "Kobyłka"), "Kobyłka 7");
    EXPECT_EQ(format_address_l2("", "Kobyłka"), "Kobyłka");
    EXPECT_EQ(*fixed_amount(0.125, 2, "x"), "0.12");  // ties of exact halves go to even
    // A negative value that rounds to zero must lose its sign, or the amount would read -0.00.
    EXPECT_EQ(*fixed_amount(-0.001, 2, "x"), "0.00");
    // The second argument is the largest number of decimals. Trailing zeros are cut, but two
    // decimals remain, so 10 becomes 10.00 and 0.0045 keeps its four.
    EXPECT_EQ(*trimmed_amount(10, 6, "x"), "10.00");
    EXPECT_EQ(*trimmed_amount(0.0045, 8, "x"), "0.0045");
    EXPECT_EQ(*trimmed_amount(1.0 / 3.0, 6, "x"), "0.333333");
    EXPECT_EQ(*trimmed_amount(98765432.10, 8, "x"), "98765432.10");
    // The sum is slightly above 0.3 in binary. Rounding to 8 decimals removes that excess before
    // the zeros are cut.
    EXPECT_EQ(*trimmed_amount(0.1 + 0.2, 8, "x"), "0.30");
    EXPECT_EQ(*trimmed_amount(-2, 6, "x"), "-2.00");
    // Sixteen digits long but with a single significant one, so it passes where 99999999999999.99
    // is refused.
    EXPECT_EQ(*trimmed_amount(1e15, 8, "x"), "1000000000000000.00");
}

}  // namespace
}  // namespace fakton::invoice_xml
