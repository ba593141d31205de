/*
 * Rounds amounts to the grosz by turning doubles into scaled 128-bit integers, calculating on
 * those and converting back only at the end. decimal_of reads the operands, product and
 * hundred_minus combine them, and rounded_scaled does the rounding. The helpers return an empty
 * optional when a value does not suit the exact path, and the public functions then use
 * binary_round or binary_grosze on plain doubles. Most calculations come as a pair sharing one
 * exact core: one function returns a double amount, the other whole grosze held at the int64
 * limits. Nothing here keeps state between calls.
 */
#include "util/money.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace fakton::util {

namespace {

using Int = __int128;

// value = digits × 10^exponent.
struct Decimal {
    // Carries the sign of the whole value; from decimal_of it has at most 17 digits.
    Int digits = 0;
    int exponent = 0;
};

// Beyond this the exact path is not taken (every double there is a whole number anyway).
constexpr double kExactLimit = 1e18;

// n may be at most 38, the largest power of ten a signed 128-bit integer holds; the callers check
// their exponents first.
Int pow10(int n) {
    Int out = 1;
    for (int i = 0; i < n; ++i) out *= 10;
    return out;
}

// The decimal the shortest round-trip text of `value` shows; none for non-finite values and
// those at or beyond the exact limit.
std::optional<Decimal> decimal_of(double value) {
    // This test also bounds the exponent from above, which the later multiplications rely on to
    // stay within 128 bits.
    if (!std::isfinite(value) || std::fabs(value) >= kExactLimit) return std::nullopt;
    std::array<char, 64> buf{};
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    if (ec != std::errc()) return std::nullopt;
    // "-d.ddde+XX"
    const char* p = buf.data();
    const bool negative = *p == '-';
    if (negative) ++p;
    Decimal out;
    int fraction_digits = 0;
    bool after_point = false;
    for (; p < end && *p != 'e'; ++p) {
        if (*p == '.') {
            after_point = true;
            continue;
        }
        // The point is skipped and its place counted: 0.145 is printed as "1.45e-01", giving
        // digits 145, two fraction digits and exponent -1 - 2 = -3.
        out.digits = out.digits * 10 + (*p - '0');
        if (after_point) ++fraction_digits;
    }
    int exp10 = 0;
    if (p < end) {
        ++p;  // 'e'
        // from_chars accepts a minus sign but not a plus, so the plus is stepped over first.
        if (*p == '+') ++p;
        std::from_chars(p, end, exp10);
    }
    out.exponent = exp10 - fraction_digits;
    if (negative) out.digits = -out.digits;
    return out;
}

// value × 10^shift rounded half away from zero to a whole number; none when it does not fit.
std::optional<Int> rounded_scaled(const Decimal& d, int shift) {
    // k is the power of ten left after the shift: zero or more means multiplying without any
    // rounding, less than zero means dividing and rounding.
    const int k = d.exponent + shift;
    if (k >= 0) {
        // Zero stays zero at any scale; other values are given up here, before pow10 could
        // overflow.
        if (k > 36) return d.digits == 0 ? std::optional<Int>(0) : std::nullopt;
        // Dividing the maximum first tells whether the multiplication below fits without
        // performing it.
        const Int limit = std::numeric_limits<Int>::max() / pow10(k);
        if (d.digits > limit || d.digits < -limit) return std::nullopt;
        return d.digits * pow10(k);
    }
    if (-k > 38) return Int(0);  // |digits| < 10^37: far below half a unit
    const Int divisor = pow10(-k);
    // Integer division cuts toward zero and the remainder takes the sign of digits, so the
    // correction below steps away from zero. For 1.005 at shift 2, 1005 / 10 gives 100 with
    // remainder 5; twice 5 reaches 10, so the result is 101.
    Int quotient = d.digits / divisor;
    const Int remainder = d.digits % divisor;
    const Int twice = remainder < 0 ? -remainder * 2 : remainder * 2;
    if (twice >= divisor) quotient += d.digits < 0 ? -1 : 1;
    return quotient;
}

std::optional<Decimal> product(const Decimal& a, const Decimal& b) {
    // Both have at most 17 significant digits, so the product has at most 34: it fits.
    return Decimal{a.digits * b.digits, a.exponent + b.exponent};
}

// 100 − d as a decimal; none when the exponents lie too far apart.
std::optional<Decimal> hundred_minus(const Decimal& d) {
    // A round percentage has a positive exponent because its shortest text drops trailing zeros:
    // 20 is 2 × 10^1, and the result is 80 with exponent 0.
    if (d.exponent > 0) {
        if (d.exponent > 18) return std::nullopt;
        return Decimal{Int(100) - d.digits * pow10(d.exponent), 0};
    }
    if (d.exponent < -15) return std::nullopt;  // keeps the product with a net within 128 bits
    // 100 is brought to the scale of d before subtracting: for 12.5, held as 125 × 10^-1, this is
    // 1000 - 125 = 875, meaning 87.5.
    return Decimal{Int(100) * pow10(-d.exponent) - d.digits, d.exponent};
}

std::int64_t saturate(Int grosze) {
    using Limits = std::numeric_limits<std::int64_t>;
    if (grosze > Limits::max()) return Limits::max();
    if (grosze < Limits::min()) return Limits::min();
    return static_cast<std::int64_t>(grosze);
}

double binary_round(double value) { return std::round(value * 100.0) / 100.0; }

std::int64_t binary_grosze(double value) {
    using Limits = std::numeric_limits<std::int64_t>;
    // NaN would pass both limit checks below, and converting it to an integer is undefined.
    if (std::isnan(value)) return 0;
    const double scaled = std::round(value * 100.0);
    // 2^63 is exact as a double; everything at or beyond it does not fit.
    constexpr double two_to_63 = 9223372036854775808.0;
    if (scaled >= two_to_63) return Limits::max();
    if (scaled <= -two_to_63) return Limits::min();
    return static_cast<std::int64_t>(scaled);
}

// Divides by 100, which a double holds exactly, and does not multiply by 0.01, which it cannot.
double from_grosze(Int grosze) { return static_cast<double>(grosze) / 100.0; }

std::optional<Int> product_in_grosze(double a, double b) {
    const auto da = decimal_of(a);
    const auto db = decimal_of(b);
    if (!da || !db) return std::nullopt;
    const auto p = product(*da, *db);
    if (!p) return std::nullopt;
    // Shift 2 turns the product into grosze: 3 × 0.335 is 1005 × 10^-3, which rounds to 101.
    return rounded_scaled(*p, 2);
}

}  // namespace

