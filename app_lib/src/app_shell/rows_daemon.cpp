// The page's background-work rows: start and stop through the host, the emergency switch and
// the status report.

#include "app_shell/daemon_host.hpp"
#include "app_shell/row_blocks.hpp"
#include "app_shell/row_kit.hpp"
#include "db/prefs.hpp"
#include "util/log.hpp"

namespace fakton::app_shell {
namespace {

using namespace row_kit;

// Builds the rows that control background work, all run on the worker pool. Start and stop pass a
// guard that may refuse with a sentence, then send a command to the managed DaemonHost. The switch
// only stores a preference and sends the host nothing, while status combines AppState, the host
// and the system's login-start access in one record. Each name here serves both as the row's key
// and in its refusals.
constexpr std::string_view kStart = "daemon_start";
constexpr std::string_view kStop = "daemon_stop";
constexpr std::string_view kDisabled = "set_daemon_disabled";
constexpr std::string_view kStatus = "daemon_status";

}  // namespace

void add_daemon_rows(std::vector<CommandRow>& table) {
    table.push_back({kStart, Mode::Async, {}, [](const ManagedState& state, const json&) -> CommandResult {
                         auto app = need<app_state::AppState>(state, "state", kStart);
                         if (!app) return std::unexpected(app.error());
                         auto host = need<DaemonHost>(state, "host", kStart);
                         if (!host) return std::unexpected(host.error());
                         // Asked before sending, so a start with a reason against it never reaches
                         // the host. The full stop is added here, after the reason text.
                         if (auto reason = disabled_reason((*app)->db()))
                             return fail("Praca w tle w demonie jest wyłączona: " + *reason + ".");
                         return done((*host)->send(daemon::HostCommand::Start));
                     }});
    table.push_back({kStop, Mode::Async, {}, [](const ManagedState& state, const json&) -> CommandResult {
                         // Stop needs only the host: neither a missing AppState nor a disabled
                         // reason blocks it.
                         auto host = need<DaemonHost>(state, "host", kStop);
                         if (!host) return std::unexpected(host.error());
                         if (auto refused = daemon_stop_refusal((*host)->state())) return fail(std::move(*refused));
                         return done((*host)->send(daemon::HostCommand::Stop));
                     }});
    table.push_back({kDisabled, Mode::Async, require_arg<bool>("disabled", kDisabled),
                     [](const ManagedState& state, const json& args) -> CommandResult {
                         // The return type is spelled out because the error and null returns
                         // differ in type, which a lambda cannot deduce.
                         return with_state(state, kDisabled, [&](app_state::AppState& app) -> util::Result<json> {
                             const bool disabled = arg<bool>(args, "disabled", kDisabled);
                             auto stored = db::set_pref_bool(app.db(), db::pref_keys::daemon_disabled, disabled);
                             // A failed write answers with its error and skips the log line, so
                             // the log records only stored changes.
                             if (!stored) return std::unexpected(std::move(stored.error()));
                             util::log::get(kDaemonCommandsTarget)
                                 ->info("Tryb awaryjny pracy w tle {}", disabled ? "włączony" : "wyłączony");
                             return json(nullptr);
                         });
                     }});
    table.push_back({kStatus, Mode::Async, {}, [](const ManagedState& state, const json&) -> CommandResult {
                         auto app = need<app_state::AppState>(state, "state", kStatus);
                         if (!app) return std::unexpected(app.error());
                         auto host = need<DaemonHost>(state, "host", kStatus);
                         if (!host) return std::unexpected(host.error());
                         return records::to_ordered_json(daemon_status(**app, **host, LoginStartAccess::system()));
                     }});
}

}  // namespace fakton::app_shell
