#pragma once

// Pro-formas: documents of the invoices table that never go to KSeF, numbered "PF/{seq}/{year}"
// per company and year, pending until paid (then converted into an invoice) or cancelled.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/invoices/create.hpp"
#include "db/enums.hpp"
#include "db/models/invoice_details.hpp"
#include "db/models/invoice_payload.hpp"
#include "records/json_record.hpp"
#include "db/models/proforma.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Connection;
class Pool;
}  // namespace fakton::db

namespace fakton::nbp {
class NbpRates;
}

namespace fakton::core_events {
class EventSink;
}

namespace fakton::commands::proformas {

// The sequence of "PF/{seq}/{year}" for exactly that year: "PF" in capitals, a signed 64-bit
// sequence, the year as a signed 32-bit number. Anything else gives none.
std::optional<std::int64_t> parse_proforma_seq(std::string_view number, std::int32_t year);

// The next number of the company in `year`, numbers of every status counted. On a connection,
// so that the creation can allocate inside its own transaction.
util::Result<std::string> allocate_proforma_number_conn(db::Connection& conn, std::int64_t company_id,
                                                        std::int32_t year);

// The same for the current local year (the next-number preview).
util::Result<std::string> allocate_proforma_number(const db::Pool& pool, std::int64_t company_id);

// The status of the company's pro-forma `id`.
util::Result<records::ProformaStatus> load_proforma_status(const db::Pool& pool, std::int64_t company_id,
                                                           std::int64_t id);

// Passes a pending pro-forma; refuses any other with the action `verb` ("anulować",
// "edytować", "przekształcić").
util::Result<void> require_pending(records::ProformaStatus status, std::string_view verb);

// A pending pro-forma from a create request: its number allocated inside the creation's
// transaction (two processes never take one number), whatever number the request carried.
// The result carries the NBP rate error of a foreign-currency pro-forma stored without it.
util::Result<invoices::CreateInvoiceResult> create_proforma_core(const db::Pool& pool, nbp::NbpRates& rates,
                                                                 std::int64_t company_id,
                                                                 db::models::CreateInvoicePayload request);

// The pro-forma editor: a pending pro-forma of the company rewritten from the request, keeping
// its stored number, issued and VAT. The rewrite itself holds only while the pro-forma is
// still pending, so a conversion or cancel in between refuses the edit.
util::Result<db::models::InvoiceWithDetails> update_proforma_core(const db::Pool& pool, nbp::NbpRates& rates,
                                                                  core_events::EventSink& events,
                                                                  std::int64_t company_id, std::int64_t id,
                                                                  db::models::CreateInvoicePayload request);

// The invoice editor's guard: a pro-forma of the company is refused ("Pro-formę edytuje się w
// zakładce Pro-formy."); a missing invoice passes, for the edit to report.
util::Result<void> ensure_not_proforma_for_invoice_edit(const db::Pool& pool, std::int64_t company_id,
                                                        std::int64_t invoice_id);

// Pending to cancelled.
util::Result<void> cancel_proforma_core(const db::Pool& pool, std::int64_t company_id, std::int64_t id);

struct ProformaWithRealizedInvoice {
    db::models::InvoiceWithDetails proforma;
    std::optional<db::models::InvoiceWithDetails> realized_invoice;

    static const records::RecordSpec<ProformaWithRealizedInvoice>& json_spec();
};

// The pro-forma and the invoice it became (none when unlinked or unreadable).
util::Result<ProformaWithRealizedInvoice> get_proforma_with_realized_invoice_core(const db::Pool& pool,
                                                                                  std::int64_t company_id,
                                                                                  std::int64_t id);

// For the delete command: after the invoice made from pro-forma `proforma_id` was deleted,
// the pro-forma is pending again (unless it already points at another invoice). Logged, never
// fails the deletion.
void revert_proforma_after_invoice_delete(db::Connection& conn, std::int64_t company_id, std::int64_t proforma_id,
                                          std::int64_t invoice_id);

// A paid pro-forma into a draft VAT or advance invoice: a copy of it dated today, optionally
// paid, linked both ways. The copy and every write of the conversion are one transaction, so a
// failure or a concurrent conversion leaves neither a half-converted pair nor an orphan invoice.
util::Result<invoices::CreateInvoiceResult> convert_proforma_to_invoice_core(
    const db::Pool& pool, nbp::NbpRates& rates, std::int64_t company_id, std::int64_t proforma_id,
    const db::models::ConvertProformaRequest& request);

}  // namespace fakton::commands::proformas
