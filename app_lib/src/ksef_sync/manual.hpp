#pragma once

// A synchronisation asked for by a user and run in the requesting process: the command line
// calls it when no daemon serves the request, the window's sync command runs the same steps.

#include <cstdint>
#include <memory>
#include <string_view>

#include "ksef_sync/sync_result.hpp"
#include "app_state/lease.hpp"
#include "ksef_sync/context.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}

namespace fakton::ksef_sync {

// One forward synchronisation of the active company over all its subject types.
util::Result<ksef_sync::SyncResult> sync_invoices_locally(const std::shared_ptr<core_events::EventSink>& sink,
                                                          const std::shared_ptr<app_state::AppState>& state);
// The same steps in the backward direction ("KSeF backward sync"), behind the window's command
// for older invoices; no whitelist pass follows it.
util::Result<ksef_sync::SyncResult> sync_older_invoices_locally(const std::shared_ptr<core_events::EventSink>& sink,
                                                                const std::shared_ptr<app_state::AppState>& state);

// The company's lease for a sync a user started; "Trwa synchronizacja w tle ({holder})" while
// another process holds it.
util::Result<app_state::SyncLease> acquire_manual_lease(app_state::AppState& state, std::string_view label,
                                                        std::int64_t company_id);

// The sync context, a failure caused by a KSeF rate limit turned into a recorded block.
util::Result<SyncContext> prepare_sync_context_or_rate_limit(std::int64_t company_id, std::uint64_t generation,
                                                             app_state::AppState& state);

}  // namespace fakton::ksef_sync
