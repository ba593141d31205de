/*
 * Imitates a taxpayer register with two kinds of lookup, a search for several numbers at once and
 * a check of one number against one account. Tests register subjects, per-entry errors, omissions,
 * budgets and scripted replies; the handler records each request, then picks a reply from that
 * state. Recording and choosing happen under one mutex hold, so counts and budgets stay consistent
 * between parallel requests. Only a reply's delay and its sending happen outside that hold, and
 * shutdown cuts the delay short.
 */
#include "support/fake_whitelist.hpp"
#include "support/loopback_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace fakton::test {

WhitelistReply WhitelistReply::json(int status, std::string body) {
    return WhitelistReply{.status = status, .body = std::move(body), .delay = {}};
}

WhitelistReply WhitelistReply::error(int status, std::string_view code, std::string_view message) {
    return json(status, nlohmann::json{{"code", code}, {"message", message}}.dump());
}

struct FakeWhitelist::State {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::map<std::string, RegisteredSubject> subjects;
    std::map<std::string, std::pair<std::string, std::string>> entry_errors;
    std::set<std::string> omitted;
    // The budgets are compared with totals since the server started; nothing resets the counts.
    std::size_t search_budget = 100;
    std::size_t check_budget = 5000;
    std::deque<WhitelistReply> script;
    std::vector<std::string> targets;
    std::vector<std::vector<std::string>> searches;
    std::size_t checks = 0;
    int next_request = 0;

    // A fixed time keeps replies the same from run to run.
    static std::string date_time() { return "05-03-2026 09:41:07"; }

    // The caller must hold the mutex, and must already have added this request to `searches`.
    WhitelistReply search(const std::vector<std::string>& nips) {
        // The current search is already counted, so `>` allows exactly the budget: with a budget
        // of 2, the third search sees 3 > 2 and gets 429.
        if (searches.size() > search_budget)
            return WhitelistReply::error(429, "WL-191", "Przekroczono limit zapytań");
        nlohmann::ordered_json entries = nlohmann::ordered_json::array();
        for (const std::string& nip : nips) {
            // Omission comes first, then an entry error, then the registered subject. An omitted
            // number has no entry at all, while an unknown one has an entry with an empty subject
            // list.
            if (omitted.contains(nip)) continue;
            nlohmann::ordered_json entry{{"identifier", nip}};
            if (auto e = entry_errors.find(nip); e != entry_errors.end()) {
                entry["error"] = {{"code", e->second.first}, {"message", e->second.second}};
            } else if (auto s = subjects.find(nip); s != subjects.end()) {
                entry["subjects"] = nlohmann::ordered_json::array({{
                    {"name", "Firma " + nip},
                    {"nip", nip},
                    {"statusVat", s->second.status_vat},
                    {"accountNumbers", s->second.accounts},
                    {"hasVirtualAccounts", s->second.virtual_accounts},
                }});
            } else {
                entry["subjects"] = nlohmann::ordered_json::array();
            }
            entries.push_back(std::move(entry));
        }
        // Searches and checks share one counter, so a search followed by a check gives S-1 and
        // C-2. A 429 uses up no number.
        nlohmann::ordered_json reply{{"result",
                                      {{"entries", std::move(entries)},
                                       {"requestId", "S-" + std::to_string(++next_request)},
                                       {"requestDateTime", date_time()}}}};
        return WhitelistReply::json(200, reply.dump());
    }

