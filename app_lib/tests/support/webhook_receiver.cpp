/*
 * Runs an HTTP server that records what is posted to /hook and replies as the test has set.
 * Handlers run beside the test thread, so mutex_ guards the stall, the answer and the recorded
 * posts. The stall is read on arrival but the answer only after the wait, so answer() can still
 * change the reply to a post that is being held.
 */
#include "support/webhook_receiver.hpp"

#include <httplib.h>

#include "support/loopback_server.hpp"

namespace fakton::test {

WebhookReceiver::WebhookReceiver() : server_(std::make_unique<httplib::Server>()) {
    server_->Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
        // Counted before the wait, so started() can be ahead of posts() while a post is held.
        ++started_;
        std::chrono::milliseconds wait;
        {
            std::lock_guard lock(mutex_);
            wait = stall_;
        }
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!released_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(mutex_);
        posts_.push_back({.body = req.body,
                          .event_type = req.get_header_value("X-Fakton-Event-Type"),
                          .content_type = req.get_header_value("Content-Type"),
                          .user_agent = req.get_header_value("User-Agent")});
        res.status = status_;
        if (!body_.empty()) res.set_content(body_, "text/plain");
    });
    port_ = serve_on_loopback(*server_, thread_, "webhook");
}

WebhookReceiver::~WebhookReceiver() {
    // Ends the stalls first, so that stopping does not have to wait them out.
    release();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string WebhookReceiver::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

void WebhookReceiver::answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
}

void WebhookReceiver::stall(std::chrono::milliseconds each) {
    std::lock_guard lock(mutex_);
    stall_ = each;
}

// Nothing sets the flag back: after this call a new stall has no effect.
void WebhookReceiver::release() { released_ = true; }

std::vector<WebhookReceiver::Post> WebhookReceiver::posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
}

}  // namespace fakton::test
