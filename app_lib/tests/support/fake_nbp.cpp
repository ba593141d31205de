/*
 * Answers exchange-rate requests over HTTP on the loopback interface, so client code can run
 * against known data, failures and delays. The constructor loads a JSON table file into a map and
 * then starts the server. For each request, the handler picks an outage status first, then the
 * next scripted reply, then a table lookup. A mutex guards what tests and server threads share
 * while the server runs; the map is filled before the start and only read afterwards, so it needs
 * no lock. Shutdown must wake delayed handlers before the server thread is joined.
 */
#include "support/fake_nbp.hpp"
#include "support/loopback_server.hpp"

#include <cctype>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace fakton::test {

namespace {

// Holds no currency code, since that is part of the key in State::tables; from_tables() puts the
// two together again.
struct Published {
    std::string table_no;
    std::string effective_date;
    std::string currency;
    double mid = 0.0;
};

std::string rate_body(std::string_view code, std::string_view currency, std::string_view effective_date, double mid,
                      std::string_view table_no) {
    // ordered_json keeps the keys in the order written here. The nested braces under "rates" make
    // an array of one object; with one pair fewer, the three pairs would become three separate
    // array elements.
    nlohmann::ordered_json reply = {
        {"table", "A"},
        {"currency", currency},
        {"code", code},
        {"rates", nlohmann::ordered_json::array(
                      {{{"no", table_no}, {"effectiveDate", effective_date}, {"mid", mid}}})},
    };
    return reply.dump();
}

}  // namespace

NbpReply NbpReply::status_only(int status) {
    NbpReply reply;
    reply.status = status;
    reply.content_type = "text/plain; charset=utf-8";
    switch (status) {
        case 400: reply.body = "400 BadRequest - Błędne zapytanie"; break;
        case 404: reply.body = "404 NotFound - Not Found - Brak danych"; break;
        case 429: reply.body = "429 TooManyRequests"; break;
        case 500: reply.body = "500 InternalServerError"; break;
        case 503: reply.body = "503 ServiceUnavailable"; break;
        // Any other status gets its bare number as the body, so 418 answers "418".
        default: reply.body = std::to_string(status); break;
    }
    return reply;
}

NbpReply NbpReply::json(std::string body) {
    NbpReply reply;
    reply.body = std::move(body);
    return reply;
}

// No table is consulted here, so the currency name is a fixed "waluta"; replies from the tables
// carry the name read from the file.
NbpReply NbpReply::rate(std::string_view code, std::string_view effective_date, double mid,
                        std::string_view table_no) {
    return json(rate_body(code, "waluta", effective_date, mid, table_no));
}

struct FakeNbp::State {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    // (code, date) → the published rate
    std::map<std::pair<std::string, std::string>, Published> tables;

    mutable std::mutex mutex;
    std::condition_variable wake;
    // Set once under the mutex by the destructor and never cleared; it is the condition a delayed
    // handler waits on.
    bool stopping = false;
    std::deque<NbpReply> script;
    std::optional<int> down;
    // Grows together with `times` under one lock, so the same index in both means the same
    // request.
    std::vector<std::string> targets;
    std::vector<std::chrono::steady_clock::time_point> times;

    // Runs on the server's threads. The reply is chosen under the mutex but built and sent outside
    // it, so a slow reply does not block other requests or the test's own calls.
    void handle(const httplib::Request& req, httplib::Response& res) {
        std::optional<NbpReply> scripted;
        {
            std::lock_guard lock(mutex);
            targets.push_back(req.target);
            times.push_back(std::chrono::steady_clock::now());
            // An outage wins over the script and leaves it untouched: with two scripted replies
            // and go_down(503), each request gets 503, and both replies are still queued after
            // come_back().
            if (down) {
                scripted = NbpReply::status_only(*down);
            } else if (!script.empty()) {
                scripted = std::move(script.front());
                script.pop_front();
            }
        }
        NbpReply reply = scripted ? std::move(*scripted) : from_tables(req);
        if (reply.delay.count() > 0) {
            std::unique_lock lock(mutex);
            // Released early when the server goes down, so a test never waits for the delay.
            wake.wait_for(lock, reply.delay, [this] { return stopping; });
        }
        res.status = reply.status;
        if (!reply.cut_body) {
            res.set_content(reply.body, reply.content_type.c_str());
            return;
        }
        auto body = std::make_shared<std::string>(std::move(reply.body));
        // The full size is announced as the length, but the first call writes only half. For 90
        // bytes, 45 go out, the next call comes with offset 45, and returning false makes httplib
        // drop the connection. The shared pointer keeps the body alive after handle() has
        // returned.
        res.set_content_provider(body->size(), reply.content_type.c_str(),
                                 [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;
                                     sink.write(body->data(), body->size() / 2);
                                     return true;
                                 });
    }

