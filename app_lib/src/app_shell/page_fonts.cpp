/*
 * Finds font stack declarations by scanning the text of a style sheet, without a full CSS parser,
 * and writes an override sheet without the families the machine lacks. page_style_sheets joins the
 * embedded sheets into one text of the kind installed_font_stacks takes; that function collects
 * the declared values, splits them with font_family_list and asks the caller's `installed` about
 * named families. Quotes are tracked where a value is split or its end is sought, since a quoted
 * name may hold commas and semicolons. No state is kept between calls.
 */
#include "app_shell/page_fonts.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace fakton::app_shell {
namespace {

constexpr std::string_view kBlank = " \t\r\n\f";

std::string_view trimmed(std::string_view text) {
    const auto begin = text.find_first_not_of(kBlank);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(kBlank) - begin + 1);
}

// Folds A-Z only, so the result does not depend on the locale; other bytes must be equal, and
// texts of different length never match.
bool same_ascii_text(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The family's name: a quoted one without its quotes and escapes, a bare one as written.
std::string family_name(std::string_view written) {
    if (written.size() < 2 || (written.front() != '"' && written.front() != '\'') || written.back() != written.front())
        return std::string(written);
    std::string name;
    for (std::size_t i = 1; i + 1 < written.size(); ++i) {
        // A backslash is dropped and the character after it kept. The bound leaves the closing
        // quote out of this: "A\"B" in double quotes gives A"B.
        if (written[i] == '\\' && i + 2 < written.size()) ++i;
        name += written[i];
    }
    return name;
}

// Where a value that starts at `from` ends: the first ";" or "}" outside quotes.
std::size_t value_end(std::string_view css, std::size_t from) {
    char quote = 0;
    for (std::size_t i = from; i < css.size(); ++i) {
        const char c = css[i];
        if (quote != 0) {
            // Steps over the escaped character, so that an escaped quote does not close the
            // string.
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ';' || c == '}') {
            return i;
        }
    }
    return css.size();
}

}  // namespace

bool is_generic_font_family(std::string_view family) {
    static constexpr std::array<std::string_view, 15> kGeneric = {
        "serif",    "sans-serif", "monospace",     "cursive",      "fantasy",    "system-ui",    "emoji",        "math",
        "fangsong", "ui-serif",   "ui-sans-serif", "ui-monospace", "ui-rounded", "-webkit-body", "-apple-system"};
    // "-apple-system" is the engine's own name for its system font, like "system-ui".
    return std::ranges::any_of(kGeneric, [&](std::string_view generic) { return same_ascii_text(family, generic); });
}

std::vector<std::string> font_family_list(std::string_view value) {
    std::vector<std::string> families;
    char quote = 0;
    std::size_t start = 0;
    // Runs one step past the last character, so the end of the value closes the last family as a
    // comma would. The comma inside the quotes of "A, B", serif is passed over, which gives two
    // families. Empty pieces are dropped.
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size()) {
            const char c = value[i];
            if (quote != 0) {
                if (c == '\\')
                    ++i;
                else if (c == quote)
                    quote = 0;
                continue;
            }
            if (c == '"' || c == '\'') {
                quote = c;
                continue;
            }
            if (c != ',') continue;
        }
        if (const auto family = trimmed(value.substr(start, i - start)); !family.empty()) families.emplace_back(family);
        start = i + 1;
    }
    return families;
}

std::optional<std::string> installed_font_stacks(std::string_view css,
                                                 const std::function<bool(std::string_view family)>& installed) {
    // Every declaration of each stack, in the order the sheet declares the stacks.
    std::vector<std::string> names;
    // A set, so a stack repeated with the same value still counts as one declaration; a second,
    // different value makes the size 2 and the stack is skipped below.
    std::map<std::string, std::set<std::string>, std::less<>> values;
    constexpr std::string_view kPrefix = "--font-";
    for (std::size_t at = css.find(kPrefix); at != std::string_view::npos; at = css.find(kPrefix, at + 1)) {
        // A declaration starts a block or follows another one; "var(--font-…)" is a use.
        const auto before = css.find_last_not_of(kBlank, at == 0 ? std::string_view::npos : at - 1);
        if (before == std::string_view::npos || (css[before] != '{' && css[before] != ';')) continue;
        const auto colon = css.find(':', at);
        if (colon == std::string_view::npos) break;
        const std::string name(trimmed(css.substr(at, colon - at)));
        // The first colon may belong to later text when this match has none of its own; the name
        // then holds one of these characters.
        if (name.find_first_of("{};,()") != std::string::npos) continue;
        const auto end = value_end(css, colon + 1);
        if (!values.contains(name)) names.push_back(name);
        values[name].emplace(trimmed(css.substr(colon + 1, end - colon - 1)));
        // The search goes on behind the value, so stacks used inside it are not looked at.
        at = end;
        if (at >= css.size()) break;
    }
    std::string sheet;
    for (const auto& name : names) {
        const auto& declared = values.find(name)->second;
        if (declared.size() != 1) continue;
        const auto families = font_family_list(*declared.begin());
        // A font stack names a generic family (widths, weights and sizes of fonts do not).
        if (std::ranges::none_of(families, [](const std::string& family) { return is_generic_font_family(family); }))
            continue;
        std::vector<std::string> kept;
        // `installed` gets the bare name, while the list keeps the written form with its quotes.
        // With only Inter installed, "Inter", "Segoe UI", sans-serif becomes "Inter", sans-serif.
        // The generic family required above stays, so the new stack cannot be empty.
        for (const auto& family : families)
            if (is_generic_font_family(family) || installed(family_name(family))) kept.push_back(family);
        if (kept.size() == families.size()) continue;
        std::string stack;
        for (const auto& family : kept) stack += (stack.empty() ? "" : ", ") + family;
        sheet += name + ": " + stack + " !important; ";
    }
    if (sheet.empty()) return std::nullopt;
    return ":root { " + sheet + "}";
}

// Sheets are joined in table order with nothing between them; an entry whose lookup yields nothing
// is left out.
std::string page_style_sheets(std::span<const EmbeddedFile> table) {
    std::string css;
    for (const auto& file : table)
        if (file.key.starts_with("/assets/") && file.key.ends_with(".css"))
            if (auto bytes = lookup_file(table, file.key)) css.append(bytes->begin(), bytes->end());
    return css;
}

}  // namespace fakton::app_shell
