/*
 * Runs the UPO fetch and the search for a UPO's session against a fake KSeF server and a database
 * in a temporary directory. The server answers either from the invoices and sessions added to it
 * or from replies queued with script(), some of them bound to a route. A lookup goes straight to a
 * remembered session; without one it reads session listings, then lists a session's invoices or
 * probes it for the UPO. What it learns stays in database tables and shapes the next lookup, so
 * the order of calls within a test matters. The window, NIP and verification helpers are checked
 * without the fixture.
 */
#include "ksef/upo_lookup.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "crypto/aes.hpp"
#include "invoice_xml/upo_parse.hpp"
#include "ksef/client.hpp"
#include "ksef/upo.hpp"
#include "support/fake_ksef.hpp"
#include "support/temp_dir.hpp"

namespace fakton::ksef {
namespace {

using namespace std::chrono;
using test::FakeKsef;
using test::FakeKsefInvoice;
using test::FakeKsefSession;
using test::KsefReply;

constexpr std::string_view kNumber = "5260250274-20250626-0123456789AB-CD";
// The same day as the date inside kNumber. The two must change together, since the outcome of a
// refused UPO depends on how `today` relates to it.
constexpr year_month_day kAccepted{year(2025), month(6), day(26)};

class UpoTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::create_pool(dir_.path(), records::KsefEnvironment::test);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        // The pool can only be made once the directory exists and opening has succeeded, so the
        // member is an optional filled here and the tests may dereference it.
        pool_.emplace(std::move(*opened));
        client_ = *KsefClient::build(fake_.base_url(), records::KsefEnvironment::test, fake_.client_options());
    }

    // A session of the window holding `numbers`, with their invoices known to the server.
    void add_session(const std::string& ref, std::vector<std::string> numbers, std::uint32_t total = 0) {
        // The invoices are added while `numbers` is still whole; the session below moves the
        // vector away, so the two steps cannot be swapped.
        for (const auto& number : numbers) {
            fake_.add_invoice(FakeKsefInvoice{.session_reference = ref, .invoice_reference = {},
                                              .ksef_number = number, .xml = "<Faktura><P_2>FV/1</P_2></Faktura>"});
        }
        FakeKsefSession session{.reference = ref, .ksef_numbers = std::move(numbers)};
        // A total of 0 means "not given" and leaves the count the session has by default.
        if (total > 0) session.total_invoice_count = total;
        fake_.add_session(std::move(session));
    }

    // Reads the first column of the first row. It suits COUNT(*), which yields a row even over an
    // empty table; a query that may return no rows does not belong here.
    int rows(const std::string& sql) {
        auto conn = pool_->acquire();
        SQLite::Statement query(conn->db(), sql);
        query.executeStep();
        return query.getColumn(0).getInt();
    }

    // The 1 is the same one the tests pass to remember_session, so both work on the same rows. By
    // default the lookup happens on the day of acceptance, when a 404 for the UPO means "not yet"
    // and not "unavailable".
    KsefResult<UpoLookup> lookup(std::string_view number, year_month_day today = kAccepted) {
        return find_and_fetch_upo(*pool_, *client_, token_, 1, number, today);
    }

    // Members are destroyed in reverse order, so the pool goes before the directory that holds its
    // database, and the client handle before the server it talks to. Keep dir_ above pool_ and
    // fake_ above client_.
    test::TempDir dir_;
    FakeKsef fake_;
    std::optional<db::Pool> pool_;
    std::shared_ptr<KsefClient> client_;
    // Enough while replies are scripted. A test that wants the server's own answer to an
    // authorised request first replaces it with an issued token.
    std::string token_ = "unused";
};

TEST_F(UpoTest, TheServedReceiptIsSchemaValidAndReadsBack) {
    add_session("20250626-SO-0000000001-0000000001-01", {std::string(kNumber)});
    auto upo = fake_.upo_for(kNumber);
    EXPECT_EQ(test::upo_schema_errors(upo), "");
    auto parsed = invoice_xml::upo_document_for(upo, kNumber);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->ksef_number, kNumber);
    // Must equal, byte for byte, the XML add_session stores: the verification code in the UPO is
    // the Base64 SHA-256 of that invoice, not of the UPO itself.
    const std::string xml = "<Faktura><P_2>FV/1</P_2></Faktura>";
    EXPECT_EQ(parsed->verification_code,
              crypto::sha256_base64(std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size())));
}

