/*
 * Turns FA(3) XML into a request to create an invoice and checks both what is carried over and
 * which warnings name the rest. document() supplies the base text, and its currency and seller NIP
 * choose between issued or received and foreign or PLN cases. Some tests splice further elements
 * into that text before parse_fa3_xml reads it. The last one runs the whole command on a temporary
 * database, which adds the duplicate flag and the order of the JSON keys.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <string>

#include "db/pool.hpp"
#include "invoice_xml/import_payload.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "support/temp_dir.hpp"

namespace fakton::invoice_xml {
namespace {

// A document with this NIP as its seller counts as issued by the company; with the other seller
// used below it counts as received.
const std::string COMPANY_NIP = "5260250274";

// The amounts agree with each other: 100 net plus 23 VAT is 123, and the charge of 5 makes 128 to
// pay. Other tests find their insertion points by searching for literal pieces of this text, so a
// change in its tags or spacing can break them.
std::string document(const std::string& currency, const std::string& seller_nip) {
    return R"(<Faktura><Naglowek><KodFormularza>FA</KodFormularza><WariantFormularza>3</WariantFormularza></Naglowek>
<Podmiot1><DaneIdentyfikacyjne><NIP>)" + seller_nip + R"(</NIP><Nazwa>Sprzedawca</Nazwa></DaneIdentyfikacyjne>
  <Adres><KodKraju>PL</KodKraju><AdresL1>Długa 5/3</AdresL1><AdresL2>00-001 Warszawa</AdresL2></Adres></Podmiot1>
<Podmiot2><DaneIdentyfikacyjne><KodUE>DE</KodUE><NrVatUE>123456789</NrVatUE><Nazwa>Käufer</Nazwa></DaneIdentyfikacyjne>
  <Adres><KodKraju>DE</KodKraju><AdresL1>Hauptstr. 5</AdresL1></Adres><JST>2</JST><GV>1</GV></Podmiot2>
<Podmiot3><DaneIdentyfikacyjne><NIP>1234563218</NIP><Nazwa>Płatnik</Nazwa></DaneIdentyfikacyjne><RolaInna>1</RolaInna>
  <OpisRoli>Inny</OpisRoli></Podmiot3>
<Fa><KodWaluty>)" + currency + R"(</KodWaluty><P_1>2026-02-01</P_1><P_2>FV/7</P_2><P_6_Od>2026-01-01</P_6_Od>
  <P_6_Do>2026-01-31</P_6_Do><P_13_1>100</P_13_1><P_14_1>23</P_14_1><P_15>123</P_15>
  <Adnotacje><P_16>2</P_16><P_17>2</P_17><P_18>1</P_18><P_18A>2</P_18A></Adnotacje><RodzajFaktury>VAT</RodzajFaktury>
  <FaWiersz><NrWierszaFa>1</NrWierszaFa><P_7>Usługa</P_7><P_8A>h</P_8A><P_8B>4</P_8B><P_9A>25</P_9A><P_11>100</P_11>
    <P_12>23</P_12><GTU>GTU_12</GTU><KursWaluty>4.31</KursWaluty></FaWiersz>
  <Rozliczenie><Obciazenia><Kwota>5</Kwota><Powod>  Opłata
     za   przesyłkę </Powod></Obciazenia><DoZaplaty>128</DoZaplaty></Rozliczenie>
  <Platnosc><TerminPlatnosci><Termin>2026-02-15</Termin></TerminPlatnosci><FormaPlatnosci>6</FormaPlatnosci>
    <RachunekBankowy><NrRB>61109010140000071219812874</NrRB></RachunekBankowy></Platnosc>
  <WarunkiTransakcji><KursUmowny>4.25</KursUmowny></WarunkiTransakcji></Fa></Faktura>)";
}

TEST(ImportPayload, IssuedDocumentBecomesACreateRequest) {
    auto parsed = parse_fa3_xml(document("EUR", COMPANY_NIP));
    ASSERT_TRUE(parsed) << parsed.error();
    const std::vector<std::int64_t> ids{42};
    const auto p = parsed_invoice_to_create_payload(*parsed, COMPANY_NIP, ids, {});
    EXPECT_EQ(p.direction, records::Direction::issued);
    EXPECT_EQ(p.invoice_number, "FV/7");
    EXPECT_EQ(p.period_start, "2026-01-01");
    EXPECT_EQ(p.contractor_name, "Käufer");  // the buyer of an issued invoice
    EXPECT_EQ(p.contractor_tax_id_type, "VAT_EU");
    // The country prefix and number stand in separate elements, DE and 123456789, and are joined
    // here. Such a buyer has no Polish NIP, so contractor_nip stays unset.
    EXPECT_EQ(p.contractor_tax_id_value, "DE123456789");
    EXPECT_FALSE(p.contractor_nip);
    EXPECT_EQ(p.contractor_address_line1, "Hauptstr. 5");
    EXPECT_EQ(p.contractor_is_gv, true);
    EXPECT_FALSE(p.contractor_id);
    // Two rates must not be mixed up: 4.31 comes from KursWaluty in the line item, while 4.25
    // below comes from KursUmowny in the transaction terms and takes the issue date as its date.
    EXPECT_EQ(p.vat_exchange_rate, 4.31);
    ASSERT_TRUE(p.exchange_rate_info);
    EXPECT_EQ(p.exchange_rate_info->rate, 4.25);
    EXPECT_EQ(p.exchange_rate_info->date, "2026-02-01");
    EXPECT_FALSE(p.exchange_rate_info->table_no);
    EXPECT_EQ(p.payment_method, "transfer");
    EXPECT_TRUE(p.bank_accounts.empty());  // accounts are not taken from the document
    // In the annotations 1 means yes and 2 means no: P_18 is 1, P_18A is 2. The no is carried as
    // an explicit false, not as a missing value.
    EXPECT_TRUE(p.is_reverse_charge);
    EXPECT_EQ(p.is_split_payment, false);
    EXPECT_FALSE(p.use_iban);
    EXPECT_FALSE(p.notes);
    EXPECT_FALSE(p.advance_invoice_ids);
    // The field is an optional within an optional, so the expected list has to be wrapped twice to
    // compare.
    EXPECT_EQ(p.original_invoice_ids, std::optional(std::optional(ids)));
    // No references were passed in, yet the field is present with an empty list, which differs
    // from being absent. Both layers are checked before the list is read.
    ASSERT_TRUE(p.corrected_invoice_refs && *p.corrected_invoice_refs);
    EXPECT_TRUE((*p.corrected_invoice_refs)->empty());
    ASSERT_EQ(p.line_items.size(), 1u);
    EXPECT_EQ(p.line_items[0].name, "Usługa");
    EXPECT_EQ(p.line_items[0].quantity, 4);
    EXPECT_EQ(p.line_items[0].unit_net_price, 25);
    EXPECT_EQ(p.line_items[0].gtu_code, "GTU_12");
    EXPECT_EQ(p.line_items[0].is_before_correction, false);
    EXPECT_FALSE(p.line_items[0].unit_gross_price);
    ASSERT_EQ(p.additional_subjects.size(), 1u);
    // The document has RolaInna and OpisRoli for this party but no Rola element.
    EXPECT_EQ(p.additional_subjects[0].rola, 1);  // none in the document
    EXPECT_EQ(p.additional_subjects[0].nip, "1234563218");
    EXPECT_EQ(p.additional_subjects[0].tax_id_type, "NIP");
    EXPECT_EQ(p.additional_subjects[0].opis_roli, "Inny");
    ASSERT_EQ(p.payment_adjustments.size(), 1u);
    // The source text has leading and trailing spaces, a line break and runs of spaces; all of it
    // shrinks to single spaces between words.
    EXPECT_EQ(p.payment_adjustments[0].reason, "Opłata za przesyłkę");
}

// What the request cannot carry is named once per kind, however often the document holds it.
TEST(ImportPayload, UncarriedKindsAreNamedOncePerKind) {
    std::string xml = document("PLN", COMPANY_NIP);
    // The anchor is searched for anew on each call, so earlier insertions cannot shift the
    // position. ASSERT_ in a lambda leaves only the lambda: a missing anchor is reported, and the
    // test goes on with the text unchanged.
    auto insert_after = [&xml](const std::string& anchor, const std::string& text) {
        const auto at = xml.find(anchor);
        ASSERT_NE(at, std::string::npos) << anchor;
        xml.insert(at + anchor.size(), text);
    };
    insert_after("<AdresL2>00-001 Warszawa</AdresL2></Adres>",
                 "<DaneKontaktowe><Email>biuro@example.pl</Email></DaneKontaktowe>");
    insert_after("<JST>2</JST><GV>1</GV>",
                 "<DaneKontaktowe><Telefon>123</Telefon></DaneKontaktowe><NrKlienta>K-7</NrKlienta>");
    insert_after("<NrWierszaFa>1</NrWierszaFa>", "<UU_ID>aaa-1</UU_ID>");
    // The second line item brings a second UU_ID, just as contact details were added for both
    // seller and buyer. Each pair must still give one warning.
    insert_after("</FaWiersz>", "<FaWiersz><NrWierszaFa>2</NrWierszaFa><UU_ID>aaa-2</UU_ID><P_7>Druga</P_7>"
                                "<P_8B>1</P_8B><P_9A>0</P_9A><P_11>0</P_11><P_12>23</P_12></FaWiersz>");
    insert_after("<KursUmowny>4.25</KursUmowny>",
                 "<WarunkiDostawy>FCA</WarunkiDostawy><Transport><RodzajTransportu>3</RodzajTransportu></Transport>");
    auto parsed = parse_fa3_xml(xml);
    ASSERT_TRUE(parsed) << parsed.error();
    const auto warnings = uncarried_content_warnings(*parsed);
    for (const char* kind : {"numer klienta nabywcy (NrKlienta)", "dane kontaktowe stron (DaneKontaktowe)",
                             "unikalne identyfikatory pozycji (UU_ID)", "warunki dostawy (WarunkiTransakcji/WarunkiDostawy)",
                             "dane transportu (WarunkiTransakcji/Transport)"}) {
        // Counting matches by substring catches both faults: 0 means the kind was not named, 2
        // that it was repeated.
        const auto named = std::count_if(warnings.begin(), warnings.end(), [kind](const std::string& w) {
            return w.find(kind) != std::string::npos;
        });
        EXPECT_EQ(named, 1) << kind;
    }
}

TEST(ImportPayload, AFooterIsNamedInAWholeSentence) {
    std::string xml = document("PLN", COMPANY_NIP);
    const auto end = xml.find("</Faktura>");
    ASSERT_NE(end, std::string::npos);
    // Inserting at the position of the closing tag makes the footer the last child of the root.
    xml.insert(end, "<Stopka><Informacje><StopkaFaktury>Dziękujemy</StopkaFaktury></Informacje></Stopka>");
    auto parsed = parse_fa3_xml(xml);
    ASSERT_TRUE(parsed) << parsed.error();
    const auto warnings = uncarried_content_warnings(*parsed);
    // The whole sentence is compared, so the Polish case ending of "stopkę" is checked too. It is
    // searched for in the list because other warnings, such as the one about bank accounts, may
    // stand beside it.
    EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                        "Plik XML zawiera stopkę faktury (Stopka), czego faktura w programie nie przechowuje — te "
                        "dane nie zostały przeniesione."),
              warnings.end());
}

// Batch numbers and a settlement item of 0 have no place on the invoice: each is named, not
// dropped without a word; the item of 5 is carried as before.
TEST(ImportPayload, BatchNumbersAndZeroSettlementItemsAreNamed) {
    std::string xml = document("PLN", COMPANY_NIP);
    // Unlike the helper in the test above, this one puts the text in front of the anchor.
    auto insert = [&xml](const std::string& before, const std::string& text) {
        const auto at = xml.find(before);
        ASSERT_NE(at, std::string::npos) << before;
        xml.insert(at, text);
    };
    insert("<KursUmowny>", "<NrPartiiTowaru>P-1</NrPartiiTowaru><NrPartiiTowaru>P-2</NrPartiiTowaru>");
    // The deduction lands between the existing charge of 5 and the total. Its reason holds a line
    // break, which must appear as a single space in the warning.
    insert("<DoZaplaty>", "<Odliczenia><Kwota>0.00</Kwota><Powod>Rabat\n  posezonowy</Powod></Odliczenia>");
    auto parsed = parse_fa3_xml(xml);
    ASSERT_TRUE(parsed) << parsed.error();
    const auto warnings = uncarried_content_warnings(*parsed);
    const auto has = [&](const std::string& text) {
        return std::count(warnings.begin(), warnings.end(), text);
    };
    EXPECT_EQ(has("Plik XML zawiera numery partii towaru (WarunkiTransakcji/NrPartiiTowaru), czego faktura w "
                  "programie nie przechowuje — te dane nie zostały przeniesione."),
              1);
    EXPECT_EQ(has("Pozycja rozliczenia z pliku XML bez kwoty lub z kwotą 0 (powód: „Rabat posezonowy”) nie została "
                  "przeniesiona — nie zmienia kwoty do zapłaty."),
              1);
    // Of the two settlement items, only the charge of 5 reaches the request.
    const auto p = parsed_invoice_to_create_payload(*parsed, COMPANY_NIP, {}, {});
    ASSERT_EQ(p.payment_adjustments.size(), 1u);
    EXPECT_EQ(p.payment_adjustments[0].amount, 5);
}

TEST(ImportPayload, ReceivedPlnDocumentTakesTheSellerAndNoRates) {
    auto parsed = parse_fa3_xml(document("PLN", "1234563218"));
    ASSERT_TRUE(parsed) << parsed.error();
    // The seller is not the company, so the invoice is received and the contractor is taken from
    // the seller. The buyer here is a German firm, so the direction does not depend on finding the
    // company as buyer.
    const auto p = parsed_invoice_to_create_payload(*parsed, COMPANY_NIP, {}, {});
    EXPECT_EQ(p.direction, records::Direction::received);
    EXPECT_EQ(p.contractor_name, "Sprzedawca");
    EXPECT_EQ(p.contractor_nip, "1234563218");
    // The single address line "Długa 5/3" is split into street, building and apartment, and the
    // postal code is separated from the city.
    EXPECT_EQ(p.contractor_street, "Długa");
    EXPECT_EQ(p.contractor_building_number, "5");
    EXPECT_EQ(p.contractor_apartment_number, "3");
    EXPECT_EQ(p.contractor_city, "Warszawa");
    // The document still contains both 4.31 and 4.25; with PLN as its currency neither is carried
    // over.
    EXPECT_FALSE(p.vat_exchange_rate);
    EXPECT_FALSE(p.exchange_rate_info);
}

TEST(ImportPayload, CommandAnswersWithPayloadFlagAndWarnings) {
    test::TempDir dir;
    auto pool = db::create_pool(dir.path(), records::KsefEnvironment::test);
    ASSERT_TRUE(pool) << pool.error();
    {
        // The inner block hands the connection back to the pool before parse_invoice_xml is called
        // with that pool.
        auto conn = pool->acquire();
        SQLite::Statement(conn->db(), "INSERT INTO company_config (id, company_name, nip) VALUES (1, 'F', '5260250274')")
            .exec();
        SQLite::Statement(conn->db(), "INSERT INTO invoices (company_id, direction, invoice_number, issue_date) VALUES "
                                      "(1, 'received', 'FV/7', '2026-01-01')")
            .exec();
    }
    auto result = parse_invoice_xml(*pool, 1, document("EUR", COMPANY_NIP));
    ASSERT_TRUE(result) << result.error();
    // The stored FV/7 is a received invoice dated 2026-01-01, while the document is issued and
    // dated 2026-02-01. The flag is raised all the same, so a difference in direction and date
    // does not clear it.
    EXPECT_TRUE(result->duplicate_exists);
    // The document's account is the one thing the request leaves out.
    ASSERT_EQ(result->warnings.size(), 1u);
    EXPECT_TRUE(result->warnings[0].starts_with("Rachunki bankowe z pliku XML nie zostały przeniesione"));
    const auto json = records::to_ordered_json(*result);
    ASSERT_TRUE(json.is_object());
    // The ordered JSON keeps its keys in insertion order, so walking the iterator checks the order
    // and not just their presence.
    auto it = json.begin();
    EXPECT_EQ(it.key(), "payload");
    EXPECT_EQ((++it).key(), "duplicate_exists");
    EXPECT_EQ((++it).key(), "warnings");
    EXPECT_EQ(json["payload"]["invoice_number"], "FV/7");
    EXPECT_EQ(json["payload"]["direction"], "issued");
}

}  // namespace
}  // namespace fakton::invoice_xml
