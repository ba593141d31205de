#pragma once

// Returning a queued invoice to draft, and the event that reports the returned invoices.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ksef/returned_to_draft.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}
namespace fakton::core_events {
class EventSink;
}

namespace fakton::ksef_send {

// Takes a queued invoice back to draft with `reason` as its send error: true when it was still
// 'ready_to_send', false when it had already left the queue (nothing changed).
util::Result<bool> return_queued_to_draft(const db::Pool& pool, std::string_view reason, std::int64_t company_id,
                                          std::int64_t invoice_id);

struct QueueCompany {
    std::int64_t id = 0;
    std::string name;
};
// Emits "ksef:queue-returned-to-draft" unless the list is empty.
void emit_queue_returned_to_draft(core_events::EventSink& sink, std::vector<ksef::ReturnedToDraft> documents,
                                  std::optional<QueueCompany> company);

}  // namespace fakton::ksef_send
