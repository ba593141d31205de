#pragma once

// The system's money rounding: every amount rounded "to the grosz" goes through here, so the
// last bit before rounding is decided the same way everywhere.

namespace fakton::util {

// value × 100, rounded half away from zero, ÷ 100 (0.125 gives 0.13, −0.125 gives −0.13).
// The product is formed in double precision first, so 2.675 (stored as 2.67499…) gives 2.67.
// NaN and the infinities come back unchanged.
double round_money(double value);

}  // namespace fakton::util
