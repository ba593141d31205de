#pragma once

// The operations of the send pipeline, the synchronisation and the whitelist that background
// work calls, gathered so that the host passes the real ones and tests pass their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "background/outcome.hpp"
#include "background/work.hpp"
#include "ksef/rate_group.hpp"
#include "ksef_sync/sync_result.hpp"
#include "app_state/lease.hpp"
#include "util/error.hpp"

namespace fakton::background {

struct QueueCounts {
    std::uint32_t sent = 0;
    std::uint32_t failed = 0;
    std::uint32_t processing = 0;  // taken by KSeF, its outcome not known yet
    std::optional<std::string> stopped;  // the pass ended early, for this reason
};

struct ResendResult {
    std::string ksef_status;           // the stored outcome's status code
    std::optional<std::string> error;  // set when the outcome carries an error
};

struct RecoveryServices {
    // The send path for one invoice of the company, with the resend flag set.
    std::function<util::Result<ResendResult>(app_state::AppState&, core_events::EventSink&, std::uint64_t generation,
                                             std::int64_t company_id, std::int64_t invoice_id)>
        resend_invoice;
    // One question to KSeF about an invoice an earlier send left 'pending': its answer stored
    // (accepted, rejected, still processing), nothing sent while KSeF may hold the document.
    std::function<util::Result<ResendResult>(app_state::AppState&, core_events::EventSink&, std::uint64_t generation,
                                             std::int64_t company_id, std::int64_t invoice_id)>
        ask_pending;
    // The company's access token (cached or a fresh login).
    std::function<util::Result<std::string>(app_state::AppState&, std::int64_t company_id)> authenticate;
};

struct BackgroundServices {
    // Seconds for which KSeF still rate-limits the company's NIP.
    // Whole seconds left of the longest block that stops work calling `needs`.
    std::function<std::optional<std::uint64_t>(app_state::AppState&, std::int64_t company_id, ksef::RateGroups needs)>
        nip_rate_limit_remaining;
    // Sends the company's ready-to-send queue under the held lease.
    std::function<util::Result<QueueCounts>(app_state::AppState&, core_events::EventSink&, std::uint64_t generation,
                                            app_state::SyncLease& lease)>
        process_ready_to_send_queue;
    // One background sync of the active company, under its lease.
    std::function<BgSyncOutcome(app_state::AppState&, core_events::EventSink&, std::int64_t company_id)>
        run_background_sync;
    // One background tick of another company, under its lease.
    std::function<util::Result<ksef_sync::SyncResult>(app_state::AppState&, core_events::EventSink&,
                                                      std::int64_t company_id)>
        run_background_sync_inactive;
    // Debounced automatic whitelist pass after a successful sync.
    std::function<void(app_state::AppState&, core_events::EventSink&)> schedule_whitelist_pass;
    // The whitelist start-up pass task (waits 60 s on the stop signal, then one pass).
    std::function<void(app_state::AppState&, core_events::EventSink&, const Stop&)> whitelist_startup_pass;
    RecoveryServices recovery;
};

// What the process that hosts background work uses: the send pipeline, the synchronisation and
// the whitelist. The owners are kept for the work that outlives a call (the whitelist pass
// scheduled after a sync).
BackgroundServices default_services(const std::shared_ptr<app_state::AppState>& state,
                                    const std::shared_ptr<core_events::EventSink>& sink);

}  // namespace fakton::background
