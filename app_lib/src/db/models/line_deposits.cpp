/*
 * Sums the deposits of the given lines in whole hundredths, so no binary fractions build up, and
 * converts to a currency amount only at the end.
 */
#include "db/models/line_deposits.hpp"
#include "util/money.hpp"

#include <cmath>
#include <limits>

namespace fakton::db::models {

std::optional<PaymentAdjustment> line_deposits_charge_of(std::span<const LineDeposit> lines) {
    std::int64_t total = 0;
    for (const LineDeposit& line : lines) {
        if (!std::isfinite(line.deposit_per_unit) || !std::isfinite(line.quantity)) continue;
        // Saturating addition avoids signed overflow on huge inputs. Deposits of 0.50 for 3 units
        // and 1.00 for 2 give 150 + 200 = 350, an amount of 3.50.
        total = util::add_saturating(total, util::product_grosze(line.deposit_per_unit, line.quantity));
    }
    if (total <= 0) return std::nullopt;
    return PaymentAdjustment{
        .kind = records::PaymentAdjustmentKind::charge,
        .amount = static_cast<double>(total) / 100.0,
        .reason = std::string(kLineDepositsReason),
        .origin = records::PaymentAdjustmentOrigin::line_deposits,
    };
}

}  // namespace fakton::db::models
