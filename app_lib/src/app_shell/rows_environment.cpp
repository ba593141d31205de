// The environment switch and background mode rows.

#include "app_shell/background_mode.hpp"
#include "app_shell/daemon_host.hpp"
#include "app_shell/environment_switch.hpp"
#include "app_shell/row_blocks.hpp"
#include "app_shell/row_kit.hpp"

namespace fakton::app_shell {
namespace {

using namespace row_kit;

constexpr std::string_view kSwitch = "switch_environment";
constexpr std::string_view kMode = "set_background_mode";

}  // namespace

// Appends two rows to the caller's table and leaves the rows already there alone. Each row gives
// one name to its argument check, its handler and the argument read, so an error names the command
// the page called.
void add_environment_rows(std::vector<CommandRow>& table) {
    table.push_back({kSwitch, Mode::Async, require_arg<records::KsefEnvironment>("environment", kSwitch),
                     [](const ManagedState& state, const json& args) -> CommandResult {
                         return with_state_and_sink(
                             state, kSwitch,
                             [&](app_state::AppState& app, core_events::EventSink& sink) -> util::Result<ordered_json> {
                                 // The host is fetched with `get`, not `need`, so this handler has
                                 // no error return of its own for it. The pointer it holds is
                                 // handed on as it is, unlike in the mode row below, which ends
                                 // with an error.
                                 auto host = state.get<DaemonHost>();
                                 auto now = switch_environment(
                                     app, sink, arg<records::KsefEnvironment>(args, "environment", kSwitch),
                                     host.get());
                                 if (!now) return std::unexpected(std::move(now.error()));
                                 // The answer is the code of the environment that the switch
                                 // returned, not an echo of the argument.
                                 return ordered_json(std::string(records::to_code(*now)));
                             });
                     }});
    // The host registers itself as the `ModeHost` it is.
    table.push_back({kMode, Mode::Async, require_arg<db::BackgroundMode>("mode", kMode),
                     [](const ManagedState& state, const json& args) -> CommandResult {
                         // Both lookups must be tested before the call below, which dereferences
                         // twice: once for the result, once for the handle inside it.
                         auto app = need<app_state::AppState>(state, "state", kMode);
                         if (!app) return std::unexpected(app.error());
                         auto host = need<ModeHost>(state, "daemon_host", kMode);
                         if (!host) return std::unexpected(host.error());
                         auto info = set_background_mode(**app, **host, arg<db::BackgroundMode>(args, "mode", kMode));
                         // A failed mode change goes out through `from_coded`, while a missing
                         // state or host above is returned as it came from `need`.
                         if (!info) return from_coded(std::unexpected(std::move(info.error())));
                         return records::to_ordered_json(*info);
                     }});
}

}  // namespace fakton::app_shell
