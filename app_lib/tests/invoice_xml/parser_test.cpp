/*
 * Runs one full received invoice, BASE, through parse_fa3_xml and checks the resulting fields,
 * then repeats the parse on copies with a small edit to see which changes are tolerated and which
 * are refused, and with what message. The later tests skip the document and call the derivation
 * helpers directly, with hand-built lines, summary fields, adjustments and addresses. Warnings
 * count as results too: where a value is dropped or replaced without failing the parse, the test
 * looks for the message in a LogCapture. Expected totals hang together across BASE, so changing an
 * amount there shifts the line, summary and amount-due checks at once.
 */
#include <gtest/gtest.h>

#include <string>

#include "invoice_xml/derived.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "support/log_capture.hpp"

namespace fakton::invoice_xml {
namespace {

// Messages are looked up by this target as well as by text. A misspelt target would let the check
// that Zaplacono logs nothing pass for the wrong reason; the positive checks in the same test
// guard against that.
const char* const PARSER_TARGET = "app_lib::invoice_xml::parser";

// A received document with one of everything the parser reads.
const std::string BASE = R"DOC(<?xml version="1.0" encoding="UTF-8"?>
<Faktura xmlns="http://crd.gov.pl/wzor/2025/06/25/13775/">
  <Naglowek>
    <KodFormularza kodSystemowy="FA (3)" wersjaSchemy="1-0E">FA</KodFormularza>
    <WariantFormularza>3</WariantFormularza>
    <DataWytworzeniaFa>2026-02-01T10:00:00Z</DataWytworzeniaFa>
    <SystemInfo>Other</SystemInfo>
  </Naglowek>
  <Podmiot1>
    <DaneIdentyfikacyjne><NIP>5260250274</NIP><Nazwa>Sprzedawca &amp; Syn</Nazwa></DaneIdentyfikacyjne>
    <Adres><KodKraju>PL</KodKraju><AdresL1>ul. Długa 5/3</AdresL1><AdresL2>00-001 Warszawa</AdresL2></Adres>
    <AdresKoresp><KodKraju>PL</KodKraju><AdresL1>Skrytka 9</AdresL1></AdresKoresp>
  </Podmiot1>
  <Podmiot2>
    <DaneIdentyfikacyjne><NrVatUE>123456789</NrVatUE><KodUE>DE</KodUE><Nazwa>Käufer GmbH </Nazwa></DaneIdentyfikacyjne>
    <Adres><KodKraju>DE</KodKraju><AdresL1>Hauptstr. 5</AdresL1><AdresL2>10115 Berlin</AdresL2></Adres>
    <NrKlienta>K-7</NrKlienta>
    <JST>2</JST><GV>1</GV>
  </Podmiot2>
  <Podmiot3>
    <DaneIdentyfikacyjne><IDWew>1234567890-00001</IDWew><Nazwa>Oddział</Nazwa></DaneIdentyfikacyjne>
    <Rola>x7</Rola><Udzial>50</Udzial>
  </Podmiot3>
  <Fa>
    <KodWaluty>EUR</KodWaluty>
    <P_1>2026-02-01</P_1><P_1M>Kraków</P_1M><P_2>FV/1/2026</P_2><P_6>2026-01-31</P_6>
    <P_13_1>100.00</P_13_1><P_14_1>23.00</P_14_1><P_14_1W>98.90</P_14_1W>
    <P_13_7>50</P_13_7>
    <P_15>173.00</P_15>
    <Adnotacje><P_16>1</P_16><P_17>2</P_17><P_18>2</P_18><P_18A>1</P_18A>
      <PMarzy><P_PMarzy>1</P_PMarzy><P_PMarzy_3_2>1</P_PMarzy_3_2></PMarzy></Adnotacje>
    <RodzajFaktury>KOR</RodzajFaktury>
    <PrzyczynaKorekty>Błąd</PrzyczynaKorekty><TypKorekty>2</TypKorekty>
    <DaneFaKorygowanej><DataWystFaKorygowanej>2026-01-10</DataWystFaKorygowanej><NrFaKorygowanej>FV/9</NrFaKorygowanej>
      <NrKSeF>1</NrKSeF><NrKSeFFaKorygowanej>5260250274-20260110-ABCDEF-ABCDEF-AB</NrKSeFFaKorygowanej></DaneFaKorygowanej>
    <DaneFaKorygowanej/>
    <DaneFaKorygowanej></DaneFaKorygowanej>
    <DodatkowyOpis><Klucz>Uwagi</Klucz><Wartosc>Pilne</Wartosc></DodatkowyOpis>
    <DodatkowyOpis><Wartosc>sierota</Wartosc></DodatkowyOpis>
    <FaWiersz><NrWierszaFa>1</NrWierszaFa><P_7>Usługa</P_7><P_8A>szt.</P_8A><P_8B>2</P_8B><P_9A>50</P_9A>
      <P_11>100</P_11><P_12> 23 </P_12><GTU>GTU_12</GTU><KursWaluty>0</KursWaluty></FaWiersz>
    <FaWiersz><NrWierszaFa>+2</NrWierszaFa><P_7>Zwolniona</P_7><P_11A>50</P_11A><P_12>zw</P_12><KursWaluty>4.3</KursWaluty><StanPrzed>1</StanPrzed></FaWiersz>
    <FaWiersz><NrWierszaFa>3</NrWierszaFa><P_7>Brutto</P_7><P_8B>10</P_8B><P_9B>12.3</P_9B><P_12>23</P_12><KursWaluty>4.4</KursWaluty></FaWiersz>
    <Rozliczenie>
      <Obciazenia><Kwota>-10</Kwota><Powod>   </Powod></Obciazenia>
      <Odliczenia><Powod>bez kwoty</Powod></Odliczenia>
      <Obciazenia><Kwota>5</Kwota><Powod>Transport</Powod></Obciazenia>
      <DoZaplaty>168.00</DoZaplaty>
    </Rozliczenie>
    <Platnosc>
      <Zaplacono>1</Zaplacono><DataZaplaty>2026-02-03</DataZaplaty>
      <TerminPlatnosci><Termin>2026-02-15</Termin></TerminPlatnosci>
      <PlatnoscInna>1</PlatnoscInna><OpisPlatnosci> kompensata </OpisPlatnosci>
      <RachunekBankowy><NrRB>DE89370400440532013000</NrRB><SWIFT>COBADEFFXXX</SWIFT><NazwaBanku>Commerzbank</NazwaBanku></RachunekBankowy>
      <RachunekBankowy><NazwaBanku>Bez numeru</NazwaBanku></RachunekBankowy>
      <RachunekBankowy><NrRB>12345678901234567890123456789012345</NrRB></RachunekBankowy>
    </Platnosc>
    <WarunkiTransakcji>
      <Zamowienia><DataZamowienia>2026-01-02</DataZamowienia><NrZamowienia>Z/1</NrZamowienia></Zamowienia>
      <KursUmowny>4.2500</KursUmowny><WalutaUmowna>EUR</WalutaUmowna>
    </WarunkiTransakcji>
  </Fa>
</Faktura>)DOC";

std::string replaced(std::string doc, const std::string& from, const std::string& to) {
    const auto pos = doc.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) doc.replace(pos, from.size(), to);
    return doc;
}