double round_money(double value) {
    const auto d = decimal_of(value);
    if (!d) return binary_round(value);
    const auto grosze = rounded_scaled(*d, 2);
    return grosze ? from_grosze(*grosze) : binary_round(value);
}

std::int64_t to_grosze(double value) {
    const auto d = decimal_of(value);
    if (!d) return binary_grosze(value);
    const auto grosze = rounded_scaled(*d, 2);
    // The exact path accepts amounts whose grosze exceed int64: 1e17 becomes 10^19 and is held at
    // the maximum.
    return grosze ? saturate(*grosze) : binary_grosze(value);
}

double money_sum(double a, double b) {
    const auto da = decimal_of(a);
    const auto db = decimal_of(b);
    if (!da || !db) return binary_round(a + b);
    // Each operand is rounded before the addition, so 0.005 + 0.005 gives 0.02, not 0.01.
    const auto ga = rounded_scaled(*da, 2);
    const auto gb = rounded_scaled(*db, 2);
    if (!ga || !gb) return binary_round(a + b);
    return from_grosze(*ga + *gb);
}

double money_product(double a, double b) {
    const auto grosze = product_in_grosze(a, b);
    return grosze ? from_grosze(*grosze) : binary_round(a * b);
}

std::int64_t product_grosze(double a, double b) {
    const auto grosze = product_in_grosze(a, b);
    return grosze ? saturate(*grosze) : binary_grosze(a * b);
}

