/*
 * Implements Clock on the standard clocks, with a sleep that a stop request cuts short, and hands
 * out one shared instance.
 */
#include "util/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace fakton::util {
namespace {

class RealClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }

    bool sleep_for(std::chrono::milliseconds delay, const std::stop_token& stop) const override {
        if (stop.stop_requested()) return false;
        std::mutex mutex;
        // The _any variant is needed because its waits accept a stop token. The mutex is local and
        // guards no data; the wait merely requires a lock.
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate never holds: only the stop request or the time-out ends the wait.
        wake.wait_for(lock, stop, delay, [] { return false; });
        return !stop.stop_requested();
    }
};

}  // namespace

std::shared_ptr<const Clock> real_clock() {
    // Initialisation of a local static is thread-safe, so concurrent first calls get the same
    // clock.
    static const auto clock = std::make_shared<const RealClock>();
    return clock;
}

}  // namespace fakton::util
