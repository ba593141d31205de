// An agent's invoice given as JSON text, and the same value as a window argument.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/models/invoice_payload_boundary.hpp"
#include "util/json_input.hpp"

void fuzz_one(std::string_view input) {
    using namespace fakton::db::models;
    // The agent note goes to standard error; keep the run quiet.
    static const bool quiet = std::freopen("/dev/null", "w", stderr) != nullptr;
    (void)quiet;
    (void)tool_payload({.from_agent = true}, nlohmann::json(std::string(input)));
    auto value = fakton::util::parse_json_input(input);
    if (!value) return;
    (void)tool_payload({}, *value);
    nlohmann::json args = nlohmann::json::object();
    args["payload"] = std::move(*value);
    args["id"] = 1;
    (void)bind_update_payload_args(args, "update_invoice");
}
