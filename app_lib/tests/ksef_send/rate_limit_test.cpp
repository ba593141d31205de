/*
 * Drives the rate-limit store from both ends: blocks are recorded through the program's own
 * functions or written straight into the ksef_rate_limits table, then read back as remaining time,
 * as a message for the user and as stored rows. Time comes from the fixture's clock, so a block
 * ends when a test advances it and remaining seconds can be compared exactly. A second state
 * opened on the same directory stands for another process and shares only the database and that
 * clock. The last test feeds a run of send errors to the outage tracker and checks the event each
 * one emits.
 */
#include "ksef_send/rate_limit.hpp"

#include <gtest/gtest.h>

#include "app_state/lease.hpp"
#include "db/pool.hpp"
#include "send_fixture.hpp"

namespace fakton::send_test {
namespace {

using namespace ksef_send;
using namespace std::chrono;

class RateLimitTest : public SendFixture {
public:
    // Uses the current environment generation, so the outcome is expected to be Blocked. ASSERT
    // macros cannot be used in a function that returns a value; after a failed EXPECT the empty
    // block is returned, because std::get on the wrong alternative would throw.
    RateLimitBlock record(std::int64_t company, std::uint64_t seconds, ksef::RateGroup group = ksef::RateGroup::All) {
        auto outcome =
            record_rate_limit_block_guarded(*state_, company, group, seconds, state_->environment_generation.load());
        EXPECT_TRUE(std::holds_alternative<Blocked>(outcome));
        return std::holds_alternative<Blocked>(outcome) ? std::get<Blocked>(outcome).block : RateLimitBlock{};
    }
    // Bypasses the recording functions, so nothing is clamped or checked: this is how a test
    // plants another process's block, a malformed end or an unknown group name.
    void store_block(std::int64_t company, const std::string& until, std::string_view group = "*") {
        run("INSERT OR REPLACE INTO ksef_rate_limits (company_id, rate_group, blocked_until) VALUES (" +
            std::to_string(company) + ", '" + std::string(group) + "', '" + until + "')");
    }
};

// Minutes are rounded up and never fall below one: 60 s gives 1, 61 s gives 2, and 0 s still gives
// 1.
TEST(RateLimitMessage, RoundsMinutesUp) {
    for (const auto& [seconds, minutes] : std::vector<std::pair<std::uint64_t, int>>{
             {0, 1}, {59, 1}, {60, 1}, {61, 2}, {3600, 60}, {86400, 1440}})
        EXPECT_EQ(rate_limit_user_message(seconds),
                  "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. " + std::to_string(minutes) +
                      " min.");
}

TEST_F(RateLimitTest, BlocksAreClampedStoredAndSharedByTheNip) {
    EXPECT_EQ(record(company_, 5).retry_after_secs, 60u);
    EXPECT_EQ(scalar("SELECT blocked_until FROM ksef_rate_limits WHERE company_id = 1"),
              app_state::format_timestamp(clock_->now() + seconds(60)));

    // Another profile with the NIP holds a stored block of 30 minutes (another process's).
    run("INSERT INTO company_config (id, company_name, nip) VALUES (2, 'B', '5260250274'), (3, 'Bez NIP', ''), "
        "(4, 'Bez NIP 2', '')");
    store_block(2, app_state::format_timestamp(clock_->now() + minutes(30)));
    // The call asks for 5 s, which alone would become 60, but the answer is the longest wait among
    // profiles with the same NIP: company 2's 1800 s.
    const RateLimitBlock shared = record(company_, 5);
    EXPECT_EQ(shared.retry_after_secs, 1800u);
    EXPECT_EQ(shared.message, rate_limit_user_message(1800));
    // 1799 s and 1800 s both round up to 30 minutes, so one second's difference in the remaining
    // time does not change this text.
    EXPECT_EQ(rate_limit_block_message(*state_, 2, ksef::send_groups), rate_limit_user_message(1799));

    // Profiles without a NIP share nothing.
    EXPECT_EQ(record(3, 100000).retry_after_secs, 86400u);
    // Company 3 has just been blocked for a day (100000 s cut to 86400). Company 4's NIP is empty
    // too, and an empty NIP must not match another empty one.
    EXPECT_EQ(nip_rate_limit_remaining(*state_, 4, ksef::RateGroups::every()), std::nullopt);
}

TEST_F(RateLimitTest, AMalformedStoredEndIsIgnoredAndReplaced) {
    // The date is far ahead but not in the format the store reads; taken as valid, it would block
    // the company for decades.
    store_block(company_, "2099-01-01T00:00:00Z");
    EXPECT_EQ(nip_rate_limit_remaining(*state_, company_, ksef::RateGroups::every()), std::nullopt);
    record(company_, 120);
    EXPECT_EQ(scalar("SELECT blocked_until FROM ksef_rate_limits WHERE company_id = 1"),
              app_state::format_timestamp(clock_->now() + seconds(120)));
    // Expired rows go with the next write; the remaining time counts down with the clock.
    clock_->advance(seconds(200));
    EXPECT_EQ(nip_rate_limit_remaining(*state_, company_, ksef::RateGroups::every()), std::nullopt);
    record(company_, 60);
    EXPECT_EQ(scalar("SELECT count(*) FROM ksef_rate_limits"), "1");
}

TEST_F(RateLimitTest, A429FromBeforeAnEnvironmentSwitchIsDiscarded) {
    // Taken before the switch, as a request still in flight would hold it.
    const auto generation = state_->environment_generation.load();
    ++state_->environment_generation;
    // Discarded means a 429 was recognised but belongs to the old environment; nullopt below means
    // the text was no 429 at all. Callers can tell the two apart, and neither writes a row.
    EXPECT_EQ(record_context_rate_limit(*state_, "KSeF rate limited (429), retry after 300s", company_, generation),
              std::optional<RateLimitOutcome>(Discarded{}));
    EXPECT_EQ(record_context_rate_limit(*state_, "KSeF HTTP error 503: x", company_, generation), std::nullopt);
    EXPECT_EQ(scalar("SELECT count(*) FROM ksef_rate_limits"), "0");
    EXPECT_EQ(nip_rate_limit_remaining(*state_, company_, ksef::RateGroups::every()), std::nullopt);
}

TEST(RateLimitMessage, AGroupsBlockNamesTheWorkThatWaits) {
    EXPECT_EQ(rate_limit_user_message(61, ksef::RateGroup::InvoiceSend),
              "KSeF ograniczył liczbę zapytań (wysyłka faktur). Kolejna próba możliwa za ok. 2 min.");
    EXPECT_EQ(rate_limit_user_message(600, ksef::RateGroup::InvoiceExport),
              "KSeF ograniczył liczbę zapytań (zamawianie eksportu faktur do synchronizacji). Kolejna próba możliwa "
              "za ok. 10 min.");
    // A block on all groups keeps the general wording without a group name.
    EXPECT_EQ(rate_limit_user_message(60, ksef::RateGroup::All), rate_limit_user_message(60));
}

// A 429 of one group, recorded in one process, stops the work that calls that group in every
// process (another state on the same file, as after a restart) and no other work, until it ends.
TEST_F(RateLimitTest, AGroupsBlockStopsOnlyItsWorkInEveryProcessUntilItEnds) {
    const auto generation = state_->environment_generation.load();
    // The error travels as text, so both the group and the 600 s must survive to_string and be
    // read back from it.
    const auto text = ksef::KsefError::rate_limited(600, ksef::RateGroup::InvoiceExport).to_string();
    auto outcome = record_context_rate_limit(*state_, text, company_, generation);
    ASSERT_TRUE(outcome && std::holds_alternative<Blocked>(*outcome));
    EXPECT_EQ(std::get<Blocked>(*outcome).block.message, rate_limit_user_message(600, ksef::RateGroup::InvoiceExport));
    EXPECT_EQ(scalar("SELECT rate_group || ' ' || blocked_until FROM ksef_rate_limits WHERE company_id = 1"),
              "invoiceExport " + app_state::format_timestamp(clock_->now() + seconds(600)));
    // A send's own 429 alongside: the send waits for its group, the sync keeps its longer wait.
    record(company_, 120, ksef::RateGroup::OnlineSession);

    auto pool = db::create_pool(dir_.path(), records::KsefEnvironment::test);
    ASSERT_TRUE(pool.has_value()) << pool.error();
    auto other = app_state::AppState::create(*pool, records::KsefEnvironment::test, dir_.path(), company_);
    // Both states need the same clock, or the remaining seconds would be counted from different
    // moments.
    other->set_clock(clock_);
    // The first state recorded the blocks itself; the second can know them only from the database.
    for (app_state::AppState* process : {state_.get(), other.get()}) {
        EXPECT_EQ(nip_rate_limit_remaining(*process, company_, ksef::sync_groups), seconds(600));
        EXPECT_EQ(nip_rate_limit_remaining(*process, company_, ksef::send_groups), seconds(120));
        EXPECT_EQ(nip_rate_limit_remaining(*process, company_, ksef::upo_groups), std::nullopt);
        EXPECT_EQ(nip_rate_limit_remaining(*process, company_, ksef::download_groups), std::nullopt);
        EXPECT_EQ(rate_limit_block_message(*process, company_, ksef::send_groups),
                  rate_limit_user_message(120, ksef::RateGroup::OnlineSession));
    }
    // One second past the send's 120 s, which leaves the export block 600 - 121 = 479 s.
    clock_->advance(seconds(121));
    EXPECT_EQ(nip_rate_limit_remaining(*other, company_, ksef::send_groups), std::nullopt);
    EXPECT_EQ(nip_rate_limit_remaining(*other, company_, ksef::sync_groups), seconds(479));
    // 121 + 480 = 601 s, one second past the export block's end.
    clock_->advance(seconds(480));
    EXPECT_EQ(nip_rate_limit_remaining(*state_, company_, ksef::RateGroups::every()), std::nullopt);
    EXPECT_EQ(nip_rate_limit_remaining(*other, company_, ksef::RateGroups::every()), std::nullopt);
}

// A block stored without a group (before groups were told apart, or from an operation outside
// every group) and a group this version does not know stop all work.
TEST_F(RateLimitTest, ABlockWithoutAKnownGroupStopsAllWork) {
    for (const std::string_view group : {"*", "batchSession"}) {
        SCOPED_TRACE(std::string(group));
        // Removes the previous round's row, so each group name is tried alone.
        run("DELETE FROM ksef_rate_limits");
        store_block(company_, app_state::format_timestamp(clock_->now() + minutes(5)), group);
        for (const auto needs : {ksef::send_groups, ksef::sync_groups, ksef::upo_groups, ksef::download_groups})
            EXPECT_EQ(nip_rate_limit_remaining(*state_, company_, needs), minutes(5));
    }
}

TEST_F(RateLimitTest, ThreeOutageFailuresDeclareAnOutageAndAnAnswerEndsIt) {
    // The order matters, as the failure count carries over from row to row. The third failure
    // declares the outage, though its 502 is only quoted inside another error's text; the fourth
    // adds no second event. The 400 is an answer from KSeF and ends the outage, and the 429 after
    // it emits nothing.
    const std::vector<std::pair<ksef::KsefError, std::vector<std::string>>> sends = {
        {ksef::KsefError::http(503, ""), {}},
        {ksef::KsefError::network("timeout"), {}},
        {ksef::KsefError::other("Ponowne uwierzytelnienie nie powiodło się po błędzie 401: KSeF HTTP error 502: x"),
         {"ksef:outage-detected"}},
        {ksef::KsefError::http(503, ""), {}},
        {ksef::KsefError::http(400, "zły"), {"ksef:outage-resolved"}},
        {ksef::KsefError::rate_limited(60), {}},
    };
    for (const auto& [error, events] : sends) {
        // Leaves only the current row's events in the sink for the comparison.
        sink_.clear();
        track_ksef_outage(is_outage_failure(error), *state_, sink_);
        std::vector<std::string> names;
        for (const auto& e : sink_.events()) names.push_back(e.name);
        EXPECT_EQ(names, events) << error.to_string();
    }
}

}  // namespace
}  // namespace fakton::send_test
