/*
 * Holds the rules for free address lines on both sides of storage. Before a write,
 * normalize_free_address_lines cleans the lines, then checks country, order and length; on
 * reading, effective_free_address_lines decides whether stored lines apply and returns views
 * without copying. Both take the country test from is_polish_country_code, so an empty code counts
 * as Polish in each.
 */
#include "db/models/address.hpp"

#include <fmt/format.h>

#include "util/text_util.hpp"

namespace fakton::db::models {

namespace {

// The length of the UTF-8 character that starts at `pos` (invalid bytes count as one).
std::size_t char_length(std::string_view text, std::size_t pos) {
    // Starting one past `pos` guarantees progress even on a stray byte, so the loop in
    // clean_address_line always ends.
    std::size_t end = pos + 1;
    while (end < text.size() && !util::text_util::is_char_boundary(text, end)) ++end;
    return end - pos;
}

// Counts character starts instead of bytes: "Łódź" takes 7 bytes but counts as 4.
std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (util::text_util::is_char_boundary(text, i)) ++count;
    return count;
}

// An absent line and a blank one both come out as no line, so the checks that follow needn't tell
// them apart.
std::optional<std::string> clean(const std::optional<std::string>& line) {
    if (!line) return std::nullopt;
    return clean_address_line(*line);
}

util::Result<void> check_length(int number, const std::string& line) {
    const std::size_t chars = count_chars(line);
    // Exactly 512 characters pass; 513 are refused.
    if (chars > kFreeAddressLineMaxChars)
        return std::unexpected(fmt::format("Linia adresu {} ma {} znaków, a FA(3) przyjmuje najwyżej {}.", number,
                                           chars, kFreeAddressLineMaxChars));
    return {};
}

}  // namespace

bool is_polish_country_code(std::string_view country_code) {
    const std::string_view code = util::text_util::trim(country_code);
    return code.empty() || util::text_util::equals_ignore_ascii_case(code, "PL");
}

std::optional<std::string> clean_address_line(std::string_view line) {
    std::string out;
    bool pending_blank = false;
    for (std::size_t i = 0; i < line.size();) {
        const std::size_t len = char_length(line, i);
        const std::string_view ch = line.substr(i, len);
        i += len;
        if (util::text_util::is_blank(ch)) {
            // A blank is only remembered here and written when a further character follows.
            // Leading blanks are dropped because `out` is still empty, and trailing ones because
            // nothing follows: "  Main   St 5 " becomes "Main St 5".
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        out += ch;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

util::Result<FreeAddressLines> normalize_free_address_lines(std::string_view country_code,
                                                            const std::optional<std::string>& line1,
                                                            const std::optional<std::string>& line2) {
    FreeAddressLines lines{clean(line1), clean(line2)};
    // Comes before the country check, so a Polish address with absent or blank lines is accepted.
    if (!lines.line1 && !lines.line2) return lines;
    if (is_polish_country_code(country_code))
        return std::unexpected(std::string(
            "Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w Polsce wypełnij ulicę, "
            "numer budynku, kod pocztowy i miasto."));
    if (!lines.line1)
        return std::unexpected(std::string("Podano drugą linię adresu bez pierwszej. Wpisz adres od linii 1."));
    // Measured on the cleaned text, so surplus blanks don't count towards the limit.
    if (auto ok = check_length(1, *lines.line1); !ok) return std::unexpected(std::move(ok.error()));
    if (lines.line2)
        if (auto ok = check_length(2, *lines.line2); !ok) return std::unexpected(std::move(ok.error()));
    return lines;
}

std::optional<FreeAddressLineViews> effective_free_address_lines(std::string_view country_code,
                                                                 const std::optional<std::string>& line1,
                                                                 const std::optional<std::string>& line2) {
    // Stored lines under a Polish code are ignored here, not treated as an error.
    if (is_polish_country_code(country_code) || !line1) return std::nullopt;
    // Trims the ends but leaves inner runs of blanks as stored, because a view can't rewrite the
    // text.
    const std::string_view first = util::text_util::trim(*line1);
    if (first.empty()) return std::nullopt;
    FreeAddressLineViews views{first, std::nullopt};
    if (line2) {
        const std::string_view second = util::text_util::trim(*line2);
        if (!second.empty()) views.line2 = second;
    }
    return views;
}

}  // namespace fakton::db::models
