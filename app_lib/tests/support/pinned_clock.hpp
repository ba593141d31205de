#pragma once

// Wall time set by the test, waits in real time: for code whose stamps a test must choose
// exactly while its sleeping threads (a lease heartbeat) behave as in production.

#include <chrono>
#include <mutex>

#include "util/clock.hpp"

namespace fakton::test_support {

class PinnedClock final : public util::Clock {
public:
    explicit PinnedClock(std::chrono::system_clock::time_point at) : wall_(at) {}

    std::chrono::system_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    bool sleep_for(std::chrono::milliseconds delay, const std::stop_token& stop) const override {
        return util::real_clock()->sleep_for(delay, stop);
    }
    void set(std::chrono::system_clock::time_point at) {
        std::lock_guard lock(mutex_);
        wall_ = at;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
};

}  // namespace fakton::test_support