TEST(Fa3Parser, ReadsEveryFieldOfAFullDocument) {
    // Must exist before the parse, since the messages checked below are logged while parsing.
    test::LogCapture logs;
    auto parsed = parse_fa3_xml(BASE);
    // A fatal check, because dereferencing a failed result on the next line would be undefined.
    ASSERT_TRUE(parsed) << parsed.error();
    const auto& p = *parsed;
    EXPECT_EQ(p.invoice_number, "FV/1/2026");
    EXPECT_EQ(p.issue_date, "2026-02-01");
    EXPECT_EQ(p.sale_date, "2026-01-31");
    EXPECT_EQ(p.issue_place, "Kraków");
    EXPECT_EQ(p.currency_code, "EUR");
    EXPECT_EQ(p.invoice_type, records::InvoiceType::VAT_CORRECTING);
    EXPECT_EQ(p.system_info, "Other");
    EXPECT_EQ(p.xml_creation_timestamp, "2026-02-01T10:00:00Z");
    // The received text is kept byte for byte, not written out again from the parsed fields.
    EXPECT_EQ(p.xml_content, BASE);

    EXPECT_EQ(p.seller.name, "Sprzedawca & Syn");
    EXPECT_EQ(p.seller.tax_id_value, "5260250274");
    EXPECT_EQ(p.seller.street, "ul. Długa");  // the correspondence address does not replace it
    EXPECT_EQ(p.seller.building_number, "5");
    EXPECT_EQ(p.seller.apartment_number, "3");
    EXPECT_EQ(p.seller.postal_code, "00-001");
    EXPECT_EQ(p.seller.city, "Warszawa");
    // Once a Polish address is split into street, numbers, postal code and city, no free-form line
    // is kept. The German buyer below keeps one beside the split parts.
    EXPECT_FALSE(p.seller.address_line1);

    ASSERT_TRUE(p.buyer);
    EXPECT_EQ(p.buyer->tax_id_type, TaxIdType::VAT_EU);
    // The country prefix from KodUE is joined in front of NrVatUE, DE + 123456789, although KodUE
    // comes second in the document.
    EXPECT_EQ(p.buyer->tax_id_value, "DE123456789");
    EXPECT_EQ(p.buyer->name, "Käufer GmbH\u00a0");  // a no-break space is no XML space
    // With true the own party is the buyer, with false the seller. own_party_name also drops the
    // trailing no-break space that the stored name and counterparty_name keep, so the two results
    // for the same buyer are not equal as strings.
    EXPECT_EQ(p.own_party_name(true), "Käufer GmbH");
    EXPECT_EQ(p.counterparty_name(false), "Käufer GmbH\u00a0");
    EXPECT_EQ(p.own_party_name(false), "Sprzedawca & Syn");
    EXPECT_EQ(p.buyer->address_line1, "Hauptstr. 5");
    EXPECT_EQ(p.buyer->street, "Hauptstr.");
    EXPECT_EQ(p.buyer->building_number, "5");
    EXPECT_EQ(p.buyer->city, "Berlin");
    // These flags are coded 1 for yes and 2 for no: GV is 1 and JST is 2 in BASE, so testing for
    // mere presence would set both.
    EXPECT_TRUE(p.buyer->is_gv);
    EXPECT_FALSE(p.buyer->is_jst);
    EXPECT_EQ(p.client_number, "K-7");

    ASSERT_EQ(p.additional_subjects.size(), 1u);
    EXPECT_EQ(p.additional_subjects[0].tax_id_type, TaxIdType::IDWEW);
    // An unreadable role leaves the field empty and logs a warning while the rest of the party is
    // kept. An unknown P_12 or RodzajFaktury, by contrast, refuses the whole document.
    EXPECT_FALSE(p.additional_subjects[0].rola);
    EXPECT_TRUE(logs.contains(PARSER_TARGET, "Podmiot3: nie udało się sparsować Rola 'x7'"));
    EXPECT_EQ(p.additional_subjects[0].udzial, "50");

    EXPECT_TRUE(p.is_cash_accounting);
    EXPECT_FALSE(p.is_self_billing);
    EXPECT_TRUE(p.is_split_payment);
    // The code comes from which P_PMarzy_ element holds 1, here P_PMarzy_3_2.
    EXPECT_EQ(p.margin_procedure_type, "ART");
    EXPECT_EQ(p.correction_reason, "Błąd");
    EXPECT_EQ(p.correction_type, "2");
    ASSERT_EQ(p.corrected_invoices.size(), 2u);  // the self-closing one is no block
    // NrKSeF holds just 1 here; the number itself is taken from NrKSeFFaKorygowanej.
    EXPECT_EQ(p.corrected_invoices[0].ksef_number, "5260250274-20260110-ABCDEF-ABCDEF-AB");
    // The block written as an empty pair of tags still makes an entry, one without an invoice
    // number.
    EXPECT_FALSE(p.corrected_invoices[1].invoice_number);
    // BASE has two descriptions; the one without Klucz is left out.
    ASSERT_EQ(p.additional_descriptions.size(), 1u);
    EXPECT_EQ(p.additional_descriptions[0], (std::pair<std::string, std::string>{"Uwagi", "Pilne"}));

    ASSERT_EQ(p.line_items.size(), 3u);
    // The spaces around " 23 " are trimmed before the rate is matched. The line states no VAT or
    // gross, so they are derived: 23 % of 100 is 23, and 100 + 23 = 123.
    EXPECT_EQ(p.line_items[0].vat_rate, "23");
    EXPECT_DOUBLE_EQ(p.line_items[0].vat_amount, 23);
    EXPECT_DOUBLE_EQ(p.line_items[0].gross_amount, 123);
    EXPECT_EQ(p.line_items[0].gtu_code, "GTU_12");
    // The source text is "+2": a leading plus is accepted, while "-1" is refused in the next test.
    EXPECT_EQ(p.line_items[1].line_number, 2u);
    // This line has no P_11, just P_11A with 50. Under zw there is no VAT to take out, so the net
    // equals the gross.
    EXPECT_DOUBLE_EQ(p.line_items[1].net_amount, 50);
    EXPECT_TRUE(p.line_items[1].is_before_correction);
    EXPECT_DOUBLE_EQ(p.line_items[2].gross_amount, 123);
    EXPECT_DOUBLE_EQ(p.line_items[2].net_amount, 100);
    EXPECT_DOUBLE_EQ(p.line_items[2].unit_net_price, 10);
    EXPECT_EQ(p.vat_exchange_rate, 4.3);  // the first positive line rate; 0 is a placeholder
    // Comes from KursUmowny, apart from the line rates behind vat_exchange_rate; the two may
    // differ, as they do here.
    EXPECT_EQ(p.exchange_rate, 4.25);

    // One row for 23 % (100 net, 23 VAT) and one for P_13_7 (50 net, no VAT) give 150 and 23. The
    // 98.90 in P_14_1W is not added to the VAT total.
    ASSERT_EQ(p.vat_summary.size(), 2u);
    EXPECT_DOUBLE_EQ(p.net_total, 150);
    EXPECT_DOUBLE_EQ(p.vat_total, 23);

    // BASE has three adjustments. The one without an amount is skipped with a warning, and the
    // other two keep their document order.
    ASSERT_EQ(p.payment_adjustments.size(), 2u);
    // Written as a charge of -10. The negative sign turns it into a deduction and the amount is
    // stored positive, so a consumer must look at the kind and not at the sign.
    EXPECT_EQ(p.payment_adjustments[0].kind, records::PaymentAdjustmentKind::deduction);
    EXPECT_DOUBLE_EQ(p.payment_adjustments[0].amount, 10);
    // Powod holds nothing but spaces, which counts as no reason and gets the placeholder text.
    EXPECT_EQ(p.payment_adjustments[0].reason, "(brak powodu)");
    EXPECT_EQ(p.payment_adjustments[1].kind, records::PaymentAdjustmentKind::charge);
    EXPECT_TRUE(logs.contains(PARSER_TARGET, "pominięto pozycję Rozliczenia bez kwoty lub z kwotą 0 (powód: \"bez kwoty\")"));
    // DoZaplaty agrees with the computed figure, 173 − 10 + 5 = 168; the AmountDue test covers the
    // case where they differ.
    EXPECT_EQ(p.amount_due, 168.0);

    EXPECT_TRUE(p.is_paid);
    EXPECT_EQ(p.payment_date, "2026-02-03");
    EXPECT_EQ(p.due_date, "2026-02-15");
    // Derived from PlatnoscInna 1 together with its description " kompensata ", spaces included.
    EXPECT_EQ(p.payment_method, "compensation");
    // Of three account blocks one survives. The second has no NrRB, and the third has 35
    // characters, one more than the 34 an IBAN may have; both are dropped with a warning and the
    // invoice is still accepted.
    ASSERT_EQ(p.bank_accounts.size(), 1u);
    EXPECT_EQ(p.bank_accounts[0].account_number, "DE89370400440532013000");
    EXPECT_EQ(p.bank_accounts[0].swift, "COBADEFFXXX");
    EXPECT_TRUE(logs.contains(PARSER_TARGET, "pominięto blok RachunekBankowy bez NrRB (SWIFT=None, "
                                             "NazwaBanku=Some(\"Bez numeru\"), OpisRachunku=None)"));
    EXPECT_TRUE(logs.contains(PARSER_TARGET, "NrRB przekracza maksymalną długość IBAN (35 znaków)"));
    EXPECT_EQ(p.order_number, "Z/1");
    EXPECT_EQ(p.order_date, "2026-01-02");
}