// The receipt's bytes against the SHA-256 KSeF states for them: a difference is a transfer
// fault (fetched again later), never a receipt.
TEST_F(UpoTest, AReceiptWhoseBytesDifferFromTheStatedHashIsATransferFault) {
    add_session("20250626-SO-0000000001-0000000001-01", {std::string(kNumber)});
    fake_.script_faults();
    const std::string upo = fake_.upo_for(kNumber);
    ASSERT_FALSE(upo.empty());
    const auto hash = [](std::string_view bytes) {
        return crypto::sha256_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    };
    // With no hash stated there is nothing to compare, and the UPO is taken. One extra blank in
    // the hashed bytes is enough for a refusal, and so is a value that cannot be a SHA-256 at all.
    const struct {
        const char* name;
        std::optional<std::string> stated;
        bool taken;
    } cases[] = {
        {"stated and right", hash(upo), true},
        {"not stated", std::nullopt, true},
        {"stated for other bytes", hash(upo + " "), false},
        {"not a hash", std::string("abc"), false},
    };
    for (const auto& c : cases) {
        KsefReply reply{.status = 200, .body = upo, .content_type = "application/xml"};
        // Without a stated hash the header is left out entirely, which is a different case from
        // sending it empty.
        if (c.stated) reply.headers.emplace_back("x-ms-meta-hash", *c.stated);
        fake_.script({std::move(reply)});
        auto got = fetch_upo(*client_, "tok", "20250626-SO-0000000001-0000000001-01", kNumber);
        EXPECT_EQ(got.has_value(), c.taken) << c.name;
        if (c.taken) EXPECT_EQ(got.value_or(""), upo) << c.name;
        // Damaged on the way, said as such: no network failure, no raw hashes.
        else EXPECT_EQ(got.error(), KsefError::other(std::string(kDamagedUpo))) << c.name;
    }
}

TEST_F(UpoTest, FetchUpoClassifiesTheAnswer) {
    fake_.script_faults();
    // For a 200 the body decides: blanks before the XML are allowed and returned untouched, while
    // blanks alone and JSON are parse errors, and an empty body has a message of its own. For
    // failures the error takes KSeF's code and description if there are any; an HTML page gives
    // way to the status phrase, but plain text such as "boom" is kept.
    const struct {
        const char* name;
        KsefReply reply;
        KsefResult<std::string> expected;
    } cases[] = {
        {"leading blanks kept", KsefReply::json(200, "  \n<?xml version=\"1.0\"?><P/>"),
         std::string("  \n<?xml version=\"1.0\"?><P/>")},
        {"blanks only", KsefReply::json(200, " \n "), std::unexpected(KsefError::parse("UPO przysłane przez KSeF nie jest dokumentem XML"))},
        {"json", KsefReply::json(200, R"({"a":1})"), std::unexpected(KsefError::parse("UPO przysłane przez KSeF nie jest dokumentem XML"))},
        {"empty", KsefReply::json(200, ""), std::unexpected(KsefError::parse("KSeF przysłał puste UPO"))},
        {"429 without header", KsefReply::rate_limited(std::nullopt), std::unexpected(KsefError::rate_limited(60, RateGroup::SessionMisc))},
        // KSeF's description and code, never its raw document.
        {"404 with an error document", KsefReply::exception(404, 21178, "Brak UPO"),
         std::unexpected(KsefError::api("21178", "Brak UPO", 404))},
        {"502 page of a proxy", KsefReply{.status = 502, .body = "<html>Bad gateway</html>", .content_type = "text/html"},
         std::unexpected(KsefError::http(502, "Bad Gateway"))},
        {"500", KsefReply::json(500, "boom"), std::unexpected(KsefError::http(500, "boom"))},
    };
    // The test is the caller: each case asks once the last one's Retry-After passed.
    auto now = std::chrono::system_clock::now();
    // The clock reads `now` by reference, so moving the variable moves the server's time. Each
    // step of two minutes outlasts the 60 seconds that the 429 without a header stands for; with a
    // smaller step the cases after it could meet that wait.
    fake_.set_clock([&now] { return now; });
    for (const auto& c : cases) {
        now += std::chrono::minutes(2);
        fake_.script({c.reply});
        EXPECT_EQ(fetch_upo(*client_, "tok", "20250626-SO-0000000001-0000000001-01", kNumber), c.expected) << c.name;
    }
    const auto seen = fake_.requests();
    ASSERT_FALSE(seen.empty());
    // The first request belongs to the first case; the path carries both the session reference and
    // the KSeF number.
    EXPECT_EQ(seen[0].path, "/sessions/20250626-SO-0000000001-0000000001-01/invoices/ksef/" + std::string(kNumber) + "/upo");
    EXPECT_EQ(seen[0].header("Accept"), "application/xml");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
}

