/*
 * Checks how a background tick for one company is guarded and how its failures are recorded. The
 * first test holds one tick open on another thread to show that a second for the same company is
 * refused, then that the company leaves the shared set of syncing companies. The second follows
 * the per-company error entry through repeated failures and a rejected token, then checks that a
 * tick notices an environment switch.
 */
#include "background/inactive_sync.hpp"

#include <gtest/gtest.h>

#include <future>

#include "bg_db.hpp"
#include "crypto/token_crypto.hpp"
#include "ksef/credential_error.hpp"
#include "support/log_capture.hpp"

namespace fakton::background {
namespace {

using namespace std::chrono_literals;

TEST(InactiveSyncTest, OneTickPerCompanyAtATime) {
    BgDb db;
    auto state = db.state();
    std::promise<void> entered;
    std::promise<void> release;
    auto first = std::async(std::launch::async, [&] {
        return run_background_sync_inactive(*state, *db.sink, 3,
                                            [&](app_state::AppState&, core_events::EventSink&, std::int64_t) {
                                                entered.set_value();
                                                release.get_future().wait();
                                                return util::Result<ksef_sync::SyncResult>(ksef_sync::SyncResult{});
                                            });
    });
    // Waits until the first tick is inside its callback, so the second call is sure to overlap it
    // and the outcome doesn't depend on thread timing.
    entered.get_future().wait();
    bool ran = false;
    auto second = run_background_sync_inactive(*state, *db.sink, 3,
                                               [&](app_state::AppState&, core_events::EventSink&, std::int64_t) {
                                                   ran = true;
                                                   return util::Result<ksef_sync::SyncResult>(ksef_sync::SyncResult{});
                                               });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Sync dla firmy 3 jest już w toku — pomijam.");
    EXPECT_FALSE(ran);
    // The first callback blocks on this promise, so it must be set before first.get(), which would
    // otherwise wait forever.
    release.set_value();
    EXPECT_TRUE(first.get());
    // A failing tick leaves the set as well.
    auto failed = run_background_sync_inactive(
        *state, *db.sink, 3, [](app_state::AppState&, core_events::EventSink&, std::int64_t) {
            return util::Result<ksef_sync::SyncResult>(std::unexpected(std::string("x")));
        });
    EXPECT_FALSE(failed);
    EXPECT_TRUE(state->syncing_companies.read()->empty());
}

TEST(InactiveSyncTest, FailuresCountUnlessTheyAreCredentialErrors) {
    BgDb db;
    db.company(1);
    db.exec("UPDATE company_config SET ksef_token_encrypted = '" + crypto::encrypt_token("t") + "' WHERE id = 1");
    auto state = db.state();
    // The first failure is stored with 0 retries, so three in a row read 0, 1, 2: the field counts
    // repeats after the first.
    for (std::uint32_t expected : {0u, 1u, 2u}) {
        record_inactive_failure(*state, db.pool, *db.sink, "KSeF network error", 1, ksef::credential_snapshot(db.pool, 1));
        EXPECT_EQ(state->sync_errors.read()->at(1).retries, expected);
    }
    // The rejected token removes the entry that stood at 2 retries and leaves one credential error
    // row instead.
    record_inactive_failure(*state, db.pool, *db.sink, "KSeF odrzucił token (kod 450)", 1,
                            ksef::credential_snapshot(db.pool, 1));
    EXPECT_FALSE(state->sync_errors.read()->contains(1));
    EXPECT_EQ(db.text("SELECT COUNT(*) FROM ksef_credential_errors WHERE company_id = 1"), "1");

    // Read before the switch and passed to both checks: the same number is current at first and
    // stale once the environment is replaced.
    const auto generation = state->environment_generation.load();
    EXPECT_FALSE(abort_if_env_switched(*state, generation, 1, "r"));
    BgDb other;
    state->replace_environment(other.pool, records::KsefEnvironment::demo, state->company_id());
    test::LogCapture capture;
    EXPECT_TRUE(abort_if_env_switched(*state, generation, 1, "r"));
    EXPECT_TRUE(capture.contains("app_lib::background::inactive_sync", "tick landed after an environment switch"));
}

}  // namespace
}  // namespace fakton::background
