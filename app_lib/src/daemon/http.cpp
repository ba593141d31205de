#include "daemon/http.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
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
    if (!changed) return error(400, "Nieprawidłowe ciało żądania. " + changed.error());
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
// A request head (its line and headers) longer than this is refused (431) as it arrives.
constexpr std::size_t kMaxHeadBytes = std::size_t{16} * 1024;
// Connections waiting for a request head, each without a thread. At the cap a new one takes
// the place of the one that has waited longest without sending anything. They take at most
// half the descriptors the process may open: the rest stay for the daemon's own work (its
// database, its logs, its connections to KSeF).
constexpr std::size_t kMaxPending = 512;
// A connection that has sent nothing reaches the acceptor only when its first bytes arrive, or
// after about this long: until then the kernel holds it, at no descriptor of ours, and it
// cannot crowd out one whose request is there.
constexpr int kDeferAcceptSeconds = 1;

// The waiting connections' cap under the descriptor limit the process has now.
std::size_t pending_cap() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return kMaxPending;
    return std::clamp<std::size_t>(static_cast<std::size_t>(files.rlim_cur / 2), 1, kMaxPending);
}

// Request heads waiting for a thread, in each of the two queues (with the token, without it).
constexpr std::size_t kMaxQueued = 64;

class Dispatch;

