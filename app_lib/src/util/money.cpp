#include "util/money.hpp"

#include <cmath>
#include <limits>

namespace fakton::util {

double round_money(double value) { return std::round(value * 100.0) / 100.0; }

std::int64_t to_grosze(double value) {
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

}  // namespace fakton::util
