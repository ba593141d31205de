// The page's KSeF settings and state of the active company: the stored token and the sessions
// in memory, the certificates, the synchronisation markers, rate-limit blocks, an assumed
// outage and the send queue's blocker.

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "crypto/token_crypto.hpp"
#include "ksef_sync/markers.hpp"
#include "support/command_db.hpp"
#include "support/log_capture.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Calls the settings commands the way the page does and compares whole answers, then looks at the
// database or the state in memory for what the page does not see. Lasting data, such as the token,
// certificates and sync markers, sits in tables by company; sessions, sync errors and rate-limit
// blocks sit in the shared state. Most commands work on the active company, so tests switch or
// clear it midway, and the order of their steps matters. Without one, many commands refuse with
// this sentence, while a few simply answer null or false.
const std::string kNoCompany = "Brak aktywnej firmy. Utwórz firmę w ustawieniach.";

// ok() and refused() each report the unexpected outcome themselves, so a test can compare the
// value they return directly.
class KsefSettingsTest : public CommandDb {
protected:
    // After a failure it returns null, which equals the expected answer of many commands; the
    // EXPECT here is what still fails the test.
    ordered_json ok(std::string_view command, const json& args = json::object()) {
        auto answer = call(command, args);
        EXPECT_TRUE(answer.has_value()) << command << ": " << (answer ? "" : answer.error().dump());
        return answer ? *answer : ordered_json();
    }
    // The mirror of ok(): it returns the error, which is plain text for most commands and an
    // object with a code for some.
    ordered_json refused(std::string_view command, const json& args = json::object()) {
        auto answer = call(command, args);
        EXPECT_FALSE(answer.has_value()) << command << " answered " << (answer ? answer->dump() : "");
        return answer ? ordered_json() : answer.error();
    }
    // Stays in force until the test sets another id, so later calls in the same test run without a
    // company too.
    void no_active_company() { state().active_company_id.set(std::nullopt); }
    // Reads the encrypted text itself, with a missing token as "".
    std::string stored_token(std::int64_t company) const {
        return scalar("SELECT coalesce(ksef_token_encrypted, '') FROM company_config WHERE id = ?", {company});
    }
};

TEST_F(KsefSettingsTest, SavedTokenIsStoredEncryptedTrimmedAndNeverShown) {
    const std::string token = "20250101-EC-ABCDEF0123|nip-5260250274|0123456789abcdef";
    LogCapture logs;
    // Starts from no token, so the first status shows what the page gets before anything is saved.
    run("UPDATE company_config SET ksef_token_encrypted = '' WHERE id = ?", {a_.id});
    EXPECT_EQ(ok("ksef_get_token_status"), (ordered_json{{"has_token", false}, {"environment", "test"}}));

    EXPECT_EQ(ok("ksef_save_token", {{"token", " \n" + token + "\t\r\n"}}), ordered_json(nullptr));
    // Kept to compare with the second save: the same token must give a different encrypted text.
    const std::string first = stored_token(a_.id);
    EXPECT_TRUE(first.starts_with("enc1:"));
    EXPECT_EQ(crypto::decrypt_token(first).value_or(""), token);
    EXPECT_EQ(stored_token(b_.id), "");

    // A new encryption each time; the environment saved is the current one, the status
    // reports the current one.
    state().environment.set(records::KsefEnvironment::demo);
    EXPECT_EQ(ok("ksef_save_token", {{"token", token}}), ordered_json(nullptr));
    EXPECT_NE(stored_token(a_.id), first);
    EXPECT_EQ(scalar("SELECT ksef_environment FROM company_config WHERE id = ?", {a_.id}), "demo");
    // Changed without saving, so the two sources part: the status follows the state and says
    // production, while the row keeps demo.
    state().environment.set(records::KsefEnvironment::production);
    EXPECT_EQ(ok("ksef_get_token_status"), (ordered_json{{"has_token", true}, {"environment", "production"}}));
    EXPECT_EQ(scalar("SELECT ksef_environment FROM company_config WHERE id = ?", {a_.id}), "demo");

    // Looks for a piece from the middle of the token, so that a line with a shortened token would
    // be caught as well.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("ABCDEF0123"), std::string::npos) << line.message;
    EXPECT_TRUE(logs.contains("app_lib::ksef::orchestration::auth", "KSeF token saved for company"));
}

