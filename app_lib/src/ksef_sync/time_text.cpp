/*
 * Turns UTC time points into fixed-layout text and steps them by calendar months, splitting each
 * into a day and a time within it.
 */
#include "ksef_sync/time_text.hpp"

#include <cstdio>

namespace fakton::ksef_sync {
using namespace std::chrono;

std::string marker_text(TimePoint at) {
    // `floor` also rounds times before 1970 downwards, so the time of day below is never negative.
    const auto secs = floor<seconds>(at);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss hms{secs - day};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buffer;
}

std::string date_text(TimePoint at) { return marker_text(at).substr(0, 10); }

TimePoint add_months(TimePoint at, int months_count) {
    const auto day = floor<days>(at);
    const auto time_of_day = at - day;
    year_month_day ymd{day};
    year_month_day moved = ymd + months(months_count);
    // 31 January 2025 plus one month gives the invalid 31 February, which becomes 28 February.
    if (!moved.ok()) moved = year_month_day{year_month_day_last{moved.year(), month_day_last{moved.month()}}};
    return sys_days(moved) + time_of_day;
}

}  // namespace fakton::ksef_sync
