/*
 * Checks and normalises two-letter country codes against a constant sorted table. The exact lookup
 * is a binary search; normalising trims and upper-cases the input before using it. The variant for
 * updates compares the new value with the stored one first and applies the strict rules only when
 * they differ.
 */
#include "tables/country_codes.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "util/text_util.hpp"

namespace fakton::tables::country_codes {

namespace {

// The country dictionary of the FA(3) schema (ISO 3166-1 alpha-2 plus AN, XC, XI, XK and XL),
// kept in ascending byte order for the binary search.
constexpr std::array<std::string_view, 254> COUNTRY_CODES = {
    "AD", "AE", "AF", "AG", "AI", "AL", "AM", "AN", "AO", "AQ", "AR", "AS", "AT", "AU", "AW", "AX", "AZ", "BA", "BB",
    "BD", "BE", "BF", "BG", "BH", "BI", "BJ", "BL", "BM", "BN", "BO", "BQ", "BR", "BS", "BT", "BV", "BW", "BY", "BZ",
    "CA", "CC", "CD", "CF", "CG", "CH", "CI", "CK", "CL", "CM", "CN", "CO", "CR", "CU", "CV", "CW", "CX", "CY", "CZ",
    "DE", "DJ", "DK", "DM", "DO", "DZ", "EC", "EE", "EG", "EH", "ER", "ES", "ET", "FI", "FJ", "FK", "FM", "FO", "FR",
    "GA", "GB", "GD", "GE", "GF", "GG", "GH", "GI", "GL", "GM", "GN", "GP", "GQ", "GR", "GS", "GT", "GU", "GW", "GY",
    "HK", "HM", "HN", "HR", "HT", "HU", "ID", "IE", "IL", "IM", "IN", "IO", "IQ", "IR", "IS", "IT", "JE", "JM", "JO",
    "JP", "KE", "KG", "KH", "KI", "KM", "KN", "KP", "KR", "KW", "KY", "KZ", "LA", "LB", "LC", "LI", "LK", "LR", "LS",
    "LT", "LU", "LV", "LY", "MA", "MC", "MD", "ME", "MF", "MG", "MH", "MK", "ML", "MM", "MN", "MO", "MP", "MQ", "MR",
    "MS", "MT", "MU", "MV", "MW", "MX", "MY", "MZ", "NA", "NC", "NE", "NF", "NG", "NI", "NL", "NO", "NP", "NR", "NU",
    "NZ", "OM", "PA", "PE", "PF", "PG", "PH", "PK", "PL", "PM", "PN", "PR", "PS", "PT", "PW", "PY", "QA", "RE", "RO",
    "RS", "RU", "RW", "SA", "SB", "SC", "SD", "SE", "SG", "SH", "SI", "SJ", "SK", "SL", "SM", "SN", "SO", "SR", "SS",
    "ST", "SV", "SX", "SY", "SZ", "TC", "TD", "TF", "TG", "TH", "TJ", "TK", "TL", "TM", "TN", "TO", "TR", "TT", "TV",
    "TW", "TZ", "UA", "UG", "UM", "US", "UY", "UZ", "VA", "VC", "VE", "VG", "VI", "VN", "VU", "WF", "WS", "XC", "XI",
    "XK", "XL", "YE", "YT", "ZA", "ZM", "ZW",
};

// A code added out of order stops the build instead of making the binary search miss entries. It
// also catches an array size set too large, since the empty entries filled in at the end would
// sort before "ZW".
static_assert(std::ranges::is_sorted(COUNTRY_CODES));

}  // namespace

// The span points at constant static storage, so it stays valid for the whole run.
std::span<const std::string_view> country_code_table() { return COUNTRY_CODES; }

// The comparison is exact: "PL" is found, "pl" and " PL" are not.
bool is_valid_country_code(std::string_view code) { return std::ranges::binary_search(COUNTRY_CODES, code); }

util::Result<std::string> normalize_country_code(std::string_view code) {
    // " pl " becomes "PL" before the lookup, and input made only of blanks becomes empty and gets
    // its own message below.
    std::string upper = util::text_util::to_upper_ascii(util::text_util::trim(code));
    if (upper.empty()) return std::unexpected(std::string("Kod kraju jest wymagany."));
    if (!is_valid_country_code(upper)) {
        return std::unexpected("Kod kraju \"" + upper +
                               "\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2.");
    }
    return upper;
}

util::Result<std::string> normalize_country_code_for_update(std::string_view new_value, std::string_view stored) {
    // An unchanged value must not fail on a code that was accepted when the record was written.
    if (util::text_util::equals_ignore_ascii_case(util::text_util::trim(new_value), util::text_util::trim(stored))) {
        // A stored code that is still valid comes back in normal form: stored "pl" with new value
        // " PL " gives "PL".
        std::string upper = util::text_util::to_upper_ascii(util::text_util::trim(stored));
        if (is_valid_country_code(upper)) return upper;
        // The stored text is returned untouched, including its case and blanks: stored "zz" with
        // new value "ZZ" gives "zz". An empty stored value also passes here when the new one is
        // empty, although `normalize_country_code` would refuse it.
        return std::string(stored);
    }
    return normalize_country_code(new_value);
}

}  // namespace fakton::tables::country_codes
