// The writers of the record layer: numbers and text as the tree writes them, and the text
// written straight from a record against the tree's dumps.

#include "records/json_record_fixtures.hpp"

#include <limits>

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
