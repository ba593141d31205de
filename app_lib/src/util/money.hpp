#pragma once

// The system's money rounding: every amount rounded "to the grosz" goes through here, so the
// last bit before rounding is decided the same way everywhere.

#include <cstdint>

namespace fakton::util {

// value × 100, rounded half away from zero, ÷ 100 (0.125 gives 0.13, −0.125 gives −0.13).
// The product is formed in double precision first and decides: 1.005 × 100 is 100.4999…, so
// 1.005 gives 1.00, while 2.675 × 100 comes out as exactly 267.5, so 2.675 gives 2.68.
// NaN and the infinities come back unchanged.
double round_money(double value);

// value × 100 rounded half away from zero as whole grosze, saturating at the int64 limits;
// NaN gives 0.
std::int64_t to_grosze(double value);

// a + b, held at the int64 limits instead of overflowing.
std::int64_t add_saturating(std::int64_t a, std::int64_t b);

}  // namespace fakton::util
