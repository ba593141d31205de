#pragma once

// What every caller knows of the login-start entry that starts the daemon when the user logs
// in: its state, why it cannot be enabled, what the service manager reports of its job, and
// the interface through which it is reached (the systemd unit in daemon/always).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::daemon_link {

struct LoginStartStatus {
    std::string location;
    std::string expected_cli_path;
    std::optional<std::string> cli_path;
    bool installed = false;
    bool path_matches = false;
    // Not part of the JSON form.
    bool up_to_date = false;
    bool operator==(const LoginStartStatus&) const = default;

    static const records::RecordSpec<LoginStartStatus>& json_spec();
};

// Why the entry cannot be enabled; `detail` is the path or the text the kind carries.
struct Refusal {
    enum class Kind : std::uint8_t {
        TemporaryLocation,
        DanglingCli,
        CliMissing,
        NoUserSystemd,
        CliPathUnavailable,
        CliInstallFailed,
    };
    Kind kind = Kind::CliMissing;
    std::string detail;

    bool operator==(const Refusal&) const = default;
    // "Nie mogę włączyć startu po zalogowaniu: …", the user's sentence.
    [[nodiscard]] std::string message() const;
};

// What the service manager reports of the entry's main process.
struct JobState {
    // The exit code of the last main process, when it exited (was not killed).
    std::optional<std::int32_t> exit_status;
    // The running main process; none when the manager reports 0.
    std::optional<std::uint32_t> main_pid;
};

// The login-start entry. Every operation blocks (files and the service manager's commands);
// callers off the UI thread hold it through `std::shared_ptr<Entry>`.
class Entry {
public:
    virtual ~Entry() = default;
    // The CLI path to install the entry for, or why it cannot be.
    [[nodiscard]] virtual std::expected<std::filesystem::path, Refusal> preflight() const = 0;
    [[nodiscard]] virtual util::Result<LoginStartStatus> status() const = 0;
    [[nodiscard]] virtual util::Result<void> install(const std::filesystem::path& cli) const = 0;
    [[nodiscard]] virtual util::Result<void> refresh(const std::filesystem::path& cli) const = 0;
    [[nodiscard]] virtual util::Result<void> remove() const = 0;
    [[nodiscard]] virtual std::optional<Refusal> check_cli(const std::filesystem::path& cli) const = 0;
    [[nodiscard]] virtual util::Result<void> start() const = 0;
    [[nodiscard]] virtual util::Result<bool> job_running() const = 0;
    [[nodiscard]] virtual util::Result<JobState> job_state() const = 0;
};

}  // namespace fakton::daemon_link
