/*
 * Checks which companies the background work may touch, how their last sync stamps are read and
 * written, and how the stored answer to the background prompt is understood. The company list is
 * tested by inserting rows that each miss one condition and comparing the ids left over.
 */
#include "background/companies.hpp"

#include <gtest/gtest.h>

#include "bg_db.hpp"
#include "commands/background_prompt.hpp"
#include "crypto/token_crypto.hpp"
#include "ksef/credential_error.hpp"
#include "support/log_capture.hpp"

namespace fakton::background {
namespace {

using namespace std::chrono;

// Keeps the list's order, so the comparisons below check the sorting as well.
std::vector<std::int64_t> ids(const std::vector<BackgroundCompany>& companies) {
    std::vector<std::int64_t> out;
    out.reserve(companies.size());
    for (const auto& c : companies) out.push_back(c.id);
    return out;
}

TEST(BackgroundCompaniesTest, OnlyActiveEnabledCompaniesWithLoginDataAndNoStandingCredentialError) {
    BgDb db;
    db.company(1);
    db.company(2, ", background_enabled", ", 0");
    db.company(3, ", is_active", ", 0");
    // An empty token counts as no login data.
    db.exec("INSERT INTO company_config (id, company_name, nip, ksef_token_encrypted) VALUES (4, 'D', '1', '')");
    db.exec("INSERT INTO company_config (id, company_name, nip) VALUES (5, 'E', '1')");
    // No token at all, but an active authentication certificate is enough to log in.
    db.exec("INSERT INTO ksef_certificates (company_id, serial_number, enrollment_status, certificate_type) "
            "VALUES (5, 'a', 'active', 'authentication')");
    db.exec("INSERT INTO company_config (id, company_name, nip) VALUES (6, 'F', '1')");
    // Each certificate meets one half of the condition, active or for authentication. Company 6
    // stays out because a single one must meet both.
    db.exec("INSERT INTO ksef_certificates (company_id, serial_number, enrollment_status, certificate_type) "
            "VALUES (6, 'b', 'active', 'offline'), (6, 'c', 'pending', 'authentication')");
    db.exec("UPDATE company_config SET ksef_token_encrypted = '" + crypto::encrypt_token("t-1") + "' WHERE id = 1");
    db.company(7, ", last_background_sync_at", ", '2026-01-05T10:00:00+01:00'");

    auto listed = list_background_companies(db.pool);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(ids(*listed), (std::vector<std::int64_t>{1, 5, 7}));
    // 10:00 at +01:00 is 09:00 UTC.
    EXPECT_EQ(listed->back().last_background_sync_at, sys_days{year{2026} / 1 / 5} + 9h);
    EXPECT_EQ(listed->front().nip, "5260250271");

    // A credential error of the current login data leaves the company out; a new token lifts it.
    test_support::RecordingSink sink;
    // The snapshot ties the failure to the login data stored right now, so the token of company 1
    // had to be set before this.
    ASSERT_TRUE(ksef::note_credential_failure(db.pool, sink, 1, "KSeF odrzucił token (kod 450)",
                                              ksef::credential_snapshot(db.pool, 1)));
    EXPECT_EQ(ids(*list_background_companies(db.pool)), (std::vector<std::int64_t>{5, 7}));
    db.exec("UPDATE company_config SET ksef_token_encrypted = '" + crypto::encrypt_token("t-2") + "' WHERE id = 1");
    EXPECT_EQ(ids(*list_background_companies(db.pool)), (std::vector<std::int64_t>{1, 5, 7}));
}

TEST(BackgroundCompaniesTest, StampsInAnyOffsetAndUnreadableOnes) {
    test::LogCapture capture;
    const auto day = sys_days{year{2026} / 1 / 5};
    struct Case {
        const char* text;
        std::optional<system_clock::time_point> at;
    };
    // Offsets are converted to UTC, so 08:30 at -00:30 is 09:00. A lower-case t passes, but a
    // space as separator, a missing offset and a day that does not exist are refused.
    const Case cases[] = {
        {"2026-01-05T10:00:00+01:00", day + 9h},
        {"2026-01-05T09:00:00.250Z", day + 9h + 250ms},
        {"2026-01-05t08:30:00-00:30", day + 9h},
        {"2026-01-05 09:00:00Z", std::nullopt},
        {"2026-01-05T09:00:00", std::nullopt},
        {"2026-02-30T09:00:00Z", std::nullopt},
        {"wczoraj", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_stamp(4, std::string(c.text)), c.at) << c.text;
    EXPECT_EQ(parse_stamp(4, std::nullopt), std::nullopt);
    EXPECT_TRUE(capture.contains("app_lib::background::companies", "zły last_background_sync_at 'wczoraj' firmy 4"));
    // Whole seconds are written without a fraction.
    EXPECT_EQ(background_stamp(day + 9h), "2026-01-05T09:00:00+00:00");
    // 1234567 µs is 1.234567 s; writing and reading back must not lose the microseconds.
    EXPECT_EQ(parse_stamp(4, background_stamp(day + 9h + 1234567us)), day + 9h + 1234567us);

    BgDb db;
    // No such row exists, so the name is made from the id.
    EXPECT_EQ(company_name(db.pool, 42), "Firma 42");
}

TEST(BackgroundPromptTest, StoredStateAndOutcomeReader) {
    using namespace commands::background_prompt;
    test::LogCapture capture;
    EXPECT_EQ(parse_prompt_state(std::nullopt), PromptState::NotShown);
    EXPECT_EQ(parse_prompt_state("dismissed"), PromptState::Dismissed);
    EXPECT_EQ(parse_prompt_state("true"), PromptState::Answered);
    // Only "true" is the known spelling. Other text also reads as answered, but leaves a warning.
    EXPECT_EQ(parse_prompt_state("True"), PromptState::Answered);
    EXPECT_EQ(parse_prompt_state("1"), PromptState::Answered);
    EXPECT_TRUE(capture.contains("app_lib::commands::background_prompt",
                                 "Nieznana wartość preferencji background_prompt_shown: 'True'"));

    EXPECT_EQ(prompt_outcome_from_json("answered"), PromptOutcome::Answered);
    EXPECT_EQ(prompt_outcome_from_json(nlohmann::json::parse(R"({"dismissed": null})")), PromptOutcome::Dismissed);
    // The reader takes the bare word or an object with exactly one known key. Wrong case, no key,
    // two keys, an unknown key and a number are refused.
    for (const char* bad : {R"("Answered")", R"({})", R"({"answered": null, "dismissed": null})", R"({"other": 1})", "1"})
        EXPECT_FALSE(prompt_outcome_from_json(nlohmann::json::parse(bad))) << bad;
    EXPECT_EQ(to_json(PromptOutcome::Dismissed), "dismissed");
    // The stored text is the one that parse_prompt_state reads back as answered.
    EXPECT_EQ(stored_value(PromptOutcome::Answered), "true");
}

}  // namespace
}  // namespace fakton::background
