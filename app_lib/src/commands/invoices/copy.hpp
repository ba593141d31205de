#pragma once

// Copying a stored issued invoice into a new draft of the company: the same contractor,
// lines, Podmiot3 entries, accounts, payment terms and annotations, with new dates and the
// next number. The copy is a create request handed to the creation in its derived mode; the
// conversion of a pro-forma uses the same builder.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "commands/invoices/create.hpp"
#include "db/models/invoice_details.hpp"
#include "db/models/invoice_payload.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}

namespace fakton::db {
class Pool;
}

namespace fakton::core_events {
class EventSink;
}

namespace fakton::commands::invoices {

struct CopyDates {
    std::optional<std::string> issue_date;  // today when absent
    std::optional<std::string> sale_date;   // today when absent
    std::optional<std::string> due_date;    // none when absent
};

// The create request of a copy of `source`, dated `issue_date` and `sale_date`.
db::models::CreateInvoicePayload copy_request_from(const db::models::InvoiceWithDetails& source,
                                                   std::string issue_date, std::string sale_date,
                                                   std::optional<std::string> due_date);

// The refusal of a copy, schedule or other document made from a pro-forma.
std::string proforma_source_error();

// `allow_proforma` is for the conversion of a pro-forma only, which also passes the writes
// that go into the copy's transaction.
util::Result<CreateInvoiceResult> copy_invoice_core_inner(const db::Pool& pool, nbp::NbpRates& rates,
                                                          std::int64_t company_id, std::int64_t source_invoice_id,
                                                          const CopyDates& dates, bool allow_proforma,
                                                          const InTransactionStep* step = nullptr);

// The copy of the window command and the command-line tool: the current pool and the active
// company of `state`.
util::Result<CreateInvoiceResult> copy_invoice_core(app_state::AppState& state, std::int64_t source_invoice_id,
                                                    const CopyDates& dates);

// The window command (arguments "invoiceId", optional "issueDate", "saleDate", "dueDate"):
// the new invoice as JSON; "invoice:nbp-rate-missing" when its NBP rate could not be stored.
util::Result<nlohmann::json> copy_invoice(app_state::AppState& state, core_events::EventSink& events,
                                          const nlohmann::json& args);

}  // namespace fakton::commands::invoices
