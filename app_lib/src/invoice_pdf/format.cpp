/*
 * Turns amounts, rates, VAT codes, account numbers and addresses into the text printed on the
 * invoice in Polish, English or German. Numbers pass through two stages: they first become plain
 * text with a dot, independent of the locale, and are then given the language's separators. NaN
 * and infinity are refused with an error before the first stage of the amount and exchange rate
 * formatters. No function here keeps mutable state, so calls may come in any order.
 */
#include "invoice_pdf/format.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "invoice_pdf/address_format.hpp"
#include "invoice_xml/builder.hpp"
#include "util/text_util.hpp"

namespace fakton::invoice_pdf {

namespace {

// The UTF-8 characters of a text, each as a view (invalid bytes count one by one).
std::vector<std::string_view> characters(std::string_view text) {
    // The views point into the caller's text, which must outlive them; an empty text gives an
    // empty list.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 1; i <= text.size(); ++i) {
        if (i == text.size() || util::text_util::is_char_boundary(text, i)) {
            out.push_back(text.substr(start, i - start));
            start = i;
        }
    }
    return out;
}

std::string non_finite_text(double value) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-inf" : "inf";
}

// Rounds the exact binary value, so 2.675, stored slightly below that, gives "2.67" with two
// decimals. Always writes a dot, which localise_decimal searches for.
std::string fixed(double value, int decimals) {
    std::array<char, 512> buf{};
    const auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) return fmt::format("{:.{}f}", value, decimals);
    return std::string(buf.data(), end);
}

// The texts stand in the order pl, en, de, which has to match the values of PdfLanguage, because
// translate uses the language as an index.
constexpr std::array<Translated, 9> kRateLabels{{
    {"0", {"0% (kraj)", "0% (domestic)", "0% (Inland)"}},
    {"0 KR", {"0% (kraj)", "0% (domestic)", "0% (Inland)"}},
    {"0 WDT", {"0% WDT", "0% ICS", "0% ig. Lieferung"}},
    {"0 EX", {"0% eksport", "0% export", "0% Ausfuhr"}},
    {"zw", {"zw.", "exempt", "befreit"}},
    {"oo", {"o.o.", "rev.chg.", "Umk.d.Steuersch."}},
    {"np", {"n.p.", "n/a", "n.z."}},
    {"np I", {"n.p.", "n/a", "n.z."}},
    {"np II", {"n.p. UE", "n/a (EU)", "n.z. (EU)"}},
}};

}  // namespace

// The code must match exactly, case and spaces included, and the first matching row wins; an
// unknown code gives nullopt, leaving the fallback to the caller.
std::optional<std::string_view> translate(std::span<const Translated> table, std::string_view code,
                                          PdfLanguage language) {
    for (const auto& row : table)
        if (row.code == code) return row.text[static_cast<std::size_t>(language)];
    return std::nullopt;
}

// Without a precision, to_chars writes the fewest digits that read back as the same double, and
// never an exponent: 0.1 gives "0.1" and 1e6 gives "1000000".
std::string shortest_decimal(double value) {
    if (!std::isfinite(value)) return non_finite_text(value);
    std::array<char, 512> buf{};
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf.data(), end);
}

// Counts whole characters from the right, so "1234567" with a space becomes "1 234 567". It
// expects bare digits: a sign or a decimal part would be counted as well.
std::string group_digits(std::string_view text, char separator) {
    const auto chars = characters(text);
    std::string out;
    out.reserve(text.size() + text.size() / 3);
    for (std::size_t i = 0; i < chars.size(); ++i) {
        out += chars[i];
        const std::size_t from_right = chars.size() - 1 - i;
        if (from_right != 0 && from_right % 3 == 0) out += separator;
    }
    return out;
}

namespace {

// A plain decimal text ("-1234.50") with the language's grouping and decimal sign. A value
// that rounded to zero prints without a sign.
std::string localise_decimal(std::string text, PdfLanguage language) {
    // The sign comes off before grouping, otherwise "-123" would be split into "- 123".
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.erase(0, 1);
    // Only zeros and a dot means the value rounded away: -0.004 arrives as "-0.00" and prints as
    // "0,00" in Polish.
    const bool zero = text.find_first_not_of("0.") == std::string::npos;
    const auto point = text.find('.');
    const std::string_view whole = std::string_view(text).substr(0, point);
    // A whole number gains two decimals, "5" becoming "5,00", while existing decimals stay as they
    // are, so "5.5" becomes "5,5".
    const std::string_view decimals = point == std::string::npos ? "00" : std::string_view(text).substr(point + 1);
    char separator = ' ';
    char decimal_sign = ',';
    switch (language) {
        case PdfLanguage::pl:
            break;
        case PdfLanguage::en:
            separator = ',';
            decimal_sign = '.';
            break;
        case PdfLanguage::de:
            separator = '.';
            break;
    }
    std::string out = negative && !zero ? "-" : "";
    out += group_digits(whole, separator);
    out += decimal_sign;
    out += decimals;
    return out;
}

util::Result<std::string> refuse_non_finite(double amount) {
    return std::unexpected("Nieprawidłowa wartość kwoty: " + non_finite_text(amount));
}

}  // namespace

