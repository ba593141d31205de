/*
 * Pins how a nested optional member of a JSON record is read: a missing member leaves the outer
 * optional empty, null fills the outer with an empty inner, and a number fills both. The inputs
 * are parsed to a generic value first, then converted through the spec of `Patch`.
 */
#include "cases.hpp"

namespace fakton::db::models {
namespace {

// A field of an update request: missing keeps, null clears, a value sets.
struct Patch {
    std::optional<std::optional<std::int32_t>> days;
    bool operator==(const Patch&) const = default;
    static const auto& json_spec() {
        static const auto spec = records::json_record<Patch>("Patch", records::field("days", &Patch::days));
        return spec;
    }
};

TEST(UpdateField, MissingNullAndValueAreThreeStates) {
    using Days = std::optional<std::optional<std::int32_t>>;
    struct Row {
        const char* input;
        Days expected;
    };
    for (const auto& row : std::vector<Row>{
             {"{}", std::nullopt},
             {R"({"days":null})", Days(std::in_place)},
             {R"({"days":14})", Days(14)},
             {"[null]", Days(std::in_place)},
         }) {
        auto r = records::read_json_value<Patch>(nlohmann::json::parse(row.input));
        ASSERT_TRUE(r) << row.input << ": " << r.error();
        EXPECT_EQ(r->days, row.expected) << row.input;
    }
    // The input is an already parsed value, so these messages end without a line and column. A
    // fraction such as 1.5 is refused, not rounded.
    EXPECT_EQ(records::read_json_value<Patch>(nlohmann::json::parse(R"({"days":1.5})")).error(),
              "invalid type: floating point `1.5`, expected i32");
    // An array must still hold the element: null there clears.
    EXPECT_EQ(records::read_json_value<Patch>(nlohmann::json::parse("[]")).error(),
              "invalid length 0, expected struct Patch with 1 elements");
}

}  // namespace
}  // namespace fakton::db::models
