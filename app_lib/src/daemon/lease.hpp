#pragma once

// Per-company leases that serialise KSeF work on one company across processes. A probe lets
// other code of the same process ask about a lease that this process holds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "db/pool.hpp"

namespace fakton::daemon {

// Lease lifetime after each heartbeat.
inline constexpr std::chrono::seconds lease_lifetime{120};

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, always 24 characters (milliseconds cut, not rounded), so
// that comparing two stamps as text compares the instants.
[[nodiscard]] std::string format_timestamp(std::chrono::system_clock::time_point at);
// The stamp of the instant a lease taken or refreshed at `at` expires.
[[nodiscard]] std::string expiry_after(std::chrono::system_clock::time_point at);

// A cheap copy of what checking one held lease needs.
struct LeaseProbe {
    std::string token;                          // identifies this process's row
    db::Pool pool;                              // the database the row lives in
    std::shared_ptr<std::atomic<bool>> lost;    // set once the row was found gone
    std::weak_ptr<const void> alive;            // reaches the guard's marker while the guard exists
    std::int64_t company_id = 0;

    // True while the guard of the lease still exists.
    [[nodiscard]] bool is_alive() const { return !alive.expired(); }
};

}  // namespace fakton::daemon
