#include "records/json_record.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fakton::db::models {
namespace {

// ---------------------------------------------------------------- fixtures

// One field under the key "v": the probe for each field kind.
template <class T>
struct One {
    T v{};
    bool operator==(const One&) const = default;
    static const auto& json_spec() {
        static const auto spec = records::json_record<One>("One", records::field("v", &One::v));
        return spec;
    }
};

struct Address {
    std::string city;
    std::optional<std::string> street;
    bool operator==(const Address&) const = default;
    static const auto& json_spec() {
        static const auto spec = records::json_record<Address>("Address", records::field("city", &Address::city),
                                                               records::field("street", &Address::street));
        return spec;
    }
};

// Every field kind and input rule.
struct Sample {
    std::int64_t id = 0;
    std::int32_t count = 0;
    double amount = 0.0;
    bool active = false;
    std::string name;
    records::KsefStatus status = records::KsefStatus::draft;
    std::optional<std::string> note;
    std::optional<records::ProformaStatus> proforma;
    records::EmailLanguage language = records::EmailLanguage::pl;  // the JSON default differs on purpose
    std::vector<std::string> tags;
    std::optional<std::int64_t> parent_id;
    Address address;
    std::vector<Address> branches;
    bool operator==(const Sample&) const = default;

    static const auto& json_spec() {
        static const auto spec = records::json_record<Sample>(  //
            "Sample",                                           //
            records::field("id", &Sample::id),                  //
            records::field("count", &Sample::count),            //
            records::field("amount", &Sample::amount),          //
            records::field("active", &Sample::active),          //
            records::field("name", &Sample::name),              //
            records::field("status", &Sample::status),          //
            records::field("note", &Sample::note),              //
            records::field("proforma", &Sample::proforma),      //
            records::field("language", &Sample::language).or_default(records::EmailLanguage::en),
            records::field("tags", &Sample::tags).or_default(),            //
            records::field("parent_id", &Sample::parent_id).or_default(),  //
            records::field("address", &Sample::address),                   //
            records::field("branches", &Sample::branches).or_default());
        return spec;
    }
};

// A flattened record, an alias and a field left out when empty.
struct Wrapper {
    Address address;
    std::string label;
    std::vector<std::string> warnings;
    bool operator==(const Wrapper&) const = default;
    static const auto& json_spec() {
        static const auto spec = records::json_record<Wrapper>(
            "Wrapper", records::flatten(&Wrapper::address), records::field("label", &Wrapper::label).alias("title"),
            records::field("warnings", &Wrapper::warnings).or_default().skip_if([](const std::vector<std::string>& w) {
                return w.empty();
            }));
        return spec;
    }
};

Sample sample() {
    Sample s;
    s.id = 7;
    s.count = -3;
    s.amount = 100.0;
    s.active = true;
    s.name = "Zażółć \"gęślą\"\n";
    s.status = records::KsefStatus::accepted;
    s.proforma = records::ProformaStatus::realized;
    s.language = records::EmailLanguage::de;
    s.tags = {"a", "b"};
    s.address = {"Kraków", std::nullopt};
    s.branches = {{"Gdańsk", "Długa 1"}};
    return s;
}

// "ok <compact output>" or "error <message>", so one table holds both outcomes.
template <class T>
std::string outcome(const util::Result<T>& result) {
    return result ? "ok " + records::write_json_compact(*result) : "error " + result.error();
}
template <class T>
std::string via_value(std::string_view input) {
    return outcome(records::read_json_value<T>(nlohmann::json::parse(input)));
}
template <class T>
std::string via_text(std::string_view input) {
    return outcome(records::read_json_text<T>(input));
}

struct Case {
    std::string (*read)(std::string_view);
    const char* input;
    const char* expected;
};

void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << "input: " << c.input;
}

// ---------------------------------------------------------------- field kinds