    // Needs the mutex held and `checks` already increased, so the budget works as in search().
    WhitelistReply check(const std::string& nip, const std::string& nrb) {
        if (checks > check_budget) return WhitelistReply::error(429, "WL-191", "Przekroczono limit zapytań");
        bool assigned = false;
        // Hidden accounts count as assigned here but are not listed by search(), so a check can
        // answer TAK for an account the search does not show. An unknown number answers NIE, not
        // an error.
        if (auto s = subjects.find(nip); s != subjects.end())
            assigned = std::ranges::count(s->second.accounts, nrb) + std::ranges::count(s->second.hidden_accounts, nrb) > 0;
        nlohmann::ordered_json reply{{"result",
                                      {{"accountAssigned", assigned ? "TAK" : "NIE"},
                                       {"requestId", "C-" + std::to_string(++next_request)},
                                       {"requestDateTime", date_time()}}}};
        return WhitelistReply::json(200, reply.dump());
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        static const std::regex search_route(R"(/api/search/nips/([0-9,]+))");
        static const std::regex check_route(R"(/api/check/nip/([0-9]{10})/bank-account/([0-9]{26}))");
        WhitelistReply reply;
        {
            std::lock_guard lock(mutex);
            targets.push_back(req.target);
            std::smatch match;
            const bool is_search = std::regex_match(req.path, match, search_route);
            std::vector<std::string> nips;
            if (is_search) {
                const std::string list = match[1];
                // For "111,222" the pieces are [0,3) and [4,7), after which `at` is 8 and the loop
                // ends. min() turns the npos of the last piece into the list's length. Because of
                // `<=`, a trailing comma yields an empty last piece instead of being dropped.
                for (std::size_t at = 0; at <= list.size();) {
                    const auto comma = std::min(list.find(',', at), list.size());
                    nips.push_back(list.substr(at, comma - at));
                    at = comma + 1;
                }
                searches.push_back(nips);
            }
            std::smatch check_match;
            const bool is_check = !is_search && std::regex_match(req.path, check_match, check_route);
            // Counted before a reply is chosen, so scripted replies and requests without a date
            // use up the budget too.
            if (is_check) ++checks;
            // The script wins over everything else, even for a path that matches no route. The
            // date is tested before the route, so an unknown path without a date gets WL-112, not
            // WL-101.
            if (!script.empty()) {
                reply = std::move(script.front());
                script.pop_front();
            } else if (!req.has_param("date")) {
                reply = WhitelistReply::error(400, "WL-112", "Brak daty");
            } else if (is_search) {
                reply = search(nips);
            } else if (is_check) {
                reply = check(check_match[1], check_match[2]);
            } else {
                reply = WhitelistReply::error(400, "WL-101", "Nieprawidłowe zapytanie");
            }
        }
        if (reply.delay.count() > 0) {
            // Takes the mutex again only for the wait, which releases it while sleeping, so other
            // requests go on being answered.
            std::unique_lock lock(mutex);
            wake.wait_for(lock, reply.delay, [this] { return stopping; });
        }
        res.status = reply.status;
        res.set_content(reply.body, "application/json; charset=utf-8");
    }
};

FakeWhitelist::FakeWhitelist() : state_(std::make_shared<State>()) {
    // A raw pointer avoids a cycle, as State owns the server that stores this lambda.
    State* state = state_.get();
    state->server.set_keep_alive_timeout(1);
    state->server.set_tcp_nodelay(true);
    state->server.Get(".*", [state](const httplib::Request& req, httplib::Response& res) { state->handle(req, res); });
    state->port = serve_on_loopback(state->server, state->thread, "fake whitelist server");
}

FakeWhitelist::~FakeWhitelist() {
    {
        // The flag and the notification must come before stop() and join(), or a handler in a long
        // delay would hold up the end of the test.
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeWhitelist::base_address() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

// Registering the same number again replaces the earlier subject.
void FakeWhitelist::add_subject(const std::string& nip, RegisteredSubject subject) {
    std::lock_guard lock(state_->mutex);
    state_->subjects[nip] = std::move(subject);
}

// Affects search() only: check() does not look at entry errors, so the same number can still be
// confirmed there.
void FakeWhitelist::fail_entry(const std::string& nip, std::string_view code, std::string_view message) {
    std::lock_guard lock(state_->mutex);
    state_->entry_errors[nip] = {std::string(code), std::string(message)};
}

void FakeWhitelist::omit_entry(const std::string& nip) {
    std::lock_guard lock(state_->mutex);
    state_->omitted.insert(nip);
}

// Applies to requests already made as well: after three searches, a search budget of 3 makes the
// next one fail.
void FakeWhitelist::set_budget(std::size_t searches, std::size_t checks) {
    std::lock_guard lock(state_->mutex);
    state_->search_budget = searches;
    state_->check_budget = checks;
}

void FakeWhitelist::script(std::vector<WhitelistReply> replies) {
    std::lock_guard lock(state_->mutex);
    for (auto& reply : replies) state_->script.push_back(std::move(reply));
}

std::vector<std::string> FakeWhitelist::request_paths() const {
    std::lock_guard lock(state_->mutex);
    return state_->targets;
}

// Includes searches that were refused with 429 or answered from the script.
std::size_t FakeWhitelist::search_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->searches.size();
}

std::size_t FakeWhitelist::check_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->checks;
}

// One inner list per search, with the numbers in the order they stood in the path, repeats
// included.
std::vector<std::vector<std::string>> FakeWhitelist::searched() const {
    std::lock_guard lock(state_->mutex);
    return state_->searches;
}

}  // namespace fakton::test
