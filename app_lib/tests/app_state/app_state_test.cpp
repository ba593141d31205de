/*
 * Exercises the state shared by the whole application: rate limit blocks, outage counting, parked
 * notices, sync bookkeeping, the environment switch and flag claims. Most tests build a state over
 * a temporary database, call its methods and then compare both the returned values and the
 * captured log lines. Rate limit tests mostly pass their own clock time, so that block ends are
 * exact to the millisecond without waiting. Two tests run eight threads against the same flag or
 * state. The last parts cover the limits of the time stamp functions and the checkpoint made when
 * a database is left.
 */
#include "app_state/app_state.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "ksef/client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fakton {
namespace {

using namespace std::chrono_literals;
using Clock = app_state::AppState::Clock;

// Opens a pool over a named file in the given directory, so one test can hold several databases,
// as the environment switch does.
db::Pool open_pool(const test::TempDir& dir, const char* name) {
    auto pool = db::Pool::open(db::ConnectionSettings{.path = dir / name});
    EXPECT_TRUE(pool) << pool.error();
    return *pool;
}

// A real pool over a file of its own; nothing here queries it.
class AppStateTest : public testing::Test {
protected:
    // Company 7 is the default active company; pass nullopt for a state without one.
    std::unique_ptr<app_state::AppState> make_state(std::optional<std::int64_t> company = 7) {
        return app_state::AppState::create(open_pool(dir_, "state.db"), records::KsefEnvironment::test, dir_.path(),
                                           company);
    }

    // The directory outlives the states built in the test bodies, since those are locals and end
    // before the fixture does.
    test::TempDir dir_;
    test::LogCapture logs_;
};

// 2025-03-01 10:00:00 UTC.
const Clock::time_point t0 = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 10h;

// Returns the texts of one level in the order they were logged, so tests can index them or look at
// the last one.
std::vector<std::string> messages(const test::LogCapture& logs, spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines("app_lib"))
        if (line.level == level) out.push_back(line.message);
    return out;
}

// ---------------------------------------------------------------- construction and reads

TEST_F(AppStateTest, StartsAsTheDesktopProcessAndCanBeRenamed) {
    auto state = make_state();
    EXPECT_EQ(state->process_name(), "gui");
    EXPECT_EQ(state->process_id(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(state->data_dir(), dir_.path());
    EXPECT_EQ(state->environment.get(), records::KsefEnvironment::test);
    EXPECT_EQ(state->db().settings().path, dir_ / "state.db");
    EXPECT_FALSE(state->ksef_client.get());
    EXPECT_FALSE(state->is_ksef_outage());

    // Ownership passes through the call: the old pointer is moved from and must not be used
    // afterwards.
    auto daemon = app_state::AppState::with_process_name(std::move(state), "daemon");
    EXPECT_EQ(daemon->process_name(), "daemon");
    EXPECT_EQ(daemon->process_id(), static_cast<std::uint32_t>(::getpid()));
}

TEST_F(AppStateTest, RequireCompanyIdFailsWithoutAnActiveCompany) {
    auto state = make_state(std::nullopt);
    EXPECT_EQ(state->company_id(), std::nullopt);
    auto required = state->require_company_id();
    ASSERT_FALSE(required);
    EXPECT_EQ(required.error(), "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");

    // The company is looked up at each call, so setting it later is enough to make the same state
    // succeed.
    state->active_company_id.set(12);
    EXPECT_EQ(state->require_company_id(), 12);
}

// ---------------------------------------------------------------- KSeF rate limits

struct RateStep {
    enum Op { record, remaining } op;
    std::int64_t company;
    std::chrono::milliseconds at;  // after t0
    std::uint64_t secs = 0;        // requested, for record
    // record: the returned seconds; remaining: the block left (none when absent)
    std::optional<std::chrono::milliseconds> expect;
};

// clamp_warnings counts just the messages about a changed duration, because recording a block logs
// a warning of its own as well.
struct RateCase {
    const char* name;
    std::vector<RateStep> steps;
    std::size_t clamp_warnings;
};

// gtest finds this by argument-dependent lookup and prints the case name instead of the raw bytes
// of the struct.
void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name; }

class RateLimitSequence : public AppStateTest, public testing::WithParamInterface<RateCase> {};

// Replays the steps on one state, so each step sees the blocks left by the earlier ones.
TEST_P(RateLimitSequence, RecordsAndExpiresBlocks) {
    auto state = make_state();
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const auto& step = GetParam().steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (step.op == RateStep::record) {
            auto returned = state->record_rate_limit(step.company, step.secs, t0 + step.at);
            // For a recording, the expected value is the time until the stored end in whole
            // seconds, which can differ from the seconds requested.
            EXPECT_EQ(std::chrono::seconds(returned), step.expect);
        } else {
            auto left = state->rate_limit_remaining(step.company, t0 + step.at);
            if (step.expect)
                EXPECT_EQ(left, std::optional<Clock::duration>(*step.expect));
            else
                EXPECT_EQ(left, std::nullopt);
        }
    }
    auto warnings = messages(logs_, spdlog::level::warn);
    auto clamps = std::count_if(warnings.begin(), warnings.end(),
                                [](const std::string& m) { return m.find("clamped") != std::string::npos; });
    EXPECT_EQ(static_cast<std::size_t>(clamps), GetParam().clamp_warnings);
}

