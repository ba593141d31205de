#pragma once

// The login and rate-limit services that KSeF commands share: the client of the current
// environment, the active company's session (cached, else a token login), its renewal after a
// 401, and the rate-limit blocks recorded from error texts. The certificate login joins the
// token login here when the send pipeline's orchestration arrives.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"

namespace fakton {
class AppState;
}
namespace fakton::ksef {
class KsefClient;
}

namespace fakton::ksef::orchestration {

// "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. {} min." while blocked.
std::optional<std::string> rate_limit_block_message(AppState& state, std::int64_t company_id);

// The shared client of the current environment, built on first use.
Result<std::shared_ptr<KsefClient>> ensure_ksef_client(AppState& state);

// The active company's access token: the cached one, else a fresh token login. The error is
// the user's sentence (it may carry a retry-after delay in the rate-limit text form).
Result<std::string> ensure_authenticated(AppState& state);

// After a 401: the refresh token first, else a new login; the new access token.
Result<std::string> reauth_on_401(AppState& state);

std::int64_t rate_limit_attribution_company(AppState& state, std::optional<std::int64_t> company_id);

struct NoBlock {};
struct BlockRecorded {
    std::string message;
};
struct EnvironmentSwitched {};
using RateLimitOutcome = std::variant<NoBlock, BlockRecorded, EnvironmentSwitched>;

// Records a block when `error_text` carries a retry-after delay. `generation` is the
// environment generation the caller started under.
RateLimitOutcome record_context_rate_limit(AppState& state, std::int64_t company_id, std::string_view error_text,
                                           std::uint64_t generation);

}  // namespace fakton::ksef::orchestration
