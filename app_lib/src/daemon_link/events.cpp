/*
 * Receives the daemon's events on a background thread and hands them to a consumer one at a time.
 * The reader thread started in `DaemonClient::events` puts raw body blocks into `Shared` under its
 * mutex; `next_until` takes a block out, parses it outside the lock and keeps the finished events
 * in `queue_`. The parser and `queue_` have no lock, so only one thread at a time may ask for the
 * next event. `events` returns once the reader has seen a 2xx status or has left a reason why the
 * stream did not open.
 */
#include "daemon_link/events.hpp"

#include "util/json_input.hpp"
#include "util/text_util.hpp"

namespace fakton::daemon_link {
namespace {

std::string too_long_text() {
    return "wiersz strumienia zdarzeń przekracza dopuszczalny rozmiar 1 MiB";
}

// The rest of a field line after its colon, without one leading space.
std::string field_value(std::string_view line, std::size_t name_length) {
    // `name_length` is also the index of the colon: for "data: x" it is 4, the rest starts at 5
    // and the result is "x". With two spaces after the colon one of them stays.
    std::string_view rest = line.substr(name_length + 1);
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    return std::string(rest);
}

}  // namespace

// Bytes are collected until a line break completes a line, so blocks may be cut anywhere. "data:
// 1\n\nda" gives one event with the number 1 and leaves "da" in `buffer_` for the next call.
util::Result<std::vector<SseEvent>> SseParser::push(std::string_view bytes) {
    std::vector<SseEvent> out;
    buffer_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n', start)) {
        std::string_view raw(buffer_.data() + start, end - start);
        start = end + 1;
        while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
        // Repaired line by line, not block by block: a multi-byte character split between two
        // blocks is whole again by now.
        handle_line(util::text_util::to_valid_utf8(raw), out);
        // Tested after each line, so a record of many short lines is refused too. The error
        // replaces `out`, and events already completed in this call go with it.
        if (data_bytes_ > kMaxPending) return std::unexpected(too_long_text());
    }
    // `raw` points into `buffer_`, so the handled lines are removed only after the loop, and in
    // one move.
    buffer_.erase(0, start);
    // What is left here is a line still without its end; exactly 1 MiB is accepted.
    if (buffer_.size() > kMaxPending) return std::unexpected(too_long_text());
    return out;
}

void SseParser::handle_line(const std::string& line, std::vector<SseEvent>& out) {
    if (line.empty()) {
        // The record's state is reset before the test for data, so the name of a record without
        // data cannot pass to the next one.
        auto name = std::exchange(name_, std::nullopt);
        auto data = std::exchange(data_, {});
        data_bytes_ = 0;
        if (data.empty()) return;
        std::string joined;
        // "[1," and "2]" on two data lines join to "[1,\n2]", which is valid JSON; text that does
        // not parse is delivered as a string.
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (i > 0) joined += '\n';
            joined += data[i];
        }
        auto parsed = util::parse_json_input(joined);
        out.push_back(SseEvent{.event = name.value_or("message"),
                               .data = parsed ? std::move(*parsed) : nlohmann::json(std::move(joined))});
        return;
    }
    // Too short for either field name with its colon. Longer lines of other fields, and comments,
    // match neither branch below and are dropped.
    if (line.size() <= 4) return;
    if (line.starts_with("data:")) {
        data_.push_back(field_value(line, 4));
        // The extra one stands for the line break of the join, so even empty data lines count
        // towards the cap.
        data_bytes_ += data_.back().size() + 1;
    } else if (line.size() >= 6 && line.starts_with("event:")) {
        name_ = field_value(line, 5);
    }
}

// Owned jointly by the stream and the reader thread, so it outlives whichever ends first. The
// mutex guards all the fields.
struct EventStream::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
    std::optional<ClientError> open_error;
    std::deque<std::variant<std::string, ClientError, End>> chunks;
    // Rung after every arrival, for a caller that waits on more than this stream.
    std::function<void()> on_arrival;
    // Must be called with `mutex` held. The ring therefore runs under the lock and must not call
    // back into the stream, which would lock the same mutex again.
    void arrived() {
        changed.notify_all();
        if (on_arrival) on_arrival();
    }
};

// One block rings once but may complete several events or none, so the receiver should call
// `next_until` until it gives `TimedOut`. Storing and testing under one lock means no arrival
// slips in between; an empty `ring` turns it off.
void EventStream::on_arrival(std::function<void()> ring) {
    std::lock_guard lock(shared_->mutex);
    shared_->on_arrival = std::move(ring);
    if (!shared_->chunks.empty() && shared_->on_arrival) shared_->on_arrival();
}

EventStream::EventStream(std::shared_ptr<Shared> shared, std::jthread reader)
    : shared_(std::move(shared)), reader_(std::make_unique<std::jthread>(std::move(reader))) {}

// A stream that was moved from has no reader. Otherwise `reader_`, the last member, is destroyed
// first and its destructor joins the thread, so this waits for the transfer to end.
EventStream::~EventStream() {
    // The transfer notices the stop within about a second, when libcurl next reports progress.
    if (reader_) reader_->request_stop();
}

