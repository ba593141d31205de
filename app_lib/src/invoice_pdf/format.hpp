#pragma once

// Display texts of the invoice PDF in its three languages: amounts, exchange rates, VAT rate
// labels, bank account numbers and the two address lines of a party. Pure functions.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "invoice_pdf/inputs.hpp"
#include "util/error.hpp"

namespace fakton::invoice_pdf {

// A stored code and its printed text in Polish, English and German (the order of PdfLanguage).
struct Translated {
    std::string_view code;
    std::array<std::string_view, 3> text;
};

// The text of `code` in the language; nothing when the table has no such code.
std::optional<std::string_view> translate(std::span<const Translated> table, std::string_view code,
                                          PdfLanguage language);

// Two decimals with the language's grouping and decimal sign (1 234,56 / 1,234.56 /
// 1.234,56); no currency. A value that is not finite is refused.
util::Result<std::string> format_amount(double amount, PdfLanguage language);

// A line's quantity or unit price with the digits the FA(3) document writes for it (at least
// two, at most `max_digits`, trailing zeros past the second dropped) in the grouping and decimal
// sign of `format_amount`. `field` names the document field in a refusal; a value that is not
// finite is refused as `format_amount` refuses it.
util::Result<std::string> format_trimmed_amount(double value, int max_digits, std::string_view field,
                                                PdfLanguage language);

// Puts `separator` between groups of three characters counted from the right.
std::string group_digits(std::string_view text, char separator);

// Four decimals, no grouping; a comma as decimal sign in Polish and German. A value that is
// not finite is refused.
util::Result<std::string> format_rate(PdfLanguage language, double rate);

// The printed label of a stored VAT rate code; an unknown code is printed as it is.
std::string vat_rate_label(std::string_view code, PdfLanguage language);

// The rates that carry no VAT amount: "zw", "np", "oo", "np I", "np II" (exact match).
bool is_exempt_vat_rate(std::string_view code);

// White space removed, then a letter prefix, two characters and groups of four
// ("PL61 1090 1014 …"). Too short a number stays as cleaned.
std::string format_account_number(std::string_view text);

// The street line and the city line of an address in the order of its country. With a
// building number but no street the city takes the street's place (villages: "Wola 12").
std::pair<std::string, std::string> address_lines(std::string_view country_code, std::string_view street,
                                                  std::string_view building_number,
                                                  std::optional<std::string_view> apartment_number,
                                                  std::string_view postal_code, std::string_view city);

// A number in its shortest round-trip decimal form, never in exponent notation ("12.5",
// "10", "NaN", "inf").
std::string shortest_decimal(double value);

}  // namespace fakton::invoice_pdf
