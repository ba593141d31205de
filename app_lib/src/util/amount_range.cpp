#include "util/amount_range.hpp"

#include <cmath>

#include <fmt/format.h>

namespace fakton::util {

bool amount_in_range(double value) { return std::isfinite(value) && std::fabs(value) < amount_limit; }

Result<void> check_amount(double value, std::string_view label) {
    if (amount_in_range(value)) return {};
    return std::unexpected(fmt::format(
        "{} ma nieprawidłową wartość ({}) — dozwolona jest liczba skończona, najwyżej 16 cyfr przed przecinkiem", label,
        value));
}

}  // namespace fakton::util
