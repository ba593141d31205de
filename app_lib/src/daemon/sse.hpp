#pragma once

// The daemon's event sink and its event stream (GET /events): every core event goes into a
// ring of the 256 newest, which each open stream reads at its own position, then into the
// log. Nothing is kept, not even written out, while no stream is open.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core_events/sinks.hpp"

namespace fakton::daemon {

class StopFlag;
struct HttpContext;
struct Reply;

inline constexpr std::size_t kEventRingSize = 256;
// A stream with nothing to say writes the keep-alive comment this often; a client gone
// without a word is noticed by the write.
inline constexpr std::chrono::seconds kKeepAliveInterval{5};

// One event as every stream writes it: the kind and its compact JSON, written once.
struct Broadcast {
    records::Event kind = records::Event::DataChanged;
    std::shared_ptr<const std::string> data;
};

// "event: <name>\ndata: <json>\n\n".
std::string to_sse(const Broadcast& item);

namespace detail {
struct Ring {
    std::mutex mutex;
    // Each receiver's own, so that one can be woken alone (its stream is to end); under `mutex`.
    std::vector<std::condition_variable*> wakes;
    std::array<Broadcast, kEventRingSize> items;
    std::uint64_t sent = 0;  // items ever put in; the next one goes to sent % size
    std::size_t receivers = 0;
    bool closed = false;
    // Wakes every receiver; under `mutex`.
    void wake_all() {
        for (auto* wake : wakes) wake->notify_one();
    }
};
}  // namespace detail

// One stream's reading side: it sees what is sent after it was opened.
class EventReceiver {
public:
    explicit EventReceiver(std::shared_ptr<detail::Ring> ring);
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;
    ~EventReceiver();

    struct Next {
        enum class Kind : std::uint8_t { event, lagged, closed, idle };
        Kind kind = Kind::idle;
        Broadcast item;
        std::uint64_t missed = 0;  // for `lagged`
    };
    // The next item, or what stands in its way, waiting at most `wait`.
    Next next(std::chrono::milliseconds wait);
    // How many items this side has lost to the ring's turning (0 while it keeps up).
    [[nodiscard]] std::uint64_t missed() const;
    // Its waits end at once from now on, with nothing (its stream is to end).
    void interrupt();

private:
    std::shared_ptr<detail::Ring> ring_;
    std::uint64_t position_ = 0;
    bool interrupted_ = false;  // under the ring's lock
    std::condition_variable wake_;
};

class DaemonSink final : public core_events::EventSink {
public:
    DaemonSink();
    DaemonSink(const DaemonSink&) = delete;
    DaemonSink& operator=(const DaemonSink&) = delete;
    // The streams still open end.
    ~DaemonSink() override;

    void emit(records::Event event, nlohmann::json payload) noexcept override;
    [[nodiscard]] std::unique_ptr<EventReceiver> subscribe();

private:
    std::shared_ptr<detail::Ring> ring_;
    core_events::LogSink log_;
};

// Writes the events of `receiver` through `write` until the server stops, the sink goes, the
// reader falls more than the ring behind (logged with the number lost), a write fails or
// `peer_open` (looked at while the stream waits) says the client has gone.
// False when a write failed or the client went.
bool stream_events(EventReceiver& receiver, const StopFlag& server_stop,
                   const std::function<bool(std::string_view)>& write,
                   std::chrono::milliseconds keep_alive = kKeepAliveInterval,
                   const std::function<bool()>& peer_open = {});

// The handler of GET /events: a new reading side at once, then the stream until it ends.
Reply events(HttpContext& ctx, std::string_view body);

}  // namespace fakton::daemon
