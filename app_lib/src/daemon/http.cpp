#include "daemon/http.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <httplib.h>
#include <openssl/crypto.h>

#include "app_state/app_state.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "daemon/sse.hpp"
#include "daemon/status_report.hpp"
#include "daemon/work_routes.hpp"
#include "daemon_link/bodies.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"

namespace fakton::daemon {
namespace {

constexpr const char* kTarget = "app_lib::daemon::http";
using Clock = std::chrono::steady_clock;
constexpr std::string_view kBearer = "Bearer ";
// The bodies are a few keys; a larger one is refused by the server before a handler runs.
constexpr std::size_t kMaxBodyBytes = std::size_t{64} * 1024;
// Local clients send a request whole at once: one that has not arrived whole in this time is
// cut off, however slowly its bytes trickle in.
constexpr std::chrono::seconds kRequestDeadline{5};
// A kept-alive connection waits this long for its next request; the server's stop ends the
// wait at once.
constexpr std::chrono::seconds kIdleKeepAlive{2};
constexpr std::chrono::seconds kWriteTimeout{5};
constexpr std::size_t kKeepAliveMaxCount = 100;
// The desktop program, the tray, the command line and its MCP servers need a handful.
constexpr std::size_t kMaxConnections = 64;
constexpr std::string_view kTooManyConnections = "Demon ma zbyt wiele otwartych połączeń; ponów za chwilę.";
constexpr std::string_view kStopping = "Demon się zamyka; ponów zlecenie po jego ponownym uruchomieniu.";

std::string compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Reply json_reply(int status, const nlohmann::ordered_json& body) { return Reply{status, compact(body), {}}; }

namespace handlers {

Reply shutdown(HttpContext& ctx, std::string_view) {
    util::log::get(kTarget)->info("POST /shutdown");
    ctx.shutting_down->set();
    return accepted();
}

Reply take_recovery_notice(HttpContext& ctx, std::string_view) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (auto notice = ctx.state->take_sending_recovery_notice())
        body["notice"] = records::to_ordered_json(*notice);
    else
        body["notice"] = nullptr;
    return json_reply(200, body);
}

Reply data_changed(HttpContext& ctx, std::string_view body) {
    auto changed = daemon_link::read_body<daemon_link::DataChanged>(body);
    if (!changed) return error(400, "Nieprawidłowe ciało żądania: " + changed.error());
    const records::KsefEnvironment current = ctx.state->environment.get();
    if (current != changed->environment)
        return error(409, "Demon pracuje na środowisku " + std::string(records::to_code(current)) +
                              ", powiadomienie dotyczy " + std::string(records::to_code(changed->environment)) + ".");
    ctx.sink->emit(records::Event::DataChanged, core_events::to_payload(*changed));
    return accepted();
}

}  // namespace handlers

constexpr Route kRoutes[] = {
    {"GET", "/status", &status, false},
    {"POST", "/sync-now", &sync_now, true},
    {"POST", "/send-now", &send_now, true},
    {"POST", "/shutdown", &handlers::shutdown, false},
    {"GET", "/events", &events, false},
    {"POST", "/recovery-notice", &handlers::take_recovery_notice, false},
    {"POST", "/data-changed", &handlers::data_changed, true},
};

void mark_stream();

void apply(const Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.stream) {
        mark_stream();
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider("text/event-stream",
                                         [stream = reply.stream](std::size_t, httplib::DataSink& sink) {
                                             const bool whole = stream([&sink](std::string_view piece) {
                                                 return sink.write(piece.data(), piece.size());
                                             });
                                             if (whole) sink.done();
                                             return whole;
                                         });
    } else if (!reply.body.empty()) {
        res.set_content(reply.body, "application/json");
    }
}

