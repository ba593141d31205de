// The writers of the record layer: numbers and text as the tree writes them, and the text
// written straight from a record against the tree's dumps.

#include "records/json_record_fixtures.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fakton::db::models {
namespace {

using namespace json_record_fixtures;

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

// A table's text read back as the page reads it: each row under the field list, a coded
// column's value the element of its list at the row's index.
std::vector<nlohmann::ordered_json> objects_of_table(const std::string& text) {
    const auto table = nlohmann::ordered_json::parse(text);
    const auto& fields = table.at("fields");
    const bool coded = table.contains("values");
    const nlohmann::ordered_json& lists = coded ? table.at("values") : nlohmann::ordered_json();
    if (coded) {
        EXPECT_EQ(lists.size(), fields.size());
    }
    std::vector<nlohmann::ordered_json> objects;
    for (const auto& row : table.at("rows")) {
        EXPECT_EQ(row.size(), fields.size());
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (std::size_t i = 0; i < row.size(); ++i)
            object[fields[i].get<std::string>()] =
                !coded || lists[i].is_null() ? row[i] : lists[i].at(row[i].get<std::size_t>());
        objects.push_back(std::move(object));
    }
    return objects;
}

template <class T>
std::vector<nlohmann::ordered_json> table_objects(const std::vector<T>& values, std::string& text) {
    text.clear();
    records::JsonTextOut out(text, records::JsonTextOut::Ascii{});
    records::write_json_table_text(std::span<const T>(values), out);
    return objects_of_table(text);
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

template <class T>
std::vector<nlohmann::ordered_json> coded_table_objects(const std::vector<T>& values,
                                                        std::span<const std::string_view> coded, std::string& text) {
    text.clear();
    records::JsonTextOut out(text, records::JsonTextOut::Ascii{});
    records::write_json_coded_table_text(std::span<const T>(values), coded, out);
    return objects_of_table(text);
}

TEST(JsonWriters, ACodedTablesRowsReadThroughItsValueListsAreTheRecordsObjects) {
    Sample full = sample();
    full.note = "a\xff\x01 \"Łódź\"\n\t\\ \xf0\x9f\x98\x80";
    full.parent_id = -12;
    Sample other = full;
    other.id = 8;
    other.name = "Łódź";
    other.address = {"Gdańsk", "Długa 1"};
    Sample empty;
    empty.amount = std::numeric_limits<double>::quiet_NaN();
    // Coded columns of every kind: text, a code, a flag, a number, an optional, a list and a
    // record, the last two holding commas of their own.
    const std::vector<std::string_view> coded{"name", "status", "active", "amount", "proforma", "tags", "address"};
    const std::vector<Sample> samples{full, other, full, empty, Sample{}, other};
    const std::vector<One<records::Decoded<records::KsefStatus>>> decoded{
        {records::KsefStatus::accepted},
        {records::Unreadable{"<nieczytelna \"ż\">"}},
        {records::KsefStatus::accepted}};
    const std::vector<std::string_view> v_coded{"v"};
    std::string text;
    struct Case {
        const char* name;
        std::vector<nlohmann::ordered_json> objects;
        std::vector<std::string> expected;
        std::string text;
    };
    std::vector<Case> cases;
    const auto add = [&](const char* name, const auto& values, std::span<const std::string_view> columns) {
        Case c{name, coded_table_objects(values, columns, text), {}, text};
        for (const auto& value : values) c.expected.push_back(records::write_json_compact(value));
        cases.push_back(std::move(c));
    };
    add("repeated records, every kind of column coded", samples, coded);
    add("enumerations known and unreadable", decoded, v_coded);
    add("no column coded", samples, std::span<const std::string_view>{});
    add("no records", std::vector<Sample>{}, coded);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(std::all_of(c.text.begin(), c.text.end(), [](char ch) { return ch > 0 && ch < 0x7f; })) << c.text;
        ASSERT_EQ(c.objects.size(), c.expected.size());
        for (std::size_t i = 0; i < c.objects.size(); ++i)
            EXPECT_EQ(c.objects[i], nlohmann::ordered_json::parse(c.expected[i])) << "record " << i;
    }

    // Each value once, in the order the rows first give it; a column written as it is has none.
    const auto table = nlohmann::ordered_json::parse(cases[0].text);
    using ordered = nlohmann::ordered_json;
    EXPECT_EQ(table["values"][4], ordered::array({full.name, other.name, ""}));
    EXPECT_EQ(table["values"][3], ordered::array({true, false}));
    EXPECT_EQ(table["values"][11],
              ordered::parse(R"([{"city":"Kraków","street":null},{"city":"Gdańsk","street":"Długa 1"},)"
                             R"({"city":"","street":null}])"));
    EXPECT_TRUE(table["values"][0].is_null());
    EXPECT_EQ(table["rows"][2][4], 0);
    EXPECT_EQ(table["rows"][5][11], 1);
    EXPECT_EQ(cases[3].text, R"({"fields":["id","count","amount","active","name","status","note","proforma",)"
                             R"("language","tags","parent_id","address","branches"],"rows":[],)"
                             R"("values":[null,null,[],[],[],[],null,[],null,[],null,[],null]})");

    // A column that is no field, and a field left out of some records, are the caller's mistakes.
    const std::vector<std::string_view> unknown{"nmae"};
    EXPECT_THROW(coded_table_objects(samples, unknown, text), std::logic_error);
    const std::vector<std::string_view> label{"label"};
    EXPECT_THROW(coded_table_objects(std::vector<Wrapper>{{{"Łódź", std::nullopt}, "L", {}}}, label, text),
                 std::logic_error);
}

// A coded column's indexes read from their text: the same count of base-64 digits a record.
std::vector<std::size_t> code_indexes(const nlohmann::ordered_json& codes, std::size_t count) {
    constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const auto text = codes.get<std::string>();
    std::vector<std::size_t> indexes;
    if (count == 0) return indexes;
    EXPECT_EQ(text.size() % count, 0U) << text;
    const std::size_t width = text.size() / count;
    for (std::size_t r = 0; r < count; ++r) {
        std::size_t index = 0;
        for (std::size_t d = 0; d < width; ++d) index = index * 64 + digits.find(text[r * width + d]);
        indexes.push_back(index);
    }
    return indexes;
}

// A column table read back record by record: each record's object of the table's fields, in
// their order, a value from its row of every column.
std::vector<nlohmann::ordered_json> objects_of_columns(const std::string& text) {
    const auto table = nlohmann::ordered_json::parse(text);
    std::vector<nlohmann::ordered_json> objects(table["count"].get<std::size_t>(), nlohmann::ordered_json::object());
    for (std::size_t f = 0; f < table["fields"].size(); ++f) {
        const auto& column = table["columns"][f];
        const std::string key = table["fields"][f].get<std::string>();
        const auto indexes = column.contains("codes") ? code_indexes(column["codes"], objects.size())
                                                      : std::vector<std::size_t>(objects.size(), 0);
        for (std::size_t r = 0; r < objects.size(); ++r) {
            if (column.is_array())
                objects[r][key] = column.at(r);
            else
                objects[r][key] = column["values"].at(indexes[r]);
        }
    }
    return objects;
}

template <class T>
std::vector<nlohmann::ordered_json> columns_objects(const std::vector<T>& values, std::span<const std::string_view> fields,
                                                    std::span<const std::string_view> coded, std::string& text) {
    text.clear();
    records::JsonTextOut out(text, records::JsonTextOut::Ascii{});
    records::write_json_columns_text(std::span<const T>(values), fields, coded, out);
    return objects_of_columns(text);
}

// Around the counts of values where an index takes one digit more: every record reads back its
// own value and the indexes take that many digits each.
TEST(JsonWriters, ACodedColumnsIndexesTakeTheDigitsItsValuesNeed) {
    const std::vector<std::string_view> name{"name"};
    for (const auto& [values, digits] :
         std::vector<std::pair<std::size_t, std::size_t>>{{1, 0}, {2, 1}, {64, 1}, {65, 2}, {4096, 2}, {4097, 3}}) {
        SCOPED_TRACE(values);
        std::vector<Sample> samples(values + 1);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i].name = "n" + std::to_string(i % values);
        std::string text;
        const auto objects = columns_objects(samples, name, name, text);
        ASSERT_EQ(objects.size(), samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(objects[i]["name"], samples[i].name) << i;
        const auto column = nlohmann::ordered_json::parse(text)["columns"][0];
        EXPECT_EQ(column["values"].size(), values);
        EXPECT_EQ(column.contains("codes") ? column["codes"].get<std::string>().size() : 0, samples.size() * digits);
    }
}

TEST(JsonWriters, AColumnTablesRowsAreTheRecordsChosenFields) {
    Sample full = sample();
    full.note = "a\xff\x01 \"Łódź\"\n\t\\ \xf0\x9f\x98\x80";
    full.parent_id = -12;
    Sample other = full;
    other.id = 8;
    other.name = "Łódź";
    other.address = {"Gdańsk", "Długa 1"};
    other.active = false;
    Sample empty;
    empty.amount = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Sample> samples{full, other, full, empty, Sample{}, other};
    // Fields out of their record order and some left out; coded columns of every kind: text, a
    // code, a flag, a number, an optional, a list and a record, the last two holding commas.
    const std::vector<std::string_view> fields{"status", "id", "name", "note", "tags", "address", "active", "amount",
                                               "proforma", "parent_id"};
    const std::vector<std::string_view> coded{"name", "status", "active", "amount", "proforma", "tags", "address"};
    const std::vector<std::string_view> all_fields{"id",       "count", "amount",    "active",  "name",
                                                   "status",   "note",  "proforma",  "language", "tags",
                                                   "parent_id", "address", "branches"};
    std::string text;
    struct Case {
        const char* name;
        std::vector<nlohmann::ordered_json> objects;
        std::vector<nlohmann::ordered_json> expected;
        std::string text;
    };
    std::vector<Case> cases;
    const auto add = [&](const char* name, const std::vector<Sample>& values, std::span<const std::string_view> chosen,
                         std::span<const std::string_view> columns) {
        Case c{name, columns_objects(values, chosen, columns, text), {}, text};
        for (const auto& value : values) {
            const auto whole = nlohmann::ordered_json::parse(records::write_json_compact(value));
            nlohmann::ordered_json object = nlohmann::ordered_json::object();
            for (const std::string_view key : chosen) object[std::string(key)] = whole.at(std::string(key));
            c.expected.push_back(std::move(object));
        }
        cases.push_back(std::move(c));
    };
    add("chosen fields, every kind of column coded", samples, fields, coded);
    add("every field, none coded", samples, all_fields, std::span<const std::string_view>{});
    add("no records", std::vector<Sample>{}, fields, coded);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(std::all_of(c.text.begin(), c.text.end(), [](char ch) { return ch > 0 && ch < 0x7f; })) << c.text;
        ASSERT_EQ(c.objects.size(), c.expected.size());
        // The same keys in the same order with the same values (ordered objects compare in order).
        for (std::size_t i = 0; i < c.objects.size(); ++i) EXPECT_EQ(c.objects[i], c.expected[i]) << "record " << i;
    }

