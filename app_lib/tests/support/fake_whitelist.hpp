#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakton::test {

// One reply the fake whitelist server gives instead of answering from its register.
struct WhitelistReply {
    int status = 200;
    std::string body;
    // Held back this long before anything is sent (a slow server).
    std::chrono::milliseconds delay{0};

    static WhitelistReply json(int status, std::string body);
    // {"code": …, "message": …} with the status.
    static WhitelistReply error(int status, std::string_view code, std::string_view message);
};

// A subject as the register holds it.
struct RegisteredSubject {
    std::string status_vat = "Czynny";
    std::vector<std::string> accounts;
    bool virtual_accounts = false;
    // Accounts the check answers "TAK" for although the list does not publish them.
    std::vector<std::string> hidden_accounts;
};

// The Ministry's VAT taxpayer list API on 127.0.0.1, on a port the system picks. It answers
// GET /api/search/nips/{nip,…}?date= and GET /api/check/nip/{nip}/bank-account/{nrb}?date=
// from its register in the Ministry's reply shapes (an unknown NIP gives an empty subject
// list), and refuses with 429 and "WL-191" once its daily budget of each kind is spent.
// Scripted replies go first, one per request, in order, whatever the path.
class FakeWhitelist {
public:
    FakeWhitelist();
    ~FakeWhitelist();
    FakeWhitelist(const FakeWhitelist&) = delete;
    FakeWhitelist& operator=(const FakeWhitelist&) = delete;

    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string base_address() const;

    void add_subject(const std::string& nip, RegisteredSubject subject);
    // The entry of this NIP in a search answer carries this error in place of subjects.
    void fail_entry(const std::string& nip, std::string_view code, std::string_view message);
    // The search answer leaves this NIP out.
    void omit_entry(const std::string& nip);
    void set_budget(std::size_t searches, std::size_t checks);
    void script(std::vector<WhitelistReply> replies);

    // Request targets (path and query) in arrival order.
    [[nodiscard]] std::vector<std::string> request_paths() const;
    [[nodiscard]] std::size_t search_count() const;
    [[nodiscard]] std::size_t check_count() const;
    // The NIPs of each search request, in order.
    [[nodiscard]] std::vector<std::vector<std::string>> searched() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace fakton::test
