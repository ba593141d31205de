// The page's per-company list of background work, its switch, and lifting the block a
// credential failure put on a company.

#include <gtest/gtest.h>

#include "crypto/token_crypto.hpp"
#include "ksef/credential_error.hpp"
#include "support/command_db.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Drives the list, switch and retry commands for two companies, a_ and b_, and checks the outcome
// in their tables and in the sync errors held in memory. A recorded credential failure carries the
// fingerprint of the login data it happened with, and the list shows it only while that matches
// the company's present data. The tests therefore choose the fingerprint with care, and they set
// up both companies so that a change meant for one would be seen if it reached the other.
class BackgroundWorkTest : public CommandDb {
protected:
    // Kind, message and time are fixed because the list test spells them out in its expected
    // answer. A second call for the same company is meant to replace the row.
    void record_error(std::int64_t company, const std::string& fingerprint) {
        run("INSERT OR REPLACE INTO ksef_credential_errors (company_id, kind, message, occurred_at, "
            "credential_fingerprint) VALUES (?, 'token_rejected', 'Token odrzucony', '2026-03-05T07:00:00Z', ?)",
            {company, fingerprint});
    }
    // A failed call is reported here and gives a null value of size 0, so the caller's size check
    // stops the test before it indexes the list.
    ordered_json list() {
        auto answer = call("list_background_states");
        EXPECT_TRUE(answer.has_value()) << answer.error().dump();
        return answer ? *answer : ordered_json();
    }
};

TEST_F(BackgroundWorkTest, ListShowsEveryActiveProfile) {
    // A: a stored token and a failure recorded for it; the received invoice and the pro-forma
    // waiting alike do not count.
    run("UPDATE company_config SET ksef_token_encrypted = ? WHERE id = ?", {crypto::encrypt_token("t"), a_.id});
    // The expected count of 1 comes from the issued invoice already waiting in the fixture; a
    // count by status alone would take in these two as well.
    run("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id IN (?, ?)", {a_.received, a_.proforma});
    // Taken after the token above is written: a fingerprint of the earlier login data would no
    // longer match, and the failure would be left out as it is for B.
    record_error(a_.id, *ksef::credential_fingerprint(pool(), a_.id));
    // B: no token, only a revoked and an offline certificate, and a failure of older login data.
    run("UPDATE company_config SET ksef_token_encrypted = '', background_enabled = 0 WHERE id = ?", {b_.id});
    // A login needs a usable authentication certificate. One is of the right type but revoked, the
    // other is active but offline, so has_credentials stays false.
    run("INSERT INTO ksef_certificates (company_id, certificate_type, enrollment_status, serial_number) VALUES "
        "(?, 'authentication', 'revoked', 'R'), (?, 'offline', 'active', 'O')",
        {b_.id, b_.id});
    // The row exists but its fingerprint matches nothing, so the list answers null for it.
    record_error(b_.id, "stale");
    // An inactive profile is not listed.
    run("INSERT INTO company_config (company_name, nip, is_active) VALUES ('Stara', '1111111111', 0)");

    const auto states = list();
    ASSERT_EQ(states.size(), 2U) << states.dump();
    EXPECT_EQ(
        states[0],
        (ordered_json{
            {"company_id", a_.id},
            {"background_enabled", true},
            {"has_credentials", true},
            {"credential_error",
             {{"kind", "token_rejected"}, {"message", "Token odrzucony"}, {"occurred_at", "2026-03-05T07:00:00Z"}}},
            {"ready_to_send_count", 1}}));
    EXPECT_EQ(states[1], (ordered_json{{"company_id", b_.id},
                                       {"background_enabled", false},
                                       {"has_credentials", false},
                                       {"credential_error", nullptr},
                                       {"ready_to_send_count", 1}}));

    // With no active profile the answer is an empty array, not null and not an error.
    run("UPDATE company_config SET is_active = 0");
    EXPECT_EQ(list(), ordered_json::array());
}

TEST_F(BackgroundWorkTest, SwitchAndRetry) {
    EXPECT_EQ(call("set_company_background_enabled", {{"companyId", b_.id}, {"enabled", false}}).value(),
              ordered_json(nullptr));
    EXPECT_EQ(scalar("SELECT background_enabled FROM company_config WHERE id = ?", {b_.id}), "0");
    EXPECT_EQ(scalar("SELECT background_enabled FROM company_config WHERE id = ?", {a_.id}), "1");

    // B was switched off above, so if the refused call wrote anything, the column would turn from
    // 0 to 1. An inactive company is refused with the same words as an id that does not exist.
    run("UPDATE company_config SET is_active = 0 WHERE id = ?", {b_.id});
    for (const std::int64_t id : {b_.id, std::int64_t{9999}}) {
        auto refused = call("set_company_background_enabled", {{"companyId", id}, {"enabled", true}});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(),
                  "Nie udało się zapisać ustawienia pracy w tle: nie znaleziono firmy o id " + std::to_string(id));
    }
    EXPECT_EQ(scalar("SELECT background_enabled FROM company_config WHERE id = ?", {b_.id}), "0");
    // The switch takes a JSON boolean; a word is refused and not converted.
    EXPECT_FALSE(call("set_company_background_enabled", {{"companyId", a_.id}, {"enabled", "tak"}}).has_value());

    // This fingerprint belongs to no real login data: the retry removes the row whatever it holds.
    record_error(a_.id, "any");
    // Both companies get an error in memory, so that clearing all of them instead of A's alone
    // would be noticed.
    state().record_sync_error(a_.id, "timeout");
    state().record_sync_error(b_.id, "timeout");
    EXPECT_EQ(call("retry_company_background_work", {{"companyId", a_.id}}).value(), ordered_json(nullptr));
    EXPECT_EQ(scalar("SELECT count(*) FROM ksef_credential_errors"), "0");
    EXPECT_FALSE(state().sync_errors.get().contains(a_.id));
    EXPECT_TRUE(state().sync_errors.get().contains(b_.id));
    // Nothing recorded, or no such company: null all the same.
    EXPECT_EQ(call("retry_company_background_work", {{"companyId", 9999}}).value(), ordered_json(nullptr));
}

}  // namespace
}  // namespace fakton::test
