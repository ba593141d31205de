#pragma once

#include <array>
#include <string_view>

#include "util/error.hpp"

// VAT rate codes of invoice lines. The CHECK constraints of the schema list the same codes.
namespace fakton::db::vat_rates {

// In the order the refusal message lists them. "0" and "np" are older codes kept for stored rows.
inline constexpr std::array<std::string_view, 16> VALID_VAT_RATES = {
    "23", "22", "8", "7", "5", "4", "3", "0", "0 KR", "0 WDT", "0 EX", "zw", "np", "np I", "np II", "oo",
};

// Exact match (case and blanks count).
util::Result<void> validate_vat_rate(std::string_view code);

// Codes whose lines carry no VAT amount (zero rates, exempt, not taxed, reverse charge).
bool is_no_vat_rate(std::string_view code);

}  // namespace fakton::db::vat_rates
