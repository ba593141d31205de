#include "daemon/lease.hpp"

#include <spdlog/fmt/chrono.h>
#include <spdlog/fmt/fmt.h>

namespace fakton::daemon {

std::string format_timestamp(std::chrono::system_clock::time_point at) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(at);
    const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", secs, (ms - secs).count());
}

std::chrono::system_clock::time_point expiry_after(std::chrono::system_clock::time_point at) {
    return at + std::chrono::seconds(120);
}

}  // namespace fakton::daemon
