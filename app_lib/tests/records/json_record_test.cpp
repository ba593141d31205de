#include "records/json_record_fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <limits>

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

// A table of records read back: each row under the field list, as the page reads it.
template <class T>
std::vector<nlohmann::ordered_json> table_objects(const std::vector<T>& values, std::string& text) {
    text.clear();
    records::JsonTextOut out(text, records::JsonTextOut::Ascii{});
    records::write_json_table_text(std::span<const T>(values), out);
    const auto table = nlohmann::ordered_json::parse(text);
    std::vector<nlohmann::ordered_json> objects;
    for (const auto& row : table.at("rows")) {
        EXPECT_EQ(row.size(), table.at("fields").size());
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (std::size_t i = 0; i < row.size(); ++i) object[table.at("fields")[i].get<std::string>()] = row[i];
        objects.push_back(std::move(object));
    }
    return objects;
}

TEST(JsonWriters, ATablesRowsReadUnderItsFieldListAreTheRecordsObjects) {
    Sample full = sample();
    full.note = "a\xff\x01 \"Łódź\"\n\t\\ \xf0\x9f\x98\x80";
    full.parent_id = -12;
    full.amount = 1e15;
    Sample empty;
    empty.amount = std::numeric_limits<double>::quiet_NaN();
    Sample fraction;
    fraction.amount = 0.30000000000000004;
    fraction.active = true;
    const std::vector<One<records::Decoded<records::KsefStatus>>> decoded{
        {records::KsefStatus::accepted}, {records::Unreadable{"<nieczytelna \"ż\">"}}};
    using MaybeProforma = records::Decoded<std::optional<records::ProformaStatus>>;
    const std::vector<One<MaybeProforma>> nullable{{MaybeProforma(std::optional<records::ProformaStatus>{})},
                                                   {MaybeProforma(records::ProformaStatus::realized)}};
    std::string text;
    struct Case {
        const char* name;
        std::vector<nlohmann::ordered_json> objects;  // as read from the table
        std::vector<std::string> expected;            // each record's object text
        std::string text;
    };
    std::vector<Case> cases;
    const auto add = [&](const char* name, const auto& values) {
        Case c{name, table_objects(values, text), {}, text};
        for (const auto& value : values) c.expected.push_back(records::write_json_compact(value));
        cases.push_back(std::move(c));
    };
    add("every kind of field, nulls, escapes, letters beyond ASCII and U+FFFF, bytes not UTF-8",
        std::vector<Sample>{full, empty, fraction, Sample{}});
    add("enumerations known and unreadable", decoded);
    add("an enumeration that may be null", nullable);
    add("no records", std::vector<Sample>{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole table is ASCII, what the window's bridge carries at one byte a letter.
        EXPECT_TRUE(std::all_of(c.text.begin(), c.text.end(), [](char ch) { return ch > 0 && ch < 0x7f; })) << c.text;
        ASSERT_EQ(c.objects.size(), c.expected.size());
        // The same keys in the same order with the same values (ordered objects compare in order).
        for (std::size_t i = 0; i < c.objects.size(); ++i)
            EXPECT_EQ(c.objects[i], nlohmann::ordered_json::parse(c.expected[i])) << "record " << i;
    }
    EXPECT_EQ(cases[3].text, R"({"fields":["id","count","amount","active","name","status","note","proforma",)"
                             R"("language","tags","parent_id","address","branches"],"rows":[]})");

    // A field left out of some records would shift the values after it: such a record has no table.
    EXPECT_THROW(table_objects(std::vector<Wrapper>{{{"Łódź", std::nullopt}, "L", {}}}, text), std::logic_error);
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