TEST(JsonFieldKinds, IntegersRefuseFractionsStringsAndOutOfRange) {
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

TEST(JsonFieldKinds, FloatsBooleansAndTexts) {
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

TEST(JsonFieldKinds, EnumerationsListsAndNestedRecords) {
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

TEST(JsonFieldKinds, KeysAreExactAndUnknownMembersAreSkipped) {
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
    auto syntax = records::read_json_text<One<std::int64_t>>(R"({"v":)");
    ASSERT_FALSE(syntax);
    EXPECT_NE(syntax.error().find("syntax error"), std::string::npos) << syntax.error();
    EXPECT_EQ(syntax.error().find("[json.exception"), std::string::npos) << syntax.error();
}

// The value reader meets members sorted by key, the text reader in text order, so the first
// of two bad members differs.
TEST(JsonReaders, FirstFailureFollowsTheOrderEachReaderMeetsMembers) {
    const char* input = R"({"id":"x","count":"y"})";
    EXPECT_EQ(records::read_json_text<Sample>(input).error(),
              "invalid type: string \"x\", expected i64 at line 1 column 9");
    EXPECT_EQ(records::read_json_value<Sample>(nlohmann::json::parse(input)).error(),
              "invalid type: string \"y\", expected i32");
}

// ---------------------------------------------------------------- the sample record

constexpr const char* kSampleCompact =
    R"({"id":7,"count":-3,"amount":100.0,"active":true,"name":"Zażółć \"gęślą\"\n","status":"accepted",)"
    R"("note":null,"proforma":"realized","language":"de","tags":["a","b"],"parent_id":null,)"
    R"("address":{"city":"Kraków","street":null},"branches":[{"city":"Gdańsk","street":"Długa 1"}]})";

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

    const char* positional =
        R"([7,-3,100,true,"Zażółć \"gęślą\"\n","accepted",null,"realized","de",["a","b"],null,)"
        R"(["Kraków",null],[{"city":"Gdańsk","street":"Długa 1"}]])";
    EXPECT_EQ(records::read_json_text<Sample>(positional), s);
    EXPECT_EQ(records::read_json_value<Sample>(nlohmann::json::parse(positional)), s);
}

TEST(JsonSampleRecord, DefaultsOnlyForMissingKeysNeverForNull) {
    const std::string base = R"("id":1,"count":2,"amount":3,"active":false,"name":"n","status":"draft","address":{"city":"c"})";
    auto minimal = records::read_json_text<Sample>("{" + base + "}");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->language, records::EmailLanguage::en);
    EXPECT_TRUE(minimal->tags.empty());
    EXPECT_FALSE(minimal->parent_id);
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
        auto r = records::read_json_value<Sample>(nlohmann::json::parse("{" + base + "," + c.member + "}"));
        if (*c.expected == '\0')
            EXPECT_TRUE(r) << c.member << ": " << r.error();
        else
            EXPECT_EQ(r ? std::string("read") : r.error(), c.expected) << c.member;
    }
}

TEST(JsonSampleRecord, MissingFieldNamesTheFirstInDeclarationOrder) {
    run_cases({
        {via_value<Sample>, R"({"name":"n","address":{"city":"c"}})", "error missing field `id`"},
        {via_value<Sample>, R"({"id":1,"count":2,"amount":3,"active":true,"status":"draft"})",
         "error missing field `name`"},
        {via_value<Sample>, R"({"id":1,"count":2,"amount":3,"active":true,"name":"n","status":"draft"})",
         "error missing field `address`"},
    });
}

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

// ---------------------------------------------------------------- flatten, alias, skip

TEST(JsonRecordOptions, FlattenedFieldsAliasAndSkippedField) {
    Wrapper w{{"Łódź", std::nullopt}, "L", {}};
    EXPECT_EQ(records::write_json_compact(w), R"({"city":"Łódź","street":null,"label":"L"})");
    w.warnings = {"uwaga"};
    EXPECT_EQ(records::write_json_compact(w), R"({"city":"Łódź","street":null,"label":"L","warnings":["uwaga"]})");
    EXPECT_EQ(records::read_json_text<Wrapper>(records::write_json_compact(w)), w);
    EXPECT_EQ(records::read_json_value<Wrapper>(records::to_json_value(w)), w);

    run_cases({
        {via_value<Wrapper>, R"({"title":"T","city":"C"})", R"(ok {"city":"C","street":null,"label":"T"})"},
        {via_text<Wrapper>, R"({"label":"a","title":"b","city":"C"})",
         "error duplicate field `label` at line 1 column 20"},
        {via_text<Wrapper>, R"({"city":"X","label":"l","city":"Y"})", "error duplicate field `city` at line 1 column 30"},
        {via_value<Wrapper>, R"({"label":"l"})", "error missing field `city`"},
        {via_value<Wrapper>, R"(["C",null,"l"])", "error invalid type: sequence, expected struct Wrapper"},
    });
}