TEST_F(UpoTest, SessionMapKeepsTheLastSession) {
    EXPECT_TRUE(remember_session(*pool_, 1, kNumber, "S1"));
    EXPECT_TRUE(remember_session(*pool_, 1, kNumber, "S2"));
    // One row in total and one row for S2 together show that the second call replaced S1 and did
    // not add a row beside it.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM ksef_session_invoices"), 1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM ksef_session_invoices WHERE session_reference_number = 'S2'"), 1);
}

TEST(UpoSearchWindow, DatesComeFromTheKsefNumber) {
    // The number's date is 26 June. Sessions are searched by creation from two days before (24
    // June) to the following midnight (27 June), and by modification from one day before (25
    // June).
    EXPECT_EQ(search_window(kNumber), (UpoSearch{"2025-06-24T00:00:00Z", "2025-06-27T00:00:00Z", "2025-06-25T00:00:00Z"}));
    // In turn: a date of seven digits, a letter O in place of a zero, month 13, and no date part
    // at all. Each gives no window rather than a guessed one.
    for (const char* bad : {"5260250274-2025062-X", "5260250274-2025O626-X", "5260250274-20251326-X", "5260250274"})
        EXPECT_EQ(search_window(bad), std::nullopt) << bad;
}

TEST(UpoLinks, SellerNipAndLocalVerification) {
    EXPECT_EQ(seller_nip_from_ksef_number(kNumber), "5260250274");
    // Nine digits are refused, and so is a letter among the ten: the part before the first dash
    // must be exactly ten digits.
    EXPECT_EQ(seller_nip_from_ksef_number("526025027-20250626"), std::nullopt);
    EXPECT_EQ(seller_nip_from_ksef_number("52602502A4-20250626"), std::nullopt);
    const std::string xml = "<Faktura/>\n";
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size());
    auto local = local_verification(records::KsefEnvironment::test, kNumber, "2025-06-26", bytes);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->verification_code, crypto::sha256_base64(bytes));
    // The date goes in as year-month-day and stands in the link as day-month-year. An unpadded
    // month, as in 2025-6-26 below, gives no link at all.
    EXPECT_TRUE(local->url.find("/invoice/5260250274/26-06-2025/") != std::string::npos) << local->url;
    EXPECT_EQ(local_verification(records::KsefEnvironment::test, kNumber, "2025-6-26", bytes), std::nullopt);
    // Dropping only the final newline changes the code, so the hash has to be taken over the
    // invoice's exact bytes, without trimming or reformatting.
    EXPECT_NE(local_verification(records::KsefEnvironment::test, kNumber, "2025-06-26", bytes.first(bytes.size() - 1))
                  ->verification_code,
              local->verification_code);
}

// ---------------------------------------------------------------- the search

