#pragma once

// RFC 3339 time stamps as this system writes and reads them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace fakton::util {

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, with 3, 6 or 9 fraction digits when the time has them.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point at);
// The same with the zone written "+00:00", as the export files carry it.
std::string format_rfc3339_utc_offset(std::chrono::system_clock::time_point at);

// An RFC 3339 timestamp ("T" as separator; the zone is "Z" or ±HH:MM; any number of fraction
// digits, nanoseconds kept), converted to UTC.
Result<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// The instant `time_of_day` (which may run past the day or before it, as a zone offset moves
// it) plus `fraction` (under a second) after midnight UTC of `day`; nothing when the system
// clock cannot hold it (before 1677-09-22 or after 2262-04-11), so a far year read from
// outside cannot overflow it.
std::optional<std::chrono::system_clock::time_point> system_time_at(std::chrono::sys_days day,
                                                                    std::chrono::seconds time_of_day,
                                                                    std::chrono::nanoseconds fraction = {});

}  // namespace fakton::util
