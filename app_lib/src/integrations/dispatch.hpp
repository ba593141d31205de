#pragma once

// integrations/ holds what the system tells outside tools: a received invoice posted to the
// configured webhook and appended to the JSON Lines event log.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "ksef/sync_payloads.hpp"

namespace fakton {
class AppState;
}

namespace fakton::integrations {

// Queues one task on the process's delivery pool that posts each payload, in order, to the
// webhook and appends it to the event log, each only when configured; returns at once.
// Failures, and a batch the full queue cannot take, are logged.
void dispatch_received_invoices(std::shared_ptr<AppState> state, std::string_view version,
                                std::span<const ksef::sync::ReceivedFromSyncPayload> payloads);

// Called by a program before it ends: the deliveries under way get up to `limit` to finish,
// then the rest are given up and the pool's threads joined. No delivery is taken after.
// Returns how many batches were given up unstarted.
std::size_t drain_deliveries(std::chrono::milliseconds limit);

}  // namespace fakton::integrations