TEST_F(UpoTest, ARememberedSessionCostsExactlyOneRequest) {
    ASSERT_TRUE(remember_session(*pool_, 1, kNumber, "20250626-SO-0000000009-0000000009-09"));
    // One reply is enough: the remembered session leads straight to the UPO request, and its 404
    // ends the lookup without a search through the listings.
    fake_.script({KsefReply::json(404, "")});
    auto result = lookup(kNumber);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<UpoNotYetAvailable>(*result));
    EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(UpoTest, AListedSessionYieldsTheReceiptAndIsRemembered) {
    // Added only so that upo_for has an invoice to make the UPO from; the listings the search
    // reads are scripted.
    add_session("20250626-SO-0000000002-0000000002-02", {std::string(kNumber)});
    // Scripted listings: the server's own would ask for a logged-in token.
    const std::string listing =
        R"({"sessions":[{"referenceNumber":"20250626-SO-0000000001-0000000001-01","status":{"code":200,"description":"ok"},"dateCreated":"2025-06-26T10:00:00Z","totalInvoiceCount":1,"successfulInvoiceCount":1,"failedInvoiceCount":0,"dateUpdated":"2025-06-26T10:05:00Z"},)"
        R"({"referenceNumber":"20250626-SO-0000000003-0000000003-03","status":{"code":200,"description":"ok"},"dateCreated":"2025-06-26T10:00:00Z","totalInvoiceCount":3,"successfulInvoiceCount":0,"failedInvoiceCount":0,"dateUpdated":"2025-06-26T10:05:00Z"},)"
        R"({"referenceNumber":"20250626-SO-0000000002-0000000002-02","status":{"code":200,"description":"ok"},"dateCreated":"2025-06-26T10:00:00Z","totalInvoiceCount":2,"successfulInvoiceCount":2,"failedInvoiceCount":0,"dateUpdated":"2025-06-26T10:05:00Z"}]})";
    // Replies in the order the search asks: the sessions, the invoices of session 01, those of
    // session 02, then the UPO. Session 03 has no successful invoices, so it costs no request and
    // needs no reply.
    fake_.script({KsefReply::json(200, listing).for_route("/sessions"),
                  KsefReply::json(200, R"({"invoices":[{"ordinalNumber":1,"referenceNumber":"20250626-EE-0000000001-0000000000-01","invoiceHash":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=","invoicingDate":"2025-06-26T10:15:30.123+00:00","ksefNumber":"5260250274-20250626-111111111111-11","status":{"code":200,"description":"ok"}}]})")
                      .for_route("/invoices"),
                  KsefReply::json(200, std::string(R"({"invoices":[{"ordinalNumber":2,"referenceNumber":"20250626-EE-0000000002-0000000000-02","invoiceHash":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=","invoicingDate":"2025-06-26T10:15:30.123+00:00","ksefNumber":"5260250274-20250626-222222222222-22","status":{"code":200,"description":"ok"}},{"ordinalNumber":3,"referenceNumber":"20250626-EE-0000000003-0000000000-03","invoiceHash":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=","invoicingDate":"2025-06-26T10:15:30.123+00:00","ksefNumber":")") +
                                           std::string(kNumber) + R"(","status":{"code":200,"description":"ok"}}]})")
                      .for_route("/invoices"),
                  KsefReply{.status = 200, .body = fake_.upo_for(kNumber), .content_type = "application/xml"}.for_route("/upo")});
    auto result = lookup(kNumber);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    ASSERT_TRUE(std::holds_alternative<UpoFound>(*result));
    EXPECT_EQ(std::get<UpoFound>(*result).session_reference, "20250626-SO-0000000002-0000000002-02");
    // One number from session 01 and two from session 02: the other invoices seen on the way are
    // remembered too, so a later lookup for them can go straight to their session.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM ksef_session_invoices"), 3);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM ksef_scanned_sessions"), 1);  // the first, fully read and final

    const auto seen = fake_.requests();
    ASSERT_EQ(seen.size(), 4u);
    // The window taken from kNumber in query form, with each colon escaped as %3A. Online sessions
    // are listed first.
    EXPECT_EQ(seen[0].target,
              "/v2/sessions?sessionType=Online&pageSize=1000&dateCreatedFrom=2025-06-24T00%3A00%3A00Z"
              "&dateCreatedTo=2025-06-27T00%3A00%3A00Z&dateModifiedFrom=2025-06-25T00%3A00%3A00Z");
    EXPECT_EQ(seen[1].target, "/v2/sessions/20250626-SO-0000000001-0000000001-01/invoices?pageSize=1000");
}

