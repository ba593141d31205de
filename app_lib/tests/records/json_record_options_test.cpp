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