// Bytes of raw traffic one request may take, framing of a chunked body included; past it the
// connection is closed.
constexpr std::size_t kMaxRequestBytes = std::size_t{16} * 1024 + 4 * kMaxBodyBytes;
// A new connection at the cap waits this long for a place before it is told the daemon is busy.
constexpr std::chrono::seconds kAdmitWait{2};
// A connection still waiting for its first request is not made room of before this: a client
// that sends a moment after connecting is answered, one that sends nothing gives way.
constexpr std::chrono::seconds kFirstRequestGrace{1};

class Connections;

// One accepted connection as the cap sees it: waiting for bytes (evictable), busy in a
// handler, or streaming events.
struct Connection {
    enum class List : std::uint8_t { none, requests, streams };
    int fd = -1;
    Connections* owner = nullptr;
    List listed = List::none;
    bool busy = false;
    bool served = false;       // a request of it has been answered: it idles kept alive
    bool close_after = false;  // the request left bytes behind that the next one would misread
    std::atomic<bool> cut = false;  // made room of: its stream ends
    Clock::time_point waiting_since = Clock::now();
};

// The connection the current thread serves: each connection has a thread of its own.
thread_local Connection* t_connection = nullptr;

void close_after_reply() {
    if (t_connection != nullptr) t_connection->close_after = true;
}

// The live connections under caps. At the request cap a new connection takes the place of
// a kept-alive idle one, else of the one that has waited longest for its first request past a
// grace, so that clients that send slowly or keep idle connections open cannot keep out a
// request that arrives whole; until one of those frees a place it waits a little, then is
// refused. Streams have their own cap, at which the oldest stream ends.
class Connections {
public:
    bool admit(Connection& c) {
        std::unique_lock lock(mutex_);
        const auto deadline = Clock::now() + kAdmitWait;
        while (!stopping_) {
            const auto now = Clock::now();
            if (requests_.size() < kMaxConnections) {
                c.listed = Connection::List::requests;
                requests_.push_back(&c);
                return true;
            }
            Connection* victim = nullptr;
            auto next_look = deadline;
            for (Connection* other : requests_) {
                if (other->busy) continue;
                if (!other->served && now - other->waiting_since < kFirstRequestGrace) {
                    next_look = std::min(next_look, other->waiting_since + kFirstRequestGrace);
                    continue;
                }
                const bool better = victim == nullptr || (other->served && !victim->served) ||
                                    (other->served == victim->served && other->waiting_since < victim->waiting_since);
                if (better) victim = other;
            }
            if (victim != nullptr) {
                evict(*victim, requests_);
                continue;
            }
            if (now >= deadline) return false;
            changed_.wait_until(lock, next_look);
        }
        return false;
    }
    void leave(Connection& c) {
        {
            std::lock_guard lock(mutex_);
            if (c.listed == Connection::List::requests) std::erase(requests_, &c);
            if (c.listed == Connection::List::streams) std::erase(streams_, &c);
            c.listed = Connection::List::none;
        }
        changed_.notify_all();
    }
    // A connection going back to waiting for its next request.
    void idle(Connection& c) {
        {
            std::lock_guard lock(mutex_);
            c.busy = false;
            c.served = true;
            c.waiting_since = Clock::now();
        }
        changed_.notify_all();
    }
    void set_busy(Connection& c) {
        std::lock_guard lock(mutex_);
        c.busy = true;
    }
    // The connection's reply is an event stream: it moves to the streams' budget.
    void to_stream(Connection& c) {
        {
            std::lock_guard lock(mutex_);
            if (c.listed != Connection::List::requests) return;
            std::erase(requests_, &c);
            if (streams_.size() >= kMaxStreams) evict(*streams_.front(), streams_);
            c.listed = Connection::List::streams;
            streams_.push_back(&c);
        }
        changed_.notify_all();
    }
    // Waiting admissions give up at once.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }

private:
    static void evict(Connection& victim, std::vector<Connection*>& list) {
        victim.cut = true;
        ::shutdown(victim.fd, SHUT_RDWR);
        victim.listed = Connection::List::none;
        std::erase(list, &victim);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Connection*> requests_;
    std::vector<Connection*> streams_;  // oldest first
    bool stopping_ = false;
};

// The request has been read whole: from here on the connection is not evicted.
void mark_busy() {
    if (t_connection != nullptr && t_connection->owner != nullptr) t_connection->owner->set_busy(*t_connection);
}

void mark_stream() {
    if (t_connection != nullptr && t_connection->owner != nullptr) t_connection->owner->to_stream(*t_connection);
}

int poll_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// The socket of one connection with a deadline for reading each request whole (a client that
// trickles bytes is cut off), a cap on the bytes a request may take and a time limit on each
// write. The buffer lives as long as the connection: a pipelined next request stays in it.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

