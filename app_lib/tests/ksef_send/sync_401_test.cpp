/*
 * Checks the phase that follows a cycle in which KSeF answered 401: maybe_retry_on_401 takes the
 * finished results, renews the session and runs again the subjects whose error is a 401. It
 * returns either the results, with the retried ones replaced, or an abort of the whole loop. A
 * second 401 is judged by the time since the renewal, which the tests set by moving the fixture's
 * clock inside the retried pass.
 */
#include "ksef_send/sync_401.hpp"

#include <gtest/gtest.h>

#include "send_fixture.hpp"

namespace fakton::send_test {
namespace {

using namespace ksef_send;
using namespace std::chrono;

// The fields of a subject result the phase reads.
struct PassResult {
    std::optional<std::string> error;
    std::optional<std::uint64_t> retry_after_secs;
    ksef::RateGroup rate_group = ksef::RateGroup::All;
    // Tells the passes apart: 0 for a result from the cycle, 2 for one the retry put in its place.
    int run = 0;
};
using Results = std::vector<std::pair<int, PassResult>>;

const std::string k401 = "KSeF HTTP error 401: wygasł";

// The border belongs to the fresh side: 60 s exactly is not stale, 60.001 s is. A 401 is
// recognised inside a longer message, and no error at all is no 401.
TEST(RenewalIsStale, OnlyAfterMoreThanSixtySeconds) {
    const system_clock::time_point t0{};
    EXPECT_FALSE(renewal_is_stale(t0, t0 + seconds(60)));
    EXPECT_TRUE(renewal_is_stale(t0, t0 + seconds(60) + milliseconds(1)));
    EXPECT_FALSE(has_401_error(std::nullopt));
    EXPECT_TRUE(has_401_error("Sync: " + k401));
}

class Sync401Test : public SendFixture {
public:
    // Each retried pass takes `pass_time` and ends with `retried_error`.
    std::variant<Results, SubjectLoopAbort> phase(Results results, milliseconds pass_time,
                                                  std::optional<std::string> retried_error) {
        return maybe_retry_on_401(
            std::move(results), "KSeF sync", sink_, company_, state_->environment_generation.load(), *state_,
            [&](int) {
                // The time passes after the renewal and before the result is judged, so pass_time
                // is the age the renewal has by then.
                clock_->advance(pass_time);
                return PassResult{.error = retried_error, .run = 2};
            },
            [](int subject) { return "subject " + std::to_string(subject); });
    }
};

TEST_F(Sync401Test, RetriesThePassesThatMetA401AndJudgesAPersistentOne) {
    const Results cycle = {{1, {.error = k401}}, {2, {}}};
    // No 401: nothing is renewed and nothing asked of KSeF.
    auto untouched = phase({{1, {}}, {2, {.error = "KSeF HTTP error 500: x"}}}, seconds(0), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Results>(untouched));
    EXPECT_TRUE(fake_.requests().empty());

    auto retried = phase(cycle, seconds(10), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Results>(retried));
    EXPECT_EQ(std::get<Results>(retried)[0].second.run, 2);
    // Subject 2 had no error and must keep its first result.
    EXPECT_EQ(std::get<Results>(retried)[1].second.run, 0);

    // A 401 again 30 s after the renewal: the credential is judged revoked.
    auto persistent = phase(cycle, seconds(30), k401);
    ASSERT_TRUE(std::holds_alternative<SubjectLoopAbort>(persistent));
    EXPECT_EQ(std::get<SubjectLoopAbort>(persistent),
              SubjectLoopAbort{SubjectLoopAbort::Failed{std::string(kPersistent401Message)}});
    EXPECT_EQ(sink_.payloads("ksef:auth-expired").size(), 1u);

    // After 61 s it is only a warning; the result keeps its error for the next cycle.
    sink_.clear();
    auto late = phase(cycle, seconds(61), k401);
    ASSERT_TRUE(std::holds_alternative<Results>(late));
    EXPECT_EQ(std::get<Results>(late)[0].second.error, k401);
    EXPECT_TRUE(sink_.payloads("ksef:auth-expired").empty());
}

TEST_F(Sync401Test, A429WhileRetryingStopsThePhaseWithTheBlock) {
    // Both subjects met a 401, yet a 429 on a retry ends the phase with the block and its 120
    // seconds instead of results.
    auto stopped = maybe_retry_on_401(
        Results{{1, {.error = k401}}, {2, {.error = k401}}}, "KSeF sync", sink_, company_,
        state_->environment_generation.load(), *state_,
        [](int) { return PassResult{.error = "KSeF rate limited (429), retry after 120s", .retry_after_secs = 120}; },
        [](int subject) { return std::to_string(subject); });
    ASSERT_TRUE(std::holds_alternative<SubjectLoopAbort>(stopped));
    const SubjectLoopAbort expected{SubjectLoopAbort::RateLimit{{rate_limit_user_message(120), 120}}};
    EXPECT_EQ(std::get<SubjectLoopAbort>(stopped), expected);
}

}  // namespace
}  // namespace fakton::send_test
