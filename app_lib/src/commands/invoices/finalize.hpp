#pragma once

// Finalisation moves an issued draft of the company into the send queue (ready_to_send) after
// a fixed series of checks, then claims its number in the company's pool; unfinalisation
// takes a queued invoice back to draft. Both status changes are single updates conditional
// on the status the operation saw.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/enums.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}

namespace fakton::db {
class Pool;
}
namespace fakton::nbp {
class NbpRates;
}

namespace fakton::core_events {
class EventSink;
}

namespace fakton::commands::invoices {

// A foreign invoice without its exchange rate (a draft saved while NBP could not be reached)
// is refused: "Faktura <n> w walucie <c> nie ma jeszcze kursu wymiany …".
util::Result<void> finalize_invoice_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id);
// The same after the missing rate of such a draft is fetched from NBP, when it can be.
util::Result<void> finalize_invoice_core(const db::Pool& pool, nbp::NbpRates& rates, std::int64_t company_id,
                                         std::int64_t invoice_id);
// Every way from a draft to a document takes these steps, here, in this order: what a draft
// still owes is fetched from NBP (fill_missing_exchange_rate: the rate the law names, NBP's
// rate kept beside it), the stored invoice is judged by the rules (every rate by NBP's, asked
// or kept), and its FA(3) document is built. The door adds what only it demands:
// - Finalise: a draft, an active offline certificate, then the move into the queue (what
//   finalize_invoice_core with NBP does);
// - SendDraft: a draft sent online from the window, the command line or an agent;
// - Queue: an invoice still queued (sent by the queue or by hand), judged again by the rules
//   before it goes out (nothing is filled: what was finalised is what is sent; the send's
//   own checks build its document and tell a defect of the company from one of the invoice).
// The refusal, or nothing.
enum class DocumentDoor { Finalise, SendDraft, Queue };
util::Result<void> prepare_document(const db::Pool& pool, nbp::NbpRates& rates, std::int64_t company_id,
                                    std::int64_t invoice_id, DocumentDoor door);
util::Result<void> unfinalize_invoice_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id);
// The checks of a finalisation without its move: the refusal it would give, or nothing. With
// NBP, what the draft owes is fetched first, as the finalisation would fetch it.
util::Result<void> check_finalizable(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id,
                                     nbp::NbpRates* rates = nullptr);

// Whether an issued correction names what it corrects. The send pipeline tells the two
// failing outcomes apart; finalisation refuses with either text.
struct CorrectionOriginalCheck {
    enum class Outcome { Passes, OriginalMissing, CheckFailed };
    Outcome outcome = Outcome::Passes;
    std::string message;  // empty when it passes
    [[nodiscard]] bool passes() const { return outcome == Outcome::Passes; }
};

CorrectionOriginalCheck ensure_correction_has_original(const db::Pool& pool, std::int64_t invoice_id,
                                                       std::string_view invoice_number,
                                                       records::InvoiceType invoice_type, records::Direction direction);

std::string correction_without_original_error(std::string_view invoice_number);

// The window commands (argument "invoiceId"): the active company and the current pool, the
// core, then "invoice:status-changed"; JSON null on success.
util::Result<nlohmann::json> finalize_invoice(app_state::AppState& state, core_events::EventSink& events,
                                              const nlohmann::json& args);
util::Result<nlohmann::json> unfinalize_invoice(const app_state::AppState& state, core_events::EventSink& events,
                                                const nlohmann::json& args);

// Refuses a KSeF operation on a pro-forma (logged); an invoice the company does not have
// passes, a failed check fails with its logged text.
util::Result<void> reject_proforma_for_ksef(const db::Pool& pool, std::int64_t invoice_id, std::int64_t company_id);

}  // namespace fakton::commands::invoices