// Unlike the warnings above, these faults fail the whole parse.
TEST(Fa3Parser, RefusesWhatIsNotAReadableInvoice) {
    struct Case {
        std::string doc;
        std::string error;
    };
    // Each case makes one edit to BASE, so the expected error has a single cause. A P_2 inside
    // CDATA counts as missing. "23%" is not shortened to 23, and "kor" is not raised to KOR. The
    // last two documents break the syntax in opposite ways: one never closes its root, the other
    // goes on with a second root after the end.
    const Case cases[] = {
        {replaced(BASE, "<WariantFormularza>3<", "<WariantFormularza>2<"),
         "Nieobsługiwana wersja schematu FA: WariantFormularza='2' (obsługiwana: '3'). Faktura wymaga aktualizacji "
         "parsera."},
        {replaced(BASE, ">FA</KodFormularza>", ">FA_RR</KodFormularza>"),
         "Nieobsługiwany KodFormularza: 'FA_RR' (obsługiwany: 'FA'). Dokument nie jest fakturą FA(3)."},
        {replaced(BASE, "<WariantFormularza>3</WariantFormularza>", ""),
         "Brak elementu WariantFormularza w nagłówku XML — nie można potwierdzić wersji schematu."},
        {replaced(BASE, "<P_2>FV/1/2026</P_2>", "<P_2><![CDATA[FV/1/2026]]></P_2>"),
         "XML nie zawiera numeru faktury (P_2)"},
        {replaced(BASE, "<P_1>2026-02-01</P_1>", ""), "XML nie zawiera daty wystawienia (P_1)"},
        {replaced(BASE, "<Nazwa>Sprzedawca &amp; Syn</Nazwa>", ""),
         "XML nie zawiera nazwy sprzedawcy (Podmiot1/Nazwa)"},
        {replaced(BASE, "<P_15>173.00</P_15>", "<P_15>1 234,56</P_15>"),
         "Nie udało się sparsować P_15 (brutto) '1 234,56': nieprawidłowa liczba"},
        {replaced(BASE, "<P_12> 23 </P_12>", "<P_12>23%</P_12>"), "Nieznana stawka VAT P_12 '23%'"},
        {replaced(BASE, "<NrWierszaFa>1<", "<NrWierszaFa>-1<"),
         "Nie udało się sparsować NrWierszaFa '-1': nieprawidłowa liczba"},
        {replaced(BASE, "<KursUmowny>4.2500<", "<KursUmowny>-1<"),
         "Faktura FV/1/2026: KursUmowny ma wartość ujemną (-1), co jest nieprawidłowe"},
        {replaced(BASE, "<KursUmowny>4.2500<", "<KursUmowny>abc<"),
         "Faktura FV/1/2026: nieprawidłowa wartość KursUmowny 'abc': nieprawidłowa liczba"},
        {replaced(BASE, ">KOR</RodzajFaktury>", ">kor</RodzajFaktury>"), "Nieznany RodzajFaktury 'kor'"},
        {replaced(BASE, "</Fa>\n</Faktura>", "</Fa>"), "Błąd składni XML w bajcie "},
        {BASE + "<Faktura/>", "Błąd składni XML w bajcie "},
    };
    for (const auto& c : cases) {
        auto parsed = parse_fa3_xml(c.doc);
        ASSERT_FALSE(parsed) << c.error;
        // Compared by prefix because the syntax error goes on with a byte position, which would
        // change with every edit of BASE.
        EXPECT_TRUE(parsed.error().starts_with(c.error)) << parsed.error();
    }
}

