/*
 * Guards a data directory with flock on an open descriptor, which the kernel releases when the
 * process dies. acquire() opens the file, takes the lock and writes the info file, in that order,
 * and returns an object that owns the descriptor. publish_endpoint() later rewrites the same info
 * file, and the destructor undoes both steps.
 */
#include "daemon/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "util/log.hpp"

namespace fakton::daemon {
namespace {

LockError failed(const std::error_code& ec) {
    return {LockError::Kind::failed, "Nie udało się założyć blokady demona: " + ec.message()};
}

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<DaemonLock, LockError> DaemonLock::acquire(const std::filesystem::path& data_dir,
                                                         std::string_view version) {
    const std::filesystem::path lock_path = data_dir / kLockFile;
    // Owner-only: a lock file that another user could open would let that user hold the
    // lock (a read-only descriptor suffices for flock) and keep every daemon from starting.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(failed(last_error()));
    // A file left by an older version may be readable by others: narrow it.
    struct stat info {};
    // The mode given to open() counts only when that call creates the file. The mask picks the
    // group and other bits: 0644 & 077 is 044, so the file is cut to 0600.
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) ::fchmod(fd, 0600);

    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close(), which may overwrite errno.
        const std::error_code ec = last_error();
        ::close(fd);
        if (ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block) {
            // The PID comes from the info file, not from the lock, so it is missing while the
            // holder has not written that file.
            if (auto running = daemon_link::read_info(data_dir))
                return std::unexpected(LockError{LockError::Kind::already_running,
                                                 "Demon już działa (PID " + std::to_string(running->pid) + ")"});
            return std::unexpected(LockError{LockError::Kind::already_running, "Demon już działa"});
        }
        return std::unexpected(failed(ec));
    }

    daemon_link::DaemonInfo published{.pid = static_cast<std::uint32_t>(::getpid()),
                                      .version = std::string(version),
                                      .started_at = std::chrono::system_clock::now(),
                                      .port = std::nullopt,
                                      .token = std::nullopt};
    const std::filesystem::path info_path = daemon_link::info_path(data_dir);
    // No DaemonLock exists yet to clean up, so the lock is released by hand.
    if (auto written = daemon_link::write_info(info_path, published); !written) {
        ::close(fd);
        return std::unexpected(failed(written.error()));
    }
    return DaemonLock(fd, info_path, std::move(published));
}

// The moved-from object is left with -1, so its destructor returns early and neither deletes the
// info file nor closes the descriptor.
DaemonLock::DaemonLock(DaemonLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), info_path_(std::move(other.info_path_)), info_(std::move(other.info_)) {}

DaemonLock::~DaemonLock() {
    if (fd_ < 0) return;
    std::error_code ec;
    if (!std::filesystem::remove(info_path_, ec) && ec && ec != std::errc::no_such_file_or_directory)
        util::log::get("app_lib::daemon::lock")
            ->warn("Nie udało się usunąć {}: {}; o działaniu demona i tak decyduje blokada", info_path_.string(),
                   ec.message());
    ::close(fd_);
}

std::expected<void, std::error_code> DaemonLock::publish_endpoint(std::uint16_t port,
                                                                  const daemon_link::AuthToken& token) {
    // Changed in a copy, so a failed write leaves info() matching the last successful one.
    daemon_link::DaemonInfo next = info_;
    next.port = port;
    next.token = token;
    if (auto written = daemon_link::write_info(info_path_, next); !written) return written;
    info_ = std::move(next);
    return {};
}

}  // namespace fakton::daemon