EventStream::Item EventStream::next() { return next_until(std::chrono::steady_clock::time_point::max()); }

EventStream::Item EventStream::next_until(std::chrono::steady_clock::time_point deadline) {
    while (true) {
        // Events already parsed come before anything in `Shared`, and are returned even when the
        // deadline has passed.
        if (!queue_.empty()) {
            SseEvent event = std::move(queue_.front());
            queue_.pop_front();
            return event;
        }
        std::variant<std::string, ClientError, End> chunk;
        {
            std::unique_lock lock(shared_->mutex);
            const auto ready = [&] { return !shared_->chunks.empty(); };
            // The maximum means no deadline and takes the untimed wait. With a deadline in the
            // past, `wait_until` still tests `ready` and takes a waiting block.
            if (deadline == std::chrono::steady_clock::time_point::max()) {
                shared_->changed.wait(lock, ready);
            } else if (!shared_->changed.wait_until(lock, deadline, ready)) {
                return TimedOut{};
            }
            chunk = std::move(shared_->chunks.front());
            // A failure and the end stay for every later call.
            if (std::holds_alternative<std::string>(chunk)) shared_->chunks.pop_front();
        }
        if (auto* error = std::get_if<ClientError>(&chunk)) return *error;
        if (std::holds_alternative<End>(chunk)) return End{};
        // Parsed without the lock, so the reader can go on adding. A block that completes no event
        // leads to another round with the same deadline.
        auto events = parser_.push(std::get<std::string>(chunk));
        if (!events) {
            std::lock_guard lock(shared_->mutex);
            // Blocks behind the refused one are dropped, so the next round finds the error at the
            // front.
            shared_->chunks.clear();
            shared_->chunks.emplace_back(ClientError::connection(events.error()));
            reader_->request_stop();
            continue;
        }
        for (auto& event : *events) queue_.push_back(std::move(event));
    }
}

ClientResult<EventStream> DaemonClient::events() {
    auto shared = std::make_shared<EventStream::Shared>();
    util::HttpClientOptions options = http_.options();
    options.request_timeout = std::chrono::milliseconds{0};
    // The stream is open as long as the daemon runs; its parser bounds each record instead.
    options.max_reply_bytes = std::size_t{1} << 62;
    auto http = util::HttpClient::create(options);
    if (!http) return std::unexpected(ClientError::connection(http.error()));
    util::HttpRequest request = get("/events");
    request.headers.emplace_back("Accept", "text/event-stream");
    // The thread owns its client, its request and a share of the state, because this function
    // returns while the transfer still runs.
    std::jthread reader([shared, http = std::make_shared<util::HttpClient>(std::move(*http)),
                         request = std::move(request)](std::stop_token stop) {
        const auto add = [&](std::variant<std::string, ClientError, EventStream::End> item) {
            std::lock_guard lock(shared->mutex);
            shared->chunks.push_back(std::move(item));
            shared->arrived();
        };
        // Other statuses leave `opened` false; their reply goes through `check` after the transfer
        // and becomes the open error.
        const util::HttpClient::HeadersSink on_headers = [&](long status) {
            if (status < 200 || status > 299) return;
            std::lock_guard lock(shared->mutex);
            shared->opened = true;
            // Only `events` waits for this; the ring stays silent because there is nothing to take
            // yet.
            shared->changed.notify_all();
        };
        auto reply = http->get_streamed(
            request.url, request.headers,
            [&](std::string_view chunk, std::optional<std::uint64_t>) {
                if (stop.stop_requested()) return false;
                add(std::string(chunk));
                return true;
            },
            stop, on_headers);
        // The transfer is over. If it never opened, the result goes to `open_error` for `events`;
        // otherwise a failure or `End` is queued behind the last block.
        std::lock_guard lock(shared->mutex);
        if (!shared->opened) {
            if (!reply) {
                shared->open_error = transport_error(reply.error());
            } else if (auto checked = check(std::move(*reply)); !checked) {
                shared->open_error = std::move(checked.error());
            } else {
                shared->open_error = ClientError::connection("strumień zdarzeń zamknięty przed otwarciem");
            }
        } else if (!reply) {
            shared->chunks.emplace_back(ClientError::connection(reply.error().message));
        } else if (reply->body_error) {
            shared->chunks.emplace_back(ClientError::connection(*reply->body_error));
        } else {
            shared->chunks.emplace_back(EventStream::End{});
        }
        shared->arrived();
    });
    {
        std::unique_lock lock(shared->mutex);
        shared->changed.wait(lock, [&] { return shared->opened || shared->open_error.has_value(); });
        if (!shared->opened) {
            // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the wait ends opened or with an error
            ClientError error = *shared->open_error;
            lock.unlock();
            // The error was set in the reader's last locked section, so the thread is about to end
            // and the join is short.
            reader.join();
            return std::unexpected(std::move(error));
        }
    }
    return EventStream(std::move(shared), std::move(reader));
}

}  // namespace fakton::daemon_link
