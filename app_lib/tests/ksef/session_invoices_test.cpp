// Finding a document in an online session's invoice list by its hash: the list comes in pages,
// and only the whole list, read to its last page, can say that the session lacks the document.
#include "ksef/session_invoices.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/aes.hpp"
#include "ksef/client.hpp"
#include "support/fake_ksef.hpp"

namespace fakton::ksef {
namespace {

using test::FakeKsef;

constexpr const char* kSession = "20250626-SO-0123456789-ABCDEF0123-45";
// Twenty-five documents at ten a page give pages of 10, 10 and 5, so index 22 lies on the third.
// The counts of 3 requests in the tests follow from these two numbers.
constexpr std::size_t kDocuments = 25;
constexpr std::size_t kPage = 10;  // the server's page, whatever pageSize the client asks

std::string sha256_of(const std::string& bytes) {
    return crypto::sha256_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

class SessionInvoicesTest : public ::testing::Test {
public:
    void SetUp() override {
        auto built = KsefClient::build(fake_.base_url(), records::KsefEnvironment::test, fake_.client_options());
        ASSERT_TRUE(built.has_value());
        client_ = *built;
        token_ = fake_.issue_access_token();
        test::FakeKsefSession session{.reference = kSession};
        for (std::size_t i = 0; i < kDocuments; ++i) {
            char number[64];
            // The counter is written in hexadecimal: at index 22, i + 1 is 23, or 0x17, so the
            // number ends in 000000000017-17, as the first test expects.
            std::snprintf(number, sizeof number, "5260250274-20250626-%012zX-%02zX", i + 1, i + 1);
            const std::string xml = "<Faktura><P_2>FV/" + std::to_string(i + 1) + "/2025</P_2></Faktura>";
            session.ksef_numbers.push_back(number);
            fake_.add_invoice(
                {.session_reference = kSession, .invoice_reference = {}, .ksef_number = number, .xml = xml});
            documents_.push_back(xml);
        }
        // The session goes in last, once its list of numbers is complete; after the move `session`
        // must not be read again.
        fake_.add_session(std::move(session));
        fake_.set_page_size_cap(kPage);
    }
    // Covers the whole test so far, not one search, so a second search has to be counted as a
    // difference.
    std::vector<test::KsefRequest> listings() const {
        return fake_.requests_to(std::string("/sessions/") + kSession + "/invoices");
    }
    // A missing token, a null one and one that is not a string come back as an empty string, which
    // the tests read as the end of the list.
    static std::string next_token(const test::KsefRequest& page) {
        const auto body = nlohmann::json::parse(page.reply_body);
        return body.contains("continuationToken") && body["continuationToken"].is_string()
                   ? body["continuationToken"].get<std::string>()
                   : std::string();
    }

    FakeKsef fake_;
    std::shared_ptr<KsefClient> client_;
    std::string token_;
    std::vector<std::string> documents_;
};

TEST_F(SessionInvoicesTest, ADocumentOnALaterPageIsFoundByFollowingTheContinuationToken) {
    const std::string wanted = sha256_of(documents_[22]);  // on the third page
    auto found = find_session_invoice(*client_, token_, kSession, wanted);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    // Two layers: the outer result says whether the list could be read, the inner optional whether
    // the document is in it.
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->invoice_hash, wanted);
    EXPECT_EQ((*found)->ksef_number, "5260250274-20250626-000000000017-17");

    const auto pages = listings();
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].header("x-continuation-token"), "");
    for (std::size_t i = 1; i < pages.size(); ++i) {
        // The token from the reply to page i - 1 must come back in the request for page i; the
        // first request carries none.
        const std::string token = next_token(pages[i - 1]);
        ASSERT_FALSE(token.empty());
        EXPECT_EQ(pages[i].header("x-continuation-token"), token);
    }
    // front() is evaluated only when the expectation fails, so it does not run on an empty list.
    EXPECT_TRUE(fake_.violations().empty()) << fake_.violations().front();
}

TEST_F(SessionInvoicesTest, TheSessionLacksADocumentOnlyWhenItsLastPageIsRead) {
    auto absent = find_session_invoice(*client_, token_, kSession, sha256_of("<Faktura>inna</Faktura>"));
    ASSERT_TRUE(absent.has_value()) << absent.error().to_string();
    EXPECT_FALSE(absent->has_value());
    const auto pages = listings();
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_FALSE(next_token(pages[1]).empty());
    EXPECT_EQ(next_token(pages.back()), "");

    // A later page out of reach leaves the question open: an error, never "not there".
    const std::size_t before = listings().size();
    fake_.fail_session_listings(1, 2);
    auto unread = find_session_invoice(*client_, token_, kSession, sha256_of("<Faktura>inna</Faktura>"));
    ASSERT_FALSE(unread.has_value());
    // The failed search made three requests of its own, and the last was still answered with 503.
    EXPECT_EQ(listings().size() - before, 3u);
    EXPECT_EQ(listings().back().reply_status, 503);
}

}  // namespace
}  // namespace fakton::ksef
