#pragma once

// The login-start entry that starts the daemon when the user logs in: on Linux the systemd
// user unit fakton-daemon.service, driven with `systemctl --user`; the launchd agent and the
// Run-key command of the other platforms are only rendered, for printing. Every operation
// blocks (one small file, systemctl children): run them off the UI thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/cli.hpp"
#include "daemon/login_platform.hpp"
#include "daemon_link/login_entry.hpp"
#include "util/child_process.hpp"
#include "util/error.hpp"

namespace fakton::daemon::login_start {

inline constexpr std::string_view kLogTarget = "app_lib::daemon::login_start";
inline constexpr std::string_view kUnitName = "fakton-daemon.service";
inline constexpr std::string_view kLaunchdLabel = "pl.quell.fakton.daemon";
inline constexpr std::string_view kRunValueName = "FaktonDaemon";
inline constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// A user manager that does not answer must not hang whoever asked it.
inline constexpr std::chrono::seconds kSystemctlTimeout{30};

using daemon_link::JobState;
using daemon_link::LoginStartStatus;
using daemon_link::Refusal;

// ~/.config/systemd/user/fakton-daemon.service under `home`.
std::filesystem::path entry_file(const std::filesystem::path& home);
std::string render(Platform platform, const std::filesystem::path& cli);
// The CLI path of the first ExecStart= line, unescaped; none when that line cannot be read.
std::optional<std::string> parse_cli_path(std::string_view text);
// Why a CLI path cannot stand in the unit's ExecStart= (a double quote, a backslash, a control
// character); none when it can.
std::optional<std::string> unit_path_problem(const std::filesystem::path& cli);

util::Result<LoginStartStatus> status();
// `host` tells where the running program (and the fakton-cli shipped beside it) lies.
std::expected<std::filesystem::path, Refusal> preflight(const commands::cli::CliHost& host);
std::optional<Refusal> check_installed_cli_in(const std::filesystem::path& cli);
util::Result<void> install(const std::filesystem::path& cli);
util::Result<void> refresh(const std::filesystem::path& cli);
util::Result<void> remove();
util::Result<bool> job_running();
util::Result<JobState> job_state();
// Ends a login-start kick-off child that is still running. Only a start of the entry through
// launchd leaves one behind; the Linux programs never start the entry that way, so this does
// nothing here.
void stop_kickstart_on_exit();

// `systemctl --user ARGS`, judged by `checked`.
util::Result<void> system_systemctl(const std::vector<std::string>& args, std::string_view name,
                                    std::chrono::milliseconds timeout = kSystemctlTimeout);
// `systemctl --user ARGS` with both streams captured, within `timeout`.
util::Result<util::CapturedRun> run_systemctl(const std::vector<std::string>& args,
                                              std::chrono::milliseconds timeout = kSystemctlTimeout);
util::Result<void> checked(std::string_view name, const util::Result<util::CapturedRun>& outcome,
                           std::chrono::milliseconds timeout = kSystemctlTimeout);
void systemd_reset_failed();
util::Result<void> write_entry_file(const std::filesystem::path& path, std::string_view text);
util::Result<void> remove_entry_file(const std::filesystem::path& path);
bool is_temporary_location(const std::filesystem::path& path);

}  // namespace fakton::daemon::login_start
