/*
 * Moves one queued invoice back to draft with a single guarded UPDATE and, separately, emits the
 * event that lists returned invoices. Neither function calls the other, so a status changed here
 * stays unannounced until a caller passes the invoice to the emitter.
 */
#include "ksef_send/queue_return.hpp"

#include <SQLiteCpp/Statement.h>

#include <exception>
#include <utility>

#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "db/pool.hpp"
#include "util/util.hpp"

namespace fakton::ksef_send {

util::Result<bool> return_queued_to_draft(const db::Pool& pool, std::string_view reason, std::int64_t company_id,
                                          std::int64_t invoice_id) {
    constexpr const char* context = "Nie udało się cofnąć dokumentu z kolejki do szkicu";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
    try {
        // Guarded on the queue status: an invoice a send has meanwhile taken is never pulled back.
        auto update = (*conn)->prepare(
            "UPDATE invoices SET ksef_status = 'draft', ksef_send_error = ?, updated_at = datetime('now') WHERE id = ? "
            "AND company_id = ? AND ksef_status = 'ready_to_send'");
        update->bind(1, std::string(reason));
        update->bind(2, invoice_id);
        update->bind(3, company_id);
        // exec() gives the number of changed rows: 1 means the invoice went back to draft, 0 that
        // the id, company or status no longer matched. Zero is an ordinary answer, not an error.
        return update->exec() == 1;
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
}

void emit_queue_returned_to_draft(core_events::EventSink& sink, std::vector<ksef::ReturnedToDraft> documents,
                                  std::optional<QueueCompany> company) {
    if (documents.empty()) return;
    ksef::QueueReturnedToDraftPayload payload{.documents = std::move(documents)};
    // Without a company the payload's company fields keep their defaults.
    if (company) {
        payload.company_id = company->id;
        payload.company_name = company->name;
    }
    sink.emit(records::Event::KsefQueueReturnedToDraft, core_events::to_payload(payload));
}

}  // namespace fakton::ksef_send
