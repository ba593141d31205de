#include "daemon/lease.hpp"

#include <spdlog/fmt/fmt.h>

namespace fakton::daemon {

std::string format_timestamp(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // Floor, not truncation toward zero, so instants before 1970 keep their order as well.
    const auto millis = floor<milliseconds>(at);
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss time{millis - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count(),
                       time.subseconds().count());
}

std::string expiry_after(std::chrono::system_clock::time_point at) { return format_timestamp(at + lease_lifetime); }

}  // namespace fakton::daemon