// The limit applies twice: to each number as it is read, and again to what is computed from
// numbers that passed.
TEST(Fa3Parser, AmountsStatedOrDerivedOutsideTheRangeAreRefusedByName) {
    struct Case {
        std::string doc;
        std::string error;  // start of the error
    };
    // Each field is below 1e16 and passes alone, but net plus VAT is 9e15 + 9e15 = 1.8e16, so the
    // refusal comes from the summary row and names its rate.
    const std::string huge_sum_of_rows = replaced(BASE, "<P_13_1>100.00</P_13_1><P_14_1>23.00</P_14_1>",
                                                  "<P_13_1>9e15</P_13_1><P_14_1>9e15</P_14_1>");
    // In the line case each factor passes, but 1e9 × 1e9 = 1e18 gross leaves about 8.1e17 net at
    // 23 %, still far over the limit. Errors on derived amounts name the invoice and the line or
    // rate, since there is no single source field to point to.
    const Case cases[] = {
        // Once an infinite net total.
        {replaced(BASE, "<P_13_1>100.00</P_13_1>", "<P_13_1>1e307</P_13_1>"),
         "Nie udało się sparsować P_13_1 '1e307': liczba poza zakresem (najwyżej 16 cyfr przed przecinkiem)"},
        // Once an infinite line net and a NaN VAT.
        {replaced(BASE, "<P_8B>10</P_8B><P_9B>12.3</P_9B>", "<P_8B>1e200</P_8B><P_9B>1e200</P_9B>"),
         "Nie udało się sparsować P_8B (ilość) '1e200': liczba poza zakresem"},
        {replaced(BASE, "<P_15>173.00</P_15>", "<P_15>-1e16</P_15>"),
         "Nie udało się sparsować P_15 (brutto) '-1e16': liczba poza zakresem"},
        {replaced(BASE, "<KursUmowny>4.2500<", "<KursUmowny>1e300<"),
         "Faktura FV/1/2026: nieprawidłowa wartość KursUmowny '1e300': liczba poza zakresem"},
        // Each stated value fits; what the reader derives from them does not.
        {replaced(BASE, "<P_8B>10</P_8B><P_9B>12.3</P_9B>", "<P_8B>1e9</P_8B><P_9B>1e9</P_9B>"),
         "Faktura FV/1/2026: Wiersz 3: kwota netto (P_11 lub z brutto) ma nieprawidłową wartość ("},
        {huge_sum_of_rows,
         "Faktura FV/1/2026: Podsumowanie VAT stawki 23: brutto ma nieprawidłową wartość (18000000000000000,00)"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_fa3_xml(c.doc);
        ASSERT_FALSE(parsed) << c.error;
        EXPECT_TRUE(parsed.error().starts_with(c.error)) << parsed.error();
    }
    // Just below the limit is still an amount.
    auto largest = parse_fa3_xml(replaced(BASE, "<P_15>173.00</P_15>", "<P_15>9999999999999998</P_15>"));
    ASSERT_TRUE(largest) << largest.error();
    // Between 2^53 and 2^54 doubles are 2 apart, so this is the largest double below 1e16. It also
    // shows that P_15 is taken as stated: the lines and summary of this document add up to far
    // less, and it still parses.
    EXPECT_EQ(largest->gross_total, 9999999999999998.0);
}

TEST(Fa3Parser, NamespacePrefixesAndSpacingDoNotMatter) {
    std::string prefixed = BASE;
    // Every element under a prefix of another namespace.
    for (std::size_t pos = 0; (pos = prefixed.find('<', pos)) != std::string::npos; ++pos) {
        // Reading one past the match is fine because no "<" ends the document. The inserted "q:"
        // contains no "<" either, so the search moves on and the loop ends.
        const char next = prefixed[pos + 1];
        // Leaves the XML declaration alone; a prefix there would make the document malformed.
        if (next == '?' || next == '!') continue;
        // The prefix goes after the slash in a closing tag: "<Fa>" becomes "<q:Fa>" and "</Fa>"
        // becomes "</q:Fa>".
        prefixed.insert(next == '/' ? pos + 2 : pos + 1, "q:");
    }
    // Binds the prefix to an unrelated namespace, so the parse can succeed only if elements are
    // matched by local name.
    prefixed = replaced(prefixed, "xmlns=\"http://crd.gov.pl/wzor/2025/06/25/13775/\"", "xmlns:q=\"urn:other\"");
    // Line breaks around the form code must be trimmed before it is compared with FA.
    prefixed = replaced(prefixed, ">FA</q:KodFormularza>", ">\n  FA \n</q:KodFormularza>");
    auto a = parse_fa3_xml(BASE);
    auto b = parse_fa3_xml(prefixed);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->invoice_number, b->invoice_number);
    EXPECT_EQ(a->buyer->tax_id_value, b->buyer->tax_id_value);
    EXPECT_EQ(a->line_items.size(), b->line_items.size());
    EXPECT_EQ(a->amount_due, b->amount_due);
    EXPECT_EQ(a->bank_accounts.size(), b->bank_accounts.size());
}