// A join returns once the thread has run its last step and the kernel has said so;
// the kernel still lists the thread, and counts it among the process's threads, until it has
// torn the rest of it down, which under a contended memory map takes a while. Waits for that:
// looking again at once, then once a millisecond, a bounded number of times (a number the kernel
// hands to a new thread once the old one is gone is then not waited on for long).
void wait_unlisted(pid_t tid) {
    if (tid <= 0) return;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/task/%d", static_cast<int>(tid));
    for (int look = 0; look < 1'000 + 200 && ::access(path, F_OK) == 0; ++look) {
        if (look < 1'000)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// One accepted connection: its descriptor and the bytes read from it that no request has taken
// yet. It waits for a request head in the acceptor's pending set, then is served on a worker,
// then, kept alive, waits again.
struct Connection {
    explicit Connection(int descriptor, Dispatch* dispatch) : fd(descriptor), owner(dispatch) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    int fd;
    Dispatch* owner;
    std::string buffer;
    std::size_t begin = 0;      // where the unread bytes in `buffer` start
    std::size_t served = 0;     // requests answered on it
    bool close_after = false;   // the request left bytes behind that the next one would misread
    bool streaming = false;     // its reply is an event stream, under the streams' budget
    bool token = false;         // what arrived of its head carries the token
    std::atomic<bool> cut = false;  // made room of: its stream ends
    std::mutex cut_mutex;
    std::function<void()> wake;  // ends its stream's wait for the next event, set by the stream
    Clock::time_point since = Clock::now();  // when it began to wait for its next request
    Clock::time_point deadline = since;      // when that wait ends
    [[nodiscard]] std::string_view unread() const { return std::string_view(buffer).substr(begin); }
    // Its stream is to end: at once, not at its next look.
    void end_stream() {
        std::lock_guard lock(cut_mutex);
        cut = true;
        ::shutdown(fd, SHUT_RDWR);
        if (wake) wake();
    }
    void compact() {
        buffer.erase(0, begin);
        begin = 0;
    }
};
using ConnectionPtr = std::unique_ptr<Connection>;

// The connection the current thread serves.
thread_local Connection* t_connection = nullptr;
// The current thread left the workers for an event stream: it ends with the stream.
thread_local bool t_left_workers = false;

void close_after_reply() {
    if (t_connection != nullptr) t_connection->close_after = true;
}

// The end of a request head in `bytes`: past its first empty line after the request line.
std::optional<std::size_t> head_end(std::string_view bytes) {
    std::size_t at = 0;
    bool first = true;
    while (true) {
        const std::size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view line = bytes.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() && !first) return end + 1;
        first = false;
        at = end + 1;
    }
}

// Whether a header line of what arrived of a head (its line end included, the line still
// arriving as far as it came) is longer than the framework takes: such a head is refused whole
// as it arrives, as a long head is, rather than read up to the line and its rest taken for the
// next request.
bool header_line_too_long(std::string_view head) {
    std::size_t at = head.find('\n');
    while (at != std::string_view::npos && at + 1 < head.size()) {
        const std::size_t start = at + 1;
        at = head.find('\n', start);
        const std::size_t length = at == std::string_view::npos ? head.size() - start : at + 1 - start;
        if (length > CPPHTTPLIB_HEADER_MAX_LENGTH) return true;
    }
    return false;
}

// Whether the head's first Authorization header carries the token: such a request is served
// first. The framework checks every request again, this only orders them.
bool head_has_token(std::string_view head, const daemon_link::AuthToken& token) {
    constexpr std::string_view kName = "authorization:";
    std::size_t at = head.find('\n');
    while (at != std::string_view::npos && at + 1 < head.size()) {
        const std::size_t start = at + 1;
        at = head.find('\n', start);
        std::string_view line = head.substr(start, at == std::string_view::npos ? head.size() - start : at - start);
        if (line.size() < kName.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < kName.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
        if (!same) continue;
        line.remove_prefix(kName.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        return authorization_matches(line, token);
    }
    return false;
}

// The workers: threads that serve request heads, those with the token first, up to a fixed
// number at once; a worker ends when no head has waited for it a while. A reply that is an
// event stream keeps its thread for as long as it lasts, under a budget of its own: it leaves
// the workers (so that requests keep their threads), and past the budget the oldest stream ends
// and the new one starts once that one's thread has gone, so that the streams' threads never
// pass their budget however fast streams open.
// A thread's place in its budget is given back only once the thread is joined and gone from the
// system's list: a thread goes on for a while after its last step (its own teardown, far longer
// under a sanitizer, then the kernel's), and a new one started meanwhile would make more threads
// than the budget. The thread that wants the place joins the one that left it; one that ends
// joins those that ended before it.
class Dispatch {
public:
    using Serve = std::function<void(ConnectionPtr)>;
    explicit Dispatch(Serve serve) : serve_(std::move(serve)) {}

    // Queues the connection whose request head has arrived; false (the connection left with
    // the caller) when its queue is full or the server stops.
    bool push(ConnectionPtr& c, bool with_token) {
        std::unique_lock lock(mutex_);
        auto& queue = with_token ? first_ : rest_;
        if (stopping_ || queue.size() >= kMaxQueued) return false;
        queue.push_back(std::move(c));
        work_came_.notify_one();
        grow(lock);
        return true;
    }
    // The current connection's reply is an event stream.
    void to_stream(Connection& c) {
        std::unique_lock lock(mutex_);
        if (c.streaming) return;
        c.streaming = true;
        // Room for this one among the streams and those already waiting for a place.
        if (streams_.size() + opening_ + 1 > kMaxStreams && !streams_.empty()) {
            streams_.front()->end_stream();
            streams_.erase(streams_.begin());
        }
        ++opening_;
        // A place is free once the thread of a stream that ended has been joined.
        while (stream_threads_ + ended_streams_ >= kMaxStreams && !stopping_)
            if (!reap(lock)) changed_.wait(lock);
        --opening_;
        if (stopping_) c.end_stream();
        t_left_workers = true;
        --workers_;
        --busy_;
        ++stream_threads_;
        streams_.push_back(&c);
        grow(lock);
    }
    void leave_stream(Connection& c) {
        std::lock_guard lock(mutex_);
        std::erase(streams_, &c);
    }
    // No new work from here on: the heads still queued, for their refusal.
    std::vector<ConnectionPtr> stop() {
        std::vector<ConnectionPtr> queued;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (auto* queue : {&first_, &rest_}) {
                for (auto& c : *queue) queued.push_back(std::move(c));
                queue->clear();
            }
        }
        work_came_.notify_all();
        changed_.notify_all();
        return queued;
    }
    // Until every worker and stream thread has ended and been joined.
    void wait_ended() {
        std::unique_lock lock(mutex_);
        while (workers_ + stream_threads_ + ended_workers_ + ended_streams_ > 0)
            if (!reap(lock)) changed_.wait(lock);
    }

private:
    // A worker without a head waits this long for the next one before it ends: a crowd of
    // short requests does not start and end a thread for each.
    static constexpr std::chrono::milliseconds kWorkerIdle{500};

    // A thread of the server, from its start until it is joined.
    struct Slot {
        std::thread thread;  // empty until its starter has stored it
        pid_t tid = 0;       // the system's number of the thread, set by the thread itself
        bool stream = false;
    };
    using Slots = std::list<Slot>;

    // Heads that wait and that no free worker will take.
    [[nodiscard]] std::size_t heads_without_worker() const {
        const std::size_t queued = first_.size() + rest_.size();
        const std::size_t free = workers_ - busy_;
        return queued > free ? queued - free : 0;
    }
    // Starts a worker for each head that no free worker will take, within the workers' budget;
    // the workers that ended are joined first when their places are wanted. Under `lock`.
    void grow(std::unique_lock<std::mutex>& lock) {
        while (heads_without_worker() > 0 && !stopping_) {
            if (workers_ + ended_workers_ >= kMaxRequestThreads) {
                // Full: the heads wait for a worker, unless one that ended gives its place back.
                if (ended_workers_ == 0 || !reap(lock)) return;
                continue;
            }
            if (!start_worker(lock)) return;
        }
    }
    // False when no thread could be started.
    bool start_worker(std::unique_lock<std::mutex>& lock) {
        const auto slot = running_.emplace(running_.end());
        ++workers_;
        lock.unlock();
        std::thread thread;
        try {
            thread = std::thread([this, slot] { work(slot); });
        } catch (const std::system_error& e) {
            util::log::get(kTarget)->warn("Nie udało się uruchomić wątku obsługi żądań: {}", e.what());
        }
        lock.lock();
        if (thread.joinable()) {
            // Its place may have ended already; it can be joined from now on.
            slot->thread = std::move(thread);
            changed_.notify_all();
            return true;
        }
        running_.erase(slot);
        if (--workers_ > 0) return false;
        // No worker at all: this thread serves what waits, rather than leave it.
        ++workers_;
        lock.unlock();
        work(std::nullopt);
        lock.lock();
        return false;
    }
    // Joins the threads that have ended, without the lock while it waits for them, and gives
    // their places back; false when none was there to join. Under `lock`.
    bool reap(std::unique_lock<std::mutex>& lock) {
        Slots gone;
        for (auto it = ended_.begin(); it != ended_.end();) {
            const auto next = std::next(it);
            if (it->thread.joinable()) gone.splice(gone.end(), ended_, it);
            it = next;
        }
        if (gone.empty()) return false;
        lock.unlock();
        for (Slot& slot : gone) {
            slot.thread.join();
            wait_unlisted(slot.tid);
        }
        lock.lock();
        for (const Slot& slot : gone) --(slot.stream ? ended_streams_ : ended_workers_);
        changed_.notify_all();
        return true;
    }
    // The current thread ends (a worker without work, or a stream's): its place stays taken
    // until it is joined. `slot` is none when the thread is not one of the server's own (it
    // served in place of a worker that could not start) and goes on. Under `lock`.
    void leave(std::unique_lock<std::mutex>& lock, std::optional<Slots::iterator> slot, bool stream) {
        --(stream ? stream_threads_ : workers_);
        if (!slot) {
            changed_.notify_all();
            return;
        }
        ++(stream ? ended_streams_ : ended_workers_);
        // Those that ended before it are joined now, rather than hold their places (and their
        // stacks) until a place is wanted; the heads that came meanwhile get workers.
        if (reap(lock)) grow(lock);
        (*slot)->stream = stream;
        ended_.splice(ended_.end(), running_, *slot);
        changed_.notify_all();
    }
    void work(std::optional<Slots::iterator> slot) {
        if (slot) (*slot)->tid = ::gettid();
        while (true) {
            ConnectionPtr c;
            {
                std::unique_lock lock(mutex_);
                const auto waiting = [&] { return !first_.empty() || !rest_.empty(); };
                if (!waiting() && !stopping_) work_came_.wait_for(lock, kWorkerIdle, [&] { return waiting() || stopping_; });
                if (!waiting()) {
                    leave(lock, slot, false);
                    return;
                }
                auto& queue = !first_.empty() ? first_ : rest_;
                c = std::move(queue.front());
                queue.pop_front();
                ++busy_;
            }
            serve_(std::move(c));
            std::unique_lock lock(mutex_);
            if (std::exchange(t_left_workers, false)) {
                leave(lock, slot, true);
                return;
            }
            --busy_;
        }
    }

    Serve serve_;
    std::mutex mutex_;
    std::condition_variable changed_;    // a thread ended or was joined, or the server stops
    std::condition_variable work_came_;  // a head was queued, or the server stops
    std::deque<ConnectionPtr> first_;    // heads with the token
    std::deque<ConnectionPtr> rest_;
    std::vector<Connection*> streams_;  // oldest first, those not yet made room of
    Slots running_;  // the server's threads that go on
    Slots ended_;    // those past their last step, not yet joined
    std::size_t workers_ = 0;  // threads that take heads from the queues
    std::size_t busy_ = 0;     // of them, those serving one
    std::size_t stream_threads_ = 0;  // threads of event streams, those made room of until they end
    std::size_t opening_ = 0;         // workers whose stream waits for a place
    // Places of threads that ended and are not yet joined, workers' and streams'.
    std::size_t ended_workers_ = 0;
    std::size_t ended_streams_ = 0;
    bool stopping_ = false;
};

void mark_stream() {
    if (t_connection != nullptr && t_connection->owner != nullptr) t_connection->owner->to_stream(*t_connection);
}

int poll_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// The socket of one connection as a request reads it: first what was read while its head
// arrived, then the socket, within a deadline for the request (a client that trickles its body
// is cut off) and a cap on the bytes it may take; each write has a time limit. What a request
// leaves unread (a pipelined next request) stays in the connection's buffer.
class ConnectionStream final : public httplib::Stream {
public:
    explicit ConnectionStream(Connection& c) : c_(c) {}

    void begin_request(Clock::time_point deadline) {
        deadline_ = deadline;
        request_bytes_ = c_.unread().size();
    }
    [[nodiscard]] bool failed() const { return failed_; }

    bool is_readable() const override { return c_.begin < c_.buffer.size() || wait(POLLIN, deadline_); }
    bool is_writable() const override { return wait(POLLOUT, Clock::now() + kWriteTimeout); }

    ssize_t read(char* ptr, size_t size) override {
        if (c_.begin == c_.buffer.size()) {
            if (!wait(POLLIN, deadline_)) return fail();
            char chunk[4096];
            ssize_t n;
            do {
                n = ::recv(c_.fd, chunk, sizeof chunk, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n < 0 ? fail() : 0;
            request_bytes_ += static_cast<std::size_t>(n);
            if (request_bytes_ > kMaxRequestBytes) return fail();
            c_.buffer.assign(chunk, static_cast<std::size_t>(n));
            c_.begin = 0;
        }
        const std::size_t taken = std::min(size, c_.buffer.size() - c_.begin);
        std::memcpy(ptr, c_.buffer.data() + c_.begin, taken);
        c_.begin += taken;
        return static_cast<ssize_t>(taken);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return fail();
        ssize_t n;
        do {
            n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n < 0 ? fail() : n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return c_.fd; }

private:
    ssize_t fail() {
        failed_ = true;
        return -1;
    }
    bool wait(short events, Clock::time_point deadline) const {
        pollfd fds{.fd = c_.fd, .events = events, .revents = 0};
        while (true) {
            const int n = ::poll(&fds, 1, poll_ms(deadline));
            if (n < 0 && errno == EINTR) continue;
            return n > 0 && (fds.revents & (events | POLLHUP | POLLERR)) != 0;
        }
    }
    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (get(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(addr.sin_port);
    }

    Connection& c_;
    Clock::time_point deadline_ = Clock::now();
    std::size_t request_bytes_ = 0;
    bool failed_ = false;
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

void on_stream_cut(std::function<void()> wake) {
    if (t_connection == nullptr) return;
    std::lock_guard lock(t_connection->cut_mutex);
    t_connection->wake = std::move(wake);
    if (t_connection->cut && t_connection->wake) t_connection->wake();
}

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
    // Closing the write end wakes the acceptor for the stop.
    int wake[2] = {-1, -1};
    // Written when a worker gives a kept-alive connection back.
    int returned_fd = -1;
    Dispatch dispatch{[this](ConnectionPtr c) { serve(std::move(c)); }};
    std::shared_ptr<HttpContext> ctx;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ConnectionPtr> returned;  // kept-alive connections back from their request
    bool ended = false;
    bool stopping = false;
    std::optional<std::string> failure;

    ~Impl() {
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
        if (returned_fd >= 0) ::close(returned_fd);
        if (listen_fd >= 0) ::close(listen_fd);
    }
    bool is_stopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }
    void serve(ConnectionPtr c);
    void give_back(ConnectionPtr c);
    void accept_loop();
};

// One request of the connection, on a worker; kept alive, the connection goes back to wait.
void HttpServer::Impl::serve(ConnectionPtr c) {
    t_connection = c.get();
    ConnectionStream stream(*c);
    stream.begin_request(Clock::now() + kRequestDeadline);
    bool closed = false;
    const bool last = c->served + 1 >= kKeepAliveMaxCount || is_stopping();
    const bool answered = (server.*ServerInternals::request_step)(stream, last, closed, nullptr);
    ++c->served;
    t_connection = nullptr;
    {
        std::lock_guard lock(c->cut_mutex);
        c->wake = nullptr;
    }
    if (c->streaming) {
        dispatch.leave_stream(*c);
        c->streaming = false;
    }
    if (!answered || closed || last || c->close_after || c->cut || stream.failed() || is_stopping()) return;
    c->compact();
    c->since = Clock::now();
    c->deadline = c->since + (c->buffer.empty() ? kIdleKeepAlive : kRequestDeadline);
    give_back(std::move(c));
}

void HttpServer::Impl::give_back(ConnectionPtr c) {
    {
        std::lock_guard lock(mutex);
        if (stopping) return;
        returned.push_back(std::move(c));
    }
    const std::uint64_t one = 1;
    (void)!::write(returned_fd, &one, sizeof one);
}

namespace {

// A short reply written by the acceptor itself, without waiting on the peer; the connection
// closes with it.
void answer_and_close(ConnectionPtr c, std::string_view status_line, const Reply& reply) {
    std::string full = "HTTP/1.1 " + std::string(status_line) + "\r\nContent-Type: application/json\r\n";
    for (const auto& [name, value] : reply.headers) full += name + ": " + value + "\r\n";
    full += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    (void)!::send(c->fd, full.data(), full.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// No place for the request: Retry-After tells a busy daemon from one that stops (whose 503 has
// none).
void refuse_busy(ConnectionPtr c, bool stopping) {
    Reply reply = error(503, stopping ? kStopping : kTooManyConnections);
    if (!stopping) reply.headers.emplace_back("Retry-After", "1");
    answer_and_close(std::move(c), "503 Service Unavailable", reply);
}

// Which of the connections read so far gives way to another: one that never had a request
// answered before one that did, one that sent nothing before one that sent part of a head, then
// the one waiting longest. One whose head carries the token never does. None when every one
// carries it.
std::optional<std::size_t> victim(const std::vector<ConnectionPtr>& candidates) {
    std::optional<std::size_t> chosen;
    auto rank = [](const Connection& c) { return (c.served > 0 ? 2 : 0) + (c.buffer.empty() ? 0 : 1); };
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Connection& c = *candidates[i];
        if (c.token) continue;
        if (!chosen) {
            chosen = i;
            continue;
        }
        const Connection& best = *candidates[*chosen];
        if (rank(c) < rank(best) || (rank(c) == rank(best) && c.since < best.since)) chosen = i;
    }
    return chosen;
}

// What one read of a waiting connection found.
enum class Arrival { bytes, nothing, closed };

Arrival receive(Connection& c) {
    char chunk[4096];
    ssize_t got;
    do {
        got = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Arrival::nothing;
    if (got <= 0) return Arrival::closed;  // closed by the peer, or broken
    c.buffer.append(chunk, static_cast<std::size_t>(got));
    return Arrival::bytes;
}

// Connections closed to make room, told in the log at most once a minute.
class RoomLog {
public:
    void made_room(std::size_t cap) {
        ++closed_;
        const auto now = Clock::now();
        if (now < next_) return;
        util::log::get(kTarget)->warn(
            "Zbyt wiele połączeń czeka na żądanie (limit {}); te, które czekają najdłużej bez żądania, są zamykane, by "
            "przyjąć nowe (zamknięte od poprzedniego wpisu: {})",
            cap, closed_);
        closed_ = 0;
        next_ = now + std::chrono::minutes(1);
    }

private:
    std::size_t closed_ = 0;
    Clock::time_point next_ = Clock::now();
};

}  // namespace

// The acceptor: accepts connections and holds those that wait for a request head in one poll
// set, with no thread each; a connection whose head has arrived goes to the workers, those with
// the token ahead of the rest. Each is read as it is accepted (the kernel hands it over once
// its first bytes are there), so a whole head goes on at once and never waits for a place. A
// head must arrive whole within its deadline; at the pending cap a connection read so far gives
// way to the one just accepted (or that one goes), and out of descriptors one gives its own back.
void HttpServer::Impl::accept_loop() {
    std::vector<ConnectionPtr> pending;
    std::vector<pollfd> fds;
    bool broken = false;
    auto last_mark = Clock::now() - std::chrono::seconds(1);
    // A connection whose head is whole (or too long to be one) goes to the workers.
    auto route = [&](ConnectionPtr& c) {
        const std::string_view unread = c->unread();
        const auto end = head_end(unread);
        const bool too_long = end ? header_line_too_long(unread.substr(0, *end))
                                  : unread.size() > kMaxHeadBytes || header_line_too_long(unread);
        if (!end && !too_long) return false;
        if (too_long) {
            // No worker waits for the rest of a head that is too long already.
            answer_and_close(std::move(c), "431 Request Header Fields Too Large",
                             error(431, "Demon odrzucił żądanie HTTP (" + util::http_status_text(431) + ")"));
            return true;
        }
        if (!dispatch.push(c, head_has_token(unread.substr(0, *end), ctx->token))) refuse_busy(std::move(c), is_stopping());
        return true;
    };
    RoomLog room_log;
    auto drop_one = [&] {
        const auto at = victim(pending);
        if (!at) return false;
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*at));
        room_log.made_room(pending_cap());
        return true;
    };
    // A connection that waits for the rest of its head.
    auto wait_for_head = [&](ConnectionPtr c, std::size_t cap) {
        c->token = head_has_token(c->unread(), ctx->token);
        if (pending.size() >= cap) {
            pending.push_back(std::move(c));
            const auto at = victim(pending);
            if (!at) {
                // Every one carries the token: the newest is told to come back.
                ConnectionPtr newest = std::move(pending.back());
                pending.pop_back();
                refuse_busy(std::move(newest), false);
                return;
            }
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*at));
            room_log.made_room(cap);
            return;
        }
        pending.push_back(std::move(c));
    };
    while (true) {
        {
            std::vector<ConnectionPtr> back;
            {
                std::lock_guard lock(mutex);
                back.swap(returned);
            }
            for (auto& c : back) {
                if (route(c)) continue;
                c->token = head_has_token(c->unread(), ctx->token);
                pending.push_back(std::move(c));
            }
        }
        auto now = Clock::now();
        std::erase_if(pending, [&](const ConnectionPtr& c) { return c->deadline <= now; });
        auto next = now + std::chrono::seconds(60);
        fds.clear();
        fds.push_back({.fd = listen_fd, .events = POLLIN, .revents = 0});
        fds.push_back({.fd = wake[0], .events = POLLIN, .revents = 0});
        fds.push_back({.fd = returned_fd, .events = POLLIN, .revents = 0});
        for (const auto& c : pending) {
            fds.push_back({.fd = c->fd, .events = POLLIN, .revents = 0});
            next = std::min(next, c->deadline);
        }
        const int n = ::poll(fds.data(), fds.size(), poll_ms(next));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::lock_guard lock(mutex);
            failure = "nasłuch na porcie przerwany: " + std::system_category().message(errno);
            break;
        }
        if (fds[1].revents != 0) break;
        if (fds[2].revents != 0) {
            std::uint64_t count = 0;
            (void)!::read(returned_fd, &count, sizeof count);
        }
        now = Clock::now();
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const short events = fds[i + 3].revents;
            if (events == 0) continue;
            ConnectionPtr& c = pending[i];
            const bool began = c->buffer.empty();
            const Arrival arrival = receive(*c);
            if (arrival == Arrival::nothing) continue;
            if (arrival == Arrival::closed) {
                c.reset();
                continue;
            }
            // A kept-alive connection's next request has begun: it has the request's time.
            if (began && c->served > 0) c->deadline = now + kRequestDeadline;
            if (route(c)) {
                c.reset();
                continue;
            }
            c->token = head_has_token(c->unread(), ctx->token);
        }
        std::erase_if(pending, [](const ConnectionPtr& c) { return c == nullptr; });
        if (fds[0].revents == 0) continue;
        const std::size_t cap = pending_cap();
        while (pending.size() > cap && drop_one()) {
        }
        for (int taken = 0; taken < 64; ++taken) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                const int code = errno;
                if (code == EAGAIN || code == EWOULDBLOCK) break;
                if (code == EINTR || code == ECONNABORTED || code == EPROTO) continue;
                if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
                    // Out of descriptors: a waiting connection gives its own back, else the
                    // connections that end do.
                    if (drop_one()) continue;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    break;
                }
                std::lock_guard lock(mutex);
                failure = "nasłuch na porcie przerwany: " + std::system_category().message(code);
                broken = true;
                break;
            }
            int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            auto c = std::make_unique<Connection>(fd, &dispatch);
            c->deadline = c->since + kRequestDeadline;
            if (receive(*c) == Arrival::closed || route(c)) continue;
            wait_for_head(std::move(c), cap);
        }
        if (broken) break;
        // What the libraries under the daemon opened without close-on-exec since the last look.
        if (Clock::now() - last_mark >= std::chrono::milliseconds(100)) {
            mark_descriptors_close_on_exec();
            last_mark = Clock::now();
        }
    }
    // Waiting connections close at once; heads not yet taken are told the daemon stops; the
    // requests in progress finish.
    pending.clear();
    for (auto& c : dispatch.stop()) refuse_busy(std::move(c), true);
    dispatch.wait_ended();
    std::lock_guard lock(mutex);
    returned.clear();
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
    // Idle peers that open connection after connection would otherwise turn the waiting ones
    // over faster than a client's request arrives after its connect.
    ::setsockopt(impl->listen_fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &kDeferAcceptSeconds, sizeof kDeferAcceptSeconds);
    // The acceptor takes every connection waiting at each look, up to the first refusal.
    ::fcntl(impl->listen_fd, F_SETFL, ::fcntl(impl->listen_fd, F_GETFL) | O_NONBLOCK);
    if (::pipe2(impl->wake, O_CLOEXEC) != 0) return std::unexpected(std::system_category().message(errno));
    impl->returned_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->returned_fd < 0) return std::unexpected(std::system_category().message(errno));
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
    if (!impl_ || !impl_->thread.joinable()) return;
    stop();
    impl_->thread.join();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::spawn(const std::shared_ptr<HttpContext>& ctx, std::function<void()> on_end) {
    impl_->ctx = ctx;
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
                apply(route.handler(*ctx, route.body_read ? body : std::string()), res);
            });
        } else {
            server.Get(pattern, [ctx, &route](const httplib::Request& req, httplib::Response& res) {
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
