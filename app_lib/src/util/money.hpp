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

namespace fakton::util {

// The value rounded half away from zero to 0.01. NaN and the infinities come back unchanged.
double round_money(double value);

// The value in whole grosze, rounded as `round_money`, saturating at the int64 limits;
// NaN gives 0.
std::int64_t to_grosze(double value);

// a × b rounded to 0.01, the product formed exactly (quantity × price, rate × net,
// deposit × quantity, VAT × exchange rate). A non-finite operand gives a non-finite result.
double money_product(double a, double b);

// The product as whole grosze, saturating as `to_grosze`.
std::int64_t product_grosze(double a, double b);

// net × (1 − discount_percent / 100) rounded to 0.01, formed exactly as
// net × (100 − discount_percent) / 100.
double money_discounted(double net, double discount_percent);

// The VAT held in a gross amount at a whole rate in percent: gross × rate / (100 + rate)
// rounded to 0.01 half away from zero, formed exactly on the gross in grosze.
double money_vat_in_gross(double gross, int rate_percent);

// a + b, held at the int64 limits instead of overflowing.
std::int64_t add_saturating(std::int64_t a, std::int64_t b);

}  // namespace fakton::util
