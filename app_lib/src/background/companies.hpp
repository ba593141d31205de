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

// Active companies with background work on and KSeF login data (a stored token or an active
// authentication certificate), without a credential error that still applies; ascending id.
Result<std::vector<BackgroundCompany>> list_background_companies(const db::Pool& pool);

// The stored RFC 3339 stamp (any offset) as UTC; none, with a warning, when it does not parse.
std::optional<std::chrono::system_clock::time_point> parse_stamp(std::int64_t company_id,
                                                                  const std::optional<std::string>& stored);

// A stamp as `last_background_sync_at` stores it: RFC 3339 UTC with the offset "+00:00".
std::string background_stamp(std::chrono::system_clock::time_point at);

// The company's name for messages (lives with the credential errors, which name companies too).
using ksef::company_name;

}  // namespace fakton::background