using R = RateStep;
// Durations are held to 60..86400 s: 0 becomes 60 and 100000 becomes 86400, each with one warning.
// In "shorter_block_keeps_longer_end" the first block ends at 300 s. The second, asked at 0.5 s
// for 60 s, would end at 60.5 s, so the old end stays; 299.5 s are left and 299 is returned,
// rounded down. In "ended_block_is_removed" the query at exactly 60 s already finds the block over
// and drops it, so asking again for 0 s finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RateLimitSequence,
    testing::Values(
        RateCase{"zero_becomes_minimum",
                 {{R::record, 1, 0ms, 0, 60s}, {R::remaining, 1, 0ms, 0, 60s}, {R::remaining, 1, 59'500ms, 0, 500ms}},
                 1},
        RateCase{"huge_becomes_one_day", {{R::record, 1, 0ms, 100'000, 86'400s}, {R::remaining, 1, 0ms, 0, 86'400s}}, 1},
        RateCase{"in_range_kept", {{R::record, 1, 0ms, 120, 120s}, {R::remaining, 1, 1s, 0, 119s}}, 0},
        RateCase{"shorter_block_keeps_longer_end",
                 {{R::record, 1, 0ms, 300, 300s}, {R::record, 1, 500ms, 60, 299s}, {R::remaining, 1, 10s, 0, 290s}},
                 0},
        RateCase{"longer_block_extends",
                 {{R::record, 1, 0ms, 60, 60s}, {R::record, 1, 30s, 300, 300s}, {R::remaining, 1, 30s, 0, 300s}},
                 0},
        RateCase{"ended_block_is_removed",
                 {{R::record, 1, 0ms, 60, 60s},
                  {R::remaining, 1, 60s, 0, std::nullopt},
                  {R::remaining, 1, 0ms, 0, std::nullopt}},
                 0},
        RateCase{"blocks_are_per_company",
                 {{R::record, 1, 0ms, 300, 300s},
                  {R::remaining, 2, 0ms, 0, std::nullopt},
                  {R::record, 2, 0ms, 60, 60s},
                  {R::remaining, 1, 100s, 0, 200s},
                  {R::remaining, 2, 100s, 0, std::nullopt}},
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The second recording asks for 60 s, yet its message names 10:05:00, the end of the longer block
// that is still stored.
TEST_F(AppStateTest, RateLimitLogsTheStoredEndAndExpiresOnce) {
    auto state = make_state();
    state->record_rate_limit(3, 300, t0);
    state->record_rate_limit(3, 60, t0);
    auto warnings = messages(logs_, spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1], "KSeF rate limit (429) for company 3: blocked until 2025-03-01T10:05:00Z");

    // The first query after the end removes the block and logs the expiry; the second finds
    // nothing and adds no line.
    EXPECT_FALSE(state->rate_limit_remaining(3, t0 + 301s));
    EXPECT_FALSE(state->rate_limit_remaining(3, t0 + 302s));
    EXPECT_EQ(messages(logs_, spdlog::level::debug), std::vector<std::string>{"KSeF rate limit for company 3 expired"});

    state->record_rate_limit(4, 0, t0);
    // Index 2 follows the two warnings of company 3, so the message about clamping comes before
    // the one about the block.
    EXPECT_EQ(messages(logs_, spdlog::level::warn)[2],
              "KSeF rate limit for company 4: Retry-After 0s clamped to 60s (allowed range 60..=86400s)");
}

// Each operation group keeps its own end: a shorter block of another group neither shortens nor
// hides it, and a block on all groups stops every piece of work.
TEST_F(AppStateTest, RateLimitsAreKeptPerOperationGroup) {
    using ksef::RateGroup;
    auto state = make_state();
    EXPECT_EQ(state->record_rate_limit(3, RateGroup::InvoiceExport, 600, t0), 600u);
    EXPECT_EQ(state->record_rate_limit(3, RateGroup::InvoiceSend, 120, t0), 120u);
    EXPECT_EQ(messages(logs_, spdlog::level::warn).back(),
              "KSeF rate limit (429) for company 3, group invoiceSend: blocked until 2025-03-01T10:02:00Z");
    // The send groups see the 120 s block and the sync groups the 600 s one, while the UPO groups
    // contain neither and stay free. Asking without groups gives the longest block, 600 s.
    EXPECT_EQ(state->rate_limit_remaining(3, ksef::send_groups, t0), 120s);
    EXPECT_EQ(state->rate_limit_remaining(3, ksef::sync_groups, t0), 600s);
    EXPECT_EQ(state->rate_limit_remaining(3, ksef::upo_groups, t0), std::nullopt);
    EXPECT_EQ(state->rate_limit_remaining(3, t0), 600s);  // any work
    // Returns the group together with the time left: 600 s minus the 10 s that have passed gives
    // 590 s.
    const auto longest = state->rate_limit_longest(3, ksef::RateGroups::every(), t0 + 10s);
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->first, RateGroup::InvoiceExport);
    EXPECT_EQ(longest->second, 590s);

    // One second past the end of the send block. The expiry message names the group, and the
    // export block is not touched.
    EXPECT_EQ(state->rate_limit_remaining(3, ksef::send_groups, t0 + 121s), std::nullopt);
    EXPECT_EQ(messages(logs_, spdlog::level::debug).back(), "KSeF rate limit for company 3, group invoiceSend expired");
    // The block on all groups ends at t0 + 260 s. The UPO groups therefore wait 60 s, but the sync
    // groups still wait 400 s, because their own block lasts until t0 + 600 s.
    state->record_rate_limit(3, RateGroup::All, 60, t0 + 200s);
    EXPECT_EQ(state->rate_limit_remaining(3, ksef::upo_groups, t0 + 200s), 60s);
    EXPECT_EQ(state->rate_limit_remaining(3, ksef::sync_groups, t0 + 200s), 400s);
}

TEST_F(AppStateTest, RateLimitWithoutAClockUsesNow) {
    auto state = make_state();
    EXPECT_EQ(state->record_rate_limit(1, 120), 120u);
    auto left = state->rate_limit_remaining(1);
    ASSERT_TRUE(left);
    // The real clock runs between the two calls, so a range is checked; five seconds are allowed
    // for a slow machine.
    EXPECT_GT(*left, 115s);
    EXPECT_LE(*left, 120s);
    state->clear_rate_limits();
    EXPECT_FALSE(state->rate_limit_remaining(1));
}

// ---------------------------------------------------------------- KSeF outage

struct OutageCase {
    const char* name;
    std::string ops;  // F: failure, S: success
    std::vector<bool> returned;
    bool outage_after;
    std::size_t declared_logs;
    std::size_t resolved_logs;
};

void PrintTo(const OutageCase& c, std::ostream* out) { *out << c.name << ' ' << c.ops; }

class OutageSequence : public AppStateTest, public testing::WithParamInterface<OutageCase> {};

// Both recording methods return true just when the call changes the outage state, so a caller can
// announce the change once.
TEST_P(OutageSequence, DeclaresAndResolves) {
    auto state = make_state();
    std::vector<bool> returned;
    for (char op : GetParam().ops)
        returned.push_back(op == 'F' ? state->record_ksef_outage_failure() : state->record_ksef_success());
    EXPECT_EQ(returned, GetParam().returned);
    EXPECT_EQ(state->is_ksef_outage(), GetParam().outage_after);

    // Compares whole messages, so a changed wording fails here as well as a changed count.
    auto count = [&](spdlog::level::level_enum level, const std::string& text) {
        auto lines = messages(logs_, level);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    };
    EXPECT_EQ(count(spdlog::level::warn, "KSeF outage declared after 3 consecutive failures"),
              GetParam().declared_logs);
    EXPECT_EQ(count(spdlog::level::info, "KSeF outage resolved — service is available again"),
              GetParam().resolved_logs);
}

// "FFSFF" has four failures but never three in a row, so nothing is declared. In "FFFF" the third
// call declares the outage and returns true; the fourth returns false because it already stands.
// After a resolution the count begins at zero: in "FFFSFFF" it takes three new failures to declare
// again.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutageSequence,
    testing::Values(OutageCase{"success_resets", "FFSFF", {false, false, false, false, false}, false, 0, 0},
                    OutageCase{"third_declares_once", "FFFF", {false, false, true, false}, true, 1, 0},
                    OutageCase{"success_ends_it_once", "FFFFSS", {false, false, true, false, true, false}, false, 1, 1},
                    OutageCase{"declared_again_after_resolution", "FFFSFFF",
                               {false, false, true, true, false, false, true}, true, 2, 1},
                    OutageCase{"success_without_outage", "S", {false}, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- parked notices

ksef::ReturnedToDraft returned(std::int64_t id) {
    return {.invoice_id = id, .invoice_number = "FV/" + std::to_string(id), .reason = "brak"};
}

// Parking appends and keeps the order, and taking empties the store. An empty list parked between
// two others must neither clear nor reorder what is waiting.
TEST_F(AppStateTest, QueueReturnedNoticesAccumulateUntilTaken) {
    auto state = make_state();
    state->park_queue_returned_notices({});
    EXPECT_TRUE(state->take_queue_returned_notices().empty());

    state->park_queue_returned_notices({returned(1), returned(2)});
    state->park_queue_returned_notices({});
    state->park_queue_returned_notices({returned(3), returned(4)});
    auto taken = state->take_queue_returned_notices();
    ASSERT_EQ(taken.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(taken[i].invoice_id, static_cast<std::int64_t>(i + 1));
    EXPECT_TRUE(state->take_queue_returned_notices().empty());
}

// Unlike the returned drafts, this notice has a single slot: a new one replaces the old one whole.
// The first has listing_failed set and the second does not, so a merge of the two would fail the
// comparison.
TEST_F(AppStateTest, OnlyTheLatestRecoveryNoticeIsKept) {
    auto state = make_state();
    EXPECT_FALSE(state->take_sending_recovery_notice());

    app_state::SendingRecoveredPayload first{.listing_failed = true};
    app_state::SendingRecoveredPayload second;
    second.stuck.push_back({.invoice_id = 9, .invoice_number = "FV/9", .ksef_status = "sending",
                            .company_id = 7, .company_name = "Firma"});
    state->park_sending_recovery_notice(first);
    state->park_sending_recovery_notice(second);
    EXPECT_EQ(state->take_sending_recovery_notice(), second);
    EXPECT_FALSE(state->take_sending_recovery_notice());
}

// ---------------------------------------------------------------- background sync bookkeeping

TEST_F(AppStateTest, SyncErrorsCountRetriesAndClearOnce) {
    auto state = make_state();
    state->record_sync_error(5, "pierwszy");
    auto first = state->sync_errors.get().at(5);
    EXPECT_EQ(first.retries, 0u);
    EXPECT_EQ(first.message, "pierwszy");

    state->record_sync_error(5, "drugi");
    auto second = state->sync_errors.get().at(5);
    EXPECT_EQ(second.retries, 1u);
    EXPECT_EQ(second.message, "drugi");
    // Equality is allowed because the clock may not advance between two quick calls.
    EXPECT_GE(second.at, first.at);

    state->clear_sync_error(5);
    // Clearing a company with no recorded error is harmless and logs nothing, which is why one
    // info line is expected below.
    state->clear_sync_error(5);
    EXPECT_TRUE(state->sync_errors.get().empty());
    EXPECT_EQ(messages(logs_, spdlog::level::warn),
              (std::vector<std::string>{"bg sync: recorded error for company 5 (retry #0): pierwszy",
                                        "bg sync: recorded error for company 5 (retry #1): drugi"}));
    EXPECT_EQ(messages(logs_, spdlog::level::info),
              std::vector<std::string>{"bg sync: cleared error state for company 5"});
}

TEST_F(AppStateTest, SyncErrorRetriesSaturate) {
    auto state = make_state();
    // Puts the counter at its largest value directly. One more plain increment would wrap an
    // unsigned 32-bit number to 0 and make an old error look new.
    state->sync_errors.set({{5, app_state::SyncError{"stary", t0, UINT32_MAX}}});
    state->record_sync_error(5, "nowy");
    EXPECT_EQ(state->sync_errors.get().at(5).retries, UINT32_MAX);
}

// Each call must remove the entry of the given company and leave the other one. Companies 1 and 2
// are in both collections, so clearing too much would show.
TEST_F(AppStateTest, ClearingSyncingAndInactiveSessionsTouchesOnlyThatCompany) {
    auto state = make_state();
    state->syncing_companies.set({1, 2});
    state->session_tokens.set({{1, {"a1", "r1"}}, {2, {"a2", std::nullopt}}});
    state->clear_syncing(1);
    state->clear_inactive_session(2);
    EXPECT_EQ(state->syncing_companies.get(), (std::set<std::int64_t>{2}));
    EXPECT_EQ(state->session_tokens.get().count(1), 1u);
    EXPECT_EQ(state->session_tokens.get().count(2), 0u);
}

// ---------------------------------------------------------------- environment switch

TEST_F(AppStateTest, EnvironmentSwitchDropsEverythingTiedToTheOldEnvironment) {
    auto state = make_state();
    state->ksef_client.set(*ksef::KsefClient::create(records::KsefEnvironment::test));
    state->access_token.set("access");
    state->refresh_token.set("refresh");
    state->session_tokens.set({{8, {"a8", "r8"}}});
    state->record_sync_error(8, "błąd");
    state->syncing_companies.set({8});
    state->record_rate_limit(7, 300, t0);
    // One failure is recorded here so that the two after the switch would make three if the count
    // survived.
    state->record_ksef_outage_failure();
    // Read before the switch, because the check below compares the increase and not an absolute
    // number.
    const auto generation = state->environment_generation.load();

    state->replace_environment(open_pool(dir_, "demo.db"), records::KsefEnvironment::demo, 12);

    EXPECT_EQ(state->environment.get(), records::KsefEnvironment::demo);
    EXPECT_EQ(state->db().settings().path, dir_ / "demo.db");
    EXPECT_FALSE(state->ksef_client.get());
    EXPECT_FALSE(state->access_token.get());
    EXPECT_FALSE(state->refresh_token.get());
    EXPECT_TRUE(state->session_tokens.get().empty());
    EXPECT_TRUE(state->sync_errors.get().empty());
    EXPECT_TRUE(state->syncing_companies.get().empty());
    EXPECT_FALSE(state->rate_limit_remaining(7, t0));
    EXPECT_FALSE(state->is_ksef_outage());
    // Two more failures would declare an outage only if the count had been kept.
    state->record_ksef_outage_failure();
    EXPECT_FALSE(state->record_ksef_outage_failure());
    // Once before the locks, once under them.
    EXPECT_EQ(state->environment_generation.load(), generation + 2);
    // The active company is the one given to the switch, not the former 7; passing nullopt leaves
    // none.
    EXPECT_EQ(state->company_id(), 12);
    state->replace_environment(open_pool(dir_, "prod.db"), records::KsefEnvironment::production, std::nullopt);
    EXPECT_EQ(state->company_id(), std::nullopt);
}

// The key is the pair of environment and company, so company 7 in the demo environment does not
// find the probe stored for the test environment.
TEST_F(AppStateTest, LeaseProbesAreKeptPerEnvironmentAndCompany) {
    auto state = make_state();
    // Stands for the guard of a lease: the probe counts as alive for as long as this object
    // exists.
    auto marker = std::make_shared<int>(0);
    app_state::LeaseProbe probe{.token = "t",
                                .pool = state->db(),
                                .lost = std::make_shared<std::atomic<bool>>(false),
                                .alive = marker,
                                .company_id = 7};
    state->lease_probes.write()->insert_or_assign({records::KsefEnvironment::test, 7}, probe);
    {
        // The block ends the read access before the marker is dropped and the map is read again.
        auto probes = state->lease_probes.read();
        EXPECT_EQ(probes->count({records::KsefEnvironment::demo, 7}), 0u);
        ASSERT_EQ(probes->count({records::KsefEnvironment::test, 7}), 1u);
        EXPECT_TRUE(probes->at({records::KsefEnvironment::test, 7}).is_alive());
    }
    marker.reset();  // the guard of the lease is gone
    // The probe must not own the marker. If it did, dropping the last outside reference would
    // leave it alive.
    EXPECT_FALSE(state->lease_probes.read()->at({records::KsefEnvironment::test, 7}).is_alive());
}

// ---------------------------------------------------------------- flags and locks

TEST(FlagClaimTest, OneHolderAtATimeAndReleasedWhenItEnds) {
    std::atomic<bool> flag{false};
    {
        auto claim = app_state::FlagClaim::take(flag);
        ASSERT_TRUE(claim);
        EXPECT_TRUE(flag.load());
        EXPECT_FALSE(app_state::FlagClaim::take(flag));
        auto moved = std::move(*claim);
        // Destroys the moved-from claim while the new one still exists.
        claim.reset();
        EXPECT_TRUE(flag.load()) << "a moved-from claim must not release the flag";
    }
    // The moved claim ended with the block and released the flag, so it can be taken again.
    EXPECT_FALSE(flag.load());
    EXPECT_TRUE(app_state::FlagClaim::take(flag));
}

TEST(FlagClaimTest, ConcurrentRunsNeverOverlap) {
    std::atomic<bool> flag{false};
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> runs{0};
    {
        // The threads join when the vector is destroyed at the end of the block, so the checks
        // after it see finished counts.
        std::vector<std::jthread> threads;
        threads.reserve(8);
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    auto claim = app_state::FlagClaim::take(flag);
                    // A failed take does not wait; the turn is skipped. The number of runs
                    // therefore varies, and the test asks just for more than zero.
                    if (!claim) continue;
                    int now = ++inside;
                    most.store(std::max(most.load(), now));
                    ++runs;
                    // Lowered while the claim is still held, since the claim ends with the loop
                    // body. Releasing the flag first would let another thread in and make the
                    // count reach 2.
                    --inside;
                }
            });
    }
    EXPECT_EQ(most.load(), 1);
    EXPECT_GT(runs.load(), 0);
    EXPECT_FALSE(flag.load());
}

// Threads alternate between companies 0 and 1, so both get competing recordings. The longest
// request is 60 + 199 = 259 s, and all use t0, so that is the time left at the end. The failures
// are not split by company: 1600 calls go to one counter and must give one declaration.
TEST_F(AppStateTest, ConcurrentRateLimitsAndOutageCountsStayConsistent) {
    auto state = make_state();
    {
        std::vector<std::jthread> threads;
        threads.reserve(8);
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) {
                    state->record_rate_limit(t % 2, 60 + static_cast<std::uint64_t>(i), t0);
                    state->record_ksef_outage_failure();
                }
            });
    }
    // The longest block wins whatever the interleaving, and exactly one failure declared.
    EXPECT_EQ(state->rate_limit_remaining(0, t0), std::optional<Clock::duration>(259s));
    EXPECT_EQ(state->rate_limit_remaining(1, t0), std::optional<Clock::duration>(259s));
    auto warnings = messages(logs_, spdlog::level::warn);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "KSeF outage declared after 3 consecutive failures"), 1);
    // Returns true because the outage still stands after the threads have finished.
    EXPECT_TRUE(state->record_ksef_success());
}

