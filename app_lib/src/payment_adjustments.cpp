/*
 * Checks a deposit per unit and writes amounts as plain decimal text; a refusal quotes the
 * rejected value through the formatter, which must therefore cope with NaN and infinities.
 */
#include "payment_adjustments.hpp"

#include <charconv>
#include <cmath>

namespace fakton::payment_adjustments {

std::string format_amount_plain(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[400];  // the longest fixed form of a double is about 330 characters
    // Without a precision argument to_chars picks the fewest digits that read back exactly; it
    // writes no terminating zero, so the string is built up to `end`.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc{}) return std::to_string(value);
    return std::string(buffer, end);
}

Result<void> validate_deposit_per_unit(std::string_view label, std::optional<double> deposit_per_unit) {
    if (!deposit_per_unit) return {};
    const double value = *deposit_per_unit;
    // NaN compares false with everything, so `value <= 0.0` alone would let it through.
    if (!std::isfinite(value) || value <= 0.0)
        return std::unexpected(std::string(label) + ": kaucja za sztukę musi być większa od zera (jest " +
                               format_amount_plain(value) + ").");
    // Binary fractions are inexact, hence the tolerance: 0.29 gives about 28.999999999999996 and
    // passes, 0.125 gives 12.5 and is refused.
    const double hundredfold = value * 100.0;
    if (std::fabs(hundredfold - std::round(hundredfold)) > 0.000001)
        return std::unexpected(std::string(label) + ": kaucja za sztukę może mieć najwyżej dwa miejsca po przecinku (jest " +
                               format_amount_plain(value) + ").");
    return {};
}

}  // namespace fakton::payment_adjustments
