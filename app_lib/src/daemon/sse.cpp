/*
 * Carries events from one sink to many streams through a ring guarded by a single mutex. `emit`
 * turns the payload into text, stores it and wakes the receivers; `next` takes one item out under
 * the same mutex, and `stream_events` writes it with the lock released, so a slow client holds up
 * neither the sink nor other streams. Sink and receivers share ownership of the ring, so a
 * receiver can outlive the sink and then finds the ring closed.
 */
#include "daemon/sse.hpp"

#include <algorithm>

#include "daemon/http.hpp"
#include "util/log.hpp"

namespace fakton::daemon {
namespace {

constexpr const char* kTarget = "app_lib::daemon::sse";
// How often a waiting stream looks at the server's stop and at its client.
constexpr std::chrono::milliseconds kStopPoll{200};
constexpr std::string_view kKeepAlive = ":\n\n";

void warn_lagged(std::uint64_t missed) {
    util::log::get(kTarget)->warn("SSE: klient nie nadąża, pominął {} zdarzeń; zamykam strumień", missed);
}

}  // namespace

// One `data:` line is enough because `emit` dumps without indentation and JSON escapes line breaks
// inside strings; a raw line break in the data would split the event.
std::string to_sse(const Broadcast& item) {
    std::string text;
    const std::string_view name = item.kind.name();
    const std::size_t data_size = item.data ? item.data->size() : 0;
    // 16 is the exact size of the fixed text: 7 for "event: ", 7 for "\ndata: " and 2 for the
    // closing blank line.
    text.reserve(name.size() + data_size + 16);
    text += "event: ";
    text += name;
    text += "\ndata: ";
    if (item.data) text += *item.data;
    text += "\n\n";
    return text;
}

// ---------------------------------------------------------------- receiver

EventReceiver::EventReceiver(std::shared_ptr<detail::Ring> ring) : ring_(std::move(ring)) {
    std::lock_guard lock(ring_->mutex);
    // Starting at `sent` skips whatever the ring still holds from before. Position, count and wake
    // pointer change under one lock, so `emit` never sees a half-registered receiver.
    position_ = ring_->sent;
    ++ring_->receivers;
    ring_->wakes.push_back(&wake_);
}

EventReceiver::~EventReceiver() {
    std::lock_guard lock(ring_->mutex);
    --ring_->receivers;
    // `wake_all` follows these raw pointers, so ours must be gone before `wake_` is destroyed.
    std::erase(ring_->wakes, &wake_);
}

std::uint64_t EventReceiver::missed() const {
    std::lock_guard lock(ring_->mutex);
    const std::uint64_t behind = ring_->sent - position_;
    return behind > kEventRingSize ? behind - kEventRingSize : 0;
}

EventReceiver::Next EventReceiver::next(std::chrono::milliseconds wait) {
    std::unique_lock lock(ring_->mutex);
    // An interrupt or a time-out with nothing pending falls through all the branches below and
    // returns `idle`.
    wake_.wait_for(lock, wait, [&] { return ring_->sent != position_ || ring_->closed || interrupted_; });
    Next next;
    const std::uint64_t behind = ring_->sent - position_;
    // Being exactly 256 behind is still readable, as the oldest slot is overwritten only by the
    // next item. With `sent` 300 and `position_` 40 the reader is 260 behind and has lost 4. The
    // position stays put here, so a lagged receiver does not recover by calling again.
    if (behind > kEventRingSize) {
        next.kind = Next::Kind::lagged;
        next.missed = behind - kEventRingSize;
    } else if (behind > 0) {
        next.kind = Next::Kind::event;
        next.item = ring_->items[position_ % kEventRingSize];
        // Pending items are tested before `closed`, so what was sent before the sink went is still
        // delivered.
        ++position_;
    } else if (ring_->closed) {
        next.kind = Next::Kind::closed;
    }
    return next;
}

void EventReceiver::interrupt() {
    std::lock_guard lock(ring_->mutex);
    interrupted_ = true;
    wake_.notify_one();
}

// ---------------------------------------------------------------- sink

DaemonSink::DaemonSink() : ring_(std::make_shared<detail::Ring>()) {}

DaemonSink::~DaemonSink() {
    std::lock_guard lock(ring_->mutex);
    ring_->closed = true;
    ring_->wake_all();
}

void DaemonSink::emit(records::Event event, nlohmann::json payload) noexcept {
    bool listened = false;
    {
        std::lock_guard lock(ring_->mutex);
        // With no receiver the dump is skipped altogether. One that subscribes after this check
        // starts past the event if it was skipped.
        listened = ring_->receivers > 0;
    }
    if (listened) {
        // `emit` is noexcept, so a failed dump or allocation must be caught here; the event still
        // reaches the log below. Invalid UTF-8 is replaced rather than thrown on.
        try {
            // Written once, outside the lock; every stream shares the text.
            auto data = std::make_shared<const std::string>(
                payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            {
                std::lock_guard lock(ring_->mutex);
                ring_->items[ring_->sent % kEventRingSize] = Broadcast{event, std::move(data)};
                ++ring_->sent;
                ring_->wake_all();
            }
        } catch (const std::exception& e) {
            util::log::get(kTarget)->error("SSE: nie udało się przekazać zdarzenia {}: {}", event.name(), e.what());
        }
    }
    // The payload is moved only here, after the dump has read it.
    log_.emit(event, std::move(payload));
}

std::unique_ptr<EventReceiver> DaemonSink::subscribe() { return std::make_unique<EventReceiver>(ring_); }

// ---------------------------------------------------------------- stream

bool stream_events(EventReceiver& receiver, const StopFlag& server_stop,
                   const std::function<bool(std::string_view)>& write, std::chrono::milliseconds keep_alive,
                   const std::function<bool()>& peer_open) {
    using Clock = std::chrono::steady_clock;
    auto last_write = Clock::now();
    // A reader that stopped reading is cut by the write time-out, which may come only after it
    // fell behind the ring: then it is told as one that did not keep up.
    auto written = [&](std::string_view text) {
        if (write(text)) {
            last_write = Clock::now();
            return true;
        }
        if (const auto missed = receiver.missed(); missed > 0) warn_lagged(missed);
        return false;
    };
    while (!server_stop.is_set()) {
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_write);
        // With a keep-alive of 5000 ms, 1000 ms of quiet gives a wait of 200, 4900 gives 100, and
        // an overdue one gives 0 instead of a negative wait.
        const auto wait = std::clamp(keep_alive - quiet, std::chrono::milliseconds(0), kStopPoll);
        auto next = receiver.next(wait);
        switch (next.kind) {
            case EventReceiver::Next::Kind::event:
                if (!written(to_sse(next.item))) return false;
                break;
            // True, because the stream is ended from this side and no write has failed.
            case EventReceiver::Next::Kind::lagged: warn_lagged(next.missed); return true;
            case EventReceiver::Next::Kind::closed: return true;
            case EventReceiver::Next::Kind::idle:
                // A closed client frees its place now, not at the next keep-alive.
                if (peer_open && !peer_open()) return false;
                // Events also move `last_write`, so a busy stream sends no keep-alives.
                if (Clock::now() - last_write >= keep_alive && !written(kKeepAlive)) return false;
                break;
        }
    }
    return true;
}

Reply events(HttpContext& ctx, std::string_view) {
    // Opened before the reply goes out: what is emitted from here on reaches this client.
    std::shared_ptr<EventReceiver> receiver = ctx.sink->subscribe();
    Reply reply;
    // The lambda captures the receiver and the stop flag rather than `ctx`, so it does not depend
    // on that reference once the handler has returned.
    reply.stream = [receiver, server_stop = ctx.server_stop](const StreamWrite& write) {
        // Made room of by a newer stream: it ends now, not at its next look.
        on_stream_cut([receiver] { receiver->interrupt(); });
        return stream_events(*receiver, *server_stop, write, kKeepAliveInterval, &stream_peer_open);
    };
    return reply;
}

}  // namespace fakton::daemon