// ---------------------------------------------------------------- time stamps

TEST(FormatRfc3339Test, WritesOnlyTheFractionDigitsTheTimeHas) {
    struct Case {
        Clock::duration offset;
        const char* text;
    };
    for (const auto& [offset, text] : std::vector<Case>{
             {0s, "2025-03-01T10:00:00Z"},
             {5s + 120ms, "2025-03-01T10:00:05.120Z"},
             {5s + 120'500us, "2025-03-01T10:00:05.120500Z"},
             {5s + 120'500'001ns, "2025-03-01T10:00:05.120500001Z"},
             {14h + 59min + 59s, "2025-03-02T00:59:59Z"},
         })
        EXPECT_EQ(util::format_rfc3339_utc(t0 + offset), text);
    // Before 1970 the count is negative, so the second has to be rounded down: -1 ms is 23:59:59
    // plus 999 ms, not 00:00:00 minus something.
    EXPECT_EQ(util::format_rfc3339_utc(Clock::time_point{} - 1ms), "1969-12-31T23:59:59.999Z");
    // The clock's ends: the first one's day and second begin before any time it can hold.
    EXPECT_EQ(util::format_rfc3339_utc(Clock::time_point::min()), "1677-09-21T00:12:43.145224192Z");
    EXPECT_EQ(util::format_rfc3339_utc(Clock::time_point::max()), "2262-04-11T23:47:16.854775807Z");
}

// A year the clock's nanoseconds cannot hold is refused, not overflowed.
TEST(ParseRfc3339Test, TakesOnlyTimesTheClockCanHold) {
    struct Case {
        const char* text;
        const char* utc;  // nullptr: refused
    };
    for (const auto& [text, utc] : std::vector<Case>{
             {"2262-04-11T23:47:15.999Z", "2262-04-11T23:47:15.999Z"},
             {"2262-04-11T23:47:16Z", nullptr},
             {"2262-04-12T01:00:00+02:00", "2262-04-11T23:00:00Z"},
             {"2826-03-01T00:00:00Z", nullptr},
             {"9999-12-31T23:59:59.999999999Z", nullptr},
             {"1677-09-21T00:12:44Z", "1677-09-21T00:12:44Z"},
             {"1677-09-21T00:12:43.9Z", nullptr},
             {"0000-01-01T00:00:00Z", nullptr},
         }) {
        SCOPED_TRACE(text);
        const auto parsed = util::parse_rfc3339(text);
        ASSERT_EQ(parsed.has_value(), utc != nullptr);
        if (parsed) {
            // Accepted times are formatted back, which checks the value and not just the
            // acceptance.
            EXPECT_EQ(util::format_rfc3339_utc(*parsed), utc);
        }
    }
}

}  // namespace
}  // namespace fakton

