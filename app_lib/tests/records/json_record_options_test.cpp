// The record layer's field options (flatten, alias, skip) and its IPC argument readers.

#include "records/json_record_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fakton::db::models {
namespace {

using namespace json_record_fixtures;

// ---------------------------------------------------------------- flatten, alias, skip

TEST(JsonRecordOptions, FlattenedFieldsAliasAndSkippedField) {
    Wrapper w{{"Łódź", std::nullopt}, "L", {}};
    // The empty `warnings` leaves no key at all, while the empty `street` is still written as
    // null.
    EXPECT_EQ(records::write_json_compact(w), R"({"city":"Łódź","street":null,"label":"L"})");
    w.warnings = {"uwaga"};
    EXPECT_EQ(records::write_json_compact(w), R"({"city":"Łódź","street":null,"label":"L","warnings":["uwaga"]})");
    EXPECT_EQ(records::read_json_text<Wrapper>(records::write_json_compact(w)), w);
    EXPECT_EQ(records::read_json_value<Wrapper>(records::to_json_value(w)), w);

    // Both duplicate rows use the text reader, since a parsed tree keeps one value per key. An
    // alias counts as the same field: `title` after `label` is reported under the name `label`, at
    // column 20, where the quoted `title` ends. The last row shows that a record with a flattened
    // member refuses the array form, which `Sample` accepts.
    run_cases({
        {via_value<Wrapper>, R"({"title":"T","city":"C"})", R"(ok {"city":"C","street":null,"label":"T"})"},
        {via_text<Wrapper>, R"({"label":"a","title":"b","city":"C"})",
         "error duplicate field `label` at line 1 column 20"},
        {via_text<Wrapper>, R"({"city":"X","label":"l","city":"Y"})", "error duplicate field `city` at line 1 column 30"},
        {via_value<Wrapper>, R"({"label":"l"})", "error missing field `city`"},
        {via_value<Wrapper>, R"(["C",null,"l"])", "error invalid type: sequence, expected struct Wrapper"},
    });
}

// ---------------------------------------------------------------- IPC arguments

TEST(JsonIpcArguments, MissingAndUnreadableArgumentsNameArgumentAndCommand) {
    // Each key serves one outcome: `payload` lacks `city`, `env` differs from a known variant only
    // in its capital letter, `filter` is null and `id` is good. `data` and `direction` are left
    // out for the absent cases.
    const auto args = nlohmann::json::parse(R"({"payload":{"street":"x"},"env":"Test","filter":null,"id":4})");
    EXPECT_EQ(records::read_ipc_arg<Address>(args, "payload", "update_company").error(),
              "invalid args `payload` for command `update_company`: missing field `city`");
    // An absent argument has its own message, unlike a present one that lacks a field.
    EXPECT_EQ(records::read_ipc_arg<Address>(args, "data", "update_company").error(),
              "invalid args `data` for command `update_company`: command update_company missing required key data");
    EXPECT_EQ(records::read_ipc_arg<records::KsefEnvironment>(args, "env", "set_ksef_environment").error(),
              "invalid args `env` for command `set_ksef_environment`: unknown variant `Test`, expected one of "
              "`test`, `demo`, `production`");
    EXPECT_EQ(records::read_ipc_arg<std::int64_t>(args, "id", "get_invoice"), 4);

    // For an optional argument, null here and an absent key below both succeed with an empty
    // optional.
    EXPECT_EQ(records::read_optional_ipc_arg<std::vector<records::KsefStatus>>(args, "filter", "list_invoices").value(),
              std::nullopt);
    EXPECT_EQ(records::read_optional_ipc_arg<records::Direction>(args, "direction", "list_invoices").value(),
              std::nullopt);
    const auto with_filter = nlohmann::json::parse(R"({"statuses":["draft","synced"],"direction":"x"})");
    EXPECT_EQ(records::read_optional_ipc_arg<std::vector<records::KsefStatus>>(with_filter, "statuses", "list_invoices")
                  .value(),
              std::optional(std::vector{records::KsefStatus::draft, records::KsefStatus::synced}));
    // Optional covers absence only: a value that is present but unreadable is still an error, not
    // an empty result.
    EXPECT_EQ(records::read_optional_ipc_arg<records::Direction>(with_filter, "direction", "list_invoices").error(),
              "invalid args `direction` for command `list_invoices`: unknown variant `x`, expected `issued` or "
              "`received`");
}

// ---------------------------------------------------------------- tool arguments

struct Site {
    std::string label;
    // Nested, not flattened, so its keys lie one level down and a misspelt key can be tried at
    // either depth.
    Address address;
    bool operator==(const Site&) const = default;
    static const auto& json_spec() {
        static const auto spec = records::json_record<Site>("Site", records::field("label", &Site::label),
                                                            records::field("address", &Site::address));
        return spec;
    }
};

// "ok <compact output>" or "error <message>", with the field it names after "@".
template <class T>
std::string traced(const std::expected<T, records::JsonReadFailure>& read) {
    if (read) return "ok " + records::write_json_compact(*read);
    // Without a field the "@" part is left out too; with the field `label` the string ends in "
    // @label".
    return "error " + read.error().message + (read.error().field.empty() ? "" : " @" + read.error().field);
}
template <class T>
std::string arguments_text(std::string_view input) {
    // Reading from the text lets the message end with a line and column.
    return traced(records::read_json_arguments_traced<T>(input));
}
template <class T>
std::string arguments_value(std::string_view input) {
    // The same reader given a parsed tree: the faults are the same but have no position.
    return traced(records::read_json_arguments_traced<T>(nlohmann::json::parse(input)));
}
template <class T>
std::string plain_text(std::string_view input) {
    // Unlike the argument readers, this one and `plain_value` pass over unknown keys.
    return traced(records::read_json_text_traced<T>(input));
}
template <class T>
std::string plain_value(std::string_view input) {
    return traced(records::read_json_value_traced<T>(nlohmann::json::parse(input)));
}

// A tool's arguments name a misspelt key at any depth, and at the top before any fault of the
// values beside it; the other readers skip it and meet the fault.
TEST(JsonToolArguments, AnUnknownKeyIsNamedAtAnyDepthAndFirstAtTheTop) {
    // Two faults at once, with the number in `label` standing before the misspelt key. The
    // argument readers still name `lable` (column 18), so top-level keys are checked ahead of
    // values; the plain readers stop at the 5 (column 10).
    constexpr const char* kMisspelt = R"({"label":5,"lable":"x","address":{"city":"C"}})";
    // The only fault is one level down. The failure's field is then `address`, the member that
    // holds the unknown key, and the message itself names `town`. The plain text reader drops
    // `town` and succeeds.
    constexpr const char* kNested = R"({"label":"l","address":{"city":"C","town":"T"}})";
    // Each argument input runs as text and as a tree, so the two messages can be seen to differ
    // only by position. The last row is text only, because parsing it into a tree would throw at
    // the `x`.
    run_cases({
        {arguments_text<Site>, R"({"label":"l","address":{"city":"C"}})",
         R"(ok {"label":"l","address":{"city":"C","street":null}})"},
        {arguments_value<Site>, R"({"label":"l","address":{"city":"C"}})",
         R"(ok {"label":"l","address":{"city":"C","street":null}})"},
        {arguments_text<Site>, kMisspelt,
         "error unknown field `lable`, expected one of `label`, `address` at line 1 column 18"},
        {arguments_value<Site>, kMisspelt, "error unknown field `lable`, expected one of `label`, `address`"},
        {plain_text<Site>, kMisspelt, "error invalid type: integer `5`, expected a string at line 1 column 10 @label"},
        {plain_value<Site>, kMisspelt, "error invalid type: integer `5`, expected a string @label"},
        {arguments_text<Site>, kNested,
         "error unknown field `town`, expected one of `city`, `street` at line 1 column 41 @address"},
        {arguments_value<Site>, kNested, "error unknown field `town`, expected one of `city`, `street` @address"},
        {plain_text<Site>, kNested, R"(ok {"label":"l","address":{"city":"C","street":null}})"},
        {arguments_text<Site>, R"({"label":"l","address":{"city":"C"}} x)",
         "error trailing characters at line 1 column 38"},
    });
}

}  // namespace
}  // namespace fakton::db::models