namespace {

std::optional<Int> discounted_in_grosze(double net, double discount_percent) {
    const auto dn = decimal_of(net);
    const auto dd = decimal_of(discount_percent);
    if (!dn || !dd) return std::nullopt;
    const auto factor = hundred_minus(*dd);
    if (!factor) return std::nullopt;
    // net × (100 − d) carries two more decimals than net × (1 − d/100).
    const auto p = product(*dn, *factor);
    if (!p) return std::nullopt;
    // With 19.99 and 12.5 percent, 1999 × 875 = 1749125 at exponent -3, already in grosze, so
    // shift 0 rounds it to 1749.
    return rounded_scaled(*p, 0);
}

// Needs a finite gross and a positive rate, which both callers check. The gross is rounded to
// grosze before the VAT is taken: 100.00 at 23 percent is 10000 × 23 / 123 = 1869 remainder 113,
// rounded up to 1870.
Int vat_in_gross_in_grosze(double gross, int rate_percent) {
    const Int numerator = Int(to_grosze(gross)) * rate_percent;
    const Int denominator = 100 + rate_percent;
    Int quotient = numerator / denominator;
    const Int remainder = numerator % denominator;
    if ((remainder < 0 ? -remainder : remainder) * 2 >= denominator) quotient += numerator < 0 ? -1 : 1;
    return quotient;
}

}  // namespace

double money_discounted(double net, double discount_percent) {
    if (const auto grosze = discounted_in_grosze(net, discount_percent)) return from_grosze(*grosze);
    return binary_round(net * (1.0 - discount_percent / 100.0));
}

std::int64_t discounted_grosze(double net, double discount_percent) {
    if (const auto grosze = discounted_in_grosze(net, discount_percent)) return saturate(*grosze);
    return binary_grosze(net * (1.0 - discount_percent / 100.0));
}

double money_vat_in_gross(double gross, int rate_percent) {
    // A non-finite gross comes back as it is, even at a rate of zero or less; a finite one then
    // holds no VAT.
    if (!std::isfinite(gross) || rate_percent <= 0) return std::isfinite(gross) ? 0.0 : gross;
    return from_grosze(vat_in_gross_in_grosze(gross, rate_percent));
}

std::int64_t vat_in_gross_grosze(double gross, int rate_percent) {
    if (!std::isfinite(gross) || rate_percent <= 0) return 0;
    return saturate(vat_in_gross_in_grosze(gross, rate_percent));
}

int significant_digits(double value) {
    // Zero is printed with one digit, "0e+00", so it has to be sorted out before counting.
    if (!std::isfinite(value) || value == 0.0) return 0;
    std::array<char, 64> buf{};
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    if (ec != std::errc()) return 0;
    int digits = 0;
    // The scientific form has no leading zeros, and stopping at 'e' keeps the exponent's digits
    // out: 1500 is "1.5e+03" and counts 2.
    for (const char* p = buf.data(); p < end && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') ++digits;
    return digits;  // the shortest mantissa has no trailing zeros
}

std::string grosze_text(std::int64_t grosze, char point) {
    const bool negative = grosze < 0;
    // As unsigned, so the int64 minimum keeps its digits.
    const std::uint64_t magnitude =
        negative ? std::uint64_t{0} - static_cast<std::uint64_t>(grosze) : static_cast<std::uint64_t>(grosze);
    // The sign is written separately because the whole part may be zero: -5 must give "-0.05".
    std::string text = negative ? "-" : "";
    text += std::to_string(magnitude / 100);
    text += point;
    const auto cents = static_cast<int>(magnitude % 100);
    text += static_cast<char>('0' + cents / 10);
    text += static_cast<char>('0' + cents % 10);
    return text;
}

// A total held at a limit is not marked as such: adding 1 to the maximum leaves it there, and a
// later -1 moves it down again, so the order of additions can matter.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // Overflow only happens when both have the same sign.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace fakton::util
