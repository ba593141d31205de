#pragma once

// Starting a daemon as a detached child and waiting until it answers, and stopping one until
// it released the data directory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "daemon_link/client.hpp"
#include "daemon_link/login_entry.hpp"
#include "records/enum_codes.hpp"

namespace fakton::daemon_link {

inline constexpr std::string_view kLifecycleLogTarget = "app_lib::daemon::lifecycle";
inline constexpr int kLockHeldExitCode = 5;

struct LifecycleTimes {
    std::chrono::milliseconds ready_wait{10'000};
    std::chrono::milliseconds poll{250};
    std::chrono::milliseconds connect{2'000};
    std::chrono::milliseconds after_signal{2'000};
};

// True once nothing accepts connections on the client's port and daemon.json names no live
// process `pid`. Checks at least once, also with a zero wait.
bool wait_released(std::chrono::milliseconds wait, const DaemonClient& client, const std::filesystem::path& data_dir,
                   std::uint32_t pid, const LifecycleTimes& times = {});

// POST /shutdown, then the wait; past it SIGTERM and a further 2 s. False when the daemon still
// holds the data directory then.
bool stop(DaemonClient& client, const std::filesystem::path& data_dir, std::uint32_t pid,
          std::chrono::milliseconds wait, const LifecycleTimes& times = {});

// Starts `program serve` and waits until the daemon of the data directory that answers is
// the new child; the message for the user otherwise.
std::expected<std::pair<DaemonClient, DaemonStatus>, std::string> start(const std::filesystem::path& program,
                                                                        const std::filesystem::path& data_dir,
                                                                        records::KsefEnvironment environment,
                                                                        std::optional<std::uint32_t> parent,
                                                                        const LifecycleTimes& times = {});

struct EntryStartError {
    enum class Kind : std::uint8_t {
        StillRunning,     // no daemon answered in time, but the entry's job runs
        JobFailed,        // the job did not start, or ended without a code or with one other than 5
        StateUnreadable,  // no daemon answered in time and the job's state could not be read
        LockHeld,         // the job ended with 5: another daemon holds the data directory
    };
    Kind kind = Kind::JobFailed;
    std::string message;
};

// Whether the entry's job runs the daemon of that report.
bool from_entry_job(const Entry& entry, const DaemonStatus& status);

// Starts the daemon through the login-start entry (unless its job already runs) and waits up
// to `wait` for a daemon of that environment that follows no parent and is not stopping.
std::expected<std::pair<DaemonClient, DaemonStatus>, EntryStartError> start_entry(const Entry& entry,
                                                                                  const std::filesystem::path& data_dir,
                                                                                  records::KsefEnvironment environment,
                                                                                  std::chrono::milliseconds wait,
                                                                                  const LifecycleTimes& times = {});

}  // namespace fakton::daemon_link
