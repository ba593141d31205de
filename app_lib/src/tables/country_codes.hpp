#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

// tables/ holds fixed reference tables that need nothing but the standard library: the country
// codes here, the currency codes (currency_codes.hpp) and the Polish public holidays
// (polish_holidays.hpp).
//
// Country codes of addresses and tax identifiers: the FA(3) country dictionary.
namespace fakton::tables::country_codes {

// The 254 codes, upper case, in ascending byte order.
std::span<const std::string_view> country_code_table();

// Exactly one of the codes (upper case, no blanks).
bool is_valid_country_code(std::string_view code);

// Trimmed and upper-cased (ASCII letters only); refuses an empty or unknown code.
util::Result<std::string> normalize_country_code(std::string_view code);

// As normalize_country_code, except that a value equal to the stored one (trimmed, ignoring
// ASCII case) keeps the stored value, even one no longer in the dictionary.
util::Result<std::string> normalize_country_code_for_update(std::string_view new_value, std::string_view stored);

}  // namespace fakton::tables::country_codes
