#pragma once

// The daemon's tray child: fakton-tray, found once beside the daemon's own executable, started
// while the `tray_icon` setting is on and a graphical session is known (from the daemon's
// environment, or learned from the systemd user manager), its standard error relayed into the
// daemon's log, restarted with a back-off when it fails, and terminated when the setting goes
// off or the daemon stops.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "daemon_link/tray_args.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}

namespace fakton::daemon::tray {

inline constexpr std::string_view kLogTarget = "app_lib::daemon::tray";
inline constexpr std::string_view kTrayProgram = "fakton-tray";
inline constexpr std::chrono::seconds kCheckPeriod{300};
inline constexpr std::chrono::seconds kFailureWindow{600};
inline constexpr std::size_t kFailuresAllowed = 5;
inline constexpr std::chrono::seconds kTerminateGrace{2};
inline constexpr std::size_t kRelayBuffer = 8192;
// A line of the tray's standard error longer than this is logged in pieces of this size.
inline constexpr std::size_t kRelayLineCap = std::size_t{1024} * 1024;
// The tray program's exit code for "no screen or no tray support".
inline constexpr int kNoDisplayExitCode = 3;

using SteadyTime = std::chrono::steady_clock::time_point;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct SessionProbe {
    std::vector<std::string> command;
    std::chrono::milliseconds interval{5000};
    std::chrono::milliseconds timeout{2000};
};

// How the daemon starts its tray child; built once at start, then owned by the supervisor.
struct TrayLaunch {
    // Set on the child's environment on top of the daemon's.
    EnvPairs environment;
    std::optional<std::filesystem::path> program;
    // Present while the graphical session is unknown.
    std::optional<SessionProbe> probe;
    bool has_session = false;

    static TrayLaunch from_env();
};

enum class StopReason : std::uint8_t { NoDisplay, CleanExit, Exhausted };

struct SkipReason {
    enum class Kind : std::uint8_t { Stopped, Disabled, NoBinary, NoSession };
    Kind kind = Kind::Disabled;
    std::optional<StopReason> stopped;  // with Stopped only
    bool operator==(const SkipReason&) const = default;
};

struct RestartHistory {
    // One instant per counted failure, oldest first.
    std::deque<SteadyTime> exits;
    std::optional<StopReason> stop_reason;
};

// The time of the next start after the tray ended with `exit_code` (none: a signal, an end
// that could not be seen, or a start that failed), or none when restarting stops.
std::optional<SteadyTime> after_exit(RestartHistory& history, std::optional<int> exit_code, bool environment_from_probe,
                                     SteadyTime now);
std::optional<std::filesystem::path> locate_binary(const std::filesystem::path& dir);
std::optional<SessionProbe> session_probe_for(bool has_session);
// The pairs of `systemctl --user show-environment`, in order; lines it cannot read are skipped.
EnvPairs parse_environment(std::string_view text);
// The graphical session's variables of a manager environment, or none without a display.
std::optional<EnvPairs> session_from_environment(const EnvPairs& environment);
void log_skip(const SkipReason& reason);

// A started tray process: killed when dropped without `terminate`.
class TrayChild {
public:
    TrayChild(std::uint32_t pid, std::shared_future<std::optional<int>> exit) : pid_(pid), exit_(std::move(exit)) {}
    TrayChild(TrayChild&& other) noexcept : pid_(std::exchange(other.pid_, 0)), exit_(std::move(other.exit_)) {}
    TrayChild& operator=(TrayChild&&) = delete;
    TrayChild(const TrayChild&) = delete;
    TrayChild& operator=(const TrayChild&) = delete;
    ~TrayChild();

    [[nodiscard]] std::uint32_t pid() const { return pid_; }
    [[nodiscard]] bool ended() const;
    // The exit code once ended (none for a signal); waits at most `limit`, false past it.
    bool wait_for(std::chrono::milliseconds limit) const;
    [[nodiscard]] std::optional<int> exit_code() const { return exit_.get(); }
    // Leaves the process to whoever took it over.
    void release() { pid_ = 0; }

private:
    std::uint32_t pid_ = 0;
    std::shared_future<std::optional<int>> exit_;
};

// Runs the program with the four arguments of `args`, the extra environment, standard input
// and output on the null device and standard error relayed into the log. `on_exit` is
// called once the child has ended.
std::expected<TrayChild, std::error_code> start(const std::filesystem::path& program, const daemon_link::TrayArgs& args,
                                                const EnvPairs& environment, std::function<void()> on_exit = {});
// SIGTERM, 2 s, then SIGKILL; problems are logged.
void terminate(TrayChild child);

// The running supervisor.
class TraySupervisor {
public:
    struct Shared;
    TraySupervisor(std::shared_ptr<Shared> shared, std::thread thread);
    TraySupervisor(TraySupervisor&&) noexcept;
    TraySupervisor& operator=(TraySupervisor&&) = delete;
    TraySupervisor(const TraySupervisor&) = delete;
    TraySupervisor& operator=(const TraySupervisor&) = delete;
    // Stops it and waits for the end, unless `wait_for` already gave up on it.
    ~TraySupervisor();

    // The daemon stops: a running tray is terminated, then the supervisor ends.
    void request_stop();
    // True once it has ended, within `limit`.
    bool wait_for(std::chrono::milliseconds limit);
    // The fault that ended it early, if one did.
    [[nodiscard]] std::optional<std::string> failure() const;

private:
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// Starts the supervisor with the daemon's state and launch description; the setting is read
// at once and then every `check_period`.
TraySupervisor spawn(std::shared_ptr<app_state::AppState> state, TrayLaunch launch,
                     std::chrono::milliseconds check_period);

}  // namespace fakton::daemon::tray
