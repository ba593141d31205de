#pragma once

// Which companies the background work serves, and when each was last synced in the background.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "ksef/credential_error.hpp"
#include "util/error.hpp"

namespace fakton::background {

struct BackgroundCompany {
    std::int64_t id = 0;
    std::string nip;
    // None when never synced in the background or when the stored text cannot be read.
    std::optional<std::chrono::system_clock::time_point> last_background_sync_at;
    bool operator==(const BackgroundCompany&) const = default;
};

// Whether company `cc` has KSeF login data: a stored token or an active authentication
// certificate. One text for the background loop's list and the page's list alike.
inline constexpr std::string_view kHasCredentialsSql =
    "((cc.ksef_token_encrypted IS NOT NULL AND cc.ksef_token_encrypted != '') OR EXISTS (SELECT 1 FROM "
    "ksef_certificates kc WHERE kc.company_id = cc.id AND kc.enrollment_status = 'active' AND "
    "kc.certificate_type = 'authentication'))";

// One active company profile as the page's background-work list shows it.
struct CompanyBackgroundState {
    std::int64_t company_id = 0;
    bool background_enabled = false;
    bool has_credentials = false;
    std::optional<ksef::CredentialError> credential_error;  // only one that still applies
    std::int64_t ready_to_send_count = 0;
    bool operator==(const CompanyBackgroundState&) const = default;

    static const records::RecordSpec<CompanyBackgroundState>& json_spec();
};

// Every active company profile, ascending id.
util::Result<std::vector<CompanyBackgroundState>> list_company_background_states(const db::Pool& pool);

// Switches the company's background work; refused for a missing or inactive profile.
util::Result<void> set_company_background_enabled(const db::Pool& pool, std::int64_t company_id, bool enabled);

// Active companies with background work on and KSeF login data (a stored token or an active
// authentication certificate), without a credential error that still applies; ascending id.
util::Result<std::vector<BackgroundCompany>> list_background_companies(const db::Pool& pool);

// The stored RFC 3339 stamp (any offset) as UTC; none, with a warning, when it does not parse.
std::optional<std::chrono::system_clock::time_point> parse_stamp(std::int64_t company_id,
                                                                  const std::optional<std::string>& stored);

// A stamp as `last_background_sync_at` stores it: RFC 3339 UTC with the offset "+00:00".
std::string background_stamp(std::chrono::system_clock::time_point at);

// Stores `at` as the company's `last_background_sync_at`.
util::Result<void> stamp_background_sync(const db::Pool& pool, std::int64_t company_id,
                                         std::chrono::system_clock::time_point at);

// The company's name for messages (lives with the credential errors, which name companies too).
using ksef::company_name;

}  // namespace fakton::background
