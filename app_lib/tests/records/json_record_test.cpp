/*
 * Holds the record layer to exact texts and messages for `Sample`, the record with every field
 * kind. One filled record from `sample()` is compared with fixed strings and then read back from
 * each form, so a change to that function or to the field order must be carried into the strings
 * and the positional array here. The later tests feed partial input to see when a default applies
 * and which field an error names. The last one checks the plain notation of floats on its own.
 */
#include "records/json_record_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fakton::db::models {
namespace {

using namespace json_record_fixtures;

// ---------------------------------------------------------------- the sample record

constexpr const char* kSampleCompact =
    R"({"id":7,"count":-3,"amount":100.0,"active":true,"name":"Zażółć \"gęślą\"\n","status":"accepted",)"
    R"("note":null,"proforma":"realized","language":"de","tags":["a","b"],"parent_id":null,)"
    R"("address":{"city":"Kraków","street":null},"branches":[{"city":"Gdańsk","street":"Długa 1"}]})";

// Compared byte for byte, so the two-space indent and the lack of a final line break matter. In a
// raw string the backslashes are part of the JSON text.
constexpr const char* kSampleIndented = R"({
  "id": 7,
  "count": -3,
  "amount": 100.0,
  "active": true,
  "name": "Zażółć \"gęślą\"\n",
  "status": "accepted",
  "note": null,
  "proforma": "realized",
  "language": "de",
  "tags": [
    "a",
    "b"
  ],
  "parent_id": null,
  "address": {
    "city": "Kraków",
    "street": null
  },
  "branches": [
    {
      "city": "Gdańsk",
      "street": "Długa 1"
    }
  ]
})";

// The tree keeps object keys sorted, so only the key order differs from the compact text.
constexpr const char* kSampleSorted =
    R"({"active":true,"address":{"city":"Kraków","street":null},"amount":100.0,)"
    R"("branches":[{"city":"Gdańsk","street":"Długa 1"}],"count":-3,"id":7,"language":"de",)"
    R"("name":"Zażółć \"gęślą\"\n","note":null,"parent_id":null,"proforma":"realized","status":"accepted",)"
    R"("tags":["a","b"]})";

TEST(JsonSampleRecord, WritersGiveDeclarationOrderOrSortedKeys) {
    const Sample s = sample();
    EXPECT_EQ(records::write_json_compact(s), kSampleCompact);
    EXPECT_EQ(records::write_json_indented(s), kSampleIndented);
    EXPECT_EQ(records::to_json_value(s).dump(), kSampleSorted);
    // An empty list stays on one line even in the indented form.
    EXPECT_EQ(records::write_json_indented(std::vector<std::string>{}), "[]");
    EXPECT_EQ(records::write_json_compact(std::vector<Address>{{"A", std::nullopt}}),
              R"([{"city":"A","street":null}])");
    EXPECT_EQ(records::write_json_compact(std::optional<Address>{}), "null");
}

TEST(JsonSampleRecord, EveryFormReadsBackToTheSameRecord) {
    const Sample s = sample();
    EXPECT_EQ(records::read_json_text<Sample>(records::write_json_compact(s)), s);
    EXPECT_EQ(records::read_json_text<Sample>(records::write_json_indented(s)), s);
    EXPECT_EQ(records::read_json_value<Sample>(records::to_json_value(s)), s);
    EXPECT_EQ(records::read_json_value<Sample>(nlohmann::json::parse(records::write_json_compact(s))), s);

    // One element per field in the order of the spec. The address is itself an array while the
    // branch is an object, so the two forms may be mixed, and the whole number 100 reads into the
    // double `amount`.
    const char* positional =
        R"([7,-3,100,true,"Zażółć \"gęślą\"\n","accepted",null,"realized","de",["a","b"],null,)"
        R"(["Kraków",null],[{"city":"Gdańsk","street":"Długa 1"}]])";
    EXPECT_EQ(records::read_json_text<Sample>(positional), s);
    EXPECT_EQ(records::read_json_value<Sample>(nlohmann::json::parse(positional)), s);
}