TEST(Fa3Parser, HostileDocumentsAreRefused) {
    // Declares an external entity in a DOCTYPE; the edit below then refers to it from a line's
    // name.
    const std::string with_entity = replaced(BASE, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                                             "<?xml version=\"1.0\"?><!DOCTYPE Faktura [<!ENTITY x SYSTEM "
                                             "\"file:///etc/hostname\">]>");
    auto parsed = parse_fa3_xml(replaced(with_entity, "<P_7>Usługa</P_7>", "<P_7>&x;</P_7>"));
    ASSERT_FALSE(parsed);
    // The declared entity is reported as unknown, so the reference is neither replaced by the
    // file's content nor silently dropped.
    EXPECT_TRUE(parsed.error().starts_with("Błąd odczytu znaków XML: nieznana encja ")) << parsed.error();

    // 11 << 20 is 11,534,336 bytes of text in a single element. The document is otherwise well
    // formed, and the error is about its size.
    auto big = parse_fa3_xml(replaced(BASE, "<P_7>Usługa</P_7>", "<P_7>" + std::string(11 << 20, 'a') + "</P_7>"));
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().starts_with("Dokument XML ma ")) << big.error();
}

TEST(Fa3Parser, PaymentAndRateEdgeCases) {
    test::LogCapture logs;
    // KursUmowny 0 on a PLN invoice is a placeholder; Zaplacono 2 logs nothing.
    std::string doc = replaced(BASE, "<KodWaluty>EUR<", "<KodWaluty>PLN<");
    doc = replaced(doc, "<KursUmowny>4.2500<", "<KursUmowny>0<");
    doc = replaced(doc, "<Zaplacono>1<", "<Zaplacono>2<");
    // Replaces the flag-and-description form of payment with a method code that has no mapping.
    // The unknown code becomes "other" with a warning and does not refuse the invoice.
    doc = replaced(doc, "<PlatnoscInna>1</PlatnoscInna>", "<FormaPlatnosci>9</FormaPlatnosci>");
    // A buyer declared to have no identifier gets the type NONE and no value at all, not the 1
    // from BrakID.
    doc = replaced(doc, "<NrVatUE>123456789</NrVatUE><KodUE>DE</KodUE>", "<BrakID>1</BrakID>");
    auto parsed = parse_fa3_xml(doc);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_FALSE(parsed->exchange_rate);
    EXPECT_TRUE(logs.contains(PARSER_TARGET, "KursUmowny = 0 — pomijam jako brak kursu umownego (placeholder dla PLN)"));
    // DataZaplaty is still in the document, so a payment date alone does not make the invoice
    // paid.
    EXPECT_FALSE(parsed->is_paid);
    EXPECT_FALSE(logs.contains(PARSER_TARGET, "Zaplacono"));
    EXPECT_EQ(parsed->payment_method, "other");
    EXPECT_TRUE(logs.contains(PARSER_TARGET, "Nieznany kod FormaPlatnosci '9', mapowanie na 'other'"));
    EXPECT_EQ(parsed->buyer->tax_id_type, TaxIdType::NONE);
    EXPECT_FALSE(parsed->buyer->tax_id_value);
}

