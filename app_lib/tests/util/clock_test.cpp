/*
 * Checks the real clock's interruptible sleep and the form of generated UUIDs. The sleep test
 * waits in real time, so its bounds are loose; the UUID test draws 100 values and expects no
 * repeats.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace fakton::util {
namespace {

using namespace std::chrono_literals;

TEST(RealClockTest, SleepRunsOutOrEndsAtTheStopRequest) {
    const auto clock = real_clock();
    std::stop_source never;
    const auto start = clock->steady_now();
    EXPECT_TRUE(clock->sleep_for(20ms, never.get_token()));
    EXPECT_GE(clock->steady_now() - start, 20ms);

    std::stop_source stop;
    // Declared after the stop source it uses, so it is joined before that source is destroyed.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(30ms);
        stop.request_stop();
    });
    const auto before = clock->steady_now();
    EXPECT_FALSE(clock->sleep_for(60s, stop.get_token()));
    // The stop comes after about 30 ms; 10 s leaves room for a slow machine, yet a sleep that
    // ignored the token would exceed it.
    EXPECT_LT(clock->steady_now() - before, 10s);
    // Already stopped: no wait at all.
    EXPECT_FALSE(clock->sleep_for(60s, stop.get_token()));
}

TEST(UuidTest, VersionFourHyphenatedLowerCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-');
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace fakton::util
