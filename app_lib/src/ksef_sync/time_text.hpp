#pragma once

// The time texts of a synchronisation: markers and export ranges in whole UTC seconds with a
// literal "Z", RFC 3339 reading, and calendar-month steps.

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace fakton::ksef::sync {

using TimePoint = std::chrono::system_clock::time_point;

// "%Y-%m-%dT%H:%M:%SZ"
std::string marker_text(TimePoint at);
// "%Y-%m-%d"
std::string date_text(TimePoint at);
// An RFC 3339 timestamp ("T" or a blank is refused as separator only when missing; the zone is
// "Z" or ±HH:MM), converted to UTC.
Result<TimePoint> parse_rfc3339(std::string_view text);
// `months` calendar months later (earlier when negative); a day missing in the target month
// becomes that month's last day. The time of day is kept.
TimePoint add_months(TimePoint at, int months);

}  // namespace fakton::ksef::sync
