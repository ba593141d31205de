#include "util/amount_range.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace fakton::util {

bool amount_in_range(double value) { return std::isfinite(value) && std::fabs(value) < amount_limit; }

namespace {

// As the bounds' sentences write an amount ("100000000000000,00"), not "1e+16"; only what has no
// sensible digits (the infinities, NaN, far beyond any amount) keeps its short form.
std::string shown(double value) {
    if (!std::isfinite(value) || std::fabs(value) >= 1e30) return fmt::format("{}", value);
    std::string text = fmt::format("{:.2f}", value);
    for (char& c : text)
        if (c == '.') c = ',';
    return text;
}

}  // namespace

Result<void> check_amount(double value, std::string_view label) {
    if (amount_in_range(value)) return {};
    return std::unexpected(fmt::format(
        "{} ma nieprawidłową wartość ({}) — dozwolona jest liczba skończona, najwyżej 16 cyfr przed przecinkiem", label,
        shown(value)));
}

}  // namespace fakton::util
