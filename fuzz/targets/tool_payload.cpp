// An agent's invoice given as JSON text (read as the tool reads a text parameter), then the
// value through the agent and command-line tool steps and as a window argument.
#include "fuzz.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "db/models/invoice_payload_boundary.hpp"
#include "util/json_input.hpp"

void fuzz_one(std::string_view input) {
    using namespace fakton::db::models;
    auto value = fakton::util::parse_json_input(input);
    if (!value) return;
    (void)tool_payload({.from_agent = true}, *value);
    (void)tool_payload({}, *value);
    nlohmann::json args = nlohmann::json::object();
    args["payload"] = std::move(*value);
    args["id"] = 1;
    (void)bind_update_payload_args(args, "update_invoice");
}