// ---------------------------------------------------------------- writers

TEST(JsonWriters, FloatsControlCharactersAndNonFiniteValues) {
    EXPECT_EQ(records::write_json_compact(One<double>{0.30000000000000004}), R"({"v":0.30000000000000004})");
    EXPECT_EQ(records::write_json_compact(One<double>{-2.0}), R"({"v":-2.0})");
    EXPECT_EQ(records::write_json_compact(One<double>{std::numeric_limits<double>::quiet_NaN()}), R"({"v":null})");
    EXPECT_EQ(records::write_json_compact(One<double>{std::numeric_limits<double>::infinity()}), R"({"v":null})");
    EXPECT_EQ(records::write_json_compact(One<std::string>{std::string("a\tb\x01/\\\"")}),
              R"({"v":"a\tb\u0001/\\\""})");
    // Bytes that are not UTF-8 do not break a reply.
    EXPECT_EQ(records::write_json_compact(One<std::string>{"a\xff"}), "{\"v\":\"a\xef\xbf\xbd\"}");
    EXPECT_EQ(records::write_json_compact(records::Decoded<records::KsefStatus>(records::KsefStatus::draft)),
              R"("draft")");
    EXPECT_EQ(records::write_json_compact(records::Decoded<records::KsefStatus>(records::Unreadable{"<nieczytelna>"})),
              R"({"unreadable":"<nieczytelna>"})");
    EXPECT_EQ(records::write_json_compact(records::Decoded<std::optional<records::ProformaStatus>>(std::nullopt)),
              "null");
}

// The text written straight from a record is the tree's compact dump, byte for byte.
template <class T>
std::string as_text(const T& value) {
    std::string text;
    records::JsonTextOut out(text);
    records::write_json_text(value, out);
    return text;
}

TEST(JsonWriters, TextWrittenStraightFromTheRecordIsTheTreesDump) {
    Sample full = sample();
    full.note = "a\xff\x01";
    full.parent_id = 12;
    full.amount = 1e15;
    Sample empty;
    empty.amount = std::numeric_limits<double>::quiet_NaN();
    for (const Sample& s : {full, empty, Sample{}}) EXPECT_EQ(as_text(s), records::write_json_compact(s));

    // Flattened members and a skipped field, before and after a skip.
    Wrapper w{{"Łódź", std::nullopt}, "L", {}};
    EXPECT_EQ(as_text(w), records::write_json_compact(w));
    w.warnings = {"uwaga", ""};
    EXPECT_EQ(as_text(w), records::write_json_compact(w));

    const std::vector<One<records::Decoded<records::KsefStatus>>> decoded{
        {records::KsefStatus::accepted}, {records::Unreadable{"<nieczytelna \"x\">"}}};
    EXPECT_EQ(as_text(decoded), records::write_json_compact(decoded));
    EXPECT_EQ(as_text(std::vector<Sample>{}), "[]");
    EXPECT_EQ(as_text(std::optional<Address>{}), "null");
    EXPECT_EQ(as_text(One<std::optional<std::optional<std::int64_t>>>{std::optional<std::int64_t>{}}), R"({"v":null})");
    EXPECT_EQ(as_text(One<double>{-2.0}), R"({"v":-2.0})");

    // Values written one after another into one text keep what came before.
    std::string text = "[";
    records::JsonTextOut out(text);
    records::write_json_text(Address{"A", "1"}, out);
    out.raw(",");
    records::write_json_text(Address{"B", std::nullopt}, out);
    out.raw("]");
    EXPECT_EQ(text, R"([{"city":"A","street":"1"},{"city":"B","street":null}])");
}

// The indented text written straight from the record is the tree's indented dump, at any depth.
template <class T>
std::string as_indented_text(const T& value, int level) {
    std::string text;
    records::JsonTextOut out(text, level);
    records::write_json_text(value, out);
    return text;
}