namespace fakton {
namespace {

// Leaving the current database: its write-ahead log is folded into the file.
TEST(AppStateCheckpointTest, ActivePoolIsCheckpointedOnLeaving) {
    test::TempDir dir;
    auto pool = db::create_pool(dir.path(), records::KsefEnvironment::test);
    ASSERT_TRUE(pool) << pool.error();
    {
        // The connection goes back to the pool before the checkpoint, so it holds nothing open
        // that could stand in the way.
        auto c = *pool->acquire();
        c.db().exec("INSERT INTO app_preferences (key, value) VALUES ('k', 'v')");
    }
    const auto wal = db::db_path_for_env(dir.path(), records::KsefEnvironment::test).string() + "-wal";
    // Makes sure there is something to fold in, so the zero at the end is a real change.
    ASSERT_GT(std::filesystem::file_size(wal), 0u);
    // The local pool stays open to the end of the test, so the log is not emptied by the database
    // being closed.
    auto state = app_state::AppState::create(*pool, records::KsefEnvironment::test, dir.path(), std::nullopt);
    state->checkpoint_active_pool("GUI, wyjście");
    // The file must be cut to zero length. In SQLite a checkpoint that does not truncate copies
    // the pages but leaves the log file at its size.
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
}

}  // namespace
}  // namespace fakton
