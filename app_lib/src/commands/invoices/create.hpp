#pragma once

// Creating a document of a company (an issued or received invoice, or a pro-forma) from a
// create request: the request is checked in a fixed order, the number settled, the lines
// priced, the snapshots and the exchange rate prepared, and the whole document written in one
// immediate transaction and read back. After the commit a foreign-currency document gets the
// NBP rate of its issue date.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/additional_subjects.hpp"
#include "db/models/invoice_details.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/models/snapshots.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Connection;
class Pool;
}

namespace fakton::core_events {
class EventSink;
}
namespace fakton::app_state {
class AppState;
}

namespace fakton::nbp {
class NbpRates;
}

namespace fakton::commands::invoices {

struct CreateInvoiceResult {
    db::models::InvoiceWithDetails invoice;
    // Per line: the line gross a gross-priced line really reaches when it misses the request.
    std::vector<std::optional<double>> line_snap_info;
    // Why the NBP rate of a foreign-currency document was not stored after the commit.
    std::optional<std::string> nbp_rate_error;
};

// The country codes stored on the document a request names as its source.
struct SourceDocumentCountryCodes {
    std::optional<std::string> contractor_country_code;  // none for a template
    additional_subjects::StoredCountryCodes subject_codes;
    bool operator==(const SourceDocumentCountryCodes&) const = default;
};

// How the request's contractor and Podmiot3 entries take their country codes: `Strict` for a
// request without a source, `Derived` for a copy or a pro-forma conversion (with the
// contractor code of the document it comes from), `KeepStored` for a request naming a stored
// invoice or template (with that source's codes).
struct SubjectCountryInput {
    additional_subjects::SubjectCountryMode mode = additional_subjects::SubjectCountryMode::Strict;
    std::optional<std::string> contractor_country_code;
    additional_subjects::StoredCountryCodes subject_codes;
};

// Work done on the creation's connection inside its immediate transaction, so that it and the
// document commit or roll back together and no other process writes in between: `run` right
// after the transaction began, before the document is written; `after_write` once the document
// is written, before it is read back. An error of either rolls everything back and is the
// creation's error. With `settles_number`, `run` gives the document's number (the request's
// number is not settled beforehand); otherwise what it gives is ignored. Either may be empty.
struct InTransactionStep {
    std::function<util::Result<std::optional<std::string>>(db::Connection&)> run;
    bool settles_number = false;
    std::function<util::Result<void>(db::Connection&, std::int64_t invoice_id)> after_write;
};

// Every new document; picks the country mode from the request's source.
util::Result<CreateInvoiceResult> create_invoice_core(const db::Pool& pool, nbp::NbpRates& rates,
                                                      std::int64_t company_id, db::models::CreateInvoicePayload request,
                                                      const InTransactionStep* step = nullptr);

// A document derived from another one (a copy, a converted pro-forma).
util::Result<CreateInvoiceResult> create_invoice_core_derived(const db::Pool& pool, nbp::NbpRates& rates,
                                                              std::int64_t company_id,
                                                              db::models::CreateInvoicePayload request,
                                                              std::optional<std::string> source_contractor_country_code,
                                                              const InTransactionStep* step = nullptr);

util::Result<CreateInvoiceResult> create_invoice_core_inner(const db::Pool& pool, nbp::NbpRates& rates,
                                                            std::int64_t company_id,
                                                            db::models::CreateInvoicePayload request,
                                                            SubjectCountryInput subjects,
                                                            const InTransactionStep* step = nullptr);

util::Result<SourceDocumentCountryCodes> source_document_country_codes(const db::Pool& pool, std::int64_t invoice_id,
                                                                       std::int64_t company_id);

// Emits "invoice:nbp-rate-missing" when the result carries an NBP rate error.
void report_nbp_rate_error(core_events::EventSink& events, const CreateInvoiceResult& result);

// What a saved received invoice keeps as printed though it is wrong: the supplier's accounts that
// are no valid NRB or IBAN, and the NIPs (the supplier's, a Podmiot3's) with a wrong check digit.
// For an issued correction, the notes on lines that read as a stored line's new state but add
// it (`correction_line_notes`). Every channel's reply to a saved document carries them as
// "warnings".
std::vector<std::string> saved_document_warnings(const db::Pool& pool, const db::models::InvoiceWithDetails& document);

// The window's reply to a saved document: the stored invoice, with "warnings"
// (`saved_document_warnings`) when there are any.
nlohmann::ordered_json saved_document_reply(const db::Pool& pool, const db::models::InvoiceWithDetails& document);

// The window command "create_invoice" ("payload"): the document stored for the active company,
// "invoice:nbp-rate-missing" when a foreign-currency one went without its rate; the stored
// invoice as `saved_document_reply` gives it.
util::Result<nlohmann::ordered_json> create_invoice(app_state::AppState& state, core_events::EventSink& events,
                                                    const nlohmann::json& args);

// After the commit: the NBP rate of the issue date stored on the new document, which is then
// read again (none when that read fails). The error becomes the result's `nbp_rate_error`.
util::Result<std::optional<db::models::InvoiceWithDetails>> store_nbp_rate_for_new_document(
    const db::Pool& pool, nbp::NbpRates& rates, std::int64_t company_id, std::int64_t invoice_id,
    const std::string& invoice_number, const std::string& currency_code, const std::string& issue_date);

// The snapshot's country checked against the dictionary (a code equal to `stored_code` is
// kept even when the dictionary dropped it) and its free address lines cleaned.
util::Result<void> normalize_snapshot_country(std::optional<db::models::ContractorSnapshot>& snapshot,
                                              const std::optional<std::string>& stored_code);

// A buyer's EU VAT identifier without blanks and in upper case, refused when FA(3) cannot
// state it (a prefix outside the EU list, a number of other characters or length).
// The buyer an issued correction given none takes: its first corrected invoice's, as that
// invoice states it, with the contractor it was chosen from. None for any other document, or
// when the corrected invoice names no buyer.
struct CorrectedInvoiceBuyer {
    std::optional<std::int64_t> contractor_id;
    db::models::ContractorSnapshot snapshot;
};
std::optional<CorrectedInvoiceBuyer> corrected_invoice_buyer(const db::Pool& pool, std::int64_t company_id,
                                                             const db::models::CreateInvoicePayload& request);

util::Result<void> normalize_snapshot_vat_eu(std::optional<db::models::ContractorSnapshot>& snapshot);

// The rates a foreign document (`currency_code` other than PLN in any case) lacks, fetched from
// NBP for its sale date, else its issue date: its exchange rate when it states none, and the
// rate of its VAT in PLN when a line bears VAT and none is given, whatever rate the parties
// agreed. A failed fetch is the refusal "Nie udało się pobrać kursu NBP dla …"; `operation`
// names the caller in the log.
util::Result<void> fetch_missing_exchange_rates(nbp::NbpRates& rates, db::models::CreateInvoicePayload& request,
                                                std::string_view currency_code, std::string_view operation);

// The deduction lines of a settlement, one per VAT rate of each named advance, unless the
// request already carries its own.
util::Result<std::vector<db::models::CreateInvoiceLinePayload>> generate_advance_deduction_lines(
    const db::Pool& pool, std::int64_t company_id, const db::models::CreateInvoicePayload& request);

}  // namespace fakton::commands::invoices
