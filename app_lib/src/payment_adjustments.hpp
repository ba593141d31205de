#pragma once

// Payment adjustments of invoices: charges and deductions that settle the gross total into
// the amount due, among them the deposit for returnable packaging.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace fakton::payment_adjustments {

// A deposit per unit must be a finite amount above zero with at most two decimals; an
// absent one passes. The refusal starts with `label` (for example "Pozycja 2").
Result<void> validate_deposit_per_unit(std::string_view label, std::optional<double> deposit_per_unit);

// The shortest decimal text that reads back as the same number, without an exponent.
std::string format_amount_plain(double value);

}  // namespace fakton::payment_adjustments
