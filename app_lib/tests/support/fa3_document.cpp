/*
 * Assembles a one-line invoice as a single XML string, with the seller NIP, number and issue date
 * filled in and the rest fixed.
 */
#include "support/fa3_document.hpp"

#include <string>

namespace fakton::test {

namespace {

// Goes character by character, so an ampersand it has just written is not escaped again. Quotes
// stay as they are, which is enough because the results are placed in element text, not in
// attributes.
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string small_fa3_document(std::string_view seller_nip, std::string_view number, std::string_view issue_date) {
    // A std::string because the text below is joined with +. The date goes in unescaped, so
    // callers pass a plain date such as 2025-06-26.
    const std::string date(issue_date);
    // The amounts below depend on each other: 100.00 net at 23 % gives 23.00 tax and 123.00 in
    // total. The second literal needs its X delimiter because its text has a bracket followed by a
    // quote, which would end a plain raw string.
    return R"(<?xml version="1.0" encoding="UTF-8"?><Faktura xmlns="http://crd.gov.pl/wzor/2025/06/25/13775/"><Naglowek>)"
           R"X(<KodFormularza kodSystemowy="FA (3)" wersjaSchemy="1-0E">FA</KodFormularza><WariantFormularza>3</WariantFormularza>)X"
           "<DataWytworzeniaFa>2026-02-10T10:00:00Z</DataWytworzeniaFa></Naglowek>"
           "<Podmiot1><DaneIdentyfikacyjne><NIP>" + escaped(seller_nip) + "</NIP><Nazwa>Sprzedawca</Nazwa>"
           "</DaneIdentyfikacyjne><Adres><KodKraju>PL</KodKraju><AdresL1>ul. Prosta 1</AdresL1></Adres></Podmiot1>"
           "<Podmiot2><DaneIdentyfikacyjne><NIP>1234563218</NIP><Nazwa>Nabywca</Nazwa></DaneIdentyfikacyjne>"
           "<Adres><KodKraju>PL</KodKraju><AdresL1>ul. Długa 5</AdresL1></Adres><JST>2</JST><GV>2</GV></Podmiot2>"
           "<Fa><KodWaluty>PLN</KodWaluty><P_1>" + date + "</P_1><P_2>" + escaped(number) +
           "</P_2><P_13_1>100.00</P_13_1><P_14_1>23.00</P_14_1><P_15>123.00</P_15>"
           "<Adnotacje><P_16>2</P_16><P_17>2</P_17><P_18>2</P_18><P_18A>2</P_18A><Zwolnienie><P_19N>1</P_19N>"
           "</Zwolnienie><NoweSrodkiTransportu><P_22N>1</P_22N></NoweSrodkiTransportu><P_23>2</P_23>"
           "<PMarzy><P_PMarzyN>1</P_PMarzyN></PMarzy></Adnotacje><RodzajFaktury>VAT</RodzajFaktury>"
           "<FaWiersz><NrWierszaFa>1</NrWierszaFa><P_7>Usługa</P_7><P_8A>szt.</P_8A><P_8B>1</P_8B>"
           "<P_9A>100.00</P_9A><P_11>100.00</P_11><P_12>23</P_12></FaWiersz></Fa></Faktura>";
}

}  // namespace fakton::test
