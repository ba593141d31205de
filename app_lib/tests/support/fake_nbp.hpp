#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fakton::test {

// One reply the fake NBP server gives instead of its fixtures.
struct NbpReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json; charset=utf-8";
    // Held back this long before anything is sent (a slow or hanging server).
    std::chrono::milliseconds delay{0};
    // Announce the whole body, send half of it and drop the connection.
    bool cut_body = false;

    // A reply with the status and NBP's own plain-text body for it ("404 NotFound - …").
    static NbpReply status_only(int status);
    static NbpReply json(std::string body);
    // A table A reply for one currency, shaped as NBP sends it.
    static NbpReply rate(std::string_view code, std::string_view effective_date, double mid,
                         std::string_view table_no);
};

// The NBP exchange-rate API on 127.0.0.1, on a port the system picks. Without a script it
// answers GET /api/exchangerates/rates/a/{code}/{date}/ from the published tables in
// tests/data/nbp/table_a.json (404 for a day without a table); scripted replies go first,
// one per request, in order, whatever the path. Every request target is recorded.
class FakeNbp {
public:
    FakeNbp();
    explicit FakeNbp(const std::filesystem::path& tables_file);
    ~FakeNbp();
    FakeNbp(const FakeNbp&) = delete;
    FakeNbp& operator=(const FakeNbp&) = delete;

    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string base_address() const;
    void script(std::vector<NbpReply> replies);
    // Every request answered with `status` (and NBP's text for it) until come_back().
    void go_down(int status);
    void come_back();
    // Request targets (path and query) in arrival order.
    [[nodiscard]] std::vector<std::string> request_paths() const;
    [[nodiscard]] std::size_t request_count() const;
    [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> request_times() const;

    // "/api/exchangerates/rates/a/{code}/{date}/?format=json"
    static std::string path_for(std::string_view code, std::string_view date);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace fakton::test
