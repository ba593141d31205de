#pragma once

#include <span>
#include <string_view>

// Currency codes the FA(3) document takes (KodWaluty, WalutaUmowna): ISO 4217 plus a few
// local and historic codes, upper case.
namespace fakton::tables::currency_codes {

// The 182 codes in ascending byte order.
std::span<const std::string_view> currency_code_table();

// Exactly one of the codes (upper case, no blanks).
bool is_valid_currency_code(std::string_view code);

}  // namespace fakton::tables::currency_codes
