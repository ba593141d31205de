#pragma once

// The window's side of background work: the host that prepares the ground (close notice,
// background mode, emergency switch, command-line update, login-start entry check) and then
// runs the supervisor, which hands the work to a daemon or does it in this process. It
// publishes the supervisor's state to the page, passes the page's start and stop requests on,
// tells whether a manual sync or send can go to the daemon, shows the one-time close notice
// and stops, at exit, the daemon that follows the window unless the background mode keeps it.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_shell/background_mode.hpp"
#include "daemon/host.hpp"
#include "daemon_link/client.hpp"
#include "daemon_link/login_entry.hpp"
#include "db/enums.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::background {
class BackgroundWork;
}
namespace fakton::core_events {
class EventSink;
}
namespace fakton::db {
class Pool;
}

namespace fakton::app_shell {

class ManagedState;

inline constexpr std::string_view kDaemonHostTarget = "app_lib::startup::daemon_host";

// ---------------------------------------------------------------- the pure rules

// FAKTON_NO_DAEMON set means exactly "1" once trimmed.
bool no_daemon_variable_set();

// Why hosting a daemon is off: the variable first (the preference is then not looked at), then
// the preference or its read failure (logged).
std::optional<std::string> disabled_reason_with(bool variable_set, const util::Result<bool>& daemon_disabled);

struct HostingPreference {
    std::optional<std::string> disabled_reason;
    bool daemon_disabled = false;  // the stored value; false when it could not be read
};
HostingPreference hosting_preference(const db::Pool& pool);
std::optional<std::string> disabled_reason(const db::Pool& pool);

struct LauncherChoice {
    bool via_entry = false;
    std::optional<std::string> notice;
    bool operator==(const LauncherChoice&) const = default;
};
// Through the login-start entry only in "always" with an installed entry.
LauncherChoice choose_launcher(const util::Result<db::BackgroundMode>& mode,
                               const std::function<util::Result<daemon_link::LoginStartStatus>()>& status);

// Why a daemon may outlive the window; none in with_app.
std::optional<std::string> keeps_running_without_window(const util::Result<db::BackgroundMode>& mode);

// Whether the close notice is due: in until_logout and always while it was not shown. A failed
// read is the error (the caller logs it and takes false).
util::Result<bool> close_notice_due_with(const util::Result<db::BackgroundMode>& mode, const util::Result<bool>& shown);

// Why the page's stop is refused in this state; none when it goes to the supervisor (starting,
// running, disconnected).
std::optional<std::string> daemon_stop_refusal(const daemon::HostState& state);

// ---------------------------------------------------------------- the host

// What the host reaches of the system; tests give their own.
struct HostSeams {
    std::function<background::BackgroundWork(std::shared_ptr<app_state::AppState>,
                                             std::shared_ptr<core_events::EventSink>)>
        spawn_work;
    // The command-line program's update at start (external programs, the file system).
    std::function<void()> update_cli;
    std::function<std::optional<std::filesystem::path>()> cli_path;
    std::shared_ptr<const daemon_link::Entry> entry;
    std::function<util::Result<daemon_link::LoginStartStatus>()> entry_status;
    std::string version;
    std::uint32_t pid = 0;
    daemon::HostTimes times{};
    std::chrono::milliseconds exit_limit{8'000};
    static HostSeams system();
};

class DaemonHost final : public ModeHost {
public:
    ~DaemonHost() override;
    DaemonHost(const DaemonHost&) = delete;
    DaemonHost& operator=(const DaemonHost&) = delete;

    // Builds the channels, starts the state emitter and the supervisor task, returns at once.
    static std::shared_ptr<DaemonHost> start(std::shared_ptr<app_state::AppState> app,
                                             std::shared_ptr<core_events::EventSink> sink,
                                             records::KsefEnvironment environment,
                                             HostSeams seams = HostSeams::system());

    [[nodiscard]] daemon::HostState state() const;
    // A receiver of the state for a follower (the menu); it sees the current value as new.
    [[nodiscard]] daemon::StateWatch::Receiver subscribe() const;
    // Queues the command; fails once the supervisor has ended.
    util::Result<void> send(daemon::HostCommand command);
    // Replaces the environment the supervisor follows (readers woken only on a change).
    void set_environment(records::KsefEnvironment environment);

    [[nodiscard]] std::unique_lock<std::mutex> lock_mode() override;
    void refresh_close_notice(const db::Pool& pool) override;
    void clear_mode_reverted() override;
    [[nodiscard]] std::optional<std::string> login_start_notice() const override;

    // The supervisor's launcher choice: the mode read now; a notice is kept when none waits.
    bool entry_launcher();

    // A client of the supervised daemon when it can take a manual operation now; none means
    // the operation runs in the window (the reason is logged).
    std::optional<daemon_link::DaemonClient> connected_client();

    // The close request: true when the one-time notice is to be shown now and this close
    // prevented (running, and the flag still set; taken at most once per setting).
    bool take_close_notice();
    // After the notice was dismissed: the preference written, the flag cleared.
    void close_notice_dismissed();
    [[nodiscard]] bool close_notice_due() const;

    // At the window's exit, blocking at most the exit limit: a hosted daemon is asked to shut
    // down in with_app; the other modes and an unreadable mode leave it.
    void stop_on_exit();

    // The host's data directory (where daemon.json lies).
    [[nodiscard]] const std::filesystem::path& data_dir() const;

    struct Shared;

private:
    explicit DaemonHost(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

// The registered host's client; none without a host or state.
std::optional<daemon_link::DaemonClient> connected_client(const ManagedState& state);

// The status command's answer: never fails; every problem is inside the record.
DaemonHostStatus daemon_status(app_state::AppState& app, DaemonHost& host, const LoginStartAccess& access);

}  // namespace fakton::app_shell
