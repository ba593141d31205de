#pragma once

// The automatic charge for returnable packaging: each line's deposit per unit times its
// quantity, in whole hundredths of the currency unit, summed into one charge on the amount
// due. Payloads and stored invoices compute it by this one rule.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "db/models/payment_adjustment.hpp"

namespace fakton::db::models {

inline constexpr std::string_view kLineDepositsReason = "Kaucja za opakowania objęte systemem kaucyjnym";

// One line that counts towards the charge (not a before-correction line, deposit given).
struct LineDeposit {
    double deposit_per_unit = 0.0;
    double quantity = 0.0;
};

// Lines whose deposit or quantity is not finite add nothing; each line is rounded on its
// own before it is added. None when the sum is zero or below.
std::optional<PaymentAdjustment> line_deposits_charge_of(std::span<const LineDeposit> lines);

}  // namespace fakton::db::models
