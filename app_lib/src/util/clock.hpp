#pragma once

// The time source of every wait in the send, sync and background code, so that tests can run
// those waits in virtual time.

#include <chrono>
#include <memory>
#include <stop_token>

namespace fakton::util {

class Clock {
public:
    virtual ~Clock() = default;
    // UTC wall time.
    [[nodiscard]] virtual std::chrono::system_clock::time_point now() const = 0;
    [[nodiscard]] virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    // False when `stop` was requested before the time was up.
    virtual bool sleep_for(std::chrono::milliseconds duration, const std::stop_token& stop) const = 0;
};

// The process clock.
std::shared_ptr<const Clock> real_clock();

}  // namespace fakton::util
