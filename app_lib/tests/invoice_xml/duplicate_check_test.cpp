#include "invoice_xml/duplicate_check.hpp"

#include <gtest/gtest.h>

#include "ksef/client.hpp"
#include "support/fake_ksef.hpp"

namespace fakton::invoice_xml {
namespace {

// A small FA(3) document; a buyer without NIP when `buyer_nip` is empty.
std::string invoice(const std::string& buyer_nip, const std::string& gross, const std::string& currency = "PLN",
                    const std::string& issue_date = "2026-02-01", const std::string& created = "2026-02-01T10:00:00Z") {
    const std::string buyer = buyer_nip.empty() ? "<BrakID>1</BrakID>" : "<NIP>" + buyer_nip + "</NIP>";
    return R"(<?xml version="1.0" encoding="UTF-8"?><Faktura xmlns="http://crd.gov.pl/wzor/2025/06/25/13775/"><Naglowek>)"
           R"X(<KodFormularza kodSystemowy="FA (3)" wersjaSchemy="1-0E">FA</KodFormularza><WariantFormularza>3</WariantFormularza>)X"
           "<DataWytworzeniaFa>" + created + "</DataWytworzeniaFa></Naglowek>"
           "<Podmiot1><DaneIdentyfikacyjne><NIP>5260250274</NIP><Nazwa>S</Nazwa></DaneIdentyfikacyjne>"
           "<Adres><KodKraju>PL</KodKraju><AdresL1>A</AdresL1></Adres></Podmiot1>"
           "<Podmiot2><DaneIdentyfikacyjne>" + buyer + "<Nazwa>B</Nazwa></DaneIdentyfikacyjne></Podmiot2>"
           "<Fa><KodWaluty>" + currency + "</KodWaluty><P_1>" + issue_date + "</P_1><P_2>FV/1</P_2>"
           "<P_15>" + gross + "</P_15><RodzajFaktury>VAT</RodzajFaktury></Fa></Faktura>";
}

TEST(ConfirmDuplicate, SameSubstanceIsADuplicateAndDifferencesAreListed) {
    const struct {
        const char* name;
        std::string sent;
        std::string held;
        std::optional<std::string> expected;
    } cases[] = {
        {"same substance, another time of writing", invoice("1111111111", "1200.00"),
         invoice("1111111111", "1200.00", "PLN", "2026-02-01", "2026-02-02T08:00:00Z"), std::nullopt},
        {"grosze decide", invoice("", "99.999"), invoice("", "100.00"), std::nullopt},
        {"buyer and total",
         invoice("1111111111", "1200.00"), invoice("2222222222", "1230.00"),
         "KSeF ma już inną fakturę o numerze FV/1: identyfikator nabywcy 1111111111 (w KSeF 2222222222), kwota "
         "brutto 1200,00 (w KSeF 1230,00). Jeśli to osobny dokument, nadaj tej fakturze nowy numer."},
        {"one grosz", invoice("", "100.01"), invoice("", "100.00"),
         "KSeF ma już inną fakturę o numerze FV/1: kwota brutto 100,01 (w KSeF 100,00). Jeśli to osobny dokument, "
         "nadaj tej fakturze nowy numer."},
        {"currency and date", invoice("", "1", "EUR", "2026-02-02"), invoice("", "1", "PLN", "2026-02-01"),
         "KSeF ma już inną fakturę o numerze FV/1: waluta EUR (w KSeF PLN), data wystawienia 2026-02-02 (w KSeF "
         "2026-02-01). Jeśli to osobny dokument, nadaj tej fakturze nowy numer."},
    };
    for (const auto& c : cases) EXPECT_EQ(confirm_duplicate(c.sent, c.held, "FV/1"), c.expected) << c.name;
}

TEST(ConfirmDuplicate, FetchAndParseFailuresNameTheirSide) {
    const std::string good = invoice("", "1");
    auto missing = confirm_duplicate(good, std::unexpected(ksef::KsefError::http(404, "Not Found").to_string()), "FV/1");
    EXPECT_EQ(missing, "KSeF ma już fakturę o tym numerze (FV/1), ale aplikacja nie mogła jej pobrać do porównania "
                       "(KSeF HTTP error 404: Not Found). Sprawdź fakturę w KSeF.");
    auto bad_sent = confirm_duplicate("<nie/>", good, "FV/1");
    ASSERT_TRUE(bad_sent.has_value());
    EXPECT_NE(bad_sent->find("(wysłanej: "), std::string::npos) << *bad_sent;
    auto bad_held = confirm_duplicate(good, std::string("<nie/>"), "FV/1");
    ASSERT_TRUE(bad_held.has_value());
    EXPECT_NE(bad_held->find("(pierwotnej: "), std::string::npos) << *bad_held;
    EXPECT_EQ(polish_amount(-5), "-0,05");
    EXPECT_EQ(polish_amount(123050), "1230,50");
}

TEST(FetchOriginal, HeldCopyOrErrorByStatus) {
    test::FakeKsef fake;
    auto client = *ksef::KsefClient::build(fake.base_url(), records::KsefEnvironment::test, fake.client_options());
    fake.script({test::KsefReply::json(200, "<Faktura/>"), test::KsefReply::json(503, "body not read"),
                 test::KsefReply::json(599, ""), test::KsefReply::rate_limited("15")});
    EXPECT_EQ(fetch_original(*client, "tok", "5260250274-20260201-ABCDEF012345-AB"), std::string("<Faktura/>"));
    EXPECT_EQ(fetch_original(*client, "tok", "x"), std::unexpected(ksef::KsefError::http(503, "Service Unavailable")));
    EXPECT_EQ(fetch_original(*client, "tok", "x"), std::unexpected(ksef::KsefError::http(599, "brak opisu")));
    EXPECT_EQ(fetch_original(*client, "tok", "x"),
              std::unexpected(ksef::KsefError::rate_limited(15, ksef::RateGroup::InvoiceDownload)));
    const auto seen = fake.requests();
    EXPECT_EQ(seen[0].path, "/invoices/ksef/5260250274-20260201-ABCDEF012345-AB");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
}

}  // namespace
}  // namespace fakton::invoice_xml
