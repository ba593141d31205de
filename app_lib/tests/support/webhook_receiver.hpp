#pragma once

// A webhook endpoint on 127.0.0.1 that records every POST to /hook (headers, body) and
// answers with the status and body set, after an optional stall.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace fakton::test {

class WebhookReceiver {
public:
    struct Post {
        std::string body;
        std::string event_type;
        std::string content_type;
        std::string user_agent;
    };

    WebhookReceiver();
    ~WebhookReceiver();
    WebhookReceiver(const WebhookReceiver&) = delete;
    WebhookReceiver& operator=(const WebhookReceiver&) = delete;

    [[nodiscard]] std::string url() const;
    void answer(int status, std::string body = {});
    // Each post waits this long (or until release()) before it is answered.
    void stall(std::chrono::milliseconds each);
    void release();
    [[nodiscard]] std::vector<Post> posts() const;
    [[nodiscard]] int started() const { return started_; }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Post> posts_;
    int status_ = 204;
    std::string body_;
    std::chrono::milliseconds stall_{0};
    std::atomic<bool> released_ = false;
    std::atomic<int> started_ = 0;
};

}  // namespace fakton::test
