#include "integrations/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "integrations/payload_text.hpp"
#include "ksef/sync_payloads.hpp"
#include "util/util.hpp"

namespace fakton::integrations::event_log {
namespace {

std::string errno_text(int code) { return std::generic_category().message(code); }

std::string parent_of(const std::string& path) {
    const auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? "<no parent>" : parent.string();
}

// An open that has not come back by then is given up; its thread closes the file if it ever does.
constexpr std::chrono::seconds kOpenDeadline{2};

// open(2) without waiting for a reader of a FIFO (O_NONBLOCK), on a thread of its own so that
// a hung mount, which blocks an open whatever its flags, holds no caller past the deadline.
// The descriptor, or the errno of the failure (ETIMEDOUT past the deadline).
std::expected<int, int> open_within(const std::string& path, int flags, mode_t mode) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<int> fd;
        int error = 0;
        bool abandoned = false;
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, path, flags, mode] {
            const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
            const int error = errno;
            std::lock_guard lock(shared->mutex);
            if (shared->abandoned) {
                if (fd >= 0) ::close(fd);
                return;
            }
            shared->fd = fd;
            shared->error = error;
            shared->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::unexpected(EAGAIN);
    }
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, kOpenDeadline, [&] { return shared->fd.has_value(); })) {
        shared->abandoned = true;
        return std::unexpected(ETIMEDOUT);
    }
    const int fd = *shared->fd;  // NOLINT(bugprone-unchecked-optional-access): the wait ended with it set
    if (fd < 0) return std::unexpected(shared->error);
    return fd;
}

}  // namespace

util::Result<void> check_path(std::string_view path) {
    if (!std::filesystem::path(path).is_absolute())
        return std::unexpected("Ścieżka dziennika zdarzeń musi być bezwzględna (od katalogu głównego): " +
                               std::string(path));
    return {};
}

util::Result<void> append_line(const std::string& path, std::string_view json) {
    if (auto absolute = check_path(path); !absolute) return std::unexpected("event_log: open " + path + ": " + absolute.error());
    std::string line(json);
    line.push_back('\n');
    const auto opened = open_within(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!opened) {
        const int code = opened.error();
        if (code == ENOENT)
            return std::unexpected("event_log: open " + path + ": parent directory does not exist: " + parent_of(path));
        if (code == ENXIO) return std::unexpected("event_log: open " + path + ": a FIFO with no reader");
        if (code == ETIMEDOUT)
            return std::unexpected("event_log: open " + path + ": no answer within " +
                                   std::to_string(kOpenDeadline.count()) + " s");
        return std::unexpected("event_log: open " + path + ": " + errno_text(code));
    }
    const int fd = *opened;
    const std::error_code written = util::write_all(fd, line);
    // A close that fails is the last word of a delayed write error (a full disk on NFS).
    const int closed = ::close(fd);
    const int close_code = errno;
    if (written) return std::unexpected("event_log: write line: " + written.message());
    if (closed != 0) return std::unexpected("event_log: flush: " + errno_text(close_code));
    return {};
}

util::Result<void> append(const std::string& path, const ksef::ReceivedFromSyncPayload& payload) {
    auto json = payload_text(payload);
    if (!json) return std::unexpected("event_log: serialize payload: " + json.error());
    return append_line(path, *json);
}

util::Result<std::uint64_t> size(const std::string& path) {
    std::error_code error;
    const auto bytes = std::filesystem::file_size(path, error);
    if (!error) return static_cast<std::uint64_t>(bytes);
    if (error == std::errc::no_such_file_or_directory) return std::uint64_t{0};
    return std::unexpected("event log size: " + error.message());
}

util::Result<void> clear(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT)
            return std::unexpected("Plik event logu nie istnieje: " + path + ". Sprawdź konfigurację.");
        return std::unexpected("truncate event log: " + errno_text(code));
    }
    ::close(fd);
    return {};
}

}  // namespace fakton::integrations::event_log
