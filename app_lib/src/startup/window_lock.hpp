#pragma once

// One window program per data folder, whatever desktop session started it: an exclusive
// advisory lock on `fakton-app.lock` in the data folder, held for the program's whole life and
// released by the system when the process ends, however it ends. The file names the holder's
// process, for the sentence a second start shows.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace fakton::startup {

inline constexpr const char* kWindowLockFile = "fakton-app.lock";

struct WindowLockRefusal {
    // Another process holds the lock: another window program runs on this folder.
    bool held = false;
    // Its process, as it wrote it into the file; none when unreadable.
    std::optional<pid_t> holder;
    // Why the lock could not be taken when nobody holds it (the folder cannot be written, …).
    std::string error;
};

class WindowLock {
public:
    // Takes the lock without waiting, creating the folder and the file (0600) when missing.
    static std::expected<WindowLock, WindowLockRefusal> acquire(const std::filesystem::path& data_dir);

    WindowLock(WindowLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    WindowLock& operator=(WindowLock&&) = delete;
    WindowLock(const WindowLock&) = delete;
    WindowLock& operator=(const WindowLock&) = delete;
    ~WindowLock();

private:
    explicit WindowLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace fakton::startup
