/*
 * These tests run the KSeF login, session and renewal functions against a scripted fake server and
 * a database prepared with plain SQL. A test writes credentials, calls a function such as
 * authenticate_company, ensure_authenticated or reauth_on_401_for, then checks the returned token
 * or error, the requests the fake recorded and the tokens left in state_. The active company's
 * tokens sit in state_->access_token and state_->refresh_token, while another company's wait in
 * state_->session_tokens. Tests of waiting times move clock_ by hand instead of sleeping, and
 * table-driven tests call reset() before each case so that no session carries over.
 */
#include "ksef_send/session_services.hpp"

#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "crypto/token_crypto.hpp"
#include "send_fixture.hpp"
#include "support/keys.hpp"
#include "support/log_capture.hpp"

namespace fakton::send_test {
namespace {

using namespace ksef_send;
using test::KsefReply;

class AuthTest : public SendFixture {
public:
    // The arguments are pasted into the SQL text as they are, so none may contain a single quote.
    // The row is written for company 1 with status 'active'; the type alone decides whether it can
    // serve for login.
    void add_certificate(const std::string& certificate, const std::string& key, const std::string& created_at,
                         const std::string& type = "authentication") {
        run("INSERT INTO ksef_certificates (company_id, certificate_type, enrollment_status, created_at, "
            "certificate_der_encrypted, private_key_encrypted) VALUES (1, '" + type + "', 'active', '" + created_at +
            "', '" + certificate + "', '" + key + "')");
    }
    // Matches the stored form of certificates and keys: DER bytes, then base64, then encryption.
    // Passing raw DER to encrypt_token would leave the login without the base64 text it expects
    // after decryption.
    static std::string at_rest(const test::Bytes& der) { return crypto::encrypt_token(crypto::base64_encode(der)); }
    // Company 1 with its token only and no session.
    void reset() {
        // Other companies are deleted before the UPDATE below, which has no WHERE clause and would
        // otherwise give them the token too.
        run("DELETE FROM ksef_certificates");
        run("DELETE FROM company_config WHERE id <> 1");
        run("UPDATE company_config SET auth_context_idwew = NULL, ksef_token_encrypted = '" +
            crypto::encrypt_token("test-ksef-token") + "'");
        // Dropping the session makes the next login start from stored credentials, and emptying
        // the sink lets a case count its own events from zero.
        clear_session(*state_, 1);
        sink_.clear();
    }
};

TEST_F(AuthTest, TheAuthenticationCertificateLogsInBeforeTheToken) {
    const test::Bytes key = test::generated_ec_pkcs8("P-256");
    const test::Bytes certificate = test::make_certificate(key);
    // An offline certificate must be passed over. If it were chosen, the signed document checked
    // below would not carry the other certificate.
    add_certificate("enc1:zepsute", "enc1:zepsute", "2025-01-01 10:00:00", "offline");
    add_certificate(at_rest(certificate), at_rest(key), "2025-02-01 10:00:00");
    // An earlier credential error is planted so that the count of 0 after the login proves that
    // success removes it.
    run("INSERT INTO ksef_credential_errors (company_id, kind, message, occurred_at, credential_fingerprint) VALUES "
        "(1, 'token_rejected', 'x', '2025-01-01', 'f')");

    auto token = authenticate_company(*state_, company_);
    ASSERT_TRUE(token.has_value()) << token.error();
    EXPECT_EQ(*token, fake_.access_token());
    EXPECT_EQ(state_->refresh_token.get(), fake_.refresh_token());
    // Exactly one signed document with the stored certificate inside, and no token request, shows
    // that the certificate alone carried the login.
    ASSERT_EQ(fake_.xades_documents().size(), 1u);
    EXPECT_NE(fake_.xades_documents()[0].find(crypto::base64_encode(certificate)), std::string::npos);
    EXPECT_TRUE(fake_.requests_to("/auth/ksef-token").empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM ksef_credential_errors"), "0");
    // A cached session is used as it is.
    const auto requests = fake_.requests().size();
    EXPECT_EQ(ensure_authenticated(*state_), token);
    EXPECT_EQ(fake_.requests().size(), requests);
}

TEST_F(AuthTest, StoredCredentialsThatCannotLogInAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        // May hold several statements separated by "; "; an empty string means the state left by
        // reset() is enough.
        std::string setup;
        std::int64_t company;
        // Only the beginning is compared, because some messages continue with details of the
        // failure.
        std::string error_start;
    };
    // In the first case reset() leaves a working token, yet the undecryptable key must be
    // reported: a damaged certificate does not fall back to the token. A token of two spaces
    // counts as absent. The IDWew case fails because its part before the hyphen, 1234563218,
    // differs from the company's NIP 5260250274. Company 9 has no row, and only the last case is
    // refused by KSeF itself.
    const std::vector<Case> cases = {
        {"undecryptable certificate key beside a valid token",
         "INSERT INTO ksef_certificates (company_id, certificate_type, enrollment_status, certificate_der_encrypted, "
         "private_key_encrypted) VALUES (1, 'authentication', 'active', '" +
             AuthTest::at_rest(test::make_certificate(test::generated_ec_pkcs8("P-256"))) + "', 'enc1:AAAA')",
         1, "Nie udało się odszyfrować klucza prywatnego: "},
        {"offline certificate only",
         "UPDATE company_config SET ksef_token_encrypted = '  '; INSERT INTO ksef_certificates (company_id, "
         "certificate_type, enrollment_status) VALUES (1, 'offline', 'active')",
         1, "Brak certyfikatu uwierzytelniającego ani tokenu KSeF. Wgraj certyfikat typu \"Uwierzytelnianie\""},
        {"nothing stored", "UPDATE company_config SET ksef_token_encrypted = NULL", 1,
         "Brak tokenu i certyfikatu KSeF. Wgraj certyfikat lub zapisz token w ustawieniach."},
        {"IDWew of another NIP", "UPDATE company_config SET auth_context_idwew = '1234563218-12345'", 1,
         "Zapisany identyfikator wewnętrzny jednostki '1234563218-12345' nie pasuje do NIP firmy "
         "(5260250274)"},
        {"no company row", "", 9, "Aktywna firma nie istnieje"},
        {"token KSeF refuses", "UPDATE company_config SET ksef_token_encrypted = 'inny-token'", 1,
         "KSeF odrzucił token jako nieprawidłowy albo unieważniony (kod 450)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        if (!c.setup.empty()) {
            std::string rest = c.setup;
            // Each pass runs the text before the separator and keeps what follows it. For the
            // offline certificate case the UPDATE runs here and the INSERT remains for the call
            // after the loop. A setup must therefore not contain "; " inside a quoted value.
            for (std::size_t at; (at = rest.find("; ")) != std::string::npos; rest = rest.substr(at + 2)) run(rest.substr(0, at));
            run(rest);
        }
        auto token = authenticate_company(*state_, c.company);
        ASSERT_FALSE(token.has_value());
        EXPECT_TRUE(token.error().starts_with(c.error_start)) << token.error();
        // A refused login must leave no access token behind; reset() emptied it, so a value here
        // could only come from this attempt.
        EXPECT_EQ(state_->access_token.get(), std::nullopt);
    }
}

TEST_F(AuthTest, ATokenEchoedInAnAuthenticationErrorReachesNeitherTheLogNorTheMessage) {
    fake_.script_faults();
    const std::string echoed = "ECHO-20250626-AT-TOKEN-5f3a";
    // The same token is placed in a plain body, a problem detail, an exception's details and a 202
    // reply whose authenticationToken is a string. In the exception case the code 21405 and its
    // description stay in the message, but the details list is dropped.
    const struct {
        const char* name;
        KsefReply reply;
        std::string error_part;  // what the message keeps: status, code, description
    } cases[] = {
        {"plain body", KsefReply::json(400, "token " + echoed + " is not valid").for_route("/auth/ksef-token"),
         "KSeF HTTP error 400: Bad Request"},
        {"problem document", KsefReply::problem(401, "Token " + echoed + " wygasł").for_route("/auth/ksef-token"),
         "KSeF HTTP error 401: Unauthorized"},
        {"exception details",
         KsefReply::exception(400, 21405, "Błąd walidacji danych wejściowych.", {"encryptedToken=" + echoed})
             .for_route("/auth/ksef-token"),
         "KSeF API error 21405: Błąd walidacji danych wejściowych."},
        {"success reply of another shape",
         KsefReply::json(202, R"({"referenceNumber": "20250626-AU-1", "authenticationToken": ")" + echoed + R"("})")
             .for_route("/auth/ksef-token"),
         "Nie udało się odczytać odpowiedzi KSeF: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        test::LogCapture log;
        fake_.script({c.reply});
        auto token = authenticate_company(*state_, company_);
        ASSERT_FALSE(token.has_value());
        EXPECT_NE(token.error().find(c.error_part), std::string::npos) << token.error();
        EXPECT_EQ(token.error().find(echoed), std::string::npos) << token.error();
        // Without at least one captured line the loop below would check nothing and still pass.
        ASSERT_FALSE(log.lines().empty());
        for (const auto& line : log.lines()) EXPECT_EQ(line.message.find(echoed), std::string::npos) << line.message;
    }

    // A refresh refused with an echo falls back to a full login; the echo is logged nowhere.
    reset();
    // A normal login comes first, so that the renewal has a refresh token to try.
    ASSERT_TRUE(ensure_authenticated(*state_).has_value());
    test::LogCapture log;
    fake_.script({KsefReply::json(400, "refresh " + echoed).for_route("/auth/token/refresh")});
    ASSERT_TRUE(reauth_on_401_for(*state_, 1).has_value());
    // The logged warning proves that the refresh was attempted and refused, so the successful
    // result came from the full login after it.
    EXPECT_TRUE(log.contains("app_lib::ksef::orchestration::auth", "token refresh failed (KSeF HTTP error 400: Bad Request)"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.message.find(echoed), std::string::npos) << line.message;
}

TEST_F(AuthTest, APlainTokenIsTrimmedAndStoredEncrypted) {
    // The token is stored unencrypted and padded with two spaces on each side, the state the first
    // login has to repair.
    run("UPDATE company_config SET ksef_token_encrypted = '  test-ksef-token  '");
    ASSERT_TRUE(authenticate_company(*state_, company_).has_value());
    const std::string stored = scalar("SELECT ksef_token_encrypted FROM company_config");
    EXPECT_TRUE(stored.starts_with("enc1:"));
    EXPECT_EQ(crypto::decrypt_token(stored), "test-ksef-token");
    ASSERT_TRUE(authenticate_company(*state_, company_).has_value());
    // A second login must leave the stored value exactly as it was, neither encrypting it again
    // nor rewriting it.
    EXPECT_EQ(scalar("SELECT ksef_token_encrypted FROM company_config"), stored);
}

TEST_F(AuthTest, SessionsMoveWithTheActiveCompany) {
    store_session(*state_, 1, {.access_token = "a1", .refresh_token = "r1"});
    store_session(*state_, 2, {.access_token = "a2", .refresh_token = "r2"});
    EXPECT_EQ(state_->access_token.get(), "a1");
    EXPECT_EQ(session_access_token(*state_, 2), "a2");
    // Company 2 is not active yet, so no refresh token is offered for it even though "r2" is
    // stored.
    EXPECT_EQ(active_refresh_token(*state_, 2), std::nullopt);
    // Only the access token is replaced; losing "r2" here would leave the company unable to
    // refresh after it becomes active.
    store_refreshed_access(*state_, 2, "a2b");
    EXPECT_EQ(state_->session_tokens.get().at(2).refresh_token, "r2");

    // The switch moves both ways: company 2's tokens leave the map for the active fields, and
    // company 1's remain reachable by its id.
    switch_active_session(*state_, 2);
    EXPECT_EQ(state_->access_token.get(), "a2b");
    EXPECT_EQ(active_refresh_token(*state_, 2), "r2");
    EXPECT_EQ(session_access_token(*state_, 1), "a1");
    EXPECT_FALSE(state_->session_tokens.get().contains(2));
    // Switching to the company that is already active must keep its tokens, although the map no
    // longer has an entry for it.
    switch_active_session(*state_, 2);
    EXPECT_EQ(state_->access_token.get(), "a2b");

    // Clearing has to work for both places, the map for company 1 and the active fields for
    // company 2.
    clear_session(*state_, 1);
    clear_session(*state_, 2);
    EXPECT_EQ(session_access_token(*state_, 1), std::nullopt);
    EXPECT_EQ(session_access_token(*state_, 2), std::nullopt);
}

TEST_F(AuthTest, RenewalAfter401) {
    // The active company refreshes; a refresh answered 429 neither falls back nor drops the session,
    // and the next renewal waits for its Retry-After.
    judge_retry_after();
    // This login makes the one challenge request that the later counts of 1 refer to; a second
    // would mean a fallback to full login.
    ASSERT_TRUE(ensure_authenticated(*state_).has_value());
    const std::string first = *state_->access_token.get();
    fake_.script({KsefReply::rate_limited("90").for_route("/auth/token/refresh")});
    EXPECT_EQ(reauth_on_401_for(*state_, 1), std::unexpected(std::string("KSeF rate limited (429), retry after 90s")));
    EXPECT_EQ(state_->access_token.get(), first);
    EXPECT_EQ(fake_.requests_to("/auth/challenge").size(), 1u);
    // 30 of the 90 seconds have passed, so the error reports the remaining 60. The refresh count
    // stays at 1 because the renewal is refused without asking KSeF.
    clock_->advance(std::chrono::seconds(30));
    EXPECT_EQ(reauth_on_401_for(*state_, 1), std::unexpected(std::string("KSeF rate limited (429), retry after 60s")));
    EXPECT_EQ(fake_.requests_to("/auth/token/refresh").size(), 1u);
    EXPECT_EQ(fake_.requests_to("/auth/challenge").size(), 1u);
    EXPECT_EQ(state_->access_token.get(), first);
    // 30 + 60 reaches the full 90 seconds, and the wait ends at exactly that point.
    clock_->advance(std::chrono::seconds(60));
    auto refreshed = reauth_on_401_for(*state_, 1);
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
    EXPECT_NE(*refreshed, first);
    EXPECT_EQ(state_->access_token.get(), *refreshed);

    // Another company logs in again without the refresh.
    run("INSERT INTO company_config (id, company_name, nip, ksef_token_encrypted) VALUES (2, 'B', '5260250274', "
        "'test-ksef-token')");
    // Company 2 is given a refresh token on purpose: the unchanged refresh count below shows that
    // it is not used for a company that is not active.
    store_session(*state_, 2, {.access_token = "stary", .refresh_token = "r"});
    const auto refreshes = fake_.requests_to("/auth/token/refresh").size();
    auto other = reauth_on_401_for(*state_, 2);
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_EQ(fake_.requests_to("/auth/token/refresh").size(), refreshes);
    EXPECT_EQ(session_access_token(*state_, 2), *other);
}

// Without a refresh token the renewal logs in again; a login KSeF limited holds the next renewal
// to its Retry-After just as a limited refresh does.
TEST_F(AuthTest, ALimitedLoginInARenewalHoldsTheNextOne) {
    judge_retry_after();
    // With no refresh token the renewal goes straight to the challenge, where the 429 is waiting.
    store_session(*state_, 1, {.access_token = "stary", .refresh_token = std::nullopt});
    fake_.script({KsefReply::rate_limited("60").for_route("/auth/challenge")});
    auto limited = reauth_on_401_for(*state_, 1);
    ASSERT_FALSE(limited.has_value());
    EXPECT_NE(limited.error().find("KSeF rate limited (429), retry after 60s"), std::string::npos) << limited.error();
    clock_->advance(std::chrono::seconds(45));
    const auto requests = fake_.requests().size();
    // 60 - 45 leaves 15 seconds, and the unchanged request count shows that nothing was sent. The
    // text is compared whole here, while the first failure is only searched for it.
    EXPECT_EQ(reauth_on_401_for(*state_, 1), std::unexpected(std::string("KSeF rate limited (429), retry after 15s")));
    EXPECT_EQ(fake_.requests().size(), requests);
    clock_->advance(std::chrono::seconds(15));
    auto renewed = reauth_on_401_for(*state_, 1);
    ASSERT_TRUE(renewed.has_value()) << renewed.error();
    EXPECT_EQ(session_access_token(*state_, 1), *renewed);
}

TEST_F(AuthTest, RenewalInsideASyncPassEndsAsItsFailureWarrants) {
    struct Case {
        const char* name;
        std::vector<KsefReply> replies;
        bool switched;
        SubjectLoopAbort expected;
        // The auth-expired event belongs to refused credentials alone; an unreachable server or a
        // switched environment must not raise it.
        std::size_t auth_expired_events;
    };
    const std::vector<Case> cases = {
        {"KSeF unreachable", {KsefReply::json(503, "{}").for_route("/auth/challenge")}, false,
         {SubjectLoopAbort::Failed{"Nie udało się odnowić sesji KSeF: Uwierzytelnianie KSeF nie powiodło się"}}, 0},
        {"environment switched", {}, true, {SubjectLoopAbort::EnvironmentChanged{}}, 0},
        {"credentials refused", {}, false, {SubjectLoopAbort::Failed{"Ponowne uwierzytelnienie KSeF nie powiodło się: "}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        if (std::string(c.name) == "credentials refused") run("UPDATE company_config SET ksef_token_encrypted = 'zły'");
        fake_.script(c.replies);
        std::uint64_t generation = state_->environment_generation.load();
        // The generation was read before this increment, so the call below gets an outdated
        // number, as a pass would if the environment changed while it ran.
        if (c.switched) ++state_->environment_generation;
        auto renewed = renew_after_401("KSeF sync", sink_, company_, generation, *state_);
        ASSERT_TRUE(std::holds_alternative<SubjectLoopAbort>(renewed));
        const auto& abort = std::get<SubjectLoopAbort>(renewed);
        // Comparing the kinds first stops the test before std::get below could throw on a
        // different alternative.
        ASSERT_EQ(abort.value.index(), c.expected.value.index());
        if (const auto* failed = std::get_if<SubjectLoopAbort::Failed>(&abort.value)) {
            EXPECT_TRUE(failed->message.starts_with(std::get<SubjectLoopAbort::Failed>(c.expected.value).message))
                << failed->message;
        }
        EXPECT_EQ(sink_.payloads("ksef:auth-expired").size(), c.auth_expired_events);
    }
}

TEST(DaysUntil, CountsCalendarDays) {
    using namespace std::chrono;
    // 2026 is not a leap year, so 27 February to 1 March is two days. The time of day does not
    // count: 23:59:59 and 00:00:00 both give 2.
    const year_month_day today = year{2026} / 2 / 27;
    EXPECT_EQ(days_until("2026-03-01T23:59:59Z", today), 2);
    EXPECT_EQ(days_until("2026-03-01 00:00:00", today), 2);
    // A date already past gives a negative number, the same day gives 0, and a date without a time
    // part gives no value.
    EXPECT_EQ(days_until("2026-03-01T23:59:59Z", year{2026} / 3 / 2), -1);
    EXPECT_EQ(days_until("2026-03-01T23:59:59Z", year{2026} / 3 / 1), 0);
    EXPECT_EQ(days_until("2026-03-01", today), std::nullopt);
}

}  // namespace
}  // namespace fakton::send_test
