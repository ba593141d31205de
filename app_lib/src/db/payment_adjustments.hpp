#pragma once

// Payment adjustments of invoices: charges and deductions outside VAT that settle the gross
// total into the amount due, among them the deposit for returnable packaging. The rules of a
// request's list, the amount due, and the storage of an invoice's list with its automatic
// charge kept in step with the stored lines. Sums are made in whole hundredths of the
// currency unit.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "records/json_record.hpp"
#include "db/models/line_deposits.hpp"
#include "db/models/payment_adjustment.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db {
class Connection;
}

namespace fakton::db::payment_adjustments {

// The FA(3) limits: charges and deductions each, and the length of a reason.
inline constexpr std::size_t kMaxAdjustmentsPerKind = 100;
inline constexpr std::size_t kMaxReasonChars = 256;

// Each entry in order (amount above zero with two decimals, a one-line reason of 1 to 256
// characters after trimming), then the count per kind; the first failure is the answer.
util::Result<void> validate(std::span<const db::models::PaymentAdjustment> adjustments);

// The adjustments of a request made ready to store: entries that are not manual are dropped
// (a request cannot set the automatic charge), the rest validated. When the automatic
// charge will be added (`automatic_charge_reason` given) it takes one of the 100 places for
// charges. The rest comes back in request order.
util::Result<std::vector<db::models::PaymentAdjustment>> prepare_input(
    std::vector<db::models::PaymentAdjustment> adjustments, std::optional<std::string_view> automatic_charge_reason);

// The automatic deposit charge of the given lines (not before-correction, deposit given).
std::optional<db::models::PaymentAdjustment> line_deposits_charge(std::span<const db::models::LineDeposit> lines);

// Gross total plus charges minus deductions; none without adjustments.
std::optional<double> amount_due(std::span<const db::models::PaymentAdjustment> adjustments, double gross_total);

// A deposit per unit must be a finite amount above zero with at most two decimals; an
// absent one passes. The refusal starts with `label` (for example "Pozycja 2").
util::Result<void> validate_deposit_per_unit(std::string_view label, std::optional<double> deposit_per_unit);

// The shortest decimal text that reads back as the same number, without an exponent.
std::string format_amount_plain(double value);

// The words of `text` joined by single blanks: line breaks and runs of white space go.
std::string single_line_reason(std::string_view text);

// Rewrites the invoice's rows from `adjustments` in list order (amounts to whole grosze,
// reasons trimmed, display order counted per kind). The caller holds the transaction.
util::Result<void> replace(db::Connection& conn, std::int64_t invoice_id,
                           std::span<const db::models::PaymentAdjustment> adjustments);

// `replace`, then the invoice's `amount_due` (NULL for none).
util::Result<void> store_parsed(db::Connection& conn, std::int64_t invoice_id,
                                std::span<const db::models::PaymentAdjustment> adjustments,
                                std::optional<double> amount_due);

// The automatic deposit charge of the invoice's stored lines; none for a correcting type.
util::Result<std::optional<db::models::PaymentAdjustment>> stored_line_deposits_charge(db::Connection& conn,
                                                                                       std::int64_t invoice_id);

// On a connection inside an open transaction: the automatic charge worked out again from
// the stored lines, then the manual entries of `adjustments` in order, stored with their
// amount due under a savepoint that is rolled back on any failure.
util::Result<void> recompute_conn(db::Connection& conn, std::int64_t invoice_id,
                                  std::span<const db::models::PaymentAdjustment> adjustments);

// The invoice's adjustments: charges first, each kind in its display order. A stored kind or
// origin outside its codes fails the whole load with the sentence naming the allowed ones.
util::Result<std::vector<db::models::PaymentAdjustment>> load(db::Connection& conn, std::int64_t invoice_id);

// What an invoice row says is to be paid: its `amount_due` when stored, else its gross total.
struct AmountToPay {
    double amount = 0;
    bool from_amount_due = false;  // false: the gross total
};

// From a row of `invoices` holding `amount_due` and `gross_total`; an unreadable column fails.
util::Result<AmountToPay> amount_to_pay_from_row(SQLite::Statement& row);

// An earlier manual adjustment offered again in the editor.
struct Suggestion {
    std::string reason;
    double amount = 0;
    bool operator==(const Suggestion&) const = default;

    static const records::RecordSpec<Suggestion>& json_spec();
};

inline constexpr std::size_t kMaxSuggestions = 10;

// The company's earlier manual adjustments of `kind`, most recently used first, each one-line
// reason and amount (in whole grosze) once, kept when the reason holds the search text (case
// blind, trimmed; empty keeps all); at most ten.
util::Result<std::vector<Suggestion>> suggestions(db::Connection& conn, std::int64_t company_id,
                                                  records::PaymentAdjustmentKind kind, std::string_view search);

}  // namespace fakton::db::payment_adjustments
