/*
 * Serves company lookups over HTTP on the loopback address. A request is recorded first, then
 * answered by the next scripted reply or, when the script is empty, from the register; a delay and
 * a cut body are applied last. One mutex guards the script, the targets, the register and the
 * stopping flag, because the server's threads and the test both use them. It is not held while a
 * reply is written.
 */
#include "support/fake_company_lookup.hpp"
#include "support/loopback_server.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace fakton::test {

LookupReply LookupReply::json(std::string body) {
    LookupReply reply;
    reply.body = std::move(body);
    return reply;
}

LookupReply LookupReply::text(int status, std::string body, std::string content_type) {
    LookupReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

struct FakeCompanyLookup::State {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::deque<LookupReply> script;
    std::vector<std::string> targets;
    std::map<std::string, nlohmann::ordered_json> register_;

    // Takes the mutex itself, so handle calls it only after giving up its own lock.
    LookupReply from_register(const httplib::Request& req) {
        const std::string nip = req.get_param_value("nip");
        // A missing parameter reads as empty and gets 400 too. "123-456-78" has ten characters but
        // fails on its dashes.
        if (nip.size() != 10 || nip.find_first_not_of("0123456789") != std::string::npos)
            return LookupReply::text(400, "NIP musi mieć 10 cyfr");
        std::lock_guard lock(mutex);
        auto it = register_.find(nip);
        if (it == register_.end()) return LookupReply::text(404, "Not Found");
        return LookupReply::json(it->second.dump());
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        std::optional<LookupReply> scripted;
        {
            std::lock_guard lock(mutex);
            targets.push_back(req.target);
            if (!script.empty()) {
                scripted = std::move(script.front());
                script.pop_front();
            }
        }
        // A scripted reply answers any path; the path matters only once the script has run out.
        if (!scripted && req.path != "/api/company") {
            res.status = 404;
            return;
        }
        LookupReply reply = scripted ? std::move(*scripted) : from_register(req);
        if (reply.delay.count() > 0) {
            // The wait gives up the mutex, so other requests and the test's own calls go on during
            // the delay.
            std::unique_lock lock(mutex);
            // Released early when the server goes down, so a test never waits for the delay.
            wake.wait_for(lock, reply.delay, [this] { return stopping; });
        }
        res.status = reply.status;
        if (!reply.cut_body) {
            res.set_content(reply.body, reply.content_type.c_str());
            return;
        }
        // Shared with the provider, which runs after this function has returned and reply is gone.
        auto body = std::make_shared<std::string>(std::move(reply.body));
        // The full size is announced, but the first call writes half: 5 bytes of 10. The next call
        // comes with offset 5 and returns false, which makes httplib drop the connection.
        res.set_content_provider(body->size(), reply.content_type.c_str(),
                                 [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;
                                     sink.write(body->data(), body->size() / 2);
                                     return true;
                                 });
    }
};

FakeCompanyLookup::FakeCompanyLookup() : state_(std::make_shared<State>()) {
    // The handler captures a bare pointer, because State owns the server: a shared pointer stored
    // in it would keep State alive for good.
    State* state = state_.get();
    state->server.set_keep_alive_timeout(1);
    state->server.Get(".*", [state](const httplib::Request& req, httplib::Response& res) { state->handle(req, res); });
    state->port = serve_on_loopback(state->server, state->thread, "fake company lookup");
}

FakeCompanyLookup::~FakeCompanyLookup() {
    {
        std::lock_guard lock(state_->mutex);
        // Set under the mutex, so a handler about to wait cannot miss the wake-up. This comes
        // before the join, which would otherwise last as long as the delay.
        state_->stopping = true;
    }
    state_->wake.notify_all();
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeCompanyLookup::base_address() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void FakeCompanyLookup::add_company(const std::string& nip, const std::map<std::string, std::string>& fields) {
    nlohmann::ordered_json company = {{"nip", nip}};
    // The seven members are written even when fields lacks them, then as empty strings; with "nip"
    // that makes eight. Other keys in fields are left out.
    for (const char* key : {"name", "regon", "street", "building_number", "apartment_number", "postal_code", "city"}) {
        auto it = fields.find(key);
        company[key] = it == fields.end() ? "" : it->second;
    }
    std::lock_guard lock(state_->mutex);
    // Adding a NIP again replaces its company.
    state_->register_[nip] = std::move(company);
}

void FakeCompanyLookup::script(std::vector<LookupReply> replies) {
    std::lock_guard lock(state_->mutex);
    for (auto& reply : replies) state_->script.push_back(std::move(reply));
}

std::vector<std::string> FakeCompanyLookup::request_targets() const {
    std::lock_guard lock(state_->mutex);
    return state_->targets;
}

}  // namespace fakton::test
