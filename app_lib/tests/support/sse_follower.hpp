#pragma once

// A client of the daemon's GET /events on a thread of its own: the body as it came, counted
// event by event, until the server ends the stream.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakton::test {

class SseFollower {
public:
    SseFollower(std::uint16_t port, const std::string& token);
    // Waits for the stream's end: stop the server first.
    ~SseFollower();
    SseFollower(const SseFollower&) = delete;
    SseFollower& operator=(const SseFollower&) = delete;

    // The reply's headers came with 200.
    [[nodiscard]] bool open() const;
    [[nodiscard]] std::string content_type() const;
    [[nodiscard]] std::string body() const;
    // Whole events received (comments included).
    [[nodiscard]] std::size_t events() const;
    // The data of every event of that name, in order.
    [[nodiscard]] std::vector<nlohmann::json> payloads(const std::string& name) const;
    [[nodiscard]] bool ended() const { return ended_; }

private:
    mutable std::mutex mutex_;
    int status_ = 0;
    std::string content_type_;
    std::string body_;
    std::size_t scanned_ = 0;
    std::size_t events_ = 0;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

}  // namespace fakton::test
