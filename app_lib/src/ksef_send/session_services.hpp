#pragma once

// The KSeF sessions of the companies: the client of the current environment, the in-memory
// session of each company (the active company's in the two active slots of `AppState`, every
// other company's in its map), the login that fills it (an authentication certificate first,
// else the KSeF token), and its renewal after KSeF answered 401.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/enums.hpp"
#include "ksef/auth.hpp"
#include "ksef_send/rate_limit.hpp"
#include "ksef/session.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}
namespace fakton::db {
class Pool;
}
namespace fakton::ksef {
class KsefClient;
}

namespace fakton::ksef_send {

// The shared client of `environment`, built on first use and rebuilt for another environment.
util::Result<std::shared_ptr<ksef::KsefClient>> ensure_ksef_client(app_state::AppState& state,
                                                                   records::KsefEnvironment environment);
// The same for the state's current environment.
util::Result<std::shared_ptr<ksef::KsefClient>> ensure_ksef_client(app_state::AppState& state);

// The cached access token of the company, else a fresh login.
util::Result<std::string> ensure_authenticated_for(app_state::AppState& state, std::int64_t company_id);
// The same for the active company.
util::Result<std::string> ensure_authenticated(app_state::AppState& state);
// Always logs in anew and stores the session.
util::Result<std::string> authenticate_company(app_state::AppState& state, std::int64_t company_id);
// The whole login of a company with its stored credentials; `poll` paces the status polls.
util::Result<ksef::SessionTokens> run_auth_flow_core(const db::Pool& pool,
                                                     const std::shared_ptr<ksef::KsefClient>& client,
                                                     std::int64_t company_id, const ksef::PollSettings& poll = {});

// Session cache. A company's session sits in the active slots while it is the active company
// and in the map otherwise, never in both.
std::optional<std::string> session_access_token(app_state::AppState& state, std::int64_t company_id);
void store_session(app_state::AppState& state, std::int64_t company_id, const ksef::SessionTokens& tokens);
void clear_session(app_state::AppState& state, std::int64_t company_id);
// Makes the company the active one, moving the cached sessions; the id that was active before.
std::optional<std::int64_t> switch_active_session(app_state::AppState& state, std::int64_t new_company_id);
// Only the active company's refresh token; none for any other company.
std::optional<std::string> active_refresh_token(app_state::AppState& state, std::int64_t company_id);
void store_refreshed_access(app_state::AppState& state, std::int64_t company_id, std::string access_token);

// Whole days from today's local date to the date of a certificate's validity end
// ("YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS", trailing "Z" allowed).
std::optional<std::int64_t> days_until(std::string_view valid_to, std::chrono::year_month_day today);
std::optional<std::int64_t> days_until(std::string_view valid_to);

// After a 401: the refresh token first (active company only), else a new login.
util::Result<std::string> reauth_on_401_for(app_state::AppState& state, std::int64_t company_id);
util::Result<std::string> reauth_on_401(app_state::AppState& state);

// The renewal inside a sync pass: the new token, or why the pass must stop.
std::variant<std::string, SubjectLoopAbort> renew_after_401(std::string_view label, core_events::EventSink& sink,
                                                            std::int64_t company_id, std::uint64_t generation,
                                                            app_state::AppState& state);
// Gives up on the session: "ksef:auth-expired" and `Failed` with `message`, or
// `EnvironmentChanged` (no event) after a switch.
SubjectLoopAbort auth_expired_abort(std::string_view label, std::string_view reason, std::string_view message,
                                    core_events::EventSink& sink, std::uint64_t generation, app_state::AppState& state);
void emit_auth_expired(core_events::EventSink& sink, records::KsefEnvironment environment);

// Whether a renewal's failure text means the session really expired, rather than that KSeF
// could not be reached, asked us to wait or the process's end cut the renewal off (then the
// session is not to blame).
[[nodiscard]] bool renewal_failure_means_expiry(std::string_view text);

}  // namespace fakton::ksef_send
