#pragma once

// Payment adjustments of invoices: charges and deductions that settle the gross total into
// the amount due, among them the deposit for returnable packaging. The rules of a request's
// list and the amount due live in payment_file/adjustments; this module stores an invoice's
// list and keeps its automatic charge in step with the stored lines.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/models/payment_adjustment.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Connection;
}

namespace fakton::payment_adjustments {

// A deposit per unit must be a finite amount above zero with at most two decimals; an
// absent one passes. The refusal starts with `label` (for example "Pozycja 2").
Result<void> validate_deposit_per_unit(std::string_view label, std::optional<double> deposit_per_unit);

// The shortest decimal text that reads back as the same number, without an exponent.
std::string format_amount_plain(double value);

// The words of `text` joined by single blanks: line breaks and runs of white space go.
std::string single_line_reason(std::string_view text);

// Rewrites the invoice's rows from `adjustments` in list order (amounts to whole grosze,
// reasons trimmed, display order counted per kind). The caller holds the transaction.
Result<void> replace(db::Connection& conn, std::int64_t invoice_id,
                     std::span<const db::models::PaymentAdjustment> adjustments);

// `replace`, then the invoice's `amount_due` (NULL for none).
Result<void> store_parsed(db::Connection& conn, std::int64_t invoice_id,
                          std::span<const db::models::PaymentAdjustment> adjustments,
                          std::optional<double> amount_due);

// The automatic deposit charge of the invoice's stored lines; none for a correcting type.
Result<std::optional<db::models::PaymentAdjustment>> stored_line_deposits_charge(db::Connection& conn,
                                                                                 std::int64_t invoice_id);

// On a connection inside an open transaction: the automatic charge worked out again from
// the stored lines, then the manual entries of `adjustments` in order, stored with their
// amount due under a savepoint that is rolled back on any failure.
Result<void> recompute_conn(db::Connection& conn, std::int64_t invoice_id,
                            std::span<const db::models::PaymentAdjustment> adjustments);

}  // namespace fakton::payment_adjustments
