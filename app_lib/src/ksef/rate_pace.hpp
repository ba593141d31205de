#pragma once

// KSeF's published request limits of an operation group (per second, minute and hour) and a
// keeper of the requests made in them, so that work that asks many questions in a row keeps to
// a group's pace instead of running into its 429. The keeper counts what this process asked;
// other processes' requests reach it only as KSeF's 429 (the rate-limit blocks).

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ksef/rate_group.hpp"

namespace fakton::ksef {

struct RateLimits {
    std::uint32_t per_second = 0;
    std::uint32_t per_minute = 0;
    std::uint32_t per_hour = 0;
};

// The group's limits as KSeF's description publishes them; none for a group without its own.
std::optional<RateLimits> published_limits(RateGroup group);

class RatePacer {
public:
    using Instant = std::chrono::steady_clock::time_point;

    // Zero when a request of `group` under `key` (a NIP) may leave at `now`, and then it is
    // counted; otherwise how long until its slot, and nothing is counted.
    std::chrono::milliseconds reserve(const std::string& key, RateGroup group, Instant now);
    // Forgets every request (another environment is another KSeF).
    void clear();

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, RateGroup>, std::deque<Instant>> sent_;
};

}  // namespace fakton::ksef
