#pragma once

// Writing a new invoice: the `invoices` row and every child row of the document, in one fixed
// order, on the connection of the creation's open transaction; and the child-row writers
// that the edit shares.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/additional_subjects.hpp"
#include "commands/invoices/pricing.hpp"
#include "db/enums.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/models/snapshots.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Connection;
}

namespace fakton::commands::invoices {

// What the creation settled for a new document, handed to `apply_create` at once.
struct NewInvoiceWrite {
    std::int64_t company_id = 0;
    // The request as the creation left it (deduction lines added, the exchange rate filled
    // in, only manual adjustments kept).
    const db::models::CreateInvoicePayload* request = nullptr;
    std::string invoice_number;
    records::Direction direction = records::Direction::issued;
    records::InvoiceType invoice_type = records::InvoiceType::VAT;
    std::string currency_code;
    std::string payment_method;
    std::optional<std::string> payment_description;
    std::optional<std::int64_t> contractor_id;
    std::optional<db::models::ContractorSnapshot> contractor;
    const PricedLines* priced = nullptr;
    std::vector<db::models::BankAccountSnapshot> bank_accounts;
    std::vector<std::optional<std::int64_t>> bank_account_ids;
    additional_subjects::SubjectCountryMode subject_mode = additional_subjects::SubjectCountryMode::Strict;
    additional_subjects::StoredCountryCodes stored_subject_codes;
};

// Writes the document and returns its id. Opens, commits and rolls back nothing: at the first
// failing step its error comes back and the caller rolls the whole transaction back.
util::Result<std::int64_t> apply_create(db::Connection& conn, const NewInvoiceWrite& input);

// The line rows of an invoice, numbered from 1 in request order. `priced` pairs with `lines`
// position by position.
util::Result<void> insert_line_items_conn(db::Connection& conn, std::int64_t invoice_id,
                                          std::span<const db::models::CreateInvoiceLinePayload> lines,
                                          const PricedLines& priced);

// One row per VAT rate, each sum rounded to 0.01 on the way in.
util::Result<void> insert_vat_summary_conn(db::Connection& conn, std::int64_t invoice_id, const VatSummaryMap& summary);

// Refuses a settlement whose advances another settlement of the company already settles
// (one that KSeF rejected does not count): each advance is deducted once. Runs inside the
// writing transaction, after the settlement's own links are written.
util::Result<void> ensure_advances_settled_once_conn(db::Connection& conn, std::int64_t settlement_invoice_id,
                                                     std::int64_t company_id);

}  // namespace fakton::commands::invoices
