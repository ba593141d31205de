#pragma once

// The bookkeeping around one background tick of a company that is not the active one: the
// in-flight guard, the failure record and the environment-switch check.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ksef_sync/sync_result.hpp"
#include "db/pool.hpp"
#include "ksef_sync/context.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}

namespace fakton::background {

// The error text of a tick dropped because the KSeF environment was switched; the loop
// recognises it by containment.
inline constexpr std::string_view environment_switched_text = "environment switched";

using InactiveTick = std::function<util::Result<ksef_sync::SyncResult>(app_state::AppState&, core_events::EventSink&,
                                                                       std::int64_t company_id)>;

// Runs `tick` unless a tick of the same company already runs in this process ("Sync dla firmy
// {} jest już w toku — pomijam."); the company leaves the in-flight set whatever the result.
util::Result<ksef_sync::SyncResult> run_background_sync_inactive(app_state::AppState& state,
                                                                 core_events::EventSink& sink, std::int64_t company_id,
                                                                 const InactiveTick& tick);

// A credential failure is recorded as such (and the company's sync error forgotten); any
// other failure counts in the company's background-sync errors.
void record_inactive_failure(app_state::AppState& state, const db::Pool& pool, core_events::EventSink& sink,
                             std::string_view message, std::int64_t company_id,
                             const std::optional<std::string>& credential_fingerprint);

// True (with a log line) when the environment was switched since `generation` was read.
bool abort_if_env_switched(const app_state::AppState& state, std::uint64_t generation, std::int64_t company_id,
                           std::string_view reason);

// The tick itself, guarded as above.
util::Result<ksef_sync::SyncResult> run_background_sync_inactive(const std::shared_ptr<app_state::AppState>& state,
                                                                 const std::shared_ptr<core_events::EventSink>& sink,
                                                                 std::int64_t company_id);

// One tick for one company: the forward pass of each subject type, one session renewal for
// the passes that met a 401, then the company's sync error and its stamp.
util::Result<ksef_sync::SyncResult> run_background_sync_inactive_inner(
    const std::shared_ptr<app_state::AppState>& state, const std::shared_ptr<core_events::EventSink>& sink,
    std::int64_t company_id);

// The KSeF context of any company (not only the active one): client, access token, the
// Ministry's key.
util::Result<ksef_sync::SyncContext> prepare_sync_context_for_company(app_state::AppState& state,
                                                                      std::int64_t company_id);

}  // namespace fakton::background
