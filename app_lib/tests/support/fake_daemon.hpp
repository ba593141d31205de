#pragma once

// A scripted daemon on 127.0.0.1: each method and path answers what the test set for it,
// GET /events streams the records the test pushes, and every request is remembered.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace fakton::test {

class FakeDaemon {
public:
    struct Seen {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;
        std::string body;
    };
    struct Reply {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
        // Held back this long first (a daemon that is slow to answer), or until the fake ends.
        std::chrono::milliseconds delay{0};
        std::vector<std::pair<std::string, std::string>> headers = {};
    };

    FakeDaemon();
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    [[nodiscard]] std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
    // Answers `method` `path` with the reply; unset ones answer 404 without a body.
    void answer(const std::string& method, const std::string& path, Reply reply);
    [[nodiscard]] std::vector<Seen> seen() const;
    [[nodiscard]] std::vector<Seen> seen(const std::string& path) const;

    // GET /events: a 200 text/event-stream reply (or `answer`'s reply, when one is set for
    // it) whose body is what push() sends, until close_events() ends every open stream.
    void push(std::string bytes);
    void close_events();
    // Streams opened from now on stay open again.
    void reopen_events();
    // Blocks until `count` event streams have been opened.
    void wait_for_streams(std::size_t count);
    // The daemon dies: its port stops listening, then every open stream breaks off unended.
    void die();

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Reply> replies_;
    std::vector<Seen> seen_;
    std::deque<std::string> pushed_;
    std::size_t streams_opened_ = 0;
    bool events_closed_ = false;
    bool ending_ = false;
    bool dead_ = false;
};

// daemon.json in `data_dir` naming this process (alive) and, when given, the port, with the
// token of 64 "a".
void write_daemon_json(const std::filesystem::path& data_dir, std::optional<std::uint16_t> port);

}  // namespace fakton::test
