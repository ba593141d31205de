#pragma once

// One company's KSeF session. The tokens are secrets: this record has no JSON or text form,
// so it cannot end up in a log line or a reply by accident.

#include <optional>
#include <string>

namespace fakton::ksef {

struct SessionTokens {
    std::string access_token;                  // sent as "Bearer {token}"
    std::optional<std::string> refresh_token;  // renews the access token after a 401
    bool operator==(const SessionTokens&) const = default;
};

}  // namespace fakton::ksef