TEST(JsonWriters, IndentedTextWrittenStraightFromTheRecordIsTheTreesDump) {
    Sample full = sample();
    full.note = "a\xff\x01 \"Łódź\"\n";
    full.parent_id = -12;
    full.amount = 1e15;
    Sample empty;
    empty.amount = std::numeric_limits<double>::quiet_NaN();
    for (const Sample& s : {full, empty, Sample{}}) EXPECT_EQ(as_indented_text(s, 0), records::write_json_indented(s));

    Wrapper w{{"Łódź", std::nullopt}, "L", {}};
    EXPECT_EQ(as_indented_text(w, 0), records::write_json_indented(w));
    w.warnings = {"uwaga", ""};
    EXPECT_EQ(as_indented_text(w, 0), records::write_json_indented(w));
    const std::vector<One<records::Decoded<records::KsefStatus>>> decoded{
        {records::KsefStatus::accepted}, {records::Unreadable{"<nieczytelna \"x\">"}}};
    EXPECT_EQ(as_indented_text(decoded, 0), records::write_json_indented(decoded));
    EXPECT_EQ(as_indented_text(std::vector<Sample>{}, 0), "[]");
    EXPECT_EQ(as_indented_text(std::vector<std::vector<Sample>>{{}, {Sample{}}}, 0),
              records::write_json_indented(std::vector<std::vector<Sample>>{{}, {Sample{}}}));
    EXPECT_EQ(as_indented_text(One<std::uint64_t>{18446744073709551615ULL}, 0), "{\n  \"v\": 18446744073709551615\n}");

    // One level down, each line of the element is indented two more spaces after the first.
    std::string nested = records::write_json_indented(full);
    std::string shifted;
    for (const char c : nested) {
        shifted += c;
        if (c == '\n') shifted += "  ";
    }
    EXPECT_EQ(as_indented_text(full, 1), shifted);
}

TEST(JsonMessages, FoundValuesAreShownInFull) {
    EXPECT_EQ(records::format_float_plain(1.0), "1.0");
    EXPECT_EQ(records::format_float_plain(1e21), "1000000000000000000000.0");
    EXPECT_EQ(records::format_float_plain(1.5e-7), "0.00000015");
    EXPECT_EQ(records::format_float_plain(-0.0), "-0.0");
    EXPECT_EQ(records::format_float_plain(123.456), "123.456");
}

// ---------------------------------------------------------------- IPC arguments

TEST(JsonIpcArguments, MissingAndUnreadableArgumentsNameArgumentAndCommand) {
    const auto args = nlohmann::json::parse(R"({"payload":{"street":"x"},"env":"Test","filter":null,"id":4})");
    EXPECT_EQ(records::read_ipc_arg<Address>(args, "payload", "update_company").error(),
              "invalid args `payload` for command `update_company`: missing field `city`");
    EXPECT_EQ(records::read_ipc_arg<Address>(args, "data", "update_company").error(),
              "invalid args `data` for command `update_company`: command update_company missing required key data");
    EXPECT_EQ(records::read_ipc_arg<records::KsefEnvironment>(args, "env", "set_ksef_environment").error(),
              "invalid args `env` for command `set_ksef_environment`: unknown variant `Test`, expected one of "
              "`test`, `demo`, `production`");
    EXPECT_EQ(records::read_ipc_arg<std::int64_t>(args, "id", "get_invoice"), 4);

    EXPECT_EQ(records::read_optional_ipc_arg<std::vector<records::KsefStatus>>(args, "filter", "list_invoices").value(),
              std::nullopt);
    EXPECT_EQ(records::read_optional_ipc_arg<records::Direction>(args, "direction", "list_invoices").value(),
              std::nullopt);
    const auto with_filter = nlohmann::json::parse(R"({"statuses":["draft","synced"],"direction":"x"})");
    EXPECT_EQ(records::read_optional_ipc_arg<std::vector<records::KsefStatus>>(with_filter, "statuses", "list_invoices")
                  .value(),
              std::optional(std::vector{records::KsefStatus::draft, records::KsefStatus::synced}));
    EXPECT_EQ(records::read_optional_ipc_arg<records::Direction>(with_filter, "direction", "list_invoices").error(),
              "invalid args `direction` for command `list_invoices`: unknown variant `x`, expected `issued` or "
              "`received`");
}

}  // namespace
}  // namespace fakton::db::models
