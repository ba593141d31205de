#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fakton::test {

// One reply the fake company-lookup service gives instead of its register.
struct LookupReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Held back this long before anything is sent (a slow or hanging service).
    std::chrono::milliseconds delay{0};
    // Announce the whole body, send half of it and drop the connection.
    bool cut_body = false;

    static LookupReply json(std::string body);
    static LookupReply text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

// The company-lookup service on 127.0.0.1, on a port the system picks. Without a script it
// answers GET /api/company?nip=<nip> from its register: the company as eight string members,
// 404 for an unknown NIP, 400 for a parameter that is not ten digits. Scripted replies go
// first, one per request, in order. Every request target is recorded.
class FakeCompanyLookup {
public:
    FakeCompanyLookup();
    ~FakeCompanyLookup();
    FakeCompanyLookup(const FakeCompanyLookup&) = delete;
    FakeCompanyLookup& operator=(const FakeCompanyLookup&) = delete;

    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string base_address() const;
    // Adds a company to the register; `fields` are its members besides "nip".
    void add_company(const std::string& nip, const std::map<std::string, std::string>& fields);
    void script(std::vector<LookupReply> replies);
    // Request targets (path and query) in arrival order.
    [[nodiscard]] std::vector<std::string> request_targets() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace fakton::test
