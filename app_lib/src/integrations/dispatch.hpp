#pragma once

// integrations/ holds what the system tells outside tools: a received invoice posted to the
// configured webhook and appended to the JSON Lines event log, on one bounded pool that also
// carries the automatic e-mails.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "ksef/sync_payloads.hpp"
#include "util/task_pool.hpp"

namespace fakton::app_state {
class AppState;
}

namespace fakton::integrations {

// Appends each payload to the event log at once, when it is on, then queues one task on the
// process's delivery pool that posts each payload, in order, to the webhook, when one is set.
// Failures, and a batch the full queue cannot take, are logged; the log's lines never wait
// for the queue.
void dispatch_received_invoices(const std::shared_ptr<app_state::AppState>& state, std::string_view version,
                                std::span<const ksef::ReceivedFromSyncPayload> payloads);

// Any other fire-and-forget delivery (the e-mail after a KSeF acceptance) on the same pool;
// false, with a warning naming `what`, when the queue is full or drained.
bool post_delivery_task(std::string_view what, util::TaskPool::Task task);

// Called by a program before it ends: the deliveries under way get up to `limit` to finish,
// then the rest are given up and the pool's threads joined. No delivery is taken after.
// Returns how many batches were given up unstarted.
std::size_t drain_deliveries(std::chrono::milliseconds limit);

}  // namespace fakton::integrations
