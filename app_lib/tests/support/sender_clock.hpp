#pragma once

#include <chrono>
#include <thread>

#include "support/manual_clock.hpp"

namespace fakton::test_support {

// Virtual time for the thread that runs the code under test; other threads (a lease's
// heartbeat) wait in real time, so they neither spin nor push the virtual time forward.
class SenderClock final : public util::Clock {
public:
    explicit SenderClock(std::chrono::system_clock::time_point start = std::chrono::sys_days{
                             std::chrono::year{2026} / 3 / 5} + std::chrono::hours(7))
        : manual_(start), sender_(std::this_thread::get_id()) {}
    std::chrono::system_clock::time_point now() const override { return manual_.now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return manual_.steady_now(); }
    bool sleep_for(std::chrono::milliseconds delay, const std::stop_token& stop) const override {
        if (std::this_thread::get_id() != sender_) return util::real_clock()->sleep_for(delay, stop);
        return manual_.sleep_for(delay, stop);
    }
    void set_on_sleep(test_support::ManualClock::OnSleep callback) { manual_.set_on_sleep(std::move(callback)); }
    [[nodiscard]] std::chrono::milliseconds slept() const { return manual_.slept(); }
    void advance(std::chrono::milliseconds by) const { manual_.advance(by); }

private:
    test_support::ManualClock manual_;
    std::thread::id sender_;
};

}  // namespace fakton::test_support
