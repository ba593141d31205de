/*
 * Checks two functions for free-form address lines: one cleans and validates a pair of lines and
 * gives back either the cleaned pair or a Polish sentence, the other decides whether a stored pair
 * applies at all. Both tests run a table of cases and flatten the result to one string, so a
 * single comparison covers values, absence and errors.
 */
#include "db/models/address.hpp"

#include <gtest/gtest.h>

namespace fakton::db::models {
namespace {

constexpr const char* kPolishOnly =
    "Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w Polsce wypełnij ulicę, numer "
    "budynku, kod pocztowy i miasto.";
constexpr const char* kLine2Alone = "Podano drugą linię adresu bez pierwszej. Wpisz adres od linii 1.";

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

using Opt = std::optional<std::string>;

// "ok <line1>|<line2>" (absent shown as "-") or "error <sentence>".
std::string normalized(std::string_view country, const Opt& l1, const Opt& l2) {
    // An absent line and a line holding just `-` would print the same, so no row uses `-` as an
    // input.
    auto r = normalize_free_address_lines(country, l1, l2);
    if (!r) return "error " + r.error();
    return "ok " + r->line1.value_or("-") + "|" + r->line2.value_or("-");
}

TEST(FreeAddressLines, NormalizeCleansThenChecksCountryFirstLineAndLength) {
    struct Case {
        const char* country;
        Opt l1, l2;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"PL", "   ", std::nullopt, "ok -|-"},
        {"DE", " \t ", "\n", "ok -|-"},
        {"", std::nullopt, std::nullopt, "ok -|-"},
        {" pl ", "Main St 1", std::nullopt, std::string("error ") + kPolishOnly},
        {"", "Main St 1", std::nullopt, std::string("error ") + kPolishOnly},
        {"pL", std::nullopt, "x", std::string("error ") + kPolishOnly},  // country before line order
        {"DE", std::nullopt, "Flat 2", std::string("error ") + kLine2Alone},
        {"DE", "", "Flat 2", std::string("error ") + kLine2Alone},
        {"DE", "Room\t\t5", "   ", "ok Room 5|-"},
        {"CN", "  Room   5,\u00a0Building\n7 ", " District  9 ", "ok Room 5, Building 7|District 9"},
        {"DE", repeat("a", 512), std::nullopt, "ok " + repeat("a", 512) + "|-"},
        {"DE", repeat("a", 513), std::nullopt, "error Linia adresu 1 ma 513 znaków, a FA(3) przyjmuje najwyżej 512."},
        {"DE", "x", repeat("b", 600), "error Linia adresu 2 ma 600 znaków, a FA(3) przyjmuje najwyżej 512."},
        {"DE", repeat("a", 513), repeat("b", 600), "error Linia adresu 1 ma 513 znaków, a FA(3) przyjmuje najwyżej 512."},
        // Characters, not bytes: 512 Polish letters are 1024 bytes.
        {"DE", repeat("ż", 512), std::nullopt, "ok " + repeat("ż", 512) + "|-"},
        {"DE", repeat("ż", 513), std::nullopt, "error Linia adresu 1 ma 513 znaków, a FA(3) przyjmuje najwyżej 512."},
        // The limit applies after the runs of blanks collapse: 600 characters become 500.
        {"DE", repeat("ab  ", 150), std::nullopt, "ok " + repeat("ab ", 149) + "ab|-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalized(c.country, c.l1, c.l2), c.expected) << c.country << " / " << c.l1.value_or("-");
}

TEST(FreeAddressLines, ReadRuleNeedsForeignCountryAndNonBlankFirstLine) {
    struct Case {
        const char* country;
        Opt l1, l2;
        std::string expected;  // "none" or "<line1>|<line2>"
    };
    // The country is trimmed and its case ignored, as " de " and " PL" show. A blank second line
    // only drops itself, while a blank first line drops the whole result even when the second has
    // text. Blanks inside a line stay.
    const std::vector<Case> cases = {
        {" de ", "  Room 5 ", std::nullopt, "Room 5|-"},
        {"DE", "Room 5", "  ", "Room 5|-"},
        {"DE", "Room 5", " Flat 2 ", "Room 5|Flat 2"},
        {"DE", "   ", "Flat 2", "none"},
        {"DE", std::nullopt, "Flat 2", "none"},
        {"pl", "Room 5", "Flat 2", "none"},
        {" PL", "Room 5", std::nullopt, "none"},
        {"", "Room 5", std::nullopt, "none"},
        // Stored text is taken as it stands: no collapsing, no counting.
        {"DE", "a  b", std::nullopt, "a  b|-"},
    };
    for (const auto& c : cases) {
        auto views = effective_free_address_lines(c.country, c.l1, c.l2);
        std::string got = views ? std::string(views->line1) + "|" + std::string(views->line2.value_or("-")) : "none";
        EXPECT_EQ(got, c.expected) << c.country << " / " << c.l1.value_or("-");
    }
}

}  // namespace
}  // namespace fakton::db::models