TEST(Fa3Parser, VatSummaryRebuiltFromLinesWhenTheDocumentHasNone) {
    test::LogCapture logs;
    // Together with the next edit this removes all the P_13 and P_14 fields, leaving the lines as
    // the sole source for the summary.
    std::string doc = replaced(BASE, "<P_13_1>100.00</P_13_1><P_14_1>23.00</P_14_1><P_14_1W>98.90</P_14_1W>", "");
    doc = replaced(doc, "<P_13_7>50</P_13_7>", "");
    auto parsed = parse_fa3_xml(doc);
    ASSERT_TRUE(parsed) << parsed.error();
    // 23 %: 100 + 100 (line 3); zw: −50 (before correction).
    ASSERT_EQ(parsed->vat_summary.size(), 2u);
    EXPECT_TRUE(logs.contains(PARSER_TARGET, "zrekonstruowano podsumowanie z pozycji FaWiersz (2 stawki/stawek)"));
}

// ---- derived values ----

TEST(Fa3Derived, VatSummaryFromFields) {
    test::LogCapture logs;
    // Four net fields give three rows. P_13_1 has no matching VAT field, so its VAT is taken as 0
    // with a warning. P_13_2 with P_14_2 gives 10 + 0.8 = 10.8 gross. P_13_6_1 becomes the rate "0
    // KR". P_13_5 makes no row and is just logged, so its 50 is missing from totals built on these
    // rows.
    auto rows = build_vat_summary({{"P_13_1", 100}, {"P_13_2", 10}, {"P_14_2", 0.8}, {"P_13_6_1", 10}, {"P_13_5", 50}});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].vat_rate, "23");
    EXPECT_DOUBLE_EQ(rows[0].vat_amount, 0);
    EXPECT_DOUBLE_EQ(rows[0].gross_amount, 100);
    EXPECT_TRUE(logs.contains(PARSER_TARGET, "Brak pola P_14_1 dla stawki 23 (P_13_1 = 100) — przyjęto VAT = 0.0"));
    EXPECT_EQ(rows[1].vat_rate, "8");
    EXPECT_DOUBLE_EQ(rows[1].gross_amount, 10.8);
    EXPECT_EQ(rows[2].vat_rate, "0 KR");
    EXPECT_TRUE(logs.contains(PARSER_TARGET, "Pominięto P_13_5 = 50 (procedura szczególna (dział XII rozdział 6a))"));
}

