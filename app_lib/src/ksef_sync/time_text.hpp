#pragma once

// The time texts of a synchronisation: markers and export ranges in whole UTC seconds with a
// literal "Z", RFC 3339 reading, and calendar-month steps.

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/rfc3339.hpp"

namespace fakton::ksef_sync {

using TimePoint = std::chrono::system_clock::time_point;

// "%Y-%m-%dT%H:%M:%SZ"
std::string marker_text(TimePoint at);
// "%Y-%m-%d"
std::string date_text(TimePoint at);
using util::parse_rfc3339;
// `months` calendar months later (earlier when negative); a day missing in the target month
// becomes that month's last day. The time of day is kept.
TimePoint add_months(TimePoint at, int months);

}  // namespace fakton::ksef_sync
