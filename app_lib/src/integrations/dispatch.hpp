#pragma once

// integrations/ holds what the system tells outside tools: a received invoice posted to the
// configured webhook and appended to the JSON Lines event log.

#include <memory>
#include <span>
#include <string_view>

#include "ksef/sync_payloads.hpp"

namespace fakton {
class AppState;
}

namespace fakton::integrations {

// Starts one detached task that posts each payload, in order, to the webhook and appends it
// to the event log, each only when configured; returns at once. Failures are logged inside
// the task.
void dispatch_received_invoices(std::shared_ptr<AppState> state, std::string_view version,
                                std::span<const ksef::sync::ReceivedFromSyncPayload> payloads);

}  // namespace fakton::integrations
