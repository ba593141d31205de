#pragma once

// The client of the Ministry of Finance's VAT taxpayer list API (read-only): a search of up
// to 30 NIPs and the check of one account against one NIP, both for one date. Every failure
// becomes an `MfError` whose kind tells the caller what to do with it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.hpp"
#include "util/http_client.hpp"

namespace fakton::whitelist::client {

// Overrides of the two base addresses (tests point them at a loopback server).
inline constexpr const char* primary_base_env = "FAKTON_WHITELIST_BASE_URL";
inline constexpr const char* fallback_base_env = "FAKTON_WHITELIST_FALLBACK_BASE_URL";
inline constexpr std::string_view default_primary_base = "https://wl-api.mf.gov.pl";
// The Ministry publishes one production host; the second try goes to it again.
inline constexpr std::string_view default_fallback_base = "https://wl-api.mf.gov.pl";

enum class MfErrorKind { rate_limited, temporary, permanent };

// "rate_limited", "temporary" or "permanent": the stored and sent text of the kind.
std::string_view kind_text(MfErrorKind kind);

struct MfError {
    std::string message;
    MfErrorKind kind = MfErrorKind::temporary;
    bool operator==(const MfError&) const = default;
};

inline constexpr std::string_view no_answer_message = "Serwis MF nie odpowiada. Spróbuj ponownie później.";
inline constexpr std::string_view unreadable_message = "Nieczytelna odpowiedź serwisu MF. Spróbuj ponownie później.";

struct Subject {
    bool found = false;
    std::optional<std::string> status_vat;
    std::optional<std::string> removal_date;
    std::optional<std::string> restoration_date;
    bool has_virtual_accounts = false;
    std::vector<std::string> account_numbers;
    bool operator==(const Subject&) const = default;
};

struct SearchOutcome {
    std::string request_id;
    std::string request_date_time;
    // (identifier echoed by the Ministry, its subject or its own failure), in answer order.
    std::vector<std::pair<std::string, std::variant<Subject, MfError>>> results;
};

struct CheckOutcome {
    std::string request_id;
    std::string request_date_time;
    bool account_assigned = false;
    bool operator==(const CheckOutcome&) const = default;
};

template <class T>
using MfResult = std::expected<T, MfError>;

// The transport: GET over the bases in order, moving on to the next base only when a base
// cannot be reached or answers 503.
class HttpMf {
public:
    // The primary and the fallback base, from the settings.
    static util::Result<HttpMf> production();
    static util::Result<HttpMf> with_bases(std::vector<std::string> bases);

    // (status, body) of the first base that answered with anything but 503.
    MfResult<std::pair<long, std::string>> get(std::string_view path);

    [[nodiscard]] const std::vector<std::string>& bases() const { return bases_; }

private:
    HttpMf(std::vector<std::string> bases, util::HttpClient client)
        : bases_(std::move(bases)), client_(std::move(client)) {}
    std::vector<std::string> bases_;
    util::HttpClient client_;
};

class MfClient {
public:
    explicit MfClient(HttpMf http) : http_(std::move(http)) {}
    static util::Result<MfClient> production();

    // 1 to 30 ten-digit NIPs and a "YYYY-MM-DD" date.
    MfResult<SearchOutcome> search_nips(std::span<const std::string> nips, std::string_view date);
    // A ten-digit NIP, a 26-digit account number and a "YYYY-MM-DD" date.
    MfResult<CheckOutcome> check(std::string_view nip, std::string_view nrb, std::string_view date);

private:
    HttpMf http_;
};

// The readers of the answers; `parse_error` serves every status other than 200.
MfResult<SearchOutcome> parse_search(std::string_view body);
MfResult<CheckOutcome> parse_check(std::string_view body);
MfError parse_error(long status, std::string_view body);
MfError error_from_json(const std::optional<std::string>& code, const std::optional<std::string>& message,
                        long status);

}  // namespace fakton::whitelist::client
