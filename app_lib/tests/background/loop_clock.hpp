#pragma once

// Virtual time for the loop and recovery tests, except that a lease heartbeat's 30 s sleep
// waits in real time until its guard stops it: the heartbeat then neither spins nor moves the
// clock while a fake service holds a lease for a moment.

#include <chrono>
#include <memory>

#include "daemon/lease.hpp"
#include "support/manual_clock.hpp"

namespace fakton::background {

class LoopClock final : public util::Clock {
public:
    std::chrono::system_clock::time_point now() const override { return inner->now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return inner->steady_now(); }
    bool sleep_for(std::chrono::milliseconds delay, const std::stop_token& stop) const override {
        if (delay == daemon::lease_heartbeat_interval) return util::real_clock()->sleep_for(delay, stop);
        return inner->sleep_for(delay, stop);
    }
    std::shared_ptr<test_support::ManualClock> inner = std::make_shared<test_support::ManualClock>();
};

}  // namespace fakton::background