    NbpReply from_tables(const httplib::Request& req) const {
        static const std::regex route(R"(/api/exchangerates/rates/a/([A-Za-z]{3})/(\d{4}-\d{2}-\d{2})/?)");
        std::smatch match;
        // Works on req.path, which has no query, so `format` is checked separately. A path of
        // another shape or a format other than json gives 400; a well-formed request without a
        // stored rate gives 404.
        if (!std::regex_match(req.path, match, route) || req.get_param_value("format") != "json") {
            return NbpReply::status_only(400);
        }
        std::string code = match[1];
        // The map is searched with an upper-case code, so "usd" in the path finds "USD". The cast
        // is there because toupper() is undefined for negative char values.
        for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto it = tables.find({code, match[2]});
        if (it == tables.end()) return NbpReply::status_only(404);
        const Published& p = it->second;
        return NbpReply::json(rate_body(code, p.currency, p.effective_date, p.mid, p.table_no));
    }
};

FakeNbp::FakeNbp() : FakeNbp(std::filesystem::path(FAKTON_TEST_DATA_DIR) / "nbp" / "table_a.json") {}

FakeNbp::FakeNbp(const std::filesystem::path& tables_file) : state_(std::make_shared<State>()) {
    std::ifstream in(tables_file);
    if (!in) throw std::runtime_error("cannot read " + tables_file.string());
    // at() throws on a missing key, so an incomplete table file stops construction before the
    // server starts. If a code and date occur twice, the later entry replaces the earlier one.
    for (const auto& table : nlohmann::json::parse(in)) {
        for (const auto& rate : table.at("rates")) {
            state_->tables[{rate.at("code").get<std::string>(), table.at("effectiveDate").get<std::string>()}] =
                Published{.table_no = table.at("no").get<std::string>(),
                          .effective_date = table.at("effectiveDate").get<std::string>(),
                          .currency = rate.at("currency").get<std::string>(),
                          .mid = rate.at("mid").get<double>()};
        }
    }
    // The handler captures a raw pointer because State owns the server, and a shared_ptr stored
    // inside it would keep State alive forever. The destructor joins the thread before letting
    // State go.
    State* state = state_.get();
    // Idle kept-alive connections are let go after a second, which keeps shutdown short.
    state->server.set_keep_alive_timeout(1);
    state->server.set_tcp_nodelay(true);
    state->server.Get(".*", [state](const httplib::Request& req, httplib::Response& res) { state->handle(req, res); });
    state->port = serve_on_loopback(state->server, state->thread, "fake NBP server");
}

FakeNbp::~FakeNbp() {
    {
        // Changing the flag under the mutex means a handler about to wait can't miss the wake-up.
        // This comes before stop() and join(), which would otherwise last as long as the longest
        // pending delay.
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeNbp::base_address() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void FakeNbp::script(std::vector<NbpReply> replies) {
    std::lock_guard lock(state_->mutex);
    // Adds to whatever is still queued rather than replacing it.
    for (auto& reply : replies) state_->script.push_back(std::move(reply));
}

void FakeNbp::go_down(int status) {
    std::lock_guard lock(state_->mutex);
    state_->down = status;
}

void FakeNbp::come_back() {
    std::lock_guard lock(state_->mutex);
    state_->down.reset();
}

// Returns a copy taken under the lock. A request is listed on arrival, even while its reply is
// still held back.
std::vector<std::string> FakeNbp::request_paths() const {
    std::lock_guard lock(state_->mutex);
    return state_->targets;
}

std::size_t FakeNbp::request_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->targets.size();
}

std::vector<std::chrono::steady_clock::time_point> FakeNbp::request_times() const {
    std::lock_guard lock(state_->mutex);
    return state_->times;
}

// Includes the format parameter from_tables() insists on, and inserts the code and date unchanged,
// so the result can be compared with a recorded target.
std::string FakeNbp::path_for(std::string_view code, std::string_view date) {
    return "/api/exchangerates/rates/a/" + std::string(code) + "/" + std::string(date) + "/?format=json";
}

}  // namespace fakton::test
