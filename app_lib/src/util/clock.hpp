#pragma once

// The clock the process reads and sleeps on. Long-running work (sending, synchronising,
// leases, background loops) takes its time and its waits from here, so tests can run it in
// virtual time; everything else may read std::chrono directly.

#include <chrono>
#include <memory>
#include <stop_token>

namespace fakton::util {

class Clock {
public:
    virtual ~Clock() = default;

    // Wall time (UTC).
    [[nodiscard]] virtual std::chrono::system_clock::time_point now() const = 0;
    // Monotonic time, for deadlines.
    [[nodiscard]] virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    // Waits `delay`; false when `stop` was requested before the wait ran out (or already was).
    virtual bool sleep_for(std::chrono::milliseconds delay, const std::stop_token& stop) const = 0;
};

// The operating system's clock; one shared instance.
[[nodiscard]] std::shared_ptr<const Clock> real_clock();

}  // namespace fakton::util
