// The update rows (check, install, restart) and the command-line alias rows of the settings
// screen.

#include <memory>
#include <vector>

#include "app_shell/app_restart.hpp"
#include "app_shell/row_blocks.hpp"
#include "app_shell/row_kit.hpp"
#include "commands/cli.hpp"
#include "updates/updater.hpp"
#include "daemon/login_start.hpp"
#include "startup_fixups/prepare.hpp"
#include "usage/usage.hpp"

namespace fakton::app_shell {
namespace {

using namespace row_kit;

CommandResult cli_status_reply(util::Result<commands::cli::CliStatus> status) {
    // The three cli rows share this conversion, so status, install and uninstall answer with the
    // same status shape and the page can redraw from whichever reply it gets.
    return from(as_json(std::move(status)));
}

}  // namespace

void add_update_rows(std::vector<CommandRow>& rows) {
    rows.push_back({"check_for_updates", Mode::Async, {}, [](const ManagedState& state, const json&) -> CommandResult {
                        // usage stays in this local until the check has ended, because
                        // check_for_updates is given just the raw pointer.
                        const auto usage = state.get<usage::UsageInfo>();
                        const auto settings = updates::settings_from_environment(FAKTON_VERSION);
                        return maybe(updates::check_for_updates(settings, usage.get()));
                    }});
    rows.push_back({"install_update", Mode::Async, {}, [](const ManagedState&, const json&) -> CommandResult {
                        // The settings are built afresh from the environment; this row keeps
                        // nothing from an earlier check.
                        return done_coded(updates::install_update(updates::settings_from_environment(FAKTON_VERSION)));
                    }});
    rows.push_back({"restart_for_update", Mode::Sync, {}, [](const ManagedState& state, const json&) -> CommandResult {
                        // The restart object is looked up before anything else. Without it the
                        // command fails here, with the two steps for leaving not yet begun, and
                        // the program goes on as it was.
                        auto shell = need<AppRestart>(state, "app", "restart_for_update");
                        if (!shell) return std::unexpected(shell.error());
                        // This and the login-start step come before restart, since code placed
                        // after a restart cannot be relied on to run.
                        startup_fixups::checkpoint_database_on_exit(state.get<app_state::AppState>());
                        daemon::login_start::stop_kickstart_on_exit();
                        return done((*shell)->restart());
                    }});
    rows.push_back({"cli_get_status", Mode::Async, {}, [](const ManagedState&, const json&) -> CommandResult {
                        return cli_status_reply(commands::cli::cli_get_status(commands::cli::CliHost::current()));
                    }});
    rows.push_back({"cli_install", Mode::Async, {}, [](const ManagedState&, const json&) -> CommandResult {
                        return cli_status_reply(commands::cli::cli_install(commands::cli::CliHost::current()));
                    }});
    rows.push_back({"cli_uninstall", Mode::Async, {}, [](const ManagedState&, const json&) -> CommandResult {
                        return cli_status_reply(commands::cli::cli_uninstall(commands::cli::CliHost::current()));
                    }});
}

}  // namespace fakton::app_shell