TEST_F(KsefSettingsTest, TokenRefusals) {
    // Encryption gives a new text each time, so finding this one unchanged proves that nothing was
    // written, not even the same token again.
    const std::string before = stored_token(a_.id);
    // The token is trimmed before the check, so blanks alone count as empty.
    EXPECT_EQ(refused("ksef_save_token", {{"token", " \n\t "}}), "Token nie może być pusty.");
    EXPECT_EQ(stored_token(a_.id), before);
    EXPECT_FALSE(call("ksef_save_token", {{"token", 12}}).has_value());
    EXPECT_FALSE(call("ksef_save_token").has_value());

    // Texts that can never be a token are refused before anything is encrypted or written.
    const std::string longest(160, 'a');
    // 90 two-byte letters are fewer than 160 characters but more than RSA-OAEP carries.
    std::string wide;
    // Each letter takes two bytes, so this is 180 bytes against a limit of 160. The row below
    // expects the length refusal and not the ASCII one, which also fixes the order of those
    // checks.
    for (int i = 0; i < 90; ++i) wide += "ł";
    const std::string not_text = "Token KSeF zawiera bajty, które nie są tekstem — skopiuj go jeszcze raz.";
    const std::string invisible = "Token KSeF zawiera niewidoczne znaki sterujące — wklej go jeszcze raz jako zwykły tekst.";
    const std::string not_ascii =
        "Token KSeF składa się wyłącznie ze znaków ASCII (liter bez polskich znaków, cyfr i symboli) — sprawdź, czy "
        "skopiowano sam token.";
    // Each row has one flaw and the exact sentence for it. A no-break space counts as a space, a
    // zero-width one as invisible. The token with the long dash is written as two literals because
    // a hexadecimal escape runs on over the letters E and C that follow it.
    const struct {
        std::string token;
        std::string refusal;
    } malformed[] = {
        {longest + "b",
         "Token KSeF jest za długi (token ma najwyżej 160 znaków) — sprawdź, czy skopiowano sam "
         "token, bez innego tekstu."},
        {"20250101-EC-AB|nip 5260250274|01ab",
         "Token KSeF nie może zawierać spacji ani podziałów wiersza — wklej go "
         "jeszcze raz w całości, jako jeden ciąg znaków."},
        {"20250101-EC-AB|\nnip-5260250274",
         "Token KSeF nie może zawierać spacji ani podziałów wiersza — wklej go "
         "jeszcze raz w całości, jako jeden ciąg znaków."},
        {"20250101-EC-AB\xc2\xa0|nip-5260250274",
         "Token KSeF nie może zawierać spacji ani podziałów wiersza — wklej "
         "go jeszcze raz w całości, jako jeden ciąg znaków."},
        {"20250101-EC-AB\x1b[0m|nip-5260250274",
         "Token KSeF zawiera niewidoczne znaki sterujące — wklej go jeszcze raz "
         "jako zwykły tekst."},
        {"20250101-EC-AB\xe2\x80\x8b|nip-5260250274",
         "Token KSeF zawiera niewidoczne znaki sterujące — wklej go "
         "jeszcze raz jako zwykły tekst."},
        {wide,
         "Token KSeF jest za długi (token ma najwyżej 160 znaków) — sprawdź, czy skopiowano sam token, bez innego "
         "tekstu."},
        // Not UTF-8 at all: an overlong slash, a surrogate, a code point past U+10FFFF.
        {"20250101-EC-AB\xc0\xaf|nip-5260250274", not_text},
        {"20250101-EC-AB\xed\xa0\x80|nip-5260250274", not_text},
        {"20250101-EC-AB\xf4\x90\x80\x80|nip-5260250274", not_text},
        // Invisible: a soft hyphen, a right-to-left mark, an override, a zero-width joiner.
        {"20250101-EC-AB\xc2\xad|nip-5260250274", invisible},
        {"20250101-EC-AB\xe2\x80\x8f|nip-5260250274", invisible},
        {"20250101-EC-AB\xe2\x80\xae|nip-5260250274", invisible},
        {"20250101-EC-AB\xe2\x80\x8d|nip-5260250274", invisible},
        // Visible, but no character KSeF puts in a token.
        {"20250101-EC-AB|nip-5260250274|łódź", not_ascii},
        {"20250101\xe2\x80\x93" "EC-AB|nip-5260250274", not_ascii},
    };
    for (const auto& row : malformed) {
        EXPECT_EQ(refused("ksef_save_token", {{"token", row.token}}), row.refusal) << row.token;
        EXPECT_EQ(stored_token(a_.id), before);
    }
    // Exactly 160 characters are still accepted; the first malformed row, with 161, is not.
    EXPECT_EQ(ok("ksef_save_token", {{"token", longest}}), ordered_json(nullptr));
    EXPECT_EQ(crypto::decrypt_token(stored_token(a_.id)).value_or(""), longest);
    // Every printable ASCII character but the space is a token's.
    std::string printable;
    // From '!' to '~' there are 94 characters, well within the length limit, so only the character
    // check is tried here.
    for (char c = '!'; c <= '~'; ++c) printable += c;
    EXPECT_EQ(ok("ksef_save_token", {{"token", printable}}), ordered_json(nullptr));
    EXPECT_EQ(crypto::decrypt_token(stored_token(a_.id)).value_or(""), printable);

    // A company whose configuration row is gone.
    state().active_company_id.set(9999);
    // No row is there to update, and the command says so instead of reporting a save that did not
    // happen. Reading the status of the same id is no error and shows no token.
    EXPECT_EQ(refused("ksef_save_token", {{"token", "abc"}}),
              "Nie znaleziono konfiguracji firmy — token nie został zapisany.");
    EXPECT_EQ(ok("ksef_get_token_status"), (ordered_json{{"has_token", false}, {"environment", "test"}}));

    no_active_company();
    // The empty token would be refused by itself, but the missing company is reported first.
    EXPECT_EQ(refused("ksef_save_token", {{"token", ""}}), kNoCompany);
    EXPECT_EQ(refused("ksef_get_token_status"), kNoCompany);
}

