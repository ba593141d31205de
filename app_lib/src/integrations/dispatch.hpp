#pragma once

// integrations/ holds what the system tells outside tools: a received invoice posted to the
// configured webhook and appended to the JSON Lines event log.

#include <memory>
#include <string_view>

#include "ksef/sync_payloads.hpp"

namespace fakton {
class AppState;
}

namespace fakton::integrations {

// Starts a detached task that posts the payload to the webhook and appends it to the event
// log, each only when configured; returns at once. Failures are logged inside the task.
void dispatch_received_invoice(std::shared_ptr<AppState> state, std::string_view version,
                               const ksef::sync::ReceivedFromSyncPayload& payload);

}  // namespace fakton::integrations