    void begin_request(Clock::time_point deadline) {
        deadline_ = deadline;
        request_bytes_ = 0;
    }
    [[nodiscard]] bool failed() const { return failed_; }

    // Whether the next request's first bytes are there before `until`; false at the server's
    // stop, a closed connection or the time limit.
    bool wait_next(Clock::time_point until) {
        if (begin_ < end_) return true;
        pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
        while (true) {
            const int n = ::poll(fds, 2, poll_ms(until));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || fds[1].revents != 0) return false;
            return (fds[0].revents & POLLIN) != 0;
        }
    }

    bool is_readable() const override { return begin_ < end_ || wait(POLLIN, deadline_); }
    bool is_writable() const override { return wait(POLLOUT, Clock::now() + kWriteTimeout); }

    ssize_t read(char* ptr, size_t size) override {
        if (begin_ == end_) {
            if (!wait(POLLIN, deadline_)) return fail();
            ssize_t n;
            do {
                n = ::recv(fd_, buffer_, sizeof buffer_, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n < 0 ? fail() : 0;
            request_bytes_ += static_cast<std::size_t>(n);
            if (request_bytes_ > kMaxRequestBytes) return fail();
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t taken = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, taken);
        begin_ += taken;
        return static_cast<ssize_t>(taken);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return fail();
        ssize_t n;
        do {
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n < 0 ? fail() : n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    ssize_t fail() {
        failed_ = true;
        return -1;
    }
    bool wait(short events, Clock::time_point deadline) const {
        pollfd fds{.fd = fd_, .events = events, .revents = 0};
        while (true) {
            const int n = ::poll(&fds, 1, poll_ms(deadline));
            if (n < 0 && errno == EINTR) continue;
            return n > 0 && (fds.revents & (events | POLLHUP | POLLERR)) != 0;
        }
    }
    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(addr.sin_port);
    }

    int fd_;
    int wake_fd_;
    Clock::time_point deadline_ = Clock::now();
    std::size_t request_bytes_ = 0;
    bool failed_ = false;
    char buffer_[4096];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// The framework parses requests and routes them; accepting, the connection loop and the
// stop are ours. Its request step and its listening socket are protected members, reached
// through member pointers: no object of this type is ever made.
struct ServerInternals : httplib::Server {
    static constexpr auto request_step = &ServerInternals::process_request;
    static constexpr auto listening_socket = &ServerInternals::svr_sock_;
};

bool is_chunked(const httplib::Request& req) {
    return req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
}

// The request's body, bounded: no Content-Length and no chunked framing is an empty body, as
// HTTP/1.1 has it. A body over the limit, or one that does not arrive whole, gets its refusal.
std::optional<Reply> read_body(const httplib::Request& req, const httplib::ContentReader& reader, std::string& body) {
    if (!req.has_header("Content-Length") && !is_chunked(req)) return std::nullopt;
    bool over = false;
    const bool whole = reader([&](const char* data, std::size_t size) {
        if (body.size() + size > kMaxBodyBytes) {
            over = true;
            return false;
        }
        body.append(data, size);
        return true;
    });
    if (whole && !over) return std::nullopt;
    close_after_reply();
    const bool too_large = over || (req.has_header("Content-Length") &&
                                    req.get_header_value<std::uint64_t>("Content-Length") > kMaxBodyBytes);
    if (too_large) return error(413, "Ciało żądania przekracza " + std::to_string(kMaxBodyBytes / 1024) + " KiB");
    return error(400, "Ciało żądania nie dotarło w całości: połączenie przerwane albo przekroczony czas");
}

}  // namespace

// ---------------------------------------------------------------- stop flag

void StopFlag::set() {
    {
        std::lock_guard lock(mutex_);
        value_ = true;
    }
    changed_.notify_all();
    if (on_set_) on_set_();
}

bool StopFlag::is_set() const {
    std::lock_guard lock(mutex_);
    return value_;
}

bool StopFlag::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return value_; });
}