TEST_F(KsefSettingsTest, LogoutForgetsEverySessionButKeepsTheStoredToken) {
    ASSERT_TRUE(call("ksef_save_token", {{"token", "secret-token"}}).has_value());
    // Only another company holds a session: the active one is not signed in.
    state().session_tokens.write()->emplace(b_.id, ksef::SessionTokens{"access-b", "refresh-b"});
    EXPECT_EQ(ok("ksef_check_auth"), (ordered_json{{"authenticated", false}, {"environment", "test"}}));

    // The active company's session sits in these two fields, apart from the map that holds B's
    // session above.
    state().access_token.set("access-a");
    state().refresh_token.set("refresh-a");
    // These entries belong to B while A is active, so the empty sets below show that logout clears
    // the state of every company.
    state().record_sync_error(b_.id, "timeout");
    state().syncing_companies.write()->insert(b_.id);
    EXPECT_EQ(ok("ksef_check_auth"), (ordered_json{{"authenticated", true}, {"environment", "test"}}));

    EXPECT_EQ(ok("ksef_logout"), ordered_json(nullptr));
    EXPECT_FALSE(state().access_token.get());
    EXPECT_FALSE(state().refresh_token.get());
    EXPECT_TRUE(state().session_tokens.get().empty());
    EXPECT_TRUE(state().sync_errors.get().empty());
    EXPECT_TRUE(state().syncing_companies.get().empty());
    EXPECT_EQ(ok("ksef_check_auth"), (ordered_json{{"authenticated", false}, {"environment", "test"}}));
    // Only sessions are forgotten. The token stays in the database, ready for the next login.
    EXPECT_EQ(ok("ksef_get_token_status")["has_token"], true);
    // Logging out with no session left is no error.
    EXPECT_EQ(ok("ksef_logout"), ordered_json(nullptr));
}

