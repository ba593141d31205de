// The restore row: a backup archive read back into the open database.

#include <string>
#include <vector>

#include "app_shell/row_blocks.hpp"
#include "app_shell/row_kit.hpp"
#include "backup/restore.hpp"

namespace fakton::app_shell {

namespace {
using namespace row_kit;
}  // namespace

void add_restore_rows(std::vector<CommandRow>& table) {
    table.push_back({"import_data", Mode::Async, require_arg<std::string>("path", "import_data"),
                     [](const ManagedState& state, const json& args) -> CommandResult {
                         // The body is given the whole state and not a pool with a company, so
                         // this row itself does not ask for an active company.
                         return with_state_and_sink(state, "import_data",
                                                    [&](app_state::AppState& app, core_events::EventSink& sink) {
                                                        // args goes on unparsed: the row's check asks for a
                                                        // string under "path", and import_data takes the
                                                        // JSON object itself.
                                                        return as_json(backup::import_data(app, sink, args));
                                                    });
                     }});
}

}  // namespace fakton::app_shell