TEST(Fa3Derived, VatSummaryFromLinesCancelsBeforeCorrection) {
    // Amounts stay positive even for a line from before the correction; the flag alone tells the
    // summary to subtract them.
    auto line = [](double net, double vat, bool before) {
        ParsedLineItem l;
        l.vat_rate = "23";
        l.net_amount = net;
        l.vat_amount = vat;
        l.is_before_correction = before;
        return l;
    };
    // 100 + 100 − 100 leaves 100 net for the single rate.
    const std::vector<ParsedLineItem> lines{line(100, 23, false), line(100, 23, false), line(100, 23, true)};
    auto rows = build_vat_summary_from_line_items(lines);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_DOUBLE_EQ(rows[0].net_amount, 100);
    // 100 − 100 leaves nothing, and a rate that cancels out completely gives no row instead of a
    // row of zeros.
    const std::vector<ParsedLineItem> cancelled{line(100, 23, false), line(100, 23, true)};
    EXPECT_TRUE(build_vat_summary_from_line_items(cancelled).empty());
}

// A line's missing amounts are formed on the decimals the document states, as creation forms
// them: 3 × 0.075 is 0.225, which binary arithmetic makes 0.22499999999999998 and rounds down.
TEST(Fa3Derived, LineAmountsFormedOnTheStatedDecimals) {
    struct Case {
        const char* rate;
        double quantity, unit_gross, net;  // net: the line's P_11 when `had_p11`
        bool had_p11;
        double want_net, want_vat, want_gross;
    };
    // Row 1: gross 0.225 rounds to 0.23, net is 0.23 / 1.23 ≈ 0.187, so 0.19, and VAT is the
    // remaining 0.04. Row 2 has no VAT: 3 × 0.145 = 0.435 rounds to 0.44 for both net and gross.
    // Rows 3 and 4 start from a stated net: 5 % of 20.70 is 1.035, so 1.04, and 23 % of 0.50 is
    // 0.115, so 0.12. Halves round up throughout.
    const Case cases[] = {
        {"23", 3, 0.075, 0, false, 0.19, 0.04, 0.23},
        {"np I", 3, 0.145, 0, false, 0.44, 0, 0.44},
        {"5", 1, 0, 20.70, true, 20.70, 1.04, 21.74},
        {"23", 1, 0, 0.50, true, 0.50, 0.12, 0.62},
    };
    for (const auto& c : cases) {
        ParsedLineItem line;
        line.vat_rate = c.rate;
        line.quantity = c.quantity;
        line.unit_gross_price = c.unit_gross;
        // Rows with a stated net have quantity 1, so the unit price equals the net.
        line.unit_net_price = c.had_p11 ? c.net : 0;
        line.net_amount = c.net;
        // The flags say whether the net was stated. The number cannot tell, because a missing
        // amount is also 0 in the struct.
        complete_line(line, c.had_p11, c.had_p11);
        SCOPED_TRACE(std::string(c.rate) + " " + std::to_string(c.quantity));
        EXPECT_DOUBLE_EQ(line.net_amount, c.want_net);
        EXPECT_DOUBLE_EQ(line.vat_amount, c.want_vat);
        EXPECT_DOUBLE_EQ(line.gross_amount, c.want_gross);
    }
}

TEST(Fa3Derived, AmountDue) {
    test::LogCapture logs;
    const std::vector<ParsedPaymentAdjustment> none;
    // With no adjustments and no stated amount the result is empty, not the gross 100, so callers
    // can tell that the document said nothing.
    EXPECT_FALSE(parsed_amount_due(none, false, 0, false, 0, "F", 100));
    EXPECT_EQ(parsed_amount_due(none, true, 100, false, 0, "F", 100), 100.0);
    // The second flag and amount stand for a balance in the other direction: 50 comes back as −50.
    EXPECT_EQ(parsed_amount_due(none, false, 0, true, 50, "F", 100), -50.0);
    const std::vector<ParsedPaymentAdjustment> charge{{records::PaymentAdjustmentKind::charge, 10, "x", {}}};
    // Nothing is stated here, so the amount is computed from the gross: 100 + 10 = 110.
    EXPECT_EQ(parsed_amount_due(charge, false, 0, false, 0, "F", 100), 110.0);
    const std::vector<ParsedPaymentAdjustment> deduction{{records::PaymentAdjustmentKind::deduction, 10, "x", {}}};
    // The stated 95 wins over the computed 100 − 10 = 90, and the difference is logged with both
    // figures.
    EXPECT_EQ(parsed_amount_due(deduction, true, 95, false, 0, "F/1", 100), 95.0);
    EXPECT_TRUE(logs.contains(PARSER_TARGET, "Faktura F/1: kwota do zapłaty z Rozliczenia (95.00) różni się od P_15 + "
                                             "obciążenia − odliczenia (90.00); używam kwoty z dokumentu"));
}

