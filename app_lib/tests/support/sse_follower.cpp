/*
 * Reads a server-sent event stream on its own thread while the test thread looks at what has come
 * so far. The callbacks for the headers and for each piece of the body write the fields under
 * mutex_, and the accessors copy them out under the same lock. payloads() parses such a copy, so
 * the reader is not held up meanwhile.
 */
#include "support/sse_follower.hpp"

#include <sstream>

#include <httplib.h>

namespace fakton::test {

SseFollower::SseFollower(std::uint16_t port, const std::string& token) {
    thread_ = std::thread([this, port, token] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(120, 0);
        (void)client.Get(
            "/events", {{"Authorization", "Bearer " + token}},
            [this](const httplib::Response& res) {
                std::lock_guard lock(mutex_);
                status_ = res.status;
                content_type_ = res.get_header_value("Content-Type");
                return true;
            },
            [this](const char* data, std::size_t size) {
                std::lock_guard lock(mutex_);
                body_.append(data, size);
                // Counted as the bytes come: a large stream is not searched again.
                for (auto at = body_.find("\n\n", scanned_); at != std::string::npos;
                     at = body_.find("\n\n", scanned_)) {
                    ++events_;
                    scanned_ = at + 2;
                }
                // The last byte is searched again, as a separator may be split between two pieces.
                // After "a\n" scanned_ is 1, so a following "\nb" completes the pair found at 1.
                if (body_.size() > scanned_ + 1) scanned_ = body_.size() - 1;
                return true;
            });
        // Set once the request is over, also when it never connected.
        ended_ = true;
    });
}

SseFollower::~SseFollower() { thread_.join(); }

bool SseFollower::open() const {
    std::lock_guard lock(mutex_);
    return status_ == 200;
}

std::string SseFollower::content_type() const {
    std::lock_guard lock(mutex_);
    return content_type_;
}

std::string SseFollower::body() const {
    std::lock_guard lock(mutex_);
    return body_;
}

std::size_t SseFollower::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<nlohmann::json> SseFollower::payloads(const std::string& name) const {
    std::vector<nlohmann::json> found;
    std::istringstream lines(body());
    std::string line;
    bool wanted = false;
    while (std::getline(lines, line)) {
        if (line.starts_with("event: ")) wanted = line.substr(7) == name;
        if (wanted && line.starts_with("data: ")) {
            found.push_back(nlohmann::json::parse(line.substr(6)));
            // One data line is taken per matching event line.
            wanted = false;
        }
    }
    return found;
}

}  // namespace fakton::test
