#include "daemon/http.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
#include "util/log.hpp"

namespace fakton::daemon {
namespace {

constexpr const char* kTarget = "app_lib::daemon::http";
constexpr std::string_view kBearer = "Bearer ";
// The bodies are a few keys; a larger one is refused by the server before a handler runs.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// An idle kept-alive connection holds the graceful stop this long at most.
constexpr time_t kKeepAliveSeconds = 1;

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
    {"GET", "/status", &status},
    {"POST", "/sync-now", &sync_now},
    {"POST", "/send-now", &send_now},
    {"POST", "/shutdown", &handlers::shutdown},
    {"GET", "/events", &events},
    {"POST", "/recovery-notice", &handlers::take_recovery_notice},
    {"POST", "/data-changed", &handlers::data_changed},
};

void apply(const Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.stream) {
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

// One thread for each connection: a fixed pool would hold a request behind idle kept-alive
// connections. `shutdown` waits until every connection's thread has finished.
class ThreadPerConnection final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        // The connection just accepted came without the close-on-exec flag.
        mark_descriptors_close_on_exec();
        auto counter = counter_;
        {
            std::lock_guard lock(counter->mutex);
            ++counter->active;
        }
        auto task = [counter, fn = std::move(fn)] {
            fn();
            std::lock_guard lock(counter->mutex);
            --counter->active;
            counter->idle.notify_all();
        };
        try {
            std::thread(task).detach();
        } catch (const std::system_error& e) {
            util::log::get(kTarget)->warn("Nie udało się uruchomić wątku połączenia: {}; obsługuję je w wątku serwera",
                                          e.what());
            task();
        }
    }
    void shutdown() override {
        std::unique_lock lock(counter_->mutex);
        counter_->idle.wait(lock, [&] { return counter_->active == 0; });
    }

private:
    struct Counter {
        std::mutex mutex;
        std::condition_variable idle;
        std::size_t active = 0;
    };
    std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
};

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

Reply rate_limited(std::chrono::nanoseconds remaining) {
    const std::uint64_t secs = whole_seconds_up(remaining);
    const std::uint64_t minutes = std::max<std::uint64_t>(1, (secs + 59) / 60);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. " +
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
    return error(503, "Demon się zamyka; ponów zlecenie po jego ponownym uruchomieniu.");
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

// ---------------------------------------------------------------- server

struct HttpServer::Impl {
    httplib::Server server;
    std::uint16_t port = 0;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    bool stopping = false;
    std::optional<std::string> failure;
};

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
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
    if (!impl_ || !impl_->thread.joinable()) return;
    stop();
    impl_->thread.join();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::spawn(std::shared_ptr<HttpContext> ctx, std::function<void()> on_end) {
    auto& server = impl_->server;
    server.new_task_queue = [] { return new ThreadPerConnection(); };
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    // Every request, an unknown path and a wrong method included, shows the token first.
    server.set_pre_routing_handler([ctx](const httplib::Request& req, httplib::Response& res) {
        if (!authorization_matches(req.get_header_value("Authorization"), ctx->token)) {
            res.status = 401;
            return httplib::Server::HandlerResponse::Handled;
        }
        bool known_path = false;
        for (const Route& route : routes()) {
            if (route.path != req.path) continue;
            if (route.method == req.method) return httplib::Server::HandlerResponse::Unhandled;
            known_path = true;
        }
        if (known_path) {
            res.status = 405;
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    for (const Route& route : routes()) {
        auto handler = [ctx, &route](const httplib::Request& req, httplib::Response& res) {
            apply(route.handler(*ctx, req.body), res);
        };
        const std::string pattern(route.path);
        if (route.method == "POST")
            server.Post(pattern, handler);
        else
            server.Get(pattern, handler);
    }
    impl_->thread = std::thread([impl = impl_, on_end = std::move(on_end)] {
        const bool clean = impl->server.listen_after_bind();
        {
            std::lock_guard lock(impl->mutex);
            impl->ended = true;
            if (!clean && !impl->stopping) {
                impl->failure = "nasłuch na porcie przerwany";
                util::log::get(kTarget)->error("Serwer HTTP demona przestał działać: {}", *impl->failure);
            }
        }
        impl->changed.notify_all();
        if (on_end) on_end();
    });
}

void HttpServer::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->server.stop();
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
