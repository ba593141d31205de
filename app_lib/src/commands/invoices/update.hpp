#pragma once

// Editing a stored invoice: a full request replaces the content of an invoice in draft, local
// or rejected, written in one immediate transaction that also re-checks the status read before
// it; after the commit the NBP rate is fetched again when the edit made it stale, and the
// window is told.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/additional_subjects.hpp"
#include "commands/invoices/pricing.hpp"
#include "db/enums.hpp"
#include "db/models/invoice_details.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/models/snapshots.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Connection;
class Pool;
}  // namespace fakton::db

namespace fakton::app_state {
class AppState;
}

namespace fakton::core_events {
class EventSink;
class WindowEmitter;
}  // namespace fakton::core_events

namespace fakton::nbp {
class NbpRates;
}

namespace fakton::commands::invoices {

// The NBP rate an edit left to fetch after its commit.
struct PendingNbpRate {
    std::string currency_code;
    std::string issue_date;
    bool operator==(const PendingNbpRate&) const = default;
};

struct UpdateInvoiceResult {
    db::models::InvoiceWithDetails invoice;
    std::optional<PendingNbpRate> pending_nbp_rate;
};

// How the status columns move with an edit, chosen by the stored status (and, for a rejected
// invoice, the request's direction).
enum class StatusReset {
    ClearSendError,  // draft stays draft without its last send error
    Keep,            // local stays local
    BackToDraft,     // rejected, issued: draft, no send error, no KSeF reference
    BackToLocal,     // rejected, received: local, likewise
};

// Everything the edit prepared, written by `write_invoice_update`.
struct InvoiceUpdateWrite {
    std::int64_t company_id = 0;
    std::int64_t invoice_id = 0;
    // The status the checks saw; the row is rewritten only while it still holds it.
    records::KsefStatus expected_status = records::KsefStatus::draft;
    StatusReset status_reset = StatusReset::ClearSendError;
    bool clear_nbp_rate = false;
    // Link lists filled in from the stored ones, adjustments prepared.
    const db::models::CreateInvoicePayload* request = nullptr;
    std::string invoice_number;
    records::InvoiceType invoice_type = records::InvoiceType::VAT;
    records::Direction direction = records::Direction::issued;
    std::string currency_code;
    std::string payment_method;
    std::optional<std::string> payment_description;
    std::vector<db::models::BankAccountSnapshot> bank_accounts;
    std::vector<std::optional<std::int64_t>> bank_account_ids;
    const PricedLines* priced = nullptr;
    std::optional<std::int64_t> contractor_id;
    std::optional<db::models::ContractorSnapshot> contractor;
    additional_subjects::StoredCountryCodes stored_subject_codes;
};

// Fills the link lists a request leaves out from the stored links: the advances of a
// settlement; the originals of a correction and, for a received one, its references.
util::Result<void> fill_absent_link_fields(const db::Pool& pool, std::int64_t invoice_id,
                                           db::models::CreateInvoicePayload& request);

// The edit without its NBP refresh and events: checks, prepares (fetching a foreign invoice's
// missing VAT rate) and writes; the invoice as read back inside the transaction.
util::Result<UpdateInvoiceResult> update_invoice_core(const db::Pool& pool, nbp::NbpRates& rates,
                                                      std::int64_t company_id, std::int64_t invoice_id,
                                                      db::models::CreateInvoicePayload request);

// The statements of the edit on the transaction's connection, stopping at the first failure.
util::Result<void> apply_update(db::Connection& conn, const InvoiceUpdateWrite& input);

// One immediate transaction: `apply_update`, the read-back, the commit; everything rolled back
// on any failure.
util::Result<db::models::InvoiceWithDetails> write_invoice_update(const db::Pool& pool,
                                                                  const InvoiceUpdateWrite& input);

// Every edit from the window: the core, then the NBP rate it left pending ("invoice:nbp-rate-
// missing" when that fails), then "invoice:updated" with the invoice id.
util::Result<db::models::InvoiceWithDetails> update_invoice_unguarded(nbp::NbpRates& rates,
                                                                      core_events::EventSink& events,
                                                                      const db::Pool& pool, std::int64_t company_id,
                                                                      std::int64_t invoice_id,
                                                                      db::models::CreateInvoicePayload request);

// The window command "update_invoice" ("id", "payload"): a pro-forma is refused (pro-formas
// have their own editor), anything else goes to `update_invoice_unguarded`; the stored invoice as
// `saved_document_reply` gives it.
util::Result<nlohmann::ordered_json> update_invoice(app_state::AppState& state, core_events::EventSink& events,
                                                    const nlohmann::json& args);

// The window command "delete_invoice" ("id"): an invoice of the active company that KSeF never
// took (draft, local, rejected) is deleted, and a pro-forma it was made from is pending again,
// in one immediate transaction, so a finalisation cannot slip in between the status check and
// the deletion. Its attachment files go after the commit; a file problem is only logged.
// "invoice:deleted" with the id to the windows; JSON null.
util::Result<nlohmann::ordered_json> delete_invoice(const app_state::AppState& state,
                                                    core_events::WindowEmitter& window, const nlohmann::json& args);

}  // namespace fakton::commands::invoices
