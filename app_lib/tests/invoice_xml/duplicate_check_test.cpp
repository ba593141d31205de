/*
 * Checks how an invoice copy held by KSeF is downloaded and how it is compared with the document
 * that was sent. The comparison test runs on small documents from invoice() that differ in chosen
 * fields, and on hashes of earlier sends. The download tests script replies on a fake server, call
 * fetch_original once per reply and expect either the body or a particular error.
 */
#include "invoice_xml/duplicate_check.hpp"

#include <gtest/gtest.h>

#include "crypto/aes.hpp"
#include "ksef/client.hpp"
#include "support/fake_ksef.hpp"

namespace fakton::invoice_xml {
namespace {

// Gives the Base64 form of the digest, the form in which match_original takes the hashes of
// earlier sends. The cast only views the characters as bytes; nothing is converted.
std::string sha256_of(const std::string& bytes) {
    return crypto::sha256_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A small FA(3) document; a buyer without NIP when `buyer_nip` is empty.
std::string invoice(const std::string& buyer_nip, const std::string& gross, const std::string& currency = "PLN",
                    const std::string& issue_date = "2026-02-01", const std::string& created = "2026-02-01T10:00:00Z") {
    const std::string buyer = buyer_nip.empty() ? "<BrakID>1</BrakID>" : "<NIP>" + buyer_nip + "</NIP>";
    // Seller and invoice number are fixed, so two documents differ only in the arguments. The
    // second piece needs the delimiter X because its text "FA (3)" contains a parenthesis followed
    // by a quote, which would end a plain raw string.
    return R"(<?xml version="1.0" encoding="UTF-8"?><Faktura xmlns="http://crd.gov.pl/wzor/2025/06/25/13775/"><Naglowek>)"
           R"X(<KodFormularza kodSystemowy="FA (3)" wersjaSchemy="1-0E">FA</KodFormularza><WariantFormularza>3</WariantFormularza>)X"
           "<DataWytworzeniaFa>" + created + "</DataWytworzeniaFa></Naglowek>"
           "<Podmiot1><DaneIdentyfikacyjne><NIP>5260250274</NIP><Nazwa>S</Nazwa></DaneIdentyfikacyjne>"
           "<Adres><KodKraju>PL</KodKraju><AdresL1>A</AdresL1></Adres></Podmiot1>"
           "<Podmiot2><DaneIdentyfikacyjne>" + buyer + "<Nazwa>B</Nazwa></DaneIdentyfikacyjne></Podmiot2>"
           "<Fa><KodWaluty>" + currency + "</KodWaluty><P_1>" + issue_date + "</P_1><P_2>FV/1</P_2>"
           "<P_15>" + gross + "</P_15><RodzajFaktury>VAT</RodzajFaktury></Fa></Faktura>";
}

// Only the very bytes make a held copy this invoice: another document that agrees on buyer,
// total, currency and date is still another document.
TEST(MatchOriginal, OnlyTheSameBytesAreOurs) {
    const std::string sent = invoice("1111111111", "1200.00");
    // Unreadable is a verdict separate from another_document. The html case is well-formed XML but
    // no invoice, and half of the sent document is broken XML; neither may pass for a different
    // invoice.
    const struct {
        const char* name;
        std::string held;
        OriginalMatch expected;
    } cases[] = {
        {"the same bytes", sent, OriginalMatch::ours},
        {"same buyer, gross, currency and date, written at another time",
         invoice("1111111111", "1200.00", "PLN", "2026-02-01", "2026-02-02T08:00:00Z"), OriginalMatch::another_document},
        {"another buyer", invoice("2222222222", "1200.00"), OriginalMatch::another_document},
        {"empty", "", OriginalMatch::unreadable},
        {"garbage", "<html>Service Unavailable</html>", OriginalMatch::unreadable},
        {"cut short", sent.substr(0, sent.size() / 2), OriginalMatch::unreadable},
    };
    for (const auto& c : cases) EXPECT_EQ(match_original(sent, c.held), c.expected) << c.name;

    // A held copy is the invoice's own too when an earlier send of it wrote its very bytes down
    // (the document was built again since); only those bytes.
    const std::string earlier = invoice("1111111111", "1200.00", "PLN", "2026-02-01", "2026-02-01T09:59:58Z");
    // Only hashes of the earlier sends are passed. The matching one is second, so looking at the
    // first entry alone would fail.
    const std::vector<std::string> sent_before = {
        sha256_of(invoice("1111111111", "1200.00", "PLN", "2026-02-01", "2026-02-01T09:00:00Z")), sha256_of(earlier)};
    EXPECT_EQ(match_original(sent, earlier, sent_before), OriginalMatch::earlier_send);
    // The bytes of the current document win even when a list of earlier sends is given.
    EXPECT_EQ(match_original(sent, sent, sent_before), OriginalMatch::ours);
    // This is one second later than the earlier send and its hash is not in the list, so agreement
    // in all other fields does not help.
    EXPECT_EQ(match_original(sent, invoice("1111111111", "1200.00", "PLN", "2026-02-01", "2026-02-01T09:59:59Z"),
                             sent_before),
              OriginalMatch::another_document);
    // Without its final character the earlier document no longer matches its hash and no longer
    // parses, hence unreadable.
    EXPECT_EQ(match_original(sent, earlier.substr(0, earlier.size() - 1), sent_before), OriginalMatch::unreadable);
    // Amounts are in hundredths. For -5 the whole part is 0, so the minus sign has to be written
    // separately and the fraction padded to 05.
    EXPECT_EQ(polish_amount(-5), "-0,05");
    EXPECT_EQ(polish_amount(123050), "1230,50");
}

TEST(FetchOriginal, HeldCopyOrErrorByStatus) {
    test::FakeKsef fake;
    auto client = *ksef::KsefClient::build(fake.base_url(), records::KsefEnvironment::test, fake.client_options());
    // The replies are used up in order, one per call below, so calls and script must stay in step.
    fake.script({test::KsefReply::json(200, "<Faktura/>"), test::KsefReply::json(503, "body not read"),
                 test::KsefReply::json(599, ""), test::KsefReply::rate_limited("15")});
    EXPECT_EQ(fetch_original(*client, "tok", "5260250274-20260201-ABCDEF012345-AB"), std::string("<Faktura/>"));
    // The message is the standard phrase for the status, not the reply's body. 599 has no such
    // phrase and falls back to "brak opisu".
    EXPECT_EQ(fetch_original(*client, "tok", "x"), std::unexpected(ksef::KsefError::http(503, "Service Unavailable")));
    EXPECT_EQ(fetch_original(*client, "tok", "x"), std::unexpected(ksef::KsefError::http(599, "brak opisu")));
    // The scripted "15" must arrive as the number 15, together with the group of requests that was
    // limited.
    EXPECT_EQ(fetch_original(*client, "tok", "x"),
              std::unexpected(ksef::KsefError::rate_limited(15, ksef::RateGroup::InvoiceDownload)));
    const auto seen = fake.requests();
    EXPECT_EQ(seen[0].path, "/invoices/ksef/5260250274-20260201-ABCDEF012345-AB");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
}

// A download that disagrees with the hash KSeF states for it is damaged, never a document.
TEST(FetchOriginal, ABodyThatDisagreesWithItsStatedHashIsAnError) {
    test::FakeKsef fake;
    auto client = *ksef::KsefClient::build(fake.base_url(), records::KsefEnvironment::test, fake.client_options());
    const std::string document = invoice("", "1");
    // The stated hash is passed apart from the body so that the two can disagree.
    auto with_hash = [&](const std::string& body, const std::string& of) {
        test::KsefReply reply{.status = 200, .body = body, .content_type = "application/xml"};
        reply.headers.emplace_back("x-ms-meta-hash", of);
        return reply;
    };
    auto sha = [](const std::string& text) {
        return crypto::sha256_base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    // The second reply sends only the first 40 bytes under the hash of the whole document. Its
    // status is still 200, so only the hash comparison can reveal the damage.
    fake.script({with_hash(document, sha(document)), with_hash(document.substr(0, 40), sha(document)).as_fault()});
    EXPECT_EQ(fetch_original(*client, "tok", "x"), document);
    auto damaged = fetch_original(*client, "tok", "x");
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error().kind, ksef::KsefError::Kind::Parse);
}

}  // namespace
}  // namespace fakton::invoice_xml
