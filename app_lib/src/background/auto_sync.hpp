#pragma once

// The automatic sync and send-queue loop, and the send-queue run of one company.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "background/services.hpp"
#include "background/sync_events.hpp"
#include "background/work.hpp"

namespace fakton::background {

inline constexpr std::chrono::seconds auto_sync_first_delay{2};
inline constexpr std::chrono::seconds auto_sync_max_wait{60};
inline constexpr std::chrono::seconds default_sync_interval{900};
inline constexpr std::chrono::seconds error_backoff_floor{60};
inline constexpr std::chrono::seconds error_backoff_ceiling{14'400};

// How one run of a company's send queue ended.
struct QueueRun {
    // The pass did not start.
    struct NotStarted {
        std::string reason;
    };
    std::variant<NotStarted, util::Result<QueueCounts>> value;

    [[nodiscard]] bool ran() const { return !std::holds_alternative<NotStarted>(value); }
};

// Sends the company's ready-to-send queue: single-flight in the process, skipped while the
// NIP is rate-limited or another process holds the lease; reports the result as an event
// ("ksef:queue-processed" for a pass that sent anything or left invoices in KSeF's processing,
// "ksef:queue-processing-failed" for one that ended early).
QueueRun run_queue_pass(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id,
                        const BackgroundServices& services);

// True when the run took place (whatever its result).
bool run_queue(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id,
               const BackgroundServices& services);

// `auto_sync`: no row on; "true" on; anything else (with a warning) or a failed read off.
bool read_auto_sync(const db::Pool& pool);
// `sync_interval_minutes` in seconds: no row 900; 0 none; 1 to 15 count as 15 minutes;
// unreadable 0 with a warning.
std::chrono::seconds read_sync_interval(const db::Pool& pool);
// Whether a recorded background-sync error still holds the company back at `now`.
bool is_sync_blocked_by_error(const app_state::AppState& state, std::int64_t company_id, std::chrono::seconds interval,
                              std::chrono::system_clock::time_point now);

// Tells the requester once that an explicitly requested sync of the company did not start.
void announce_deferral(core_events::EventSink& sink, WorkRequests& requests, const std::set<std::int64_t>& requested,
                       std::int64_t company_id, const DeferralReason& reason);

// One pass: the requested queues, then the due and requested syncs, active company first.
void run_auto_sync_pass(app_state::AppState& state, core_events::EventSink& sink, WorkRequests& requests,
                        const Stop& stop, const BackgroundServices& services);

// The loop task: first pass 2 s after the start, then after each wait of up to 60 s.
void run_auto_sync_loop(const std::shared_ptr<app_state::AppState>& state, core_events::EventSink& sink,
                        WorkRequests& requests, const Stop& stop, const BackgroundServices& services);

}  // namespace fakton::background
