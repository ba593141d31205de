#include "db/models/line_deposits.hpp"

#include <cmath>
#include <limits>

namespace fakton::db::models {

std::int64_t to_hundredths_saturating(double value) {
    using Limits = std::numeric_limits<std::int64_t>;
    if (std::isnan(value)) return 0;
    const double scaled = std::round(value * 100.0);
    // 2^63 is exact as a double; everything at or beyond it does not fit.
    constexpr double two_to_63 = 9223372036854775808.0;
    if (scaled >= two_to_63) return Limits::max();
    if (scaled <= -two_to_63) return Limits::min();
    return static_cast<std::int64_t>(scaled);
}

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // Overflow only happens when both have the same sign.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::optional<PaymentAdjustment> line_deposits_charge_of(std::span<const LineDeposit> lines) {
    std::int64_t total = 0;
    for (const LineDeposit& line : lines) {
        if (!std::isfinite(line.deposit_per_unit) || !std::isfinite(line.quantity)) continue;
        // (deposit × quantity) × 100 in this order: another order can round differently.
        const double product = line.deposit_per_unit * line.quantity;
        total = add_saturating(total, to_hundredths_saturating(product));
    }
    if (total <= 0) return std::nullopt;
    return PaymentAdjustment{
        .kind = PaymentAdjustmentKind::charge,
        .amount = static_cast<double>(total) / 100.0,
        .reason = std::string(kLineDepositsReason),
        .origin = PaymentAdjustmentOrigin::line_deposits,
    };
}

}  // namespace fakton::db::models
