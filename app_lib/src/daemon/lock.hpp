#pragma once

// The single-instance lock of the daemon: an exclusive advisory lock on `daemon.lock` in the
// application data directory, held for the daemon's whole life, and the `daemon.json` it
// publishes while it holds it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "daemon_link/daemon_info.hpp"

namespace fakton::daemon {

inline constexpr std::string_view kLockFile = daemon_link::kLockFile;

struct LockError {
    enum class Kind : std::uint8_t { already_running, failed };
    Kind kind = Kind::failed;
    // "Demon już działa (PID {})", "Demon już działa" or "Nie udało się założyć blokady demona: {}"
    std::string message;
};

class DaemonLock {
public:
    // Takes the lock without waiting and writes `daemon.json` without port and token.
    static std::expected<DaemonLock, LockError> acquire(const std::filesystem::path& data_dir,
                                                        std::string_view version);

    DaemonLock(DaemonLock&& other) noexcept;
    DaemonLock& operator=(DaemonLock&&) = delete;
    DaemonLock(const DaemonLock&) = delete;
    // Removes `daemon.json` first, then releases the lock, so a successor's file is never
    // removed.
    ~DaemonLock();

    // Writes port and token into `daemon.json`; the kept info changes only when the write did.
    std::expected<void, std::error_code> publish_endpoint(std::uint16_t port, const daemon_link::AuthToken& token);
    [[nodiscard]] const daemon_link::DaemonInfo& info() const { return info_; }

private:
    DaemonLock(int fd, std::filesystem::path info_path, daemon_link::DaemonInfo info)
        : fd_(fd), info_path_(std::move(info_path)), info_(std::move(info)) {}
    int fd_ = -1;
    std::filesystem::path info_path_;
    daemon_link::DaemonInfo info_;
};

}  // namespace fakton::daemon
