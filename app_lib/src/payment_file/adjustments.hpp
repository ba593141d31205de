#pragma once

// The rules of an invoice's charges and deductions outside VAT and the amount due that
// follows from them. Sums are made in whole hundredths of the currency unit.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "db/models/line_deposits.hpp"
#include "db/models/payment_adjustment.hpp"
#include "util/error.hpp"

namespace fakton::payment_file {

// The FA(3) limits: charges and deductions each, and the length of a reason.
inline constexpr std::size_t kMaxAdjustmentsPerKind = 100;
inline constexpr std::size_t kMaxReasonChars = 256;

// Each entry in order (amount above zero with two decimals, a one-line reason of 1 to 256
// characters after trimming), then the count per kind; the first failure is the answer.
Result<void> validate(std::span<const db::models::PaymentAdjustment> adjustments);

// The adjustments of a request made ready to store: entries that are not manual are dropped
// (a request cannot set the automatic charge), the rest validated. When the automatic
// charge will be added (`automatic_charge_reason` given) it takes one of the 100 places for
// charges. The rest comes back in request order.
Result<std::vector<db::models::PaymentAdjustment>> prepare_input(
    std::vector<db::models::PaymentAdjustment> adjustments, std::optional<std::string_view> automatic_charge_reason);

// The automatic deposit charge of the given lines (not before-correction, deposit given).
std::optional<db::models::PaymentAdjustment> line_deposits_charge(std::span<const db::models::LineDeposit> lines);

// Gross total plus charges minus deductions; none without adjustments.
std::optional<double> amount_due(std::span<const db::models::PaymentAdjustment> adjustments, double gross_total);

}  // namespace fakton::payment_file
