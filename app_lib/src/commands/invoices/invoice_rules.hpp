#pragma once

// What an invoice may hold, decided in one place.
//
// Every way a document is saved passes through here: a creation (the window's "create_invoice",
// the command-line and agent tools, a saved FA(3) import, a copy, a recurring run, a converted
// pro-forma — all of them end in `create_invoice_core_inner`), an edit (`update_invoice_core`)
// and the finalisation (`finalize_steps`, which runs the rules again over the stored document,
// so that what changed since saving — a corrected invoice edited, a rate that arrived — is
// judged too). Each caller runs the form checks of the request first; the rules here judge the
// content.
//
// Two phases:
// - `prepare_invoice_request` puts the request's values in their one form before anything
//   reads them (a currency code in upper case).
// - `check_invoice_rules` judges the document as it is about to be written (or, at
//   finalisation, as it is stored) and answers the first broken rule's Polish sentence; a rule
//   may put what it accepts in its one form (a Polish NIP without blanks, dashes or "PL").
//
// Adding a rule: write `util::Result<void> your_rule(const InvoiceRuleContext&, InvoiceUnderRules&)`
// in invoice_rules.cpp and add it to `kInvoiceRules` there; it then holds on every way in and
// at finalisation. A rule that must ask a peer (NBP) finds `rates` in the context (none where
// the caller has no NBP client) and decides itself what an unreachable peer means. A rule that
// only normalises belongs in `prepare_invoice_request`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/invoice_details.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/models/links.hpp"
#include "db/models/snapshots.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::db::models {
struct NbpExchangeRate;
}
namespace fakton::nbp {
class NbpRates;
}

namespace fakton::commands::invoices {

enum class InvoiceRuleStage {
    Saving,      // a creation or an edit, before the write
    Finalising,  // the stored draft, before it is queued for KSeF
};

struct InvoiceRuleContext {
    const db::Pool& pool;
    nbp::NbpRates* rates = nullptr;  // none where the caller does not ask NBP
    std::int64_t company_id = 0;
    // The stored document under the rules: the invoice edited or finalised; none for a new one.
    std::optional<std::int64_t> invoice_id;
    InvoiceRuleStage stage = InvoiceRuleStage::Saving;
};

// The document the rules judge: the request as it will be written (or as rebuilt from the
// stored document at finalisation) and the buyer's snapshot the invoice keeps. What a rule
// changes in them is what a save writes; at finalisation the changes are dropped.
struct InvoiceUnderRules {
    db::models::CreateInvoicePayload& request;
    std::optional<db::models::ContractorSnapshot>& contractor;
};

// The request's values in their one form; refuses nothing.
void prepare_invoice_request(db::models::CreateInvoicePayload& request);

// The invoices an issued correction names as corrected: what the rules holding a correction to
// its corrected invoices judge. Null for any other document (a received correction is recorded
// as printed) and for a correction naming none.
const std::vector<std::int64_t>* corrected_invoice_ids(const db::models::CreateInvoicePayload& request);

// Every rule, in order; the first refusal ends the run.
util::Result<void> check_invoice_rules(const InvoiceRuleContext& context, InvoiceUnderRules document);

// The warnings a saved received invoice carries for the NIPs it records as printed that have a
// wrong check digit (the supplier's and each Podmiot3's); none for an issued invoice, whose NIPs
// the rules refuse instead.
std::vector<std::string> received_nip_warnings(const db::models::InvoiceWithDetails& document);

// The rates of a foreign invoice judged by NBP's rate for the date the law names: each lies
// within half and twice it, else the sentence naming the rate, both numbers and the table.
util::Result<void> judge_rates_by_nbp(std::string_view currency, std::optional<double> exchange_rate,
                                      std::optional<double> vat_exchange_rate,
                                      const db::models::NbpExchangeRate& reference);

// The notes on a saved issued correction's lines: each line without a before-line that repeats
// a line of its corrected invoice as it stands (its name, unit price and rate) is an added line
// charging its whole amount, though it reads as that line's new state. Taken, with the note.
std::vector<std::string> correction_line_notes(const db::Pool& pool, const db::models::InvoiceWithDetails& document);

// The stored document rebuilt as the request it was saved from, for the rules at finalisation.
db::models::CreateInvoicePayload request_from_stored(const db::models::InvoiceWithDetails& stored);

// The rules over a stored invoice of the company (finalisation).
util::Result<void> check_stored_invoice_rules(const db::Pool& pool, nbp::NbpRates* rates, std::int64_t company_id,
                                              std::int64_t invoice_id);

// An invoice of the company as the finalised corrections of it left it: the lines a new
// correction of it is held to as its before-state (the window's correction editor starts from
// them). A new or draft correction stands after every issued one; `correction_id` the stored
// correction being edited, when it is one, which does not count itself, and when issued keeps
// its place by `issue_date` ("YYYY-MM-DD"; none: after every correction).
util::Result<db::models::InvoiceLinesAsCorrected> lines_as_corrected(const db::Pool& pool, std::int64_t company_id,
                                                                     std::int64_t invoice_id,
                                                                     const std::optional<std::string>& issue_date,
                                                                     std::optional<std::int64_t> correction_id);

}  // namespace fakton::commands::invoices
