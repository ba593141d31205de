// The backup rows: the archive export (and, beside it, the restore).

#include <string>
#include <vector>

#include "app_shell/row_blocks.hpp"
#include "app_shell/row_kit.hpp"
#include "backup/backup.hpp"

namespace fakton::app_shell {

namespace {
using namespace row_kit;
}  // namespace

// Adds the archive export row, whose body runs on the worker pool once `destination` has been read
// as a string. It needs both the managed AppState and the EventSink; if either is not registered,
// the call is refused and no export starts.
void add_backup_rows(std::vector<CommandRow>& table) {
    const auto rows = std::initializer_list<CommandRow>{
        {"export_data", Mode::Async, require_arg<std::string>("destination", "export_data"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_sink(state, "export_data",
                                        [&](app_state::AppState& app, core_events::EventSink& sink) {
                                            // `args` is passed on whole, although the row's check
                                            // has read only `destination`.
                                            return backup::export_data(app, sink, args);
                                        });
         }},
    };
    table.insert(table.end(), rows.begin(), rows.end());
}

}  // namespace fakton::app_shell
