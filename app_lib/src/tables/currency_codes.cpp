/*
 * Answers whether a text is a currency code the document format accepts, by searching a constant
 * table that is also exposed for listing. Nothing is trimmed or upper-cased here, so callers must
 * pass the code in its final form.
 */
#include "tables/currency_codes.hpp"

#include <algorithm>
#include <array>

namespace fakton::tables::currency_codes {

namespace {

// The currency dictionary of the FA(3) schema, in ascending byte order for the binary search.
constexpr std::array<std::string_view, 182> CURRENCY_CODES = {
    "AED", "AFN", "ALL", "AMD", "ANG", "AOA", "ARS", "AUD", "AWG", "AZN", "BAM", "BBD", "BDT", "BGN", "BHD", "BIF",
    "BMD", "BND", "BOB", "BOV", "BRL", "BSD", "BTN", "BWP", "BYN", "BZD", "CAD", "CDF", "CHE", "CHF", "CHW", "CLF",
    "CLP", "CNY", "COP", "COU", "CRC", "CUC", "CUP", "CVE", "CZK", "DJF", "DKK", "DOP", "DZD", "EGP", "ERN", "ETB",
    "EUR", "FJD", "FKP", "GBP", "GEL", "GGP", "GHS", "GIP", "GMD", "GNF", "GTQ", "GYD", "HKD", "HNL", "HRK", "HTG",
    "HUF", "IDR", "ILS", "IMP", "INR", "IQD", "IRR", "ISK", "JEP", "JMD", "JOD", "JPY", "KES", "KGS", "KHR", "KMF",
    "KPW", "KRW", "KWD", "KYD", "KZT", "LAK", "LBP", "LKR", "LRD", "LSL", "LYD", "MAD", "MDL", "MGA", "MKD", "MMK",
    "MNT", "MOP", "MRU", "MUR", "MVR", "MWK", "MXN", "MXV", "MYR", "MZN", "NAD", "NGN", "NIO", "NOK", "NPR", "NZD",
    "OMR", "PAB", "PEN", "PGK", "PHP", "PKR", "PLN", "PYG", "QAR", "RON", "RSD", "RUB", "RWF", "SAR", "SBD", "SCR",
    "SDG", "SEK", "SGD", "SHP", "SLL", "SOS", "SRD", "SSP", "STN", "SVC", "SYP", "SZL", "THB", "TJS", "TMT", "TND",
    "TOP", "TRY", "TTD", "TWD", "TZS", "UAH", "UGX", "USD", "USN", "UYI", "UYU", "UYW", "UZS", "VES", "VND", "VUV",
    "WST", "XAF", "XAG", "XAU", "XBA", "XBB", "XBC", "XBD", "XCD", "XCG", "XDR", "XOF", "XPD", "XPF", "XPT", "XSU",
    "XUA", "XXX", "YER", "ZAR", "ZMW", "ZWL"
};

}  // namespace

// The view refers to static data and can be kept without copying the table.
std::span<const std::string_view> currency_code_table() { return CURRENCY_CODES; }

// The binary search relies on the table's ascending order, so a new code must go into its sorted
// place, with the array size raised to match. Whole strings are compared: "EUR" is found, while
// "eur", "EURO" and an empty text are not.
bool is_valid_currency_code(std::string_view code) {
    return std::binary_search(CURRENCY_CODES.begin(), CURRENCY_CODES.end(), code);
}

}  // namespace fakton::tables::currency_codes
