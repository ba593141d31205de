/*
 * Holds the direct JSON reader, JsonDocument::parse, to the results of parse_by_library. Most
 * tests only list texts: expect_as_library reads each with both, renders either outcome as a
 * string and compares, so the expected values come from the library and not from the test. The
 * last test checks instead that a faulty text gives one and the same Polish sentence through the
 * record reader and the command line's reader.
 */
#include "records/json_node.hpp"

#include <utility>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "records/json_record.hpp"
#include "util/json_input.hpp"

namespace fakton::records {
namespace {

// Every node with its key, value and offsets, one line each, for a readable difference.
void describe_nodes(const JsonNode& node, int depth, std::string& out) {
    // Two blanks of indent per level, so a misplaced child shows up in the difference even when
    // its offsets agree.
    out += std::string(2 * static_cast<std::size_t>(depth), ' ') + "[" + std::to_string(node.begin_offset()) + "," +
           std::to_string(node.end_offset()) + "] key " + node.key() + "@" + std::to_string(node.key_end_offset()) +
           " " + describe_found(node) + " size " + std::to_string(node.size()) + "\n";
    // The recursion goes as deep as the document, which stays bounded because text nested beyond
    // util::max_json_depth is refused on reading.
    if (node.is_container())
        for (const JsonNode& child : node.children()) describe_nodes(child, depth + 1, out);
}

// Success and failure both become a string, so one comparison also covers a text that one reader
// accepts and the other refuses.
std::string describe(const util::Result<JsonDocument>& document) {
    if (!document) return "error " + document.error();
    std::string out;
    describe_nodes(document->root(), 0, out);
    return out;
}

// The document read directly is the one the JSON library's parser gives, offsets included;
// text the library refuses is refused with the library's words.
void expect_as_library(std::string_view text, std::size_t max_values = util::max_json_values) {
    // The same value limit goes to both readers; otherwise a difference in limits would look like
    // a difference in reading.
    const auto direct = JsonDocument::parse(text, max_values);
    const auto library = JsonDocument::parse_by_library(text, max_values);
    EXPECT_EQ(describe(direct), describe(library)) << "text: " << text;
    EXPECT_EQ(direct.has_value(), library.has_value()) << "text: " << text;
    // Equal descriptions do not prove that operator== agrees, so the documents are compared as
    // well, which needs both to exist.
    if (direct && library) {
        EXPECT_TRUE(*direct == *library) << "text: " << text;
    }
}

TEST(JsonDocumentText, WellFormedTextGivesTheLibrarysNodesAndOffsets) {
    // The rows include both ends of the 64-bit range, 18446744073709551615 unsigned and
    // -9223372036854775808 signed, where the choice of number type matters. Rows such as 01, 1x
    // and {}x go on after a complete value; here too the only demand is that both readers give the
    // same answer.
    const std::vector<std::string_view> texts = {
        "0", "7", " 42 ", "-0", "-12", "18446744073709551615", "-9223372036854775808", "1.5", "-0.0", "2e3",
        "1E+2", "6.02e-23", "0.1", "true", "false", "null", "\"\"", "{}", "[]", " [ ] ", "{ }",
        R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
        "{\n  \"id\": 12,\n  \"lines\": [\n    {\"x\": 1.25},\n    {}\n  ]\n}\n",
        R"([1,-1,1.0,"x",[],{},[[[]]]])", R"({"k":1,"k":2})", R"({"":0})",
        R"("tab\t quote\" slash\/ back\\ \b\f\n\r")", R"("\u0041\u00e9\u20ac\ud83d\ude00\u0000")",
        R"({"na\u006de":"v"})", "\"za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"",
        "[1]", "[1 ]", "{\"a\":1 }", "[0.5,2]", "01", "1x", "{}x", "\"a\" \"b\"", "\t\r\n[\t1\r,\n2 ]",
        "\xEF\xBB\xBF[1]",
    };
    for (std::string_view text : texts) expect_as_library(text);
}

// Text the library refuses, and numbers it reads another way than a direct read would.
TEST(JsonDocumentText, RefusedTextAndOddNumbersAreTheLibrarys) {
    // The integers lie one step outside the 64-bit range on either side, and 1e400 and 1e-400 lie
    // beyond what a double can hold. The byte rows try overlong UTF-8 (c0 80), an encoded
    // surrogate (ed a0 80), a code point above U+10FFFF (f4 90 80 80) and cut sequences. The row
    // with a zero byte states its length, 5, because a view made from the bare literal would end
    // at that byte.
    const std::vector<std::string_view> texts = {
        "", " ", "[", "]", "{", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "{\"a\":}", "[1 2]", "[01]",
        "-", "-a", "+1", ".5", "1.", "1.e5", "1e", "1e+", "tru", "nul", "fals", "True", "[true false]",
        "\"open", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\ud800\"", "\"\\ud800\\u0041\"", "\"\\udc00\"",
        std::string_view("\"a\0b\"", 5), "\"\x01\"", "\"\x1f\"", "\"\xc0\x80\"", "\"\xc1\xbf\"", "\"\xe0\x80\x80\"",
        "\"\xed\xa0\x80\"", "\"\xf0\x80\x80\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"", "\"\x80\"",
        "\"\xc3\"", "\"\xe2\x82\"", "\xEF\xBB[1]", " \xEF\xBB\xBF[1]", "18446744073709551616",
        "-9223372036854775809", "1e400", "-1e400", "1e-400", "[1e400]", "123456789012345678901234567890",
    };
    for (std::string_view text : texts) expect_as_library(text);
}

// The value and depth limits stop both readers at the same value.
TEST(JsonDocumentText, ValueAndDepthLimitsAreTheLibrarys) {
    // [1,2,3] has four values when the array itself is counted, so the limits 4 and 3 lie on
    // either side of that total. The nested object below has three, against a limit of 2.
    expect_as_library("[1,2,3]", 4);
    expect_as_library("[1,2,3]", 3);
    expect_as_library(R"({"a":{"b":1}})", 2);
    // Exactly max_json_depth brackets, and then one more around them.
    const std::string deepest = std::string(util::max_json_depth, '[') + std::string(util::max_json_depth, ']');
    const std::string too_deep = "[" + deepest + "]";
    expect_as_library(deepest);
    expect_as_library(too_deep);
    // Agreement alone would also hold if both readers accepted the text, so the refusal is stated
    // outright.
    EXPECT_FALSE(JsonDocument::parse(too_deep));
}

// A fault of the text reads the same, in Polish and at the same place, whether the record
// reader (MCP, the daemon, backups) or the command line's reader met it.
TEST(JsonDocumentText, AFaultReadsTheSameInPolishWhicheverReaderMetIt) {
    const std::string lead = "Tekst nie jest poprawnym dokumentem JSON: ";
    const std::pair<std::string, std::string> cases[] = {
        {"{\"a\": 1e400}", lead + "liczba jest za duża (wiersz 1, kolumna 11)."},
        {"[1,\n -1e400]", lead + "liczba jest za duża (wiersz 2, kolumna 7)."},
        {"{\"a\": \"abc", lead + "tekst w cudzysłowie nie ma cudzysłowu zamykającego (wiersz 1, kolumna 10)."},
        {"{\"a\":\n [1,", lead + "tekst urywa się przed końcem wartości (wiersz 2, kolumna 4)."},
        {"", lead + "tekst jest pusty (wiersz 1, kolumna 1)."},
        {" \n\t", lead + "tekst jest pusty (wiersz 2, kolumna 1)."},
        {"{\"a\": tru", lead + "nieznane słowo — bez cudzysłowu piszemy tylko liczby, true, false i null (wiersz 1, "
                             "kolumna 9)."},
        {"[1,\n2 3]", lead + "nieoczekiwany znak — sprawdź przecinki, dwukropki i nawiasy (wiersz 2, kolumna 3)."},
        {"{\"a\": \"x\\q\"}", lead + "niepoprawny tekst w cudzysłowie (znak sterujący albo nieznany znak po \\) "
                                   "(wiersz 1, kolumna 10)."},
    };
    // The two readers report errors in different forms, so each goes through its own translation.
    // The command line's one is also given the text.
    for (const auto& [text, sentence] : cases) {
        SCOPED_TRACE(text);
        const auto document = JsonDocument::parse(text);
        ASSERT_FALSE(document);
        EXPECT_EQ(polish_read_failure({document.error(), {}}), sentence);
        const auto input = util::parse_json_input(text);
        ASSERT_FALSE(input);
        EXPECT_EQ(util::polish_json_input_error(input.error(), text), sentence);
    }
}

}  // namespace
}  // namespace fakton::records
