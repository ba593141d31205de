#pragma once

// Virtual time for tests: `sleep_for` moves the clock on and returns at once (false when the
// stop token was already requested); a callback may change the world after each sleep.

#include <chrono>
#include <functional>
#include <mutex>

#include "util/clock.hpp"

namespace fakton::test_support {

class ManualClock final : public util::Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{})
        : now_(start) {}

    std::chrono::system_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        std::lock_guard lock(mutex_);
        return std::chrono::steady_clock::time_point{} + (now_ - epoch_);
    }
    bool sleep_for(std::chrono::milliseconds duration, const std::stop_token& stop) const override {
        if (stop.stop_requested()) return false;
        std::function<void(std::chrono::system_clock::time_point)> callback;
        std::chrono::system_clock::time_point after;
        {
            std::lock_guard lock(mutex_);
            now_ += duration;
            after = now_;
            callback = on_sleep_;
        }
        if (callback) callback(after);
        return !stop.stop_requested();
    }
    void advance(std::chrono::system_clock::duration d) {
        std::lock_guard lock(mutex_);
        now_ += d;
    }
    void set_on_sleep(std::function<void(std::chrono::system_clock::time_point)> fn) {
        std::lock_guard lock(mutex_);
        on_sleep_ = std::move(fn);
    }

private:
    mutable std::mutex mutex_;
    mutable std::chrono::system_clock::time_point now_;
    std::chrono::system_clock::time_point epoch_{};
    std::function<void(std::chrono::system_clock::time_point)> on_sleep_;
};

}  // namespace fakton::test_support
