/*
 * Plays the daemon's HTTP side for tests. One handler records each GET and POST, then gives the
 * reply prepared for that method and path, opens an event stream for GET /events, or answers 404.
 * Streams read from one shared list of pushes, each from its own position. The test steers them
 * through flags guarded by mutex_, and changed_ wakes whoever waits for a change.
 */
#include "support/fake_daemon.hpp"

#include <chrono>

#include <httplib.h>

#include <unistd.h>

#include <stdexcept>

#include "daemon_link/daemon_info.hpp"
#include "support/loopback_server.hpp"

namespace fakton::test {

FakeDaemon::FakeDaemon() : server_(std::make_unique<httplib::Server>()) {
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        Seen seen{.method = req.method, .path = req.path, .headers = {}, .body = req.body};
        for (const auto& [name, value] : req.headers) seen.headers[name] = value;
        seen_.push_back(std::move(seen));
        // Looked up before the stream case, so a reply prepared for GET /events takes the place of
        // the stream.
        const auto found = replies_.find(req.method + " " + req.path);
        if (found != replies_.end()) {
            // A copy, because the wait below gives up the mutex and answer() may replace the
            // stored reply meanwhile.
            const Reply reply = found->second;
            // Held back, but not past the daemon's own end.
            if (reply.delay.count() > 0) changed_.wait_for(lock, reply.delay, [&] { return ending_; });
            lock.unlock();
            res.status = reply.status;
            for (const auto& [name, value] : reply.headers) res.set_header(name, value);
            res.set_content(reply.body, reply.content_type);
            return;
        }
        if (req.method != "GET" || req.path != "/events") {
            res.status = 404;
            return;
        }
        // Counted under the same lock that fixes the starting position, so a push made after
        // wait_for_streams returns does reach the stream. With two pushes already made, next
        // starts at 2 and the third push is the first one sent.
        ++streams_opened_;
        changed_.notify_all();
        res.status = 200;
        // Each stream takes the pushes from the time it opened.
        auto next = std::make_shared<std::size_t>(pushed_.size());
        res.set_chunked_content_provider("text/event-stream", [this, next](std::size_t, httplib::DataSink& sink) {
            std::unique_lock stream_lock(mutex_);
            // httplib calls the provider again and again. Waiting 50 ms at most lets it come back
            // to is_writable() and notice a client that has left.
            changed_.wait_for(stream_lock, std::chrono::milliseconds(50),
                              [&] { return dead_ || events_closed_ || *next < pushed_.size(); });
            // Returning false breaks the stream off, whereas done() below ends it properly. The
            // pushes still waiting are sent before that proper end.
            if (dead_) return false;
            while (*next < pushed_.size()) {
                const std::string bytes = pushed_[(*next)++];
                if (!sink.write(bytes.data(), bytes.size())) return false;
            }
            if (events_closed_) {
                sink.done();
                return true;
            }
            return sink.is_writable();
        });
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    port_ = serve_on_loopback(*server_, thread_, "fake daemon");
}

FakeDaemon::~FakeDaemon() {
    {
        std::lock_guard lock(mutex_);
        // Releases delayed replies; close_events() then ends the streams and sends the wake-up for
        // both. Handlers still waiting would hold up the join.
        ending_ = true;
    }
    close_events();
    bool stopped = false;
    {
        std::lock_guard lock(mutex_);
        stopped = dead_;
    }
    // After die() the server is already stopped, and only the thread is left to join.
    if (!stopped) server_->stop();
    if (thread_.joinable()) thread_.join();
}

void FakeDaemon::die() {
    // Stopped before the streams break, so a client that reconnects at once finds no server.
    server_->stop();
    std::lock_guard lock(mutex_);
    dead_ = true;
    changed_.notify_all();
}

void FakeDaemon::answer(const std::string& method, const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[method + " " + path] = std::move(reply);
}

std::vector<FakeDaemon::Seen> FakeDaemon::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::vector<FakeDaemon::Seen> FakeDaemon::seen(const std::string& path) const {
    std::vector<Seen> out;
    // Works on the copy seen() returns, so moving entries out leaves the record whole.
    for (auto& one : seen()) {
        if (one.path == path) out.push_back(std::move(one));
    }
    return out;
}

void FakeDaemon::push(std::string bytes) {
    std::lock_guard lock(mutex_);
    pushed_.push_back(std::move(bytes));
    changed_.notify_all();
}

void FakeDaemon::close_events() {
    std::lock_guard lock(mutex_);
    events_closed_ = true;
    changed_.notify_all();
}

// Lets streams opened from now on stay open; those that have ended do not come back.
void FakeDaemon::reopen_events() {
    std::lock_guard lock(mutex_);
    events_closed_ = false;
}

void FakeDaemon::wait_for_streams(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Counts streams ever opened, not those open now: one client that reconnected once makes 2.
    // There is no time limit.
    changed_.wait(lock, [&] { return streams_opened_ >= count; });
}

void write_daemon_json(const std::filesystem::path& data_dir, std::optional<std::uint16_t> port) {
    // Gives the test's own pid, which belongs to a running process as long as the test lasts.
    const daemon_link::DaemonInfo info{.pid = static_cast<std::uint32_t>(::getpid()),
                                       .version = "0.19.1",
                                       .started_at = std::chrono::system_clock::now(),
                                       .port = port,
                                       .token = daemon_link::AuthToken(std::string(64, 'a'))};
    if (!daemon_link::write_info(daemon_link::info_path(data_dir), info))
        throw std::runtime_error("daemon.json not written in " + data_dir.string());
}

}  // namespace fakton::test