// ---------------------------------------------------------------- replies

Reply error(int status, std::string_view text) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = std::string(text);
    return json_reply(status, body);
}

Reply coded_error(int status, const util::AppError& failure) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = failure.message;
    if (failure.code != util::error_codes::unknown) body["code"] = failure.code;
    return json_reply(status, body);
}

Reply accepted() {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["accepted"] = true;
    return json_reply(202, body);
}

std::uint64_t whole_seconds_up(std::chrono::nanoseconds remaining) {
    using namespace std::chrono;
    const auto whole = duration_cast<seconds>(remaining);
    std::uint64_t secs = whole.count() > 0 ? static_cast<std::uint64_t>(whole.count()) : 0;
    if (remaining > whole) ++secs;
    return secs;
}

Reply rate_limited(std::chrono::nanoseconds remaining, std::optional<std::string> message) {
    const std::uint64_t secs = whole_seconds_up(remaining);
    const std::uint64_t minutes = std::max<std::uint64_t>(1, (secs + 59) / 60);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = message ? *message
                            : "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. " +
                                  std::to_string(minutes) + " min.";
    body["retry_after_secs"] = secs;
    Reply reply = json_reply(429, body);
    reply.headers.emplace_back("Retry-After", std::to_string(secs));
    return reply;
}

Reply outside_background_work(std::int64_t company_id) {
    return error(409, "Firma " + std::to_string(company_id) +
                          " nie jest obsługiwana przez pracę w tle: nie istnieje, nie ma danych logowania KSeF, ma "
                          "wyłączoną pracę w tle albo zapisany błąd danych logowania");
}

std::optional<Reply> refuse_while_shutting_down(const HttpContext& ctx, std::string_view route) {
    if (!ctx.shutting_down->is_set()) return std::nullopt;
    util::log::get(kTarget)->info("{}: odrzucone, demon się zamyka", route);
    return error(503, kStopping);
}

