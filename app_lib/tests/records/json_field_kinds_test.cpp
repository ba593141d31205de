/*
 * Pins the exact outcome of reading JSON into records, down to the wording of each error. Each row
 * for run_cases names a reader, an input and the expected line: "ok" with the record as JSON, or
 * "error" with the message. via_value reads a parsed JSON value and via_text reads the text
 * itself, which is why only the latter can give a line and column. Most rows use One<T>, a record
 * whose only field is v, so a row tests one field type at a time.
 */
#include "records/json_record_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fakton::db::models {
namespace {

using namespace json_record_fixtures;

// ---------------------------------------------------------------- field kinds

TEST(JsonFieldKinds, IntegersRefuseFractionsStringsAndOutOfRange) {
    // The rows sit on both ends of each integer range and one step past. A number of the right
    // kind but out of range is an "invalid value", anything else an "invalid type". 5.0 is refused
    // although it is whole, because the form of the number decides; 1e3 is a floating point number
    // too and is quoted as 1000.0.
    run_cases({
        {via_value<One<std::int64_t>>, R"({"v":5})", R"(ok {"v":5})"},
        {via_value<One<std::int64_t>>, R"({"v":-9223372036854775808})", R"(ok {"v":-9223372036854775808})"},
        {via_value<One<std::int64_t>>, R"({"v":9223372036854775807})", R"(ok {"v":9223372036854775807})"},
        {via_value<One<std::int64_t>>, R"({"v":9223372036854775808})",
         "error invalid value: integer `9223372036854775808`, expected i64"},
        {via_value<One<std::int64_t>>, R"({"v":1.0})", "error invalid type: floating point `1.0`, expected i64"},
        {via_value<One<std::int64_t>>, R"({"v":5.0})", "error invalid type: floating point `5.0`, expected i64"},
        {via_value<One<std::int64_t>>, R"({"v":1e3})", "error invalid type: floating point `1000.0`, expected i64"},
        {via_value<One<std::int64_t>>, R"({"v":"5"})", "error invalid type: string \"5\", expected i64"},
        {via_value<One<std::int64_t>>, R"({"v":null})", "error invalid type: null, expected i64"},
        {via_value<One<std::int64_t>>, R"({"v":true})", "error invalid type: boolean `true`, expected i64"},
        {via_value<One<std::int32_t>>, R"({"v":2147483647})", R"(ok {"v":2147483647})"},
        {via_value<One<std::int32_t>>, R"({"v":-2147483648})", R"(ok {"v":-2147483648})"},
        {via_value<One<std::int32_t>>, R"({"v":2147483648})",
         "error invalid value: integer `2147483648`, expected i32"},
        {via_value<One<std::int32_t>>, R"({"v":-2147483649})",
         "error invalid value: integer `-2147483649`, expected i32"},
        {via_value<One<std::int32_t>>, R"({"v":1.5})", "error invalid type: floating point `1.5`, expected i32"},
        {via_value<One<std::int32_t>>, R"({"v":[]})", "error invalid type: sequence, expected i32"},
    });
}

// Conversion goes one way only: an integer is accepted for a double, and 5 comes back as 5.0, but
// 0 and 1 are not booleans and text is never read as a number or the reverse.
TEST(JsonFieldKinds, FloatsBooleansAndTexts) {
    // For an optional field, null and a missing member mean the same, and both come back as null.
    // A value of the wrong type is still refused, with the message of the inner type.
    run_cases({
        {via_value<One<double>>, R"({"v":5})", R"(ok {"v":5.0})"},
        {via_value<One<double>>, R"({"v":0.1})", R"(ok {"v":0.1})"},
        {via_value<One<double>>, R"({"v":-2.5e-3})", R"(ok {"v":-0.0025})"},
        {via_value<One<double>>, R"({"v":"1.5"})", "error invalid type: string \"1.5\", expected f64"},
        {via_value<One<double>>, R"({"v":null})", "error invalid type: null, expected f64"},
        {via_value<One<bool>>, R"({"v":false})", R"(ok {"v":false})"},
        {via_value<One<bool>>, R"({"v":0})", "error invalid type: integer `0`, expected a boolean"},
        {via_value<One<bool>>, R"({"v":1})", "error invalid type: integer `1`, expected a boolean"},
        {via_value<One<bool>>, R"({"v":"true"})", "error invalid type: string \"true\", expected a boolean"},
        {via_value<One<std::string>>, R"({"v":"zażółć"})", R"(ok {"v":"zażółć"})"},
        {via_value<One<std::string>>, R"({"v":null})", "error invalid type: null, expected a string"},
        {via_value<One<std::string>>, R"({"v":5})", "error invalid type: integer `5`, expected a string"},
        {via_value<One<std::string>>, R"({"v":{}})", "error invalid type: map, expected a string"},
        {via_value<One<std::optional<std::string>>>, R"({"v":null})", R"(ok {"v":null})"},
        {via_value<One<std::optional<std::string>>>, R"({})", R"(ok {"v":null})"},
        {via_value<One<std::optional<std::string>>>, R"({"v":5})",
         "error invalid type: integer `5`, expected a string"},
    });
}

// An enumeration is read from its name or from an object whose single key is the name and whose
// value is null, so {"draft":null} equals "draft". Names are case-sensitive. An unknown name lists
// the choices, worded "one of" for a long list and "`issued` or `received`" for two.
TEST(JsonFieldKinds, EnumerationsListsAndNestedRecords) {
    // A record may also be given as an array of its fields in order. Every position must then be
    // filled: ["Kraków"] is refused for its length, though street accepts null, as the last row
    // shows.
    run_cases({
        {via_value<One<records::KsefStatus>>, R"({"v":"synced"})", R"(ok {"v":"synced"})"},
        {via_value<One<records::KsefStatus>>, R"({"v":{"draft":null}})", R"(ok {"v":"draft"})"},
        {via_value<One<records::KsefStatus>>, R"({"v":"Draft"})",
         "error unknown variant `Draft`, expected one of `draft`, `local`, `ready_to_send`, `sending`, `pending`, "
         "`accepted`, `rejected`, `synced`"},
        {via_value<One<records::KsefStatus>>, R"({"v":{"draft":0}})", "error invalid type: integer `0`, expected unit"},
        {via_value<One<records::KsefStatus>>, R"({"v":{"draft":null,"local":null}})",
         "error invalid value: map, expected map with a single key"},
        {via_value<One<records::KsefStatus>>, R"({"v":{"Draft":null}})",
         "error unknown variant `Draft`, expected one of `draft`, `local`, `ready_to_send`, `sending`, `pending`, "
         "`accepted`, `rejected`, `synced`"},
        {via_value<One<records::KsefStatus>>, R"({"v":0})", "error invalid type: integer `0`, expected string or map"},
        {via_value<One<records::KsefStatus>>, R"({"v":null})", "error invalid type: null, expected string or map"},
        {via_value<One<records::Direction>>, R"({"v":"sent"})",
         "error unknown variant `sent`, expected `issued` or `received`"},
        {via_value<One<std::optional<records::ProformaStatus>>>, R"({"v":null})", R"(ok {"v":null})"},
        {via_value<One<std::vector<std::int64_t>>>, R"({"v":[1,2]})", R"(ok {"v":[1,2]})"},
        {via_value<One<std::vector<std::int64_t>>>, R"({"v":[1,"2"]})",
         "error invalid type: string \"2\", expected i64"},
        {via_value<One<std::vector<std::int64_t>>>, R"({"v":{}})", "error invalid type: map, expected a sequence"},
        {via_value<One<std::vector<std::int64_t>>>, R"({"v":null})", "error invalid type: null, expected a sequence"},
        {via_value<One<Address>>, R"({"v":5})", "error invalid type: integer `5`, expected struct Address"},
        {via_value<One<Address>>, R"({"v":{"street":"x"}})", "error missing field `city`"},
        {via_value<One<Address>>, R"({"v":["Kraków"]})",
         "error invalid length 1, expected struct Address with 2 elements"},
        {via_value<One<Address>>, R"({"v":["Kraków",null]})", R"(ok {"v":{"city":"Kraków","street":null}})"},
    });
}

// Keys must match to the letter, including case and blanks. An unknown member is skipped whole, so
// the v inside y is not taken for the field, and repeated unknown keys do no harm even to the text
// reader.
TEST(JsonFieldKinds, KeysAreExactAndUnknownMembersAreSkipped) {
    // A repeated known key divides the readers. The parsed value holds only the last one, so
    // via_value gives 2, while via_text meets both and fails at column 10, where the second key
    // ends. Surplus array elements differ as well: a length error here, trailing characters from
    // the text reader in the next test.
    run_cases({
        {via_value<One<std::int64_t>>, R"({"V":5})", "error missing field `v`"},
        {via_value<One<std::int64_t>>, R"({"v ":5})", "error missing field `v`"},
        {via_value<One<std::int64_t>>, R"({"x":[1,{"a":2}],"v":5,"y":{"v":"no"}})", R"(ok {"v":5})"},
        {via_text<One<std::int64_t>>, R"({"x":1,"x":2,"y":{"v":1,"v":2},"v":5})", R"(ok {"v":5})"},
        {via_value<One<std::int64_t>>, R"({"v":1,"v":2})", R"(ok {"v":2})"},
        {via_text<One<std::int64_t>>, R"({"v":1,"v":2})", "error duplicate field `v` at line 1 column 10"},
        {via_value<One<std::int64_t>>, R"("v")", "error invalid type: string \"v\", expected struct One"},
        {via_value<One<std::int64_t>>, R"([5,6])", "error invalid length 2, expected fewer elements in array"},
    });
}

// Errors of the text reader say where reading stopped; the value reader's carry no position.
TEST(JsonTextReader, PositionsTrailingTextAndSyntax) {
    // For a scalar of the wrong type the position is its last character: "x" in {"v": "x"} ends at
    // column 9. For an array it is the character before the bracket, column 6 in {"v": [1]}, as
    // the contents have not been read. A missing field is reported at the closing brace. Blanks
    // and line ends after the document are accepted, other text is not.
    run_cases({
        {via_text<One<std::int64_t>>, R"({"v": "x"})",
         "error invalid type: string \"x\", expected i64 at line 1 column 9"},
        {via_text<One<std::int64_t>>, "{\n  \"v\": true\n}",
         "error invalid type: boolean `true`, expected i64 at line 2 column 11"},
        {via_text<One<std::int64_t>>, R"({"v": [1]})", "error invalid type: sequence, expected i64 at line 1 column 6"},
        {via_text<One<std::int64_t>>, R"({"v": 12})", R"(ok {"v":12})"},
        {via_text<One<std::int64_t>>, R"({"v": 1.5 })",
         "error invalid type: floating point `1.5`, expected i64 at line 1 column 9"},
        {via_text<One<std::int64_t>>, "{}", "error missing field `v` at line 1 column 2"},
        {via_text<One<Address>>, R"({"v":{"city":1}})",
         "error invalid type: integer `1`, expected a string at line 1 column 14"},
        {via_text<One<records::KsefStatus>>, R"({"v":"Sent"})",
         "error unknown variant `Sent`, expected one of `draft`, `local`, `ready_to_send`, `sending`, `pending`, "
         "`accepted`, `rejected`, `synced` at line 1 column 11"},
        {via_text<One<std::int64_t>>, R"({"v":1} x)", "error trailing characters at line 1 column 9"},
        {via_text<One<std::int64_t>>, "{\"v\":1}\n \n", R"(ok {"v":1})"},
        {via_text<One<std::int64_t>>, "[5]", R"(ok {"v":5})"},
        {via_text<One<std::int64_t>>, "[1,2]", "error trailing characters at line 1 column 4"},
        {via_text<One<std::int64_t>>, "[1, \n 2]", "error trailing characters at line 2 column 2"},
        {via_text<One<std::int64_t>>, "[]",
         "error invalid length 0, expected struct One with 1 elements at line 1 column 2"},
    });
    // The input ends after the colon. Only parts of the message are checked: it must speak of a
    // syntax error, and the JSON library's own "[json.exception" tag must not reach the caller.
    auto syntax = records::read_json_text<One<std::int64_t>>(R"({"v":)");
    ASSERT_FALSE(syntax);
    EXPECT_NE(syntax.error().find("syntax error"), std::string::npos) << syntax.error();
    EXPECT_EQ(syntax.error().find("[json.exception"), std::string::npos) << syntax.error();
}

// The value reader meets members sorted by key, the text reader in text order, so the first
// of two bad members differs.
TEST(JsonReaders, FirstFailureFollowsTheOrderEachReaderMeetsMembers) {
    // Both members are bad, and id comes first in the text although count sorts first. Reading
    // stops at the first failure, so the message shows which member each reader met first.
    const char* input = R"({"id":"x","count":"y"})";
    // The text reader takes id first; its value ends at column 9.
    EXPECT_EQ(records::read_json_text<Sample>(input).error(),
              "invalid type: string \"x\", expected i64 at line 1 column 9");
    // nlohmann::json keeps object members sorted by key, so count is met first here, and the
    // message carries no position.
    EXPECT_EQ(records::read_json_value<Sample>(nlohmann::json::parse(input)).error(),
              "invalid type: string \"y\", expected i32");
}

}  // namespace
}  // namespace fakton::db::models
