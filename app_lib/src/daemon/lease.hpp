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

// "%Y-%m-%dT%H:%M:%S.mmmZ" in UTC (24 characters, milliseconds truncated), so text order is
// time order.
std::string format_timestamp(std::chrono::system_clock::time_point at);
// The end of a lease taken or renewed at `at`: 120 s later.
std::chrono::system_clock::time_point expiry_after(std::chrono::system_clock::time_point at);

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
