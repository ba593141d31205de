#include "ksef_send/rate_limit.hpp"

#include <gtest/gtest.h>

#include "app_state/lease.hpp"
#include "send_fixture.hpp"

namespace fakton::send_test {
namespace {

using namespace ksef_send;
using namespace std::chrono;

class RateLimitTest : public SendFixture {
public:
    RateLimitBlock record(std::int64_t company, std::uint64_t seconds) {
        auto outcome = record_rate_limit_block_guarded(*state_, company, seconds, state_->environment_generation.load());
        EXPECT_TRUE(std::holds_alternative<Blocked>(outcome));
        return std::holds_alternative<Blocked>(outcome) ? std::get<Blocked>(outcome).block : RateLimitBlock{};
    }
    void store_block(std::int64_t company, const std::string& until) {
        run("INSERT OR REPLACE INTO ksef_rate_limits (company_id, blocked_until) VALUES (" + std::to_string(company) +
            ", '" + until + "')");
    }
};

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
    const RateLimitBlock shared = record(company_, 5);
    EXPECT_EQ(shared.retry_after_secs, 1800u);
    EXPECT_EQ(shared.message, rate_limit_user_message(1800));
    EXPECT_EQ(rate_limit_block_message(*state_, 2), rate_limit_user_message(1799));

    // Profiles without a NIP share nothing.
    EXPECT_EQ(record(3, 100000).retry_after_secs, 86400u);
    EXPECT_EQ(nip_rate_limit_remaining(*state_, 4), std::nullopt);
}

TEST_F(RateLimitTest, AMalformedStoredEndIsIgnoredAndReplaced) {
    store_block(company_, "2099-01-01T00:00:00Z");
    EXPECT_EQ(nip_rate_limit_remaining(*state_, company_), std::nullopt);
    record(company_, 120);
    EXPECT_EQ(scalar("SELECT blocked_until FROM ksef_rate_limits WHERE company_id = 1"),
              app_state::format_timestamp(clock_->now() + seconds(120)));
    // Expired rows go with the next write; the remaining time counts down with the clock.
    clock_->advance(seconds(200));
    EXPECT_EQ(nip_rate_limit_remaining(*state_, company_), std::nullopt);
    record(company_, 60);
    EXPECT_EQ(scalar("SELECT count(*) FROM ksef_rate_limits"), "1");
}

TEST_F(RateLimitTest, A429FromBeforeAnEnvironmentSwitchIsDiscarded) {
    const auto generation = state_->environment_generation.load();
    ++state_->environment_generation;
    EXPECT_EQ(record_context_rate_limit(*state_, "KSeF rate limited (429), retry after 300s", company_, generation),
              std::optional<RateLimitOutcome>(Discarded{}));
    EXPECT_EQ(record_context_rate_limit(*state_, "KSeF HTTP error 503: x", company_, generation), std::nullopt);
    EXPECT_EQ(scalar("SELECT count(*) FROM ksef_rate_limits"), "0");
    EXPECT_EQ(nip_rate_limit_remaining(*state_, company_), std::nullopt);
}

TEST_F(RateLimitTest, ThreeOutageFailuresDeclareAnOutageAndAnAnswerEndsIt) {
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
        sink_.clear();
        track_ksef_outage(is_outage_failure(error), *state_, sink_);
        std::vector<std::string> names;
        for (const auto& e : sink_.events()) names.push_back(e.name);
        EXPECT_EQ(names, events) << error.to_string();
    }
}

}  // namespace
}  // namespace fakton::send_test