// Adds certificate rows directly by SQL, which allows states an upload would not give, such as a
// row without a key.
class KsefCertificateTest : public KsefSettingsTest {
protected:
    // Without a key the column is NULL, which is how the status tells a certificate that cannot be
    // used.
    void add_certificate(std::int64_t company, const std::string& type, const std::string& status,
                         const std::optional<std::string>& key, const std::string& valid_to,
                         const std::string& serial) {
        run("INSERT INTO ksef_certificates (company_id, certificate_type, enrollment_status, "
            "certificate_der_encrypted, private_key_encrypted, serial_number, valid_from, valid_to) "
            "VALUES (?, ?, ?, 'enc1:cert', ?, ?, '2025-01-01 00:00:00', ?)",
            {company, type, status, key ? SqlValue(*key) : SqlValue(nullptr), serial, valid_to});
    }
    // UTC text in whole seconds, without a zone mark. The status test also stores one date with a
    // Z, so both forms get read.
    static std::string days_from_now(int days) {
        const auto when =
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + std::chrono::hours(24) * days);
        return fmt::format("{:%Y-%m-%d %H:%M:%S}", when);
    }
};

TEST_F(KsefCertificateTest, StatusReportsTheCurrentCertificateOfTheType) {
    // Read once: the clock may pass a second between storing and comparing.
    const std::string expired = days_from_now(-2) + "Z";
    add_certificate(a_.id, "authentication", "active", "enc1:key", expired, "AUTH-1");
    add_certificate(a_.id, "offline", "ready", std::nullopt, days_from_now(30), "OFF-1");
    // Valid far longer than the active one, so choosing by the latest end date would wrongly pick
    // this revoked row.
    add_certificate(a_.id, "authentication", "revoked", "enc1:key", days_from_now(300), "OLD-1");
    add_certificate(b_.id, "offline", "active", "enc1:key", days_from_now(30), "B-OFF");

    // With no type given, the authentication certificate is meant. An expired one still counts as
    // present, with its days below zero.
    EXPECT_EQ(ok("ksef_get_certificate_status"), (ordered_json{{"has_certificate", true},
                                                               {"certificate_type", "authentication"},
                                                               {"enrollment_status", "active"},
                                                               {"valid_from", "2025-01-01 00:00:00"},
                                                               {"valid_to", expired},
                                                               {"days_until_expiry", -2},
                                                               {"serial_number", "AUTH-1"}}));
    // Without its key the offline one is no certificate, but its details are still shown.
    auto offline = ok("ksef_get_certificate_status", {{"certificateType", "offline"}});
    EXPECT_EQ(offline["has_certificate"], false);
    EXPECT_EQ(offline["serial_number"], "OFF-1");
    EXPECT_EQ(offline["enrollment_status"], "ready");
    // By the time it is read, slightly less than 30 times 24 hours are left, yet the answer is 30:
    // the started day is not dropped.
    EXPECT_EQ(offline["days_until_expiry"], 30);
    // Here an unknown type is no error, unlike in the deletion: the answer repeats the type as it
    // was asked and leaves the rest empty. "OFFLINE" does not find the offline row, as case
    // matters.
    for (const char* type : {"OFFLINE", "signing"})
        EXPECT_EQ(ok("ksef_get_certificate_status", {{"certificateType", type}}),
                  (ordered_json{{"has_certificate", false},
                                {"certificate_type", type},
                                {"enrollment_status", nullptr},
                                {"valid_from", nullptr},
                                {"valid_to", nullptr},
                                {"days_until_expiry", nullptr},
                                {"serial_number", nullptr}}));
    EXPECT_FALSE(call("ksef_get_certificate_status", {{"certificateType", 3}}).has_value());
    no_active_company();
    // This command refuses with an object holding a code and the sentence, where the others here
    // give the sentence alone.
    EXPECT_EQ(refused("ksef_get_certificate_status"),
              (ordered_json{{"code", "NO_ACTIVE_COMPANY"}, {"message", kNoCompany}}));
}

