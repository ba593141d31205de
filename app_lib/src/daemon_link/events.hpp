#pragma once

// The receiving side of the daemon's event stream (GET /events, server-sent events): a parser
// fed byte blocks as they arrive and a stream that hands out one event at a time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_link/client.hpp"
#include "util/error.hpp"

namespace fakton::daemon_link {

struct SseEvent {
    std::string event;    // "message" when the record named none
    nlohmann::json data;  // the joined data lines as JSON, or as a JSON string when they are none
    bool operator==(const SseEvent&) const = default;
};

// An incremental text/event-stream parser. A line or a record longer than `kMaxPending`
// bytes is refused: the daemon writes small records, and a peer must not fill the memory.
class SseParser {
public:
    static constexpr std::size_t kMaxPending = std::size_t{1} << 20;

    // The events the bytes complete, in order; an error once a line or a record outgrows the cap
    // (the parser is then of no further use).
    util::Result<std::vector<SseEvent>> push(std::string_view bytes);

private:
    void handle_line(const std::string& line, std::vector<SseEvent>& out);
    std::string buffer_;
    std::vector<std::string> data_;
    std::size_t data_bytes_ = 0;
    std::optional<std::string> name_;
};

// One open GET /events: the body is read on a thread of its own, and dropping the stream
// closes the connection.
class EventStream {
public:
    struct End {};
    struct TimedOut {};
    using Item = std::variant<SseEvent, ClientError, End, TimedOut>;

    ~EventStream();
    EventStream(EventStream&&) noexcept = default;
    EventStream& operator=(EventStream&&) noexcept = default;

    // The next event, the failure of the connection (once), or the end of the stream.
    Item next();
    // The same, or TimedOut when nothing came by `deadline`.
    Item next_until(std::chrono::steady_clock::time_point deadline);
    // Calls `ring` (from the reader's thread) whenever something arrives, and at once when
    // something waits already; `next_until` with a past deadline then takes it.
    void on_arrival(std::function<void()> ring);

    struct Shared;

private:
    friend class DaemonClient;
    EventStream(std::shared_ptr<Shared> shared, std::jthread reader);
    std::shared_ptr<Shared> shared_;
    SseParser parser_;
    std::deque<SseEvent> queue_;
    std::unique_ptr<std::jthread> reader_;
};

}  // namespace fakton::daemon_link