// With two decimals, -1234.5 gives "-1 234,50" in Polish, "-1,234.50" in English and "-1.234,50"
// in German.
util::Result<std::string> format_amount(double amount, PdfLanguage language) {
    if (!std::isfinite(amount)) return refuse_non_finite(amount);
    return localise_decimal(fixed(amount, 2), language);
}

// An error from trimmed_amount is handed on unchanged; only its successful text is localised.
util::Result<std::string> format_trimmed_amount(double value, int max_digits, std::string_view field,
                                                PdfLanguage language) {
    if (!std::isfinite(value)) return refuse_non_finite(value);
    auto digits = invoice_xml::trimmed_amount(value, max_digits, field);
    if (!digits) return digits;
    return localise_decimal(std::move(*digits), language);
}

// Keeps four decimals and does not group thousands: 4.25 gives "4,2500" in Polish and German,
// "4.2500" in English.
util::Result<std::string> format_rate(PdfLanguage language, double rate) {
    if (!std::isfinite(rate)) return std::unexpected("Nieprawidłowa wartość kursu wymiany: " + non_finite_text(rate));
    std::string text = fixed(rate, 4);
    if (language != PdfLanguage::en) {
        for (auto& c : text)
            if (c == '.') c = ',';
    }
    return text;
}

// Plain percentages read the same in every language and are matched first; "0" is absent from that
// list because its label comes from the table. A code found in neither is printed as it stands.
std::string vat_rate_label(std::string_view code, PdfLanguage language) {
    static constexpr std::array<std::string_view, 7> kPercent{"23", "22", "8", "7", "5", "4", "3"};
    for (const auto p : kPercent)
        if (p == code) return std::string(code) + "%";
    return std::string(translate(kRateLabels, code, language).value_or(code));
}

// The zero rates "0", "0 KR", "0 WDT" and "0 EX" are not counted as exempt.
bool is_exempt_vat_rate(std::string_view code) {
    return code == "zw" || code == "np" || code == "oo" || code == "np I" || code == "np II";
}

// Drops blanks, then keeps the leading letters and the next two characters together and splits the
// rest into fours: "PL12 34567890" becomes "PL12 3456 7890", and without letters "1234567" becomes
// "12 3456 7".
std::string format_account_number(std::string_view text) {
    std::vector<std::string_view> kept;
    std::string cleaned;
    for (const auto ch : characters(text)) {
        if (util::text_util::is_blank(ch)) continue;
        kept.push_back(ch);
        cleaned += ch;
    }
    std::size_t prefix = 0;
    while (prefix < kept.size() && kept[prefix].size() == 1) {
        const char c = kept[prefix][0];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) break;
        ++prefix;
    }
    // Fewer than three characters after the letters leave nothing to group. The check also keeps
    // the prefix + 2 reads below within bounds.
    if (kept.size() - prefix < 3) return cleaned;
    std::string out;
    for (std::size_t i = 0; i < prefix + 2; ++i) out += kept[i];
    // Grouped by whole characters, so a stray non-ASCII character is never cut apart.
    for (std::size_t i = prefix + 2; i < kept.size(); ++i) {
        if ((i - prefix - 2) % 4 == 0) out += ' ';
        out += kept[i];
    }
    return out;
}

std::pair<std::string, std::string> address_lines(std::string_view country_code, std::string_view street,
                                                  std::string_view building_number,
                                                  std::optional<std::string_view> apartment_number,
                                                  std::string_view postal_code, std::string_view city) {
    const auto format = address_format::format_for(country_code);
    // A building number without a street is taken as a place with no street names, so the city
    // stands in the street line and is still passed to the city line.
    const bool village = !util::text_util::is_blank(building_number) && util::text_util::is_blank(street);
    return {address_format::street_line(format, village ? city : street, building_number, apartment_number),
            address_format::city_line(format, postal_code, city)};
}

}  // namespace fakton::invoice_pdf
