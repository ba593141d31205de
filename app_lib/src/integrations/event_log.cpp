#include "integrations/event_log.hpp"

#include <fcntl.h>
#include <poll.h>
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
#include "util/log.hpp"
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

// A reader of a FIFO that pauses holds the writer back this long before the line is given up.
constexpr std::chrono::seconds kWriteWait{60};
// Lines held back at once by a slow reader; past them a line is refused and logged.
constexpr std::size_t kQueuedLines = 1024;

// The lines of this process waiting to be written, one writer at a time so that they follow
// each other whole.
struct WriteQueue {
    std::mutex count_mutex;
    std::size_t waiting = 0;
    std::mutex write_mutex;
};
WriteQueue& queue() {
    static WriteQueue instance;
    return instance;
}

// Writes `line` whole or not at all. A FIFO whose reader pauses is waited for (up to
// kWriteWait before the first byte); a line of at most PIPE_BUF bytes goes in one write there,
// which the system never splits nor mixes with another writer's.
std::error_code write_line(int fd, std::string_view line) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return util::write_all(fd, line);
    const auto deadline = std::chrono::steady_clock::now() + kWriteWait;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return {errno, std::generic_category()};
        // Once a part is in, the rest follows however long the reader takes: no torn line.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (done == 0 && left.count() <= 0) return std::make_error_code(std::errc::timed_out);
        pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
        const int polled = ::poll(&waiting, 1, done == 0 ? static_cast<int>(std::min<long long>(left.count(), 1000)) : 1000);
        if (polled > 0 && (waiting.revents & (POLLERR | POLLHUP)) != 0) return std::make_error_code(std::errc::broken_pipe);
    }
    return {};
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
    WriteQueue& lines = queue();
    {
        std::lock_guard lock(lines.count_mutex);
        if (lines.waiting >= kQueuedLines) {
            util::log::get("app_lib::integrations::event_log")
                ->error("Dziennik zdarzeń {}: czytelnik nie nadąża, {} wierszy czeka; ten wiersz pominięty", path,
                        lines.waiting);
            return std::unexpected("event_log: " + path + ": " + std::to_string(kQueuedLines) +
                                   " lines already wait for the reader; line dropped");
        }
        ++lines.waiting;
    }
    const auto leave = [&lines] {
        std::lock_guard lock(lines.count_mutex);
        --lines.waiting;
    };
    std::unique_lock writing(lines.write_mutex);
    const auto opened = open_within(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!opened) {
        writing.unlock();
        leave();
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
    const std::error_code written = write_line(fd, line);
    // A close that fails is the last word of a delayed write error (a full disk on NFS).
    const int closed = ::close(fd);
    const int close_code = errno;
    writing.unlock();
    leave();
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
