#pragma once

// Virtual time for tests: a sleep advances the clock and returns at once unless stopped.

#include <chrono>
#include <functional>
#include <mutex>

#include "util/clock.hpp"

namespace fakton::test_support {

class ManualClock final : public util::Clock {
public:
    std::chrono::system_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        std::lock_guard lock(mutex_);
        return steady_;
    }
    bool sleep_for(std::chrono::milliseconds duration, const std::stop_token& stop) const override {
        if (stop.stop_requested()) return false;
        const_cast<ManualClock*>(this)->advance(duration);
        std::function<void(std::chrono::system_clock::time_point)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = on_sleep_;
        }
        if (hook) hook(now());
        return !stop.stop_requested();
    }
    void advance(std::chrono::milliseconds duration) {
        std::lock_guard lock(mutex_);
        wall_ += duration;
        steady_ += duration;
    }
    void set_on_sleep(std::function<void(std::chrono::system_clock::time_point)> hook) {
        std::lock_guard lock(mutex_);
        on_sleep_ = std::move(hook);
    }

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
    std::function<void(std::chrono::system_clock::time_point)> on_sleep_;
};

}  // namespace fakton::test_support