TEST_F(KsefCertificateTest, DeleteRemovesOnlyTheCurrentCertificateOfTheType) {
    add_certificate(a_.id, "authentication", "active", "enc1:key", days_from_now(30), "AUTH-1");
    add_certificate(a_.id, "offline", "active", "enc1:key", days_from_now(30), "OFF-1");
    add_certificate(a_.id, "offline", "pending", "enc1:key", days_from_now(30), "OFF-P");
    // Counts the rows of all companies and types, so a deletion that reaches too far shows up.
    const auto count = [&] { return scalar("SELECT count(*) FROM ksef_certificates"); };

    struct Case {
        json type;
        std::string error;
    };
    // The type has to match exactly: neither a capital letter nor a leading space is forgiven, and
    // the message repeats the text as given.
    const Case refusals[] = {
        {"Offline", "Nieprawidłowy typ certyfikatu: Offline. Dozwolone: authentication, offline"},
        {" offline", "Nieprawidłowy typ certyfikatu:  offline. Dozwolone: authentication, offline"},
        {"signing", "Nieprawidłowy typ certyfikatu: signing. Dozwolone: authentication, offline"},
    };
    for (const Case& c : refusals)
        EXPECT_EQ(refused("ksef_delete_certificate", {{"certificateType", c.type}}), c.error);
    EXPECT_EQ(count(), "3");
    EXPECT_TRUE(window_->sent().empty());

    EXPECT_EQ(ok("ksef_delete_certificate", {{"certificateType", "offline"}}), ordered_json(nullptr));
    // The pending offline row stays: only the active one is current.
    EXPECT_EQ(scalar("SELECT group_concat(serial_number) FROM ksef_certificates"), "AUTH-1,OFF-P");
    EXPECT_EQ(window_->payloads("ksef:certificate-changed"), std::vector<json>{nullptr});
    // OFF-P is still there, but being pending it cannot be deleted this way. The refusal also
    // sends no event, so the window's count stays at one.
    EXPECT_EQ(refused("ksef_delete_certificate", {{"certificateType", "offline"}}),
              "Brak aktywnego certyfikatu do usunięcia");
    EXPECT_EQ(window_->sent().size(), 1U);

    // A window that cannot be told does not fail the deletion.
    window_->fail_with("closed");
    // A null type means authentication, so AUTH-1 goes and OFF-P is the one row left.
    EXPECT_EQ(ok("ksef_delete_certificate", {{"certificateType", nullptr}}), ordered_json(nullptr));
    EXPECT_EQ(count(), "1");

    no_active_company();
    // The type is wrong too, but the missing company is reported first.
    EXPECT_EQ(refused("ksef_delete_certificate", {{"certificateType", "bad"}}), kNoCompany);
}

