// The company configuration export and import rows.

#include <string>
#include <vector>

#include "app_shell/row_blocks.hpp"
#include "app_shell/row_kit.hpp"
#include "commands/config.hpp"

namespace fakton::app_shell {

namespace {
using namespace row_kit;
}  // namespace

// Adds the two company configuration rows, both run on the worker pool against the managed
// AppState. Export takes no arguments and hands its result straight to `with_state`; import has
// its `json` text checked first and its record turned into JSON.
void add_config_rows(std::vector<CommandRow>& table) {
    const auto rows = std::initializer_list<CommandRow>{
        {"export_config",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_state(state, "export_config",
                               [](app_state::AppState& app) { return commands::config::export_config(app); });
         }},
        {"import_config", Mode::Async, require_arg<std::string>("json", "import_config"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "import_config", [&](app_state::AppState& app) {
                 // `arg` dereferences its read without testing it, so key and type must stay the
                 // same as in the row's `require_arg`.
                 return as_json(commands::config::import_config(app, arg<std::string>(args, "json", "import_config")));
             });
         }},
    };
    table.insert(table.end(), rows.begin(), rows.end());
}

}  // namespace fakton::app_shell
