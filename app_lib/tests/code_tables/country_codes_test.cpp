/*
 * Holds the country code table against the enumeration in the FA(3) schema, then checks lookup and
 * normalisation on top of it. Lookup takes a code exactly as written; normalisation trims and
 * upper-cases first and refuses what the lookup would not find. The update variant also compares
 * the new value with the stored one, so that a record with an outdated code can still be saved.
 */
#include "tables/country_codes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "code_tables/xsd_enumeration.hpp"

namespace cc = fakton::tables::country_codes;

namespace {

const std::string REQUIRED = "Kod kraju jest wymagany.";

// Takes the code as it looks after trimming and upper-casing, since the message quotes that form
// and not the raw input.
std::string not_in_dictionary(const std::string& upper) {
    return "Kod kraju \"" + upper + "\" nie należy do słownika FA(3). Użyj kodu ISO 3166-1 alpha-2.";
}

TEST(CountryCodes, TableEqualsSchemaDictionary) {
    const auto schema = fakton::test::fa3_xsd_enumeration("KodyKrajow_v10-0E.xsd", "TKodKraju");
    const auto table = cc::country_code_table();
    // An unreadable schema gives an empty set, so this size check stops the test before it
    // compares against nothing.
    ASSERT_EQ(schema.size(), 254U);
    ASSERT_EQ(table.size(), 254U);
    // A binary search finds entries reliably only in sorted data, so an entry added out of order
    // would make valid codes disappear.
    EXPECT_TRUE(std::ranges::is_sorted(table));
    // A set swallows duplicates, but with both sizes fixed at 254 a repeated table entry would
    // leave the set one short and fail the comparison.
    std::set<std::string> ours(table.begin(), table.end());
    EXPECT_EQ(ours, schema);
    for (const auto& code : schema) {
        EXPECT_TRUE(cc::is_valid_country_code(code)) << code;
        std::string lower = code;
        // Works for ASCII capitals: 'P' - 'A' + 'a' is 'p'.
        std::ranges::transform(lower, lower.begin(), [](char c) { return static_cast<char>(c - 'A' + 'a'); });
        EXPECT_FALSE(cc::is_valid_country_code(lower)) << lower;
    }
}

TEST(CountryCodes, Lookup) {
    // Neighbours of table entries and prefixes probe the binary search's edges.
    for (std::string_view code : {"AA", "A", "ADX", "ZZ", "ZX", "EU", "UK", "", " PL", "PL "}) {
        EXPECT_FALSE(cc::is_valid_country_code(code)) << "'" << code << "'";
    }
    for (std::string_view code : {"AD", "ZW", "PL", "XI", "XK", "AN"}) {
        EXPECT_TRUE(cc::is_valid_country_code(code)) << code;
    }
}

TEST(CountryCodes, Normalize) {
    struct Case {
        std::string input;
        std::optional<std::string> code;  // none: refused with `error`
        std::string error;
    };
    // Trimming touches only the ends: "p l" keeps its inner space and is refused as "P L". Input
    // that is blank after trimming gets the required message, not the dictionary one.
    const Case cases[] = {
        {" pl ", "PL", ""},
        {"\tde\n", "DE", ""},
        {"\u00A0fr\u3000", "FR", ""},  // no-break and ideographic spaces are white space too
        {"Xi", "XI", ""},
        {"XK", "XK", ""},
        {"", std::nullopt, REQUIRED},
        {"   ", std::nullopt, REQUIRED},
        {"eu", std::nullopt, not_in_dictionary("EU")},
        {"UK", std::nullopt, not_in_dictionary("UK")},
        {"p l", std::nullopt, not_in_dictionary("P L")},
        // Only ASCII letters are upper-cased: a dotless ı never becomes I.
        {"\u0131t", std::nullopt, not_in_dictionary("\u0131T")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input '" + c.input + "'");
        const auto result = cc::normalize_country_code(c.input);
        if (c.code) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, *c.code);
        } else {
            // The streamed value is read only if the assertion fails, which is when the result
            // does hold a value.
            ASSERT_FALSE(result.has_value()) << *result;
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(CountryCodes, NormalizeForUpdate) {
    struct Case {
        std::string new_value;
        std::string stored;
        std::optional<std::string> code;  // none: refused with `error`
        std::string error;
    };
    // Old and new are compared without regard to case and outer spaces. Once they differ the new
    // value must pass the full check, so "XX" is refused even though the stored "uk" is itself
    // outdated.
    const Case cases[] = {
        {"UK ", "uk", "uk", ""},      // unchanged outdated code is kept as stored
        {" uK", " uk ", " uk ", ""},  // … byte for byte
        {"de", " DE", "DE", ""},      // unchanged valid code comes back normalised
        {"DE", "uk", "DE", ""},
        {" pl", "", "PL", ""},
        {"XX", "uk", std::nullopt, not_in_dictionary("XX")},
        {"", "PL", std::nullopt, REQUIRED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("new '" + c.new_value + "', stored '" + c.stored + "'");
        const auto result = cc::normalize_country_code_for_update(c.new_value, c.stored);
        if (c.code) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, *c.code);
        } else {
            ASSERT_FALSE(result.has_value()) << *result;
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

}  // namespace
