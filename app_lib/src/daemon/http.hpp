#pragma once

// The daemon's HTTP control API on 127.0.0.1: the state its handlers share, the reply forms,
// the bearer-token check, the route table and the server.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon_link/daemon_info.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::background {
class WorkRequests;
struct BackgroundServices;
}

namespace fakton::daemon {

class DaemonSink;

// A signal that starts false and only ever becomes true. Setting it wakes its waiters and
// calls the hook given at construction (the daemon's wait for a reason to stop).
class StopFlag {
public:
    explicit StopFlag(std::function<void()> on_set = {}) : on_set_(std::move(on_set)) {}
    void set();
    [[nodiscard]] bool is_set() const;
    // True when the flag is set, at once or within `timeout`.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool value_ = false;
    std::function<void()> on_set_;
};

// What every handler shares, built once by the daemon; only the two flags change.
struct HttpContext {
    daemon_link::AuthToken token;
    daemon_link::DaemonInfo info;
    std::optional<std::uint32_t> parent_pid;
    std::shared_ptr<app_state::AppState> state;
    std::shared_ptr<DaemonSink> sink;
    std::shared_ptr<background::WorkRequests> requests;
    // The operations background work calls; a send queue someone waits for runs them here.
    std::shared_ptr<const background::BackgroundServices> services;
    // New sync and send requests are refused (POST /shutdown, and every other stop).
    std::shared_ptr<StopFlag> shutting_down;
    // The server stops accepting and finishes its requests.
    std::shared_ptr<StopFlag> server_stop;
};

// Writes one piece of a streamed body; false once the client cannot take it.
using StreamWrite = std::function<bool(std::string_view)>;

// One reply: its status, its headers and its body (JSON, or empty), or a body streamed by
// `stream` after the headers went out ("text/event-stream"); `stream` answers false when a
// write failed.
struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::function<bool(const StreamWrite&)> stream;
};

// {"error": text} with the status.
Reply error(int status, std::string_view text);
// The same with {"code": …} after the text when the failure has a code of its own.
Reply coded_error(int status, const util::AppError& failure);
// 202 {"accepted": true}.
Reply accepted();
// Whole seconds of a duration, one more for any fraction (59.2 s gives 60, 0.3 s gives 1).
std::uint64_t whole_seconds_up(std::chrono::nanoseconds remaining);
// 429 with "Retry-After" and {"error", "retry_after_secs"}: whole seconds rounded up, the
// text in whole minutes rounded up, at least 1.
// `message`: the sentence that says which work waits; without it the synchronisation's.
Reply rate_limited(std::chrono::nanoseconds remaining, std::optional<std::string> message = std::nullopt);
// 409 for a company that background work does not serve.
Reply outside_background_work(std::int64_t company_id);
// The 503 reply (logged) once the daemon stops; none before.
std::optional<Reply> refuse_while_shutting_down(const HttpContext& ctx, std::string_view route);

// The value of the first "Authorization" header against the run's token: "Bearer ", then
// exactly the token; visible ASCII and tabs only; compared in time that depends only on the
// length.
bool authorization_matches(std::string_view header, const daemon_link::AuthToken& token);

struct Route {
    std::string_view method;
    std::string_view path;
    Reply (*handler)(HttpContext& ctx, std::string_view body);
    // False where the body is not read: the handler answers whatever came.
    bool body_read;
};
// The routes in their registration order.
std::span<const Route> routes();

// Event streams stay open for as long as their clients run (every `sync --wait` holds one):
// they count against a budget of their own, so that they never keep out a request. A stream
// past the budget ends the oldest one and starts once that one's thread has ended: the
// streams' threads never pass the budget.
inline constexpr std::size_t kMaxStreams = 256;

// Whether the peer of the event stream the current thread writes is still there: false once
// it closed its side or the server made room of the stream. True outside a connection.
bool stream_peer_open();
// Has `wake` called when the server makes room of the event stream the current thread writes
// (at once when it did already), so that the stream ends without waiting for its next look;
// nothing outside a connection.
void on_stream_cut(std::function<void()> wake);

// Requests served at once, each on a thread of its own (the desktop program, the tray, the
// command line and its MCP servers need a handful); connections that wait for a request cost
// no thread. With the streams' threads and the acceptor's this bounds the server's threads.
inline constexpr std::size_t kMaxRequestThreads = 64;

// The listener on 127.0.0.1: one thread accepts connections and waits for their requests,
// which arrive whole within a time limit, those with the token served first, on at most
// kMaxRequestThreads threads.
class HttpServer {
public:
    // Binds a port the system picks; the system's error text otherwise.
    static util::Result<std::unique_ptr<HttpServer>> bind_loopback();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    [[nodiscard]] std::uint16_t port() const;
    // Serves `ctx` on a thread of its own; `on_end` is called when it ends, for whatever reason.
    void spawn(const std::shared_ptr<HttpContext>& ctx, std::function<void()> on_end);
    // Stops accepting; requests in progress finish and the thread ends after the last one.
    void stop();
    // True once the serving thread has ended (at once or within `timeout`).
    bool wait_ended(std::chrono::milliseconds timeout);
    // Why the server ended on its own, when it did.
    [[nodiscard]] std::optional<std::string> failure() const;
    // Leaves the serving thread to the process's end (a stop that took too long).
    void abandon();

private:
    struct Impl;
    explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace fakton::daemon

namespace fakton::daemon {
// Sets close-on-exec on every open descriptor above standard error that lacks it, so that no
// socket or file of the daemon leaks into a program it starts (the libraries under it open
// some without the flag).
void mark_descriptors_close_on_exec();
}  // namespace fakton::daemon
