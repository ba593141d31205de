#include "integrations/event_log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spdlog/fmt/fmt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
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

// A reader of a FIFO that pauses holds a line back this long before it is given up.
constexpr std::chrono::milliseconds kWriteWait{60'000};
std::atomic<std::int64_t> write_wait_ms{kWriteWait.count()};
// Lines held back at once by a slow reader; past them a line is refused and logged.
constexpr std::size_t kQueuedLines = 1024;
// How often a line waiting for room in a FIFO looks again: the pipe says it is writable as soon
// as a page is free, which may be less than the line.
constexpr std::chrono::milliseconds kRoomStep{20};

// The lines of this process waiting to be written, one writer at a time so that they follow
// each other whole; the paths whose FIFO reader has not read since a line waited for it in
// vain, each with the bytes it had left unread after the last line.
struct WriteQueue {
    std::mutex count_mutex;
    std::size_t waiting = 0;
    std::mutex write_mutex;
    std::map<std::string, int, std::less<>> stalled;  // under write_mutex
};
WriteQueue& queue() {
    static WriteQueue instance;
    return instance;
}

enum class Written : std::uint8_t { whole, no_room, torn };

// The bytes in the FIFO that its reader has not read; none when the system does not say.
std::optional<int> unread_in(int fd) {
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) != 0) return std::nullopt;
    return std::max(unread, 0);
}

// Whether the FIFO has room for `bytes` at once: its size less what waits to be read. A line
// longer than the pipe never has; it goes in parts.
bool room_for(int fd, std::size_t bytes, bool& longer_than_pipe) {
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    const auto unread = unread_in(fd);
    if (capacity <= 0 || !unread) return true;  // the write tells
    longer_than_pipe = bytes > static_cast<std::size_t>(capacity);
    return static_cast<std::size_t>(capacity - std::min(*unread, capacity)) >= bytes;
}

// Writes `line` to a FIFO whole or not at all: it waits up to `wait` for room for the whole
// line before its first byte (a line longer than the pipe goes in as room comes), and once a
// part is in, the rest follows as long as the reader takes some of it within `rest_wait`.
// With a `wait` of zero, a line that has no room at once is not written.
std::expected<Written, std::error_code> write_fifo(int fd, std::string_view line, std::chrono::milliseconds wait,
                                                   std::chrono::milliseconds rest_wait) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + wait;
    std::size_t done = 0;
    while (done < line.size()) {
        bool longer = false;
        const bool room = done > 0 || room_for(fd, line.size(), longer) || (longer && wait.count() > 0);
        if (room) {
            const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                // The reader takes the rest as it reads: every part it takes gives it the wait again.
                deadline = Clock::now() + rest_wait;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        const auto now = Clock::now();
        if (now >= deadline) return done == 0 ? Written::no_room : Written::torn;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
        const int polled = ::poll(&waiting, 1, static_cast<int>(std::min(left, kRoomStep).count()));
        if (polled > 0 && (waiting.revents & (POLLERR | POLLHUP)) != 0)
            return std::unexpected(std::make_error_code(std::errc::broken_pipe));
        // Writable, yet without room for the line: look again after a while.
        if (polled > 0 && done == 0) std::this_thread::sleep_for(std::min(left, kRoomStep));
    }
    return Written::whole;
}

}  // namespace

util::Result<void> check_path(std::string_view path) {
    if (!std::filesystem::path(path).is_absolute())
        return std::unexpected("Ścieżka dziennika zdarzeń musi być bezwzględna (od katalogu głównego): " +
                               std::string(path));
    return {};
}

util::Result<Appended> append_line(const std::string& path, std::string_view json) {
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
    std::optional<std::string> failed;
    Appended outcome = Appended::written;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
        if (const std::error_code written = util::write_all(fd, line))
            failed = "event_log: write line: " + written.message();
    } else {
        const std::chrono::milliseconds wait{write_wait_ms.load()};
        auto stalled = lines.stalled.find(path);
        // Once the reader has taken something, lines wait for it again.
        if (stalled != lines.stalled.end() && unread_in(fd).value_or(0) < stalled->second) {
            lines.stalled.erase(stalled);
            stalled = lines.stalled.end();
        }
        const bool waits = stalled == lines.stalled.end();
        const auto written = write_fifo(fd, line, waits ? wait : std::chrono::milliseconds{0}, wait);
        if (!written) {
            failed = "event_log: write line: " + written.error().message();
        } else if (*written == Written::whole) {
            if (!waits) stalled->second = unread_in(fd).value_or(0);
        } else if (*written == Written::no_room && !waits) {
            outcome = Appended::dropped;
        } else {
            // The reader has not read for the whole wait: later lines do not wait for it.
            lines.stalled.insert_or_assign(path, unread_in(fd).value_or(0));
            failed = *written == Written::no_room
                         ? fmt::format("event_log: write line: the reader of the FIFO read nothing for {} ms; until "
                                       "it reads again, a line goes in only if there is room for it at once",
                                       wait.count())
                         : fmt::format("event_log: write line: the reader of the FIFO stopped within the line for {} "
                                       "ms; the part written stays in the FIFO",
                                       wait.count());
        }
    }
    // A close that fails is the last word of a delayed write error (a full disk on NFS).
    const int closed = ::close(fd);
    const int close_code = errno;
    writing.unlock();
    leave();
    if (failed) return std::unexpected(std::move(*failed));
    if (closed != 0) return std::unexpected("event_log: flush: " + errno_text(close_code));
    return outcome;
}

util::Result<Appended> append(const std::string& path, const ksef::ReceivedFromSyncPayload& payload) {
    auto json = payload_text(payload);
    if (!json) return std::unexpected("event_log: serialize payload: " + json.error());
    return append_line(path, *json);
}

void set_write_wait(std::chrono::milliseconds wait) { write_wait_ms.store(wait.count()); }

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
