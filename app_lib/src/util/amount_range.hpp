#pragma once

// The range every amount must keep, whether typed, read from a document or derived: a finite
// number an FA(3) document can carry (at most 16 digits before the decimal point). An
// infinite amount would be stored as NULL, refused by the XML writer and break the restore of
// a backup; a huge one turns sums and products infinite.

#include <string_view>

#include "util/error.hpp"

namespace fakton::util {

// Amounts at or beyond this magnitude are refused.
inline constexpr double amount_limit = 1e16;

[[nodiscard]] bool amount_in_range(double value);

// Nothing when `value` is finite and below the limit, else
// "<label> ma nieprawidłową wartość (<value>) — dozwolona jest liczba skończona, najwyżej 16
// cyfr przed przecinkiem", the value with two decimals and a comma ("11070000000000000,00").
Result<void> check_amount(double value, std::string_view label);

}  // namespace fakton::util
