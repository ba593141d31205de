/*
 * Serves canned replies over HTTPS and records what was asked. Tests fill a map from path to
 * reply, the handler looks each request up in it, and one mutex guards both the map and the
 * record.
 */
#include "support/fake_updates.hpp"

#include <httplib.h>

#include "support/fake_ksef.hpp"
#include "support/loopback_server.hpp"

namespace fakton::test {

FakeUpdates::FakeUpdates() : server_(make_test_tls_server(dir_ / "ca.pem")) {
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        Seen seen{.path = req.target, .headers = {}};
        // A header name sent more than once keeps only its last value.
        for (const auto& [name, value] : req.headers) seen.headers[name] = value;
        seen_.push_back(std::move(seen));
        // The lookup ignores the query, although the recorded path includes it.
        const auto found = replies_.find(req.path);
        if (found == replies_.end()) {
            res.status = 404;
            return;
        }
        res.status = found->second.status;
        if (!found->second.location.empty()) res.set_header("Location", found->second.location);
        res.set_content(found->second.body, "application/octet-stream");
    });
    port_ = serve_on_loopback(*server_, thread_, "fake update service");
}

FakeUpdates::~FakeUpdates() {
    // The handler uses members through `this`, so the thread must end before they are destroyed.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeUpdates::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeUpdates::serve(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    replies_[path] = Reply{status, std::move(body), {}};
}

void FakeUpdates::redirect(const std::string& path, std::string location, int status) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier reply for this path, including one set by serve().
    replies_[path] = Reply{status, "moved", std::move(location)};
}

std::vector<FakeUpdates::Seen> FakeUpdates::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

}  // namespace fakton::test
