/*
 * Splits an EU VAT number into country code and number after removing blanks and upper-casing
 * ASCII letters. The checks run from the prefix to the number, and the first that fails returns a
 * Polish message quoting the input as typed. Only the form is checked, with no check digits and no
 * lookup of the number.
 */
#include "tables/vat_eu.hpp"

#include <algorithm>
#include <array>
#include <spdlog/fmt/fmt.h>

namespace fakton::tables::vat_eu {

namespace {

// FA(3)'s list of EU country codes (Greece is "EL" there, as in VIES).
constexpr std::array<std::string_view, 27> kCodes{"AT", "BE", "BG", "CY", "CZ", "DK", "EE", "FI", "FR",
                                                  "DE", "EL", "HR", "HU", "IE", "IT", "LV", "LT", "LU",
                                                  "MT", "NL", "PL", "PT", "RO", "SK", "SI", "ES", "SE"};

// The error text for the number spells out the same limit, so the two must change together.
constexpr std::size_t kMaxNumber = 12;

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
// Lower-case letters are refused here, which works because the parser upper-cases before calling
// it.
bool number_char(char c) { return (c >= '0' && c <= '9') || is_upper(c) || c == '+' || c == '*'; }

}  // namespace

util::Result<VatEuId> parse_vat_eu_id(std::string_view value) {
    std::string compact;
    compact.reserve(value.size());
    for (const char c : value) {
        // Blanks are dropped anywhere, so "de 123 456 789" becomes "DE123456789". Other separators
        // such as '-' stay and are refused by a later check.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        compact.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    // The length test comes first so that both characters exist when they are read.
    if (compact.size() < 2 || !is_upper(compact[0]) || !is_upper(compact[1])) {
        return std::unexpected(fmt::format(
            "Numer VAT UE '{}' musi zaczynać się od dwuliterowego kodu kraju UE, np. DE123456789.", value));
    }
    const std::string code = compact.substr(0, 2);
    // This must precede the list search, which would also refuse GR but without pointing to EL.
    if (code == "GR") {
        return std::unexpected(fmt::format(
            "Numer VAT UE '{}' zaczyna się od GR, a FA(3) oznacza Grecję kodem EL. Wpisz numer z prefiksem EL.",
            value));
    }
    // The list is not in alphabetical order ("DE" follows "FR"), so a binary search would not work
    // on it.
    if (std::find(kCodes.begin(), kCodes.end(), code) == kCodes.end()) {
        return std::unexpected(fmt::format(
            "Numer VAT UE '{}' zaczyna się od '{}', a to nie jest kod kraju Unii Europejskiej. Popraw prefiks kraju.",
            value, code));
    }
    // A bare "PL" leaves an empty number, which is refused below.
    const std::string number = compact.substr(2);
    if (number.empty() || number.size() > kMaxNumber || !std::all_of(number.begin(), number.end(), number_char)) {
        return std::unexpected(fmt::format(
            "Numer VAT UE '{}' po kodzie kraju musi mieć od 1 do 12 znaków: cyfry, litery A-Z, '+' lub '*'.", value));
    }
    return VatEuId{.code = code, .number = number};
}

}  // namespace fakton::tables::vat_eu
