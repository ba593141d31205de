#pragma once

// Virtual time for tests of waiting code: a sleep moves the clock forward and returns at once,
// so a loop that waits minutes runs in microseconds, and a callback can change the world at
// the moment a wait ends.

#include <chrono>
#include <functional>
#include <mutex>

#include "util/clock.hpp"

namespace fakton::test_support {

class ManualClock final : public util::Clock {
public:
    using OnSleep = std::function<void(std::chrono::system_clock::time_point now)>;

    explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::sys_days{
                             std::chrono::year{2026} / 3 / 5} + std::chrono::hours(7))
        : wall_(start) {}

    std::chrono::system_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        std::lock_guard lock(mutex_);
        return std::chrono::steady_clock::time_point{} + elapsed_;
    }
    bool sleep_for(std::chrono::milliseconds delay, const std::stop_token& stop) const override {
        if (stop.stop_requested()) return false;
        OnSleep callback;
        std::chrono::system_clock::time_point at;
        {
            std::lock_guard lock(mutex_);
            wall_ += delay;
            elapsed_ += delay;
            sleeps_ += 1;
            slept_ += delay;
            callback = on_sleep_;
            at = wall_;
        }
        if (callback) callback(at);
        return !stop.stop_requested();
    }

    void advance(std::chrono::milliseconds by) const {
        std::lock_guard lock(mutex_);
        wall_ += by;
        elapsed_ += by;
    }
    void set_on_sleep(OnSleep callback) {
        std::lock_guard lock(mutex_);
        on_sleep_ = std::move(callback);
    }
    // How often and how long the code under test slept.
    int sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    std::chrono::milliseconds slept() const {
        std::lock_guard lock(mutex_);
        return slept_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::chrono::system_clock::time_point wall_;
    mutable std::chrono::milliseconds elapsed_{0};
    mutable int sleeps_ = 0;
    mutable std::chrono::milliseconds slept_{0};
    OnSleep on_sleep_;
};

}  // namespace fakton::test_support