TEST_F(UpoTest, BudgetsEndTheSearchAndScannedSessionsAreSkippedNextTime) {
    std::string sessions;
    for (int i = 0; i < 11; ++i) {
        if (!sessions.empty()) sessions += ",";
        // 10 + i runs from 10 to 20, always two digits, so the eleven references are distinct and
        // equally long. The total of 1000 still fits one invoice page of pageSize=1000, so these
        // sessions are listed and not probed.
        sessions += R"({"referenceNumber":"20250626-SO-00000000)" + std::to_string(10 + i) + "-0000000000-00" +
                    R"(","status":{"code":200,"description":"ok"},"dateCreated":"2025-06-26T10:00:00Z","totalInvoiceCount":1000,"successfulInvoiceCount":1,"failedInvoiceCount":0,"dateUpdated":"2025-06-26T10:05:00Z"})";
    }
    const KsefReply page = KsefReply::json(200, R"({"sessions":[)" + sessions + "]}").for_route("/sessions");
    const KsefReply other = KsefReply::json(200, R"({"invoices":[{"ordinalNumber":4,"referenceNumber":"20250626-EE-0000000004-0000000000-04","invoiceHash":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=","invoicingDate":"2025-06-26T10:15:30.123+00:00","ksefNumber":"5260250274-20250626-999999999999-99","status":{"code":200,"description":"ok"}}]})")
                                .for_route("/invoices");
    fake_.script({page});
    // Ten invoice listings for eleven sessions: the search has to stop after the tenth, and the
    // result must say that the budget ended it, not that the window was read through.
    for (int i = 0; i < 10; ++i) fake_.script({other});
    auto first = lookup(kNumber);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<UpoNotFound>(*first));
    EXPECT_EQ(std::get<UpoNotFound>(*first).sessions_examined, 10u);
    EXPECT_TRUE(std::get<UpoNotFound>(*first).budget_exhausted);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM ksef_scanned_sessions"), 10);

    // Next time only the eleventh is read; then the Batch listing comes up empty.
    fake_.script({page, other, KsefReply::json(200, R"({"sessions":[]})").for_route("/sessions")});
    auto second = lookup(kNumber);
    ASSERT_TRUE(second.has_value());
    // The ten sessions recorded as scanned are passed over without a request and do not count
    // against the budget, so repeated lookups move forward through a long list.
    EXPECT_EQ(std::get<UpoNotFound>(*second).sessions_examined, 1u);
    EXPECT_FALSE(std::get<UpoNotFound>(*second).budget_exhausted);
}

TEST_F(UpoTest, LargeSessionsAreProbedAndMissesRecorded) {
    // 1001 invoices are one more than a page of 1000, so the search asks each session directly for
    // the UPO instead of listing its invoices. The two sessions differ in status: 200 is final,
    // 150 is still in progress.
    const std::string sessions =
        R"({"sessions":[{"referenceNumber":"20250626-SO-0000000000-0000000000-01","status":{"code":200,"description":"ok"},"dateCreated":"2025-06-26T10:00:00Z","totalInvoiceCount":1001,"successfulInvoiceCount":5,"failedInvoiceCount":0,"dateUpdated":"2025-06-26T10:05:00Z"},)"
        R"({"referenceNumber":"20250626-SO-0000000000-0000000000-02","status":{"code":150,"description":"w toku"},"dateCreated":"2025-06-26T10:00:00Z","totalInvoiceCount":1001,"successfulInvoiceCount":5,"failedInvoiceCount":0,"dateUpdated":"2025-06-26T10:05:00Z"}]})";
    // One sessions listing, one probe for each large session, then a second listing that comes
    // back empty and ends the search.
    fake_.script({KsefReply::json(200, sessions).for_route("/sessions"), KsefReply::json(404, "").for_route("/upo"),
                  KsefReply::json(404, "").for_route("/upo"), KsefReply::json(200, R"({"sessions":[]})").for_route("/sessions")});
    auto result = lookup(kNumber);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(std::get<UpoNotFound>(*result).sessions_examined, 2u);
    // Only the final session is recorded as a miss; the open one is looked at again later.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM ksef_upo_probe_misses WHERE session_reference_number = '20250626-SO-0000000000-0000000000-01'"), 1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM ksef_upo_probe_misses"), 1);
}