TEST(JsonSampleRecord, DefaultsOnlyForMissingKeysNeverForNull) {
    // Just the seven fields that are neither optional nor defaulted, without braces so that a
    // member can be appended below.
    const std::string base = R"("id":1,"count":2,"amount":3,"active":false,"name":"n","status":"draft","address":{"city":"c"})";
    auto minimal = records::read_json_text<Sample>("{" + base + "}");
    // Stops the test on failure, since the lines below look inside the result.
    ASSERT_TRUE(minimal) << minimal.error();
    // The spec's default wins over the member's own initial value, which is `pl`.
    EXPECT_EQ(minimal->language, records::EmailLanguage::en);
    EXPECT_TRUE(minimal->tags.empty());
    EXPECT_FALSE(minimal->parent_id);
    // `note` has no default in the spec; being optional is enough for a missing key.
    EXPECT_FALSE(minimal->note);
    EXPECT_FALSE(minimal->proforma);
    EXPECT_TRUE(minimal->branches.empty());
    EXPECT_EQ(minimal->amount, 3.0);

    struct NullCase {
        const char* member;
        const char* expected;  // empty: reads, with the field absent
    };
    for (const auto& c : std::vector<NullCase>{
             {R"("language":null)", "invalid type: null, expected string or map"},
             {R"("tags":null)", "invalid type: null, expected a sequence"},
             {R"("name":null)", "invalid type: null, expected a string"},
             {R"("active":null)", "invalid type: null, expected a boolean"},
             {R"("parent_id":null)", ""},
             {R"("note":null)", ""},
         }) {
        // `name` and `active` are already in `base`, so the appended null is a second entry for
        // the key. Parsing into a tree keeps the last one, which puts the null in place; the text
        // reader would report a duplicate field instead.
        auto r = records::read_json_value<Sample>(nlohmann::json::parse("{" + base + "," + c.member + "}"));
        if (*c.expected == '\0')
            EXPECT_TRUE(r) << c.member << ": " << r.error();
        else
            EXPECT_EQ(r ? std::string("read") : r.error(), c.expected) << c.member;
    }
}

// The first row also lacks `count`, `amount`, `active` and `status`, yet only `id` is reported.
TEST(JsonSampleRecord, MissingFieldNamesTheFirstInDeclarationOrder) {
    run_cases({
        {via_value<Sample>, R"({"name":"n","address":{"city":"c"}})", "error missing field `id`"},
        {via_value<Sample>, R"({"id":1,"count":2,"amount":3,"active":true,"status":"draft"})",
         "error missing field `name`"},
        {via_value<Sample>, R"({"id":1,"count":2,"amount":3,"active":true,"name":"n","status":"draft"})",
         "error missing field `address`"},
    });
}

// The length in the message is the index of the first position that has neither a value nor a
// default, not the size of the input: eight elements give 11, because positions 8 to 10 are
// defaulted and `address` is not. With an element too many, the tree reader reports the full count
// of 14, while the text reader stops at the extra 0 in column 66.
TEST(JsonSampleRecord, ShortArraysTakeTrailingDefaultsAndNameTheFirstUndefaultedPosition) {
    run_cases({
        // Stops before `branches`, the only field after it being defaulted.
        {via_value<Sample>, R"([1,2,3.5,true,"n","draft",null,null,"pl",[],null,{"city":"c"}])",
         R"(ok {"id":1,"count":2,"amount":3.5,"active":true,"name":"n","status":"draft","note":null,)"
         R"("proforma":null,"language":"pl","tags":[],"parent_id":null,"address":{"city":"c","street":null},)"
         R"("branches":[]})"},
        // Stops before `language`: three defaulted fields, then `address` at position 11.
        {via_value<Sample>, R"([1,2,3.5,true,"n","draft",null,null])",
         "error invalid length 11, expected struct Sample with 13 elements"},
        // `note` is optional but not defaulted: the array must still hold it.
        {via_value<Sample>, R"([1,2,3.5,true,"n","draft"])",
         "error invalid length 6, expected struct Sample with 13 elements"},
        {via_value<Sample>, R"([1,2,3.5,true,"n","draft",null,null,"pl",[],null,{"city":"c"},[],0])",
         "error invalid length 14, expected fewer elements in array"},
        {via_text<Sample>, R"([1,2,3.5,true,"n","draft",null,null,"pl",[],null,{"city":"c"},[],0])",
         "error trailing characters at line 1 column 66"},
    });
}

TEST(JsonMessages, FoundValuesAreShownInFull) {
    EXPECT_EQ(records::format_float_plain(1.0), "1.0");
    // No exponent is used however large or small the value, and a whole number still ends in ".0".
    EXPECT_EQ(records::format_float_plain(1e21), "1000000000000000000000.0");
    EXPECT_EQ(records::format_float_plain(1.5e-7), "0.00000015");
    // The sign of a negative zero is kept.
    EXPECT_EQ(records::format_float_plain(-0.0), "-0.0");
    EXPECT_EQ(records::format_float_plain(123.456), "123.456");
}

}  // namespace
}  // namespace fakton::db::models