TEST(Fa3Derived, AddressSplit) {
    struct Case {
        const char* country;
        const char* l1;
        const char* l2;
        std::optional<std::string> street, building, apartment, postal, city, free1;
    };
    // Without a house number the whole first line is the street, and without a postal code the
    // whole second line is the city. The last two rows differ just in the country code: DE keeps
    // the original first line in address_line1, while lower-case pl counts as Poland and does not.
    const Case cases[] = {
        {"PL", "ul. Długa 5/3", "00-001 Warszawa", "ul. Długa", "5", "3", "00-001", "Warszawa", std::nullopt},
        {"PL", "Rynek 1", "Warszawa", "Rynek", "1", std::nullopt, std::nullopt, "Warszawa", std::nullopt},
        {"PL", "Aleje Jerozolimskie", "00-001 Warszawa", "Aleje Jerozolimskie", std::nullopt, std::nullopt, "00-001",
         "Warszawa", std::nullopt},
        {"DE", "Hauptstr. 5", "10115 Berlin", "Hauptstr.", "5", std::nullopt, "10115", "Berlin", "Hauptstr. 5"},
        {"pl", "Hauptstr. 5", "10115 Berlin", "Hauptstr.", "5", std::nullopt, "10115", "Berlin", std::nullopt},
    };
    for (const auto& c : cases) {
        ParsedContractor party;
        party.country_code = c.country;
        // The raw address lines go in through street and postal_code, and parse_address_lines
        // overwrites both with the split parts. The fields therefore mean different things before
        // and after the call.
        party.street = c.l1;
        party.postal_code = c.l2;
        parse_address_lines(party);
        EXPECT_EQ(party.street, c.street) << c.l1;
        EXPECT_EQ(party.building_number, c.building) << c.l1;
        EXPECT_EQ(party.apartment_number, c.apartment) << c.l1;
        EXPECT_EQ(party.postal_code, c.postal) << c.l2;
        EXPECT_EQ(party.city, c.city) << c.l2;
        EXPECT_EQ(party.address_line1, c.free1) << c.country;
    }
}

TEST(Fa3Derived, PeekIdentity) {
    auto peek = peek_invoice_identity(BASE);
    EXPECT_EQ(peek.invoice_number, "FV/1/2026");
    EXPECT_EQ(peek.seller_name, "Sprzedawca & Syn");
    EXPECT_EQ(peek.seller_nip, "5260250274");
    // The no-break space at the end of the name is gone here, unlike in the buyer name from the
    // full parse.
    EXPECT_EQ(peek.buyer_name, "Käufer GmbH");
    // Cut in the middle of the buyer: what was found before the cut stays.
    auto cut = peek_invoice_identity(BASE.substr(0, BASE.find("<Podmiot2>") + 40));
    // The cut falls inside the <NrVatUE> tag, so the text ends in half a tag. A full parse refuses
    // such a document; the peek returns what it has.
    EXPECT_EQ(cut.seller_nip, "5260250274");
    EXPECT_FALSE(cut.invoice_number);
}

TEST(Fa3Derived, InvoiceKindsAndNumbers) {
    EXPECT_EQ(rodzaj_to_internal_type("KOR_ROZ"), records::InvoiceType::SETTLEMENT_CORRECTING);
    EXPECT_EQ(rodzaj_to_internal_type("FAK_RR"), records::InvoiceType::RR);
    // Matching is case-sensitive, and an unknown kind gives an empty result, not a default type.
    EXPECT_FALSE(rodzaj_to_internal_type("kor"));
    // A leading plus and an exponent are both accepted: 1.5 × 10² = 150.
    EXPECT_EQ(parse_field("+1.5e2", "x"), 150.0);
    EXPECT_EQ(parse_field("-0.25", "x"), -0.25);
    // "inf" and "NaN" are refused by a rule of their own, with another message than malformed
    // text. The second argument appears in the error to name the field.
    EXPECT_EQ(parse_field("inf", "P_15 (brutto)").error(),
              "Nie udało się sparsować P_15 (brutto) 'inf': wartość nieskończona lub nieokreślona");
    EXPECT_FALSE(parse_field("NaN", "x"));
    // A decimal comma is malformed input; it is neither converted nor cut off to 1.
    EXPECT_EQ(parse_field("1,5", "P_11 (netto)").error(), "Nie udało się sparsować P_11 (netto) '1,5': nieprawidłowa liczba");
}

}  // namespace
}  // namespace fakton::invoice_xml
