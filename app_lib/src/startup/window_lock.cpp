/*
 * Takes an exclusive flock on a file in the data folder and notes the process id in it. acquire
 * returns either a WindowLock that owns the open descriptor or a refusal that tells a lock held
 * elsewhere from a plain error. The lock alone decides who may run; the id only informs.
 */
#include "startup/window_lock.hpp"

#include <cerrno>
#include <charconv>
#include <system_error>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

namespace fakton::startup {

namespace {

std::optional<pid_t> read_holder(int fd) {
    char buffer[32] = {};
    const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (got <= 0) return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(got));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole text must be one positive number: "4242\n" gives 4242, while "42x", "0" and "-5"
    // give none.
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

std::expected<WindowLock, WindowLockRefusal> WindowLock::acquire(const std::filesystem::path& data_dir) {
    std::error_code made;
    // The error is not examined: if the folder is missing, the open below fails and reports it.
    std::filesystem::create_directories(data_dir, made);
    const std::filesystem::path path = data_dir / kWindowLockFile;
    // A flock belongs to the open file description, so without O_CLOEXEC a program started from
    // here could keep the lock after this process ends.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(WindowLockRefusal{.error = path.string() + ": " + std::error_code(errno, std::generic_category()).message()});
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before later calls can change errno.
        const int error = errno;
        WindowLockRefusal refusal;
        if (error == EWOULDBLOCK) {
            refusal.held = true;
            refusal.holder = read_holder(fd);
        } else {
            refusal.error = path.string() + ": " + std::error_code(error, std::generic_category()).message();
        }
        ::close(fd);
        return std::unexpected(std::move(refusal));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Written only under the lock, so a refused start never alters the holder's note. Without the
    // truncation, "678\n" over "12345\n" would leave "678\n5\n", which read_holder rejects.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds without the note; a second start then names no process.
    }
    return WindowLock(fd);
}

WindowLock::~WindowLock() {
    // Closing releases the lock; the file stays, so a start never races a removal.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace fakton::startup
