// Outside JSON: nesting bounded before values are built, library exceptions as errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json_input.hpp"

namespace fakton::util {
namespace {

std::string nested(std::size_t levels, char open = '[', char close = ']') {
    return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonInput, TextIsParsedOrRefusedWithThePlaceItStopped) {
    struct Case {
        std::string text;
        std::string error;  // empty: parsed
        std::size_t byte = 0;
    };
    const Case cases[] = {
        {nested(64), ""},
        {" {\"a\": [1, {\"b\": \"[[[[\"}]} ", ""},
        // Brackets inside strings do not count; escaped quotes do not end a string.
        {"[\"\\\"[[[[[[\", " + nested(63) + "]", ""},
        {nested(65), "Zbyt głębokie zagnieżdżenie danych JSON (dopuszczalne 64 poziomy)", 65},
        {"{\"a\":" + nested(64) + "}", "Zbyt głębokie zagnieżdżenie danych JSON (dopuszczalne 64 poziomy)", 69},
        {nested(90'000), "Zbyt głębokie zagnieżdżenie danych JSON (dopuszczalne 64 poziomy)", 65},
        // Once an out_of_range exception that ended the process.
        {"1e999", "number overflow parsing '1e999'", 5},
        {"[1,", "parse error at line 1, column 4: syntax error while parsing value - unexpected end of input; "
                "expected '[', '{', or a literal", 4},
        {"{} x", "parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: "
                 "'{} x'; expected end of input", 4},
        // A name in CP1250, and a cut two-byte letter: stored, they would break every later read.
        {"{\"name\": \"Kie\xB3" "basa\"}", "Dane JSON nie są poprawnym tekstem UTF-8 (bajt 14)", 14},
        {"[\"\xC5\"]", "Dane JSON nie są poprawnym tekstem UTF-8 (bajt 4)", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        auto parsed = parse_json_input(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed) << parsed.error().message;
            EXPECT_EQ(parsed->dump(), nlohmann::json::parse(c.text).dump());
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message, c.error);
            EXPECT_EQ(parsed.error().byte, c.byte);
        }
    }
}

// What a person reads of a text that is no JSON: a Polish sentence with the line and column
// where reading stopped, never the library's English.
TEST(JsonInput, AFailureReadsAsAPolishSentenceWithItsPlace) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "Tekst nie jest poprawnym dokumentem JSON: tekst jest pusty (wiersz 1, kolumna 1)."},
        {"{\"a\":\n [1,", "Tekst nie jest poprawnym dokumentem JSON: tekst urywa się przed końcem wartości (wiersz 2, "
                          "kolumna 4)."},
        {"{\"a\": tak}", "Tekst nie jest poprawnym dokumentem JSON: nieznane słowo — bez cudzysłowu piszemy tylko "
                         "liczby, true, false i null (wiersz 1, kolumna 8)."},
        {"{\"a\": 1 \"b\": 2}", "Tekst nie jest poprawnym dokumentem JSON: nieoczekiwany znak — sprawdź przecinki, "
                                "dwukropki i nawiasy (wiersz 1, kolumna 11)."},
        {"1e999", "Tekst nie jest poprawnym dokumentem JSON: liczba jest za duża (wiersz 1, kolumna 5)."},
        {nested(65), "Zbyt głębokie zagnieżdżenie danych JSON (dopuszczalne 64 poziomy), wiersz 1, kolumna 65."},
        {"[\"\xC5\"]", "Dane JSON nie są poprawnym tekstem UTF-8 (bajt 4)."},
    };
    for (const auto& [text, sentence] : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse_json_input(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(polish_json_input_error(parsed.error(), text), sentence);
    }
}

TEST(JsonInput, DepthOfAParsedValueIsCheckedWithoutRecursion) {
    // Built from the inside out, so nothing here recurses either.
    auto deep = [](std::size_t levels) {
        nlohmann::json value = 1;
        for (std::size_t i = 0; i < levels; ++i) value = nlohmann::json::array({std::move(value)});
        return value;
    };
    EXPECT_TRUE(check_json_depth(deep(64)));
    EXPECT_TRUE(check_json_depth(nlohmann::json{{"a", deep(63)}, {"b", 2}}));
    EXPECT_EQ(check_json_depth(nlohmann::json{{"a", deep(64)}}).error(), json_too_deep_text());
    EXPECT_EQ(check_json_depth(deep(50'000)).error(), json_too_deep_text());
}

}  // namespace
}  // namespace fakton::util
