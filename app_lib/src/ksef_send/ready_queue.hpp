#pragma once

// The ready-to-send queue: one pass takes every queued invoice of one company in the order they
// were created, checks each, sends it through the send core two seconds apart, and stops early
// when sending further would be pointless or harmful (a rate limit, an outage, rejected
// credentials, an environment switch, a lost lease).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app_state/lease.hpp"
#include "commands/invoices/stored_xml.hpp"
#include "ksef_send/send_core.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}

namespace fakton::ksef_send {

// Why a pass did not run, as a sentence for the person who asked for it.
struct QueueNotRun {
    std::string reason;
    bool operator==(const QueueNotRun&) const = default;
};
struct QueueSkipped {
    std::string reason;
    bool operator==(const QueueSkipped&) const = default;
};
struct QueueProcessed {
    std::uint32_t sent = 0;
    std::uint32_t failed = 0;
    // Taken by KSeF and still processed there (or its outcome still being asked): neither sent
    // nor failed, the next pass or the recovery learns the outcome.
    std::uint32_t processing = 0;
    // Why the pass ended before the queue's end (an outage, a rate limit, a lost lease, a full
    // disk, a blocker of the company's login data), as a sentence; such a pass failed.
    std::optional<std::string> stopped;
    bool operator==(const QueueProcessed&) const = default;
};
using QueuePassOutcome = std::variant<QueueSkipped, QueueProcessed>;
using QueueRunOutcome = std::variant<QueueNotRun, QueueSkipped, QueueProcessed>;

// At most one pass at a time in a process; "not run" when one is under way.
util::Result<QueueRunOutcome> run_ready_to_send_queue(app_state::AppState& state, core_events::EventSink& sink,
                                                      std::int64_t company_id);

// Skipped while the company's NIP is rate limited or another process holds its lease.
util::Result<QueuePassOutcome> process_queue_under_lease(app_state::AppState& state, core_events::EventSink& sink,
                                                         std::int64_t company_id);

util::Result<QueueProcessed> process_ready_to_send_queue_inner(app_state::AppState& state, core_events::EventSink& sink,
                                                               std::uint64_t generation,
                                                               const app_state::SyncLease& lease);

// The checks of one queued invoice before it is sent; nothing when it is no longer queued (a
// user took it back to draft since the pass began). For an invoice with no document stored,
// its FA(3) document is built (and so checked) and handed over, to be stored with the
// "sending" mark.
commands::invoices::PreflightResult<std::optional<QueuedInvoice>> preflight_queued_invoice(const db::Pool& pool,
                                                                                           std::int64_t company_id,
                                                                                           std::int64_t invoice_id);

// True when the pass must stop because the error text is a rate limit.
bool stop_on_rate_limit(app_state::AppState& state, core_events::EventSink& sink, std::string_view error_text,
                        std::int64_t company_id, std::int64_t invoice_id, std::uint64_t generation);

// The offline24 deadline of an invoice issued on `date`: the first business day after it
// (weekends and Polish public holidays skipped).
std::chrono::year_month_day next_business_day(std::chrono::year_month_day date);

}  // namespace fakton::ksef_send