// The remembered session stays in place through all cases, so each lookup needs just the one
// scripted reply. A 400 counts as "not there" only with code 21178; another code, or a body that
// is not KSeF's, must surface as an error, or a faulty request would pass for a missing UPO.
TEST_F(UpoTest, OnlyKsefsNotFoundAnswersMeanTheUpoIsNotInTheSession) {
    fake_.script_faults();
    const std::string session = "20250626-SO-0000000001-0000000001-01";
    ASSERT_TRUE(remember_session(*pool_, 1, kNumber, session));
    struct Case {
        const char* name;
        KsefReply reply;
        bool not_in_session;
        // Read only when not_in_session is false, so the other rows leave it at its default.
        KsefError error = {};  // otherwise
    };
    const std::vector<Case> cases{
        {"400 with code 21178", KsefReply::exception(400, 21178, "Nie znaleziono UPO dla podanych kryteriów."), true},
        {"404", KsefReply::json(404, ""), true},
        {"404 with an error document", KsefReply::exception(404, 21178, "Brak UPO"), true},
        {"400 validation error", KsefReply::exception(400, 21405, "Błąd walidacji danych wejściowych."), false,
         KsefError::api("21405", "Błąd walidacji danych wejściowych.", 400)},
        {"400 without a KSeF document", KsefReply::json(400, "zle"), false, KsefError::http(400, "zle")},
    };
    for (const auto& c : cases) {
        fake_.script({c.reply});
        auto result = lookup(kNumber, kAccepted);
        if (c.not_in_session) {
            ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
            EXPECT_TRUE(std::holds_alternative<UpoNotYetAvailable>(*result)) << c.name;
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
    }
    // The fake's own answer for a UPO it does not hold is the published one.
    token_ = fake_.issue_access_token();
    auto served = lookup(kNumber, kAccepted);
    ASSERT_TRUE(served.has_value()) << served.error().to_string();
    EXPECT_TRUE(std::holds_alternative<UpoNotYetAvailable>(*served));
}

TEST_F(UpoTest, ARefusedReceiptIsNotYetAvailableOnTheDayAndUnavailableLater) {
    ASSERT_TRUE(remember_session(*pool_, 1, kNumber, "20250626-SO-0000000001-0000000001-01"));
    // Taken in order by the three lookups: the same 404 twice, so that only the day differs, then
    // a 429.
    fake_.script({KsefReply::json(404, "brak"), KsefReply::json(404, "brak"), KsefReply::rate_limited("30")});
    auto same_day = lookup(kNumber, kAccepted);
    ASSERT_TRUE(same_day.has_value());
    EXPECT_TRUE(std::holds_alternative<UpoNotYetAvailable>(*same_day));
    // Days are added through sys_days, since year_month_day has no addition of days. Three days
    // after acceptance a 404 means "unavailable"; the test does not pin down on which day the
    // change comes.
    auto later = lookup(kNumber, year_month_day(sys_days(kAccepted) + days(3)));
    ASSERT_TRUE(later.has_value());
    ASSERT_TRUE(std::holds_alternative<UpoUnavailable>(*later));
    EXPECT_EQ(std::get<UpoUnavailable>(*later).status, 404);
    auto limited = lookup(kNumber);
    ASSERT_FALSE(limited.has_value());
    // The 30 is the header's value; a 429 without the header gives 60. Being limited is an error,
    // not a statement about the UPO.
    EXPECT_EQ(limited.error(), KsefError::rate_limited(30, RateGroup::SessionMisc));
}

}  // namespace
}  // namespace fakton::ksef