TEST_F(KsefSettingsTest, SyncStateFollowsTheCompanysSubjects) {
    using ksef::SubjectType;
    // Every key is present even before the first synchronisation, with null for what is not known.
    const ordered_json none{{"issued_oldest_date", nullptr},
                            {"issued_hwm_date", nullptr},
                            {"received_oldest_date", nullptr},
                            {"received_hwm_date", nullptr}};
    EXPECT_EQ(ok("ksef_get_sync_state"), none);

    const auto& p = pool();
    // Subject1 feeds the issued dates and Subject2 the received ones. Subject2 gets no oldest
    // date, so that field must stay null and not borrow another subject's.
    ASSERT_TRUE(ksef_sync::update_oldest_synced_date(p, a_.id, SubjectType::Subject1, "2025-01-02"));
    ASSERT_TRUE(ksef_sync::update_hwm(p, a_.id, SubjectType::Subject1, "2025-03-01T10:00:00Z", "ref-1", 3, false));
    ASSERT_TRUE(ksef_sync::update_hwm(p, a_.id, SubjectType::Subject2, "2025-03-02T10:00:00Z", "ref-2", 1, false));
    // Stored while A is still an ordinary company. Its date is earlier than Subject1's, so mixing
    // the subjects would show 2024-12-01 in the first answer.
    ASSERT_TRUE(ksef_sync::update_oldest_synced_date(p, a_.id, SubjectType::Subject3, "2024-12-01"));
    ASSERT_TRUE(ksef_sync::update_hwm(p, a_.id, SubjectType::Subject3, "2025-02-01T10:00:00Z", "ref-3", 1, false));
    EXPECT_EQ(ok("ksef_get_sync_state"), (ordered_json{{"issued_oldest_date", "2025-01-02"},
                                                       {"issued_hwm_date", "2025-03-01T10:00:00Z"},
                                                       {"received_oldest_date", nullptr},
                                                       {"received_hwm_date", "2025-03-02T10:00:00Z"}}));

    // An internal unit synchronises as Subject3 alone, shown in both directions.
    run("UPDATE company_config SET auth_context_idwew = '5260250274-00001' WHERE id = ?", {a_.id});
    // Nothing but the unit's identifier has changed: the markers of Subject1 and Subject2 are
    // still stored and are now passed over.
    EXPECT_EQ(ok("ksef_get_sync_state"), (ordered_json{{"issued_oldest_date", "2024-12-01"},
                                                       {"issued_hwm_date", "2025-02-01T10:00:00Z"},
                                                       {"received_oldest_date", "2024-12-01"},
                                                       {"received_hwm_date", "2025-02-01T10:00:00Z"}}));
    no_active_company();
    EXPECT_EQ(refused("ksef_get_sync_state"), kNoCompany);
}

TEST_F(KsefSettingsTest, RateLimitOutageAndQueueBlocker) {
    EXPECT_EQ(ok("ksef_rate_limit_remaining"), ordered_json(nullptr));
    // A block of 91 s taken 0.3 s ago has 90.7 s left: whole seconds, the fraction dropped.
    state().record_rate_limit(a_.id, 91, app_state::AppState::Clock::now() - 300ms);
    // The 0.7 s to spare keeps this steady: the answer would fall to 89 only if the call came
    // later than that.
    EXPECT_EQ(ok("ksef_rate_limit_remaining"), 90);
    // A company with the same NIP is blocked alike.
    run("UPDATE company_config SET nip = ? WHERE id = ?", {a_.nip, b_.id});
    // The block was recorded under A's id alone, so B can find it only through the shared NIP.
    state().active_company_id.set(b_.id);
    EXPECT_EQ(ok("ksef_rate_limit_remaining"), 90);
    no_active_company();
    // No company means nothing to wait for: null, not a refusal.
    EXPECT_EQ(ok("ksef_rate_limit_remaining"), ordered_json(nullptr));

    // There is still no active company here, so the assumed outage does not depend on one.
    EXPECT_EQ(ok("ksef_get_outage_status"), false);
    // Two failures in a row are not enough; from the third on an outage is assumed.
    for (int failure = 1; failure <= 3; ++failure) {
        state().record_ksef_outage_failure();
        EXPECT_EQ(ok("ksef_get_outage_status"), failure >= 3) << failure;
    }

    // Unlike the two commands above, this one needs an active company.
    EXPECT_EQ(refused("get_send_queue_blocker"), kNoCompany);
    state().active_company_id.set(a_.id);
    // An active company with no recorded blocker gives null, which tells it apart from the refusal
    // above.
    EXPECT_EQ(ok("get_send_queue_blocker"), ordered_json(nullptr));
    run("INSERT INTO ksef_send_queue_blockers (company_id, recorded_at, reason) VALUES (?, '2025-03-01 10:00:00', "
        "'Brak NIP sprzedawcy')",
        {a_.id});
    EXPECT_EQ(ok("get_send_queue_blocker"),
              (ordered_json{{"recorded_at", "2025-03-01 10:00:00"}, {"reason", "Brak NIP sprzedawcy"}}));
}

}  // namespace
}  // namespace fakton::test
