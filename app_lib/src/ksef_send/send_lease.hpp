#pragma once

// A send that a person or a script asked for waits a bounded time for the company's lease, so
// a background pass of another process holding it for a moment does not make it fail.

#include <chrono>
#include <cstdint>

#include "app_state/lease.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}

namespace fakton::ksef_send {

inline constexpr std::chrono::seconds kSendLeaseWait{60};

// The company's lease held by this process, or the refusal naming the holder when the wait ran
// out, coded `ksef_busy`. The window hears once ("waiting_for_lease") that the send waits.
util::CodedResult<app_state::SyncLease> acquire_send_lease(std::chrono::milliseconds max_wait, app_state::AppState& state,
                                                      core_events::EventSink& sink, std::uint64_t expected_generation,
                                                      std::int64_t company_id, std::int64_t invoice_id);

}  // namespace fakton::ksef_send
