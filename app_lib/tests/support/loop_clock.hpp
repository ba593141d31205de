#pragma once

// Virtual time for tests of code that takes leases, except that a lease heartbeat's 30 s sleep
// waits in real time until its guard stops it: the heartbeat then neither spins nor moves the
// clock while the code under test holds a lease. (A plain ManualClock would let each
// heartbeat sleep move the clock by 30 s in a tight loop.)

#include <chrono>
#include <memory>

#include "app_state/lease.hpp"
#include "support/manual_clock.hpp"

namespace fakton::test_support {

class LoopClock final : public util::Clock {
public:
    LoopClock() = default;
    explicit LoopClock(std::shared_ptr<ManualClock> clock) : inner(std::move(clock)) {}

    std::chrono::system_clock::time_point now() const override { return inner->now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return inner->steady_now(); }
    bool sleep_for(std::chrono::milliseconds delay, const std::stop_token& stop) const override {
        if (delay == app_state::lease_heartbeat_interval) return util::real_clock()->sleep_for(delay, stop);
        return inner->sleep_for(delay, stop);
    }
    std::shared_ptr<ManualClock> inner = std::make_shared<ManualClock>();
};

}  // namespace fakton::test_support
