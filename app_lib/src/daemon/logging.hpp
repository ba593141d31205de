#pragma once

// The daemon's own log, `daemon.log` in the log folder it shares with the desktop program,
// rotated into "daemon_r<time>.log" files past 5 MiB, the 3 newest kept.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "util/error.hpp"

namespace spdlog::sinks {
class sink;
}

namespace fakton::daemon {

inline constexpr std::uintmax_t kLogRotateBytes = std::uintmax_t{5} * 1024 * 1024;
inline constexpr std::size_t kLogRotatedKept = 3;

// The application's local data directory followed by "logs"; none without a home folder.
std::optional<std::filesystem::path> log_dir();

// True for `daemon.log` and the rotated daemon files; the desktop's log tail leaves them out.
bool is_daemon_log(const std::filesystem::path& file);

// The installed log: its sinks stay in the process's loggers while the handle lives; dropping
// it flushes and removes them.
class DaemonLog {
public:
    DaemonLog(const DaemonLog&) = delete;
    DaemonLog& operator=(const DaemonLog&) = delete;
    ~DaemonLog();
    void flush();

private:
    friend util::Result<std::unique_ptr<DaemonLog>> init(const std::filesystem::path& folder);
    DaemonLog() = default;
    std::shared_ptr<spdlog::sinks::sink> file_;
    std::shared_ptr<spdlog::sinks::sink> console_;
};

// Opens `daemon.log` in `folder` (owner-only), installs it and a standard-error copy of the
// lines from info up, and sets the level from FAKTON_LOG (default info).
util::Result<std::unique_ptr<DaemonLog>> init(const std::filesystem::path& folder);

}  // namespace fakton::daemon
