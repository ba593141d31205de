#pragma once

// Sends a person asked for from the window: one invoice sent now, or sent again after KSeF
// rejected it or left it without an outcome, always under the company's lease.

#include <chrono>
#include <cstdint>

#include "ksef_send/send_core.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}

namespace fakton::ksef_send {

// Waits up to `lease_wait` for the company's lease, sends while holding it and releases it
// whatever the send gave. `generation` is the environment generation the caller read first.
// An invoice an earlier send left 'sending' or 'pending' is settled by asking KSeF
// (settle_unfinished_send), not answered from the database. A lease that stayed held is the
// refusal coded `ksef_busy`.
util::CodedResult<SendInvoiceResult> send_under_lease_for(app_state::AppState& state, core_events::EventSink& sink,
                                                          std::uint64_t generation, std::int64_t company_id,
                                                          std::int64_t invoice_id, std::chrono::milliseconds lease_wait);

// The window's send of one invoice of the active company in this process.
util::CodedResult<SendInvoiceResult> send_under_lease(app_state::AppState& state, core_events::EventSink& sink,
                                                      std::int64_t invoice_id);

// A 'sending', 'pending' or 'rejected' invoice of the active company back to draft and sent
// again under the lease.
util::CodedResult<SendInvoiceResult> retry_send_under_lease(app_state::AppState& state, core_events::EventSink& sink,
                                                            std::int64_t invoice_id);

}  // namespace fakton::ksef_send