    // Each value once, in the order the records first give it; one value for all, no indexes.
    using ordered = nlohmann::ordered_json;
    const auto table = ordered::parse(cases[0].text);
    EXPECT_EQ(table["columns"][2], (ordered{{"values", ordered::array({full.name, other.name, ""})},
                                            {"codes", "ABACCB"}}));
    EXPECT_EQ(table["columns"][6], ordered::parse(R"({"values":[true,false],"codes":"ABABBB"})"));
    EXPECT_EQ(table["columns"][1], ordered::array({full.id, other.id, full.id, empty.id, 0, other.id}));
    const std::vector<Sample> twice{full, full};
    const auto same = ordered::parse([&] {
        std::string one;
        records::JsonTextOut out(one, records::JsonTextOut::Ascii{});
        records::write_json_columns_text(std::span<const Sample>(twice), fields, coded, out);
        return one;
    }());
    EXPECT_EQ(same["columns"][0], ordered::parse(R"({"values":["accepted"]})"));
    EXPECT_EQ(same["columns"][1], ordered::array({full.id, full.id}));
    EXPECT_EQ(cases[2].text, R"({"count":0,"fields":["status","id","name","note","tags","address","active","amount",)"
                             R"("proforma","parent_id"],"columns":[{"values":[],"codes":""},[],{"values":[],"codes":""},[],)"
                             R"({"values":[],"codes":""},{"values":[],"codes":""},{"values":[],"codes":""},)"
                             R"({"values":[],"codes":""},{"values":[],"codes":""},[]]})");

    // A column that is no field, a coded one not among the columns, and a field left out of
    // some records, are the caller's mistakes.
    const std::vector<std::string_view> unknown{"nmae"};
    EXPECT_THROW(columns_objects(samples, unknown, std::span<const std::string_view>{}, text), std::logic_error);
    const std::vector<std::string_view> id_only{"id"};
    EXPECT_THROW(columns_objects(samples, id_only, coded, text), std::logic_error);
    const std::vector<std::string_view> label{"label"};
    EXPECT_THROW(columns_objects(std::vector<Wrapper>{{{"Łódź", std::nullopt}, "L", {}}}, label, label, text),
                 std::logic_error);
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

}  // namespace
}  // namespace fakton::db::models
