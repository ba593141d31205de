/*
 * Pins the text form of lease stamps: 24 characters in UTC with three fraction digits, built so
 * that comparing two stamps as plain strings agrees with comparing their times.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app_state/lease.hpp"

namespace fakton::daemon {
namespace {

using namespace std::chrono;

TEST(LeaseStampTest, FixedWidthMillisecondsCutNotRounded) {
    const sys_days day = year{2026} / 3 / 5;
    struct Case {
        system_clock::time_point at;
        const char* stamp;
    };
    // 120999 µs must print as .120, and 999999 µs must not carry into the next day. The 1969 row
    // lies before the epoch, where the split into seconds and milliseconds has to round down.
    const Case cases[] = {
        {day + 7h + 4min + 9s + 120999us, "2026-03-05T07:04:09.120Z"},
        {day + 23h + 59min + 59s + 999999us, "2026-03-05T23:59:59.999Z"},
        {sys_days{year{1970} / 1 / 1}, "1970-01-01T00:00:00.000Z"},
        {sys_days{year{1969} / 12 / 31} + 23h + 59min + 59s + 500ms, "1969-12-31T23:59:59.500Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app_state::format_timestamp(c.at), c.stamp);
        EXPECT_EQ(app_state::format_timestamp(c.at).size(), 24u);
    }
    // Two minutes past 23:59, so the date rolls over too.
    EXPECT_EQ(app_state::expiry_after(day + 23h + 59min), "2026-03-06T00:01:00.000Z");
    // Text order is time order, also across a year and a day boundary.
    EXPECT_LT(app_state::format_timestamp(day + 9h + 999ms), app_state::format_timestamp(day + 10h));
    EXPECT_LT(app_state::format_timestamp(sys_days{year{2025} / 12 / 31} + 23h), app_state::format_timestamp(day));
}

}  // namespace
}  // namespace fakton::daemon
