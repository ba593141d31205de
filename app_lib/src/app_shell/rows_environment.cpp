// The environment switch row.

#include "app_shell/environment_switch.hpp"
#include "app_shell/row_blocks.hpp"
#include "app_shell/row_kit.hpp"

namespace fakton::app_shell {
namespace {

using namespace row_kit;

constexpr std::string_view kSwitch = "switch_environment";

}  // namespace

void add_environment_rows(std::vector<CommandRow>& table) {
    table.push_back({kSwitch, Mode::Async, require_arg<db::KsefEnvironment>("environment", kSwitch),
                     [](const ManagedState& state, const json& args) -> CommandResult {
                         return with_state_and_sink(
                             state, kSwitch, [&](AppState& app, core_events::EventSink& sink) -> Result<ordered_json> {
                                 auto now = switch_environment(app, sink,
                                                               arg<db::KsefEnvironment>(args, "environment", kSwitch));
                                 if (!now) return std::unexpected(std::move(now.error()));
                                 return ordered_json(std::string(db::to_code(*now)));
                             });
                     }});
}

}  // namespace fakton::app_shell