bool authorization_matches(std::string_view header, const daemon_link::AuthToken& token) {
    if (header.empty()) return false;
    for (char ch : header) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    if (!header.starts_with(kBearer)) return false;
    const std::string_view given = header.substr(kBearer.size());
    const std::string& expected = token.reveal();
    if (given.size() != expected.size() || expected.empty()) return false;
    return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::span<const Route> routes() { return kRoutes; }

bool stream_peer_open() {
    if (t_connection == nullptr) return true;
    if (t_connection->cut) return false;
    pollfd fds{.fd = t_connection->fd, .events = POLLRDHUP, .revents = 0};
    int n;
    do {
        n = ::poll(&fds, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n <= 0 || (fds.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

// ---------------------------------------------------------------- server

struct HttpServer::Impl {
    httplib::Server server;
    int listen_fd = -1;
    std::uint16_t port = 0;
    // Closing the write end wakes every wait of the accept loop and of idle connections.
    int wake[2] = {-1, -1};
    Connections connections;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t threads = 0;  // connection threads still running
    bool ended = false;
    bool stopping = false;
    std::optional<std::string> failure;

    ~Impl() {
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
        if (listen_fd >= 0) ::close(listen_fd);
    }
    bool is_stopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }
    void serve_connection(int fd);
    void accept_loop();
};

void HttpServer::Impl::serve_connection(int fd) {
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    Connection connection{.fd = fd, .owner = &connections};
    if (!connections.admit(connection)) {
        // Retry-After tells a busy daemon from one that stops (whose 503 has none).
        const bool stopping = is_stopping();
        const std::string body = error(503, stopping ? kStopping : kTooManyConnections).body;
        const std::string full = std::string("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n") +
                                 (stopping ? "" : "Retry-After: 1\r\n") + "Content-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!::send(fd, full.data(), full.size(), MSG_NOSIGNAL);
        ::close(fd);
        return;
    }
    t_connection = &connection;
    ConnectionStream stream(fd, wake[0]);
    for (std::size_t count = 0; count < kKeepAliveMaxCount; ++count) {
        const auto wait = count == 0 ? kRequestDeadline : kIdleKeepAlive;
        if (!stream.wait_next(Clock::now() + wait)) break;
        stream.begin_request(Clock::now() + kRequestDeadline);
        bool closed = false;
        const bool last = count + 1 == kKeepAliveMaxCount || is_stopping();
        const bool served = (server.*ServerInternals::request_step)(stream, last, closed, nullptr);
        if (!served || closed || connection.close_after || stream.failed() || is_stopping()) break;
        connections.idle(connection);
    }
    t_connection = nullptr;
    // Out of the list before the descriptor is closed: an eviction never hits a reused one.
    connections.leave(connection);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void HttpServer::Impl::accept_loop() {
    while (true) {
        pollfd fds[2] = {{.fd = listen_fd, .events = POLLIN, .revents = 0},
                         {.fd = wake[0], .events = POLLIN, .revents = 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::lock_guard lock(mutex);
            failure = "nasłuch na porcie przerwany: " + std::system_category().message(errno);
            break;
        }
        if (fds[1].revents != 0) break;
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int code = errno;
            if (code == EINTR || code == EAGAIN || code == ECONNABORTED || code == EPROTO) continue;
            if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
                // Out of descriptors for now: the connections that end give some back.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            std::lock_guard lock(mutex);
            failure = "nasłuch na porcie przerwany: " + std::system_category().message(code);
            break;
        }
        // What the libraries under the daemon opened without close-on-exec since the last look.
        mark_descriptors_close_on_exec();
        {
            std::lock_guard lock(mutex);
            ++threads;
        }
        auto task = [this, fd] {
            serve_connection(fd);
            std::lock_guard lock(mutex);
            --threads;
            changed.notify_all();
        };
        try {
            std::thread(task).detach();
        } catch (const std::system_error& e) {
            util::log::get(kTarget)->warn("Nie udało się uruchomić wątku połączenia: {}; obsługuję je w wątku serwera",
                                          e.what());
            task();
        }
    }
    // The requests in progress finish; idle connections were woken by the stop.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return threads == 0; });
}

util::Result<std::unique_ptr<HttpServer>> HttpServer::bind_loopback() {
    auto impl = std::make_shared<Impl>();
    impl->server.set_socket_options([](socket_t sock) {
        ::fcntl(sock, F_SETFD, FD_CLOEXEC);
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    errno = 0;
    const int port = impl->server.bind_to_any_port("127.0.0.1");
    if (port <= 0 || port > 65535) {
        const int code = errno;
        return std::unexpected(code != 0 ? std::system_category().message(code) : std::string("bind się nie powiódł"));
    }
    impl->port = static_cast<std::uint16_t>(port);
    // The framework keeps its copy: while it holds a socket it does not count as shutting down.
    impl->listen_fd = (impl->server.*ServerInternals::listening_socket).load();
    // The framework listens with a backlog of five: a burst of connections beyond it would make
    // a client wait out its SYN retry, a second or more.
    ::listen(impl->listen_fd, SOMAXCONN);
    if (::pipe2(impl->wake, O_CLOEXEC) != 0) return std::unexpected(std::system_category().message(errno));
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
    if (!impl_ || !impl_->thread.joinable()) return;
    stop();
    impl_->thread.join();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::spawn(const std::shared_ptr<HttpContext>& ctx, std::function<void()> on_end) {
    auto& server = impl_->server;
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_keep_alive_timeout(kIdleKeepAlive.count());
    server.set_keep_alive_max_count(kKeepAliveMaxCount);
    server.set_read_timeout(kRequestDeadline.count(), 0);
    server.set_write_timeout(kWriteTimeout.count(), 0);
    // Every request, an unknown path and a wrong method included, shows the token first.
    server.set_pre_routing_handler([ctx](const httplib::Request& req, httplib::Response& res) {
        // A body left unread would be taken for the next request: such a connection closes.
        const bool has_body = req.has_header("Content-Length") || is_chunked(req);
        if (has_body && req.method != "POST") close_after_reply();
        auto refuse = [&](int status, std::string_view text) {
            if (has_body) close_after_reply();
            apply(error(status, text), res);
            return httplib::Server::HandlerResponse::Handled;
        };
        if (!authorization_matches(req.get_header_value("Authorization"), ctx->token))
            return refuse(401, "Brak tokenu demona albo token nieprawidłowy (nagłówek Authorization: Bearer)");
        bool known_path = false;
        for (const Route& route : routes()) {
            if (route.path != req.path) continue;
            if (route.method == req.method) return httplib::Server::HandlerResponse::Unhandled;
            known_path = true;
        }
        // Answered before any body is read: an unknown path does not wait for one.
        if (!known_path) return refuse(404, "Nieznana ścieżka API demona");
        return refuse(405, "Ta ścieżka API demona nie obsługuje metody " + util::excerpt_for_log(req.method));
    });
    // The framework's own refusals (a malformed request, a header too long) carry a JSON body too.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.status < 400) return httplib::Server::HandlerResponse::Unhandled;
        apply(error(res.status, "Demon odrzucił żądanie HTTP (" + util::http_status_text(res.status) + ")"), res);
        return httplib::Server::HandlerResponse::Handled;
    }));
    for (const Route& route : routes()) {
        const std::string pattern(route.path);
        if (route.method == "POST") {
            server.Post(pattern, [ctx, &route](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& reader) {
                std::string body;
                auto refused = read_body(req, reader, body);
                // A route that does not read its body answers all the same.
                if (refused && route.body_read) return apply(*refused, res);
                mark_busy();
                apply(route.handler(*ctx, route.body_read ? body : std::string()), res);
            });
        } else {
            server.Get(pattern, [ctx, &route](const httplib::Request& req, httplib::Response& res) {
                mark_busy();
                apply(route.handler(*ctx, req.body), res);
            });
        }
    }
    impl_->thread = std::thread([impl = impl_, on_end = std::move(on_end)] {
        impl->accept_loop();
        {
            std::lock_guard lock(impl->mutex);
            impl->ended = true;
            if (impl->failure && !impl->stopping)
                util::log::get(kTarget)->error("Serwer HTTP demona przestał działać: {}", *impl->failure);
            else
                impl->failure.reset();
        }
        impl->changed.notify_all();
        if (on_end) on_end();
    });
}

void HttpServer::stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->connections.stop();
    if (impl_->wake[1] >= 0) ::close(std::exchange(impl_->wake[1], -1));
    // Streamed replies in progress see the framework shutting down.
    (impl_->server.*ServerInternals::listening_socket).store(INVALID_SOCKET);
}

bool HttpServer::wait_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->ended; });
}

std::optional<std::string> HttpServer::failure() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->failure;
}

void HttpServer::abandon() {
    if (impl_->thread.joinable()) impl_->thread.detach();
}

void mark_descriptors_close_on_exec() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

}  // namespace fakton::daemon
