#pragma once

// The system's money rounding: every amount rounded "to the grosz" goes through here.
//
// An amount or operand is taken as the decimal number its shortest text shows (0.145 is
// 0.145, not the binary 0.14499999999999999), products are formed exactly on those decimals
// (scaled integers) and the result is rounded half away from zero. So 1 × 0.145 gives 0.15,
// 1.005 gives 1.01 and −0.145 gives −0.15, as a person with a calculator expects; the
// front-end's preview follows the same rule so a form and the stored invoice agree.
// Operands too large or too finely divided for the exact path (beyond 10^18, or more than
// about 20 digits apart) fall back to double arithmetic; no stored amount comes near that.

#include <cstdint>
#include <string>

namespace fakton::util {

// The value rounded half away from zero to 0.01. NaN and the infinities come back unchanged.
double round_money(double value);

// The value in whole grosze, rounded as `round_money`, saturating at the int64 limits;
// NaN gives 0.
std::int64_t to_grosze(double value);

// a + b rounded to 0.01, the sum formed exactly on the two amounts rounded to the grosz (a
// net and its VAT, a running sum): two doubles that each hold their grosze can add up to a
// value between two grosze. A non-finite operand gives a non-finite result.
double money_sum(double a, double b);

// a × b rounded to 0.01, the product formed exactly (quantity × price, rate × net,
// deposit × quantity, VAT × exchange rate). A non-finite operand gives a non-finite result.
double money_product(double a, double b);

// The product as whole grosze, saturating as `to_grosze`.
std::int64_t product_grosze(double a, double b);

// net × (1 − discount_percent / 100) rounded to 0.01, formed exactly as
// net × (100 − discount_percent) / 100.
double money_discounted(double net, double discount_percent);

// The discounted net as whole grosze, saturating as `to_grosze`.
std::int64_t discounted_grosze(double net, double discount_percent);

// The VAT held in a gross amount at a whole rate in percent: gross × rate / (100 + rate)
// rounded to 0.01 half away from zero, formed exactly on the gross in grosze.
double money_vat_in_gross(double gross, int rate_percent);

// That VAT as whole grosze, saturating as `to_grosze`; 0 for a non-finite gross.
std::int64_t vat_in_gross_grosze(double gross, int rate_percent);

// The most significant digits a typed number keeps exactly: every decimal of up to 15 digits
// comes back from its double as its shortest text; of 16 or more, two typed numbers can share
// one double, so the program cannot tell which was typed.
inline constexpr int kExactSignificantDigits = 15;

// The significant digits of the shortest text of `value` (0 for 0 and non-finite values).
int significant_digits(double value);

// Whole grosze as a decimal with two fraction digits ("-12.05"), exactly, with `point`.
std::string grosze_text(std::int64_t grosze, char point = '.');

// a + b, held at the int64 limits instead of overflowing.
std::int64_t add_saturating(std::int64_t a, std::int64_t b);

}  // namespace fakton::util
