/*
 * Starts and stops the daemon, and judges both by what can be seen from outside: `daemon.json`,
 * the loopback port, the lock file and the exit of the process. `stop` asks over HTTP first and
 * signals the PID only if that was not enough, with `wait_released` deciding after each step.
 * `start` launches a program and accepts only the process it launched; `start_entry` goes through
 * a startup entry and accepts a daemon by what it reports. The waits pause in `InfoFileWatch`,
 * whose wake only prompts another look and proves nothing by itself.
 */
#include "daemon_link/lifecycle.hpp"

#include <algorithm>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "daemon_link/spawn.hpp"
#include "util/log.hpp"

namespace fakton::daemon_link {
namespace {

using Clock = std::chrono::steady_clock;
// The longest pause between two looks at a child's exit in `start`, and at the lock in
// `wait_released` once the file is gone.
constexpr std::chrono::milliseconds kExitSlice{20};

// Whether something accepts a connection on 127.0.0.1:port within `limit`.
bool port_taken(std::uint16_t port, std::chrono::milliseconds limit) {
    // Non-blocking, so `connect` returns at once and `limit` is kept by `poll`.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A loopback connection may succeed at once; `EINPROGRESS` means the outcome comes later.
    bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (!taken && errno == EINPROGRESS) {
        pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
        // `poll` also reports a refused connection, so readiness alone says nothing: `SO_ERROR` is
        // 0 when connected and `ECONNREFUSED` when nobody listens. No answer within `limit` counts
        // as not taken.
        if (::poll(&waiting, 1, static_cast<int>(limit.count())) == 1) {
            int error = 0;
            socklen_t len = sizeof error;
            taken = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        }
    }
    ::close(fd);
    return taken;
}

// Wakes a wait as soon as daemon.json is written, replaced or removed or the lock file is
// closed, so that a start or a stop is seen when it happens rather than at the next poll. Without inotify it is a plain pause.
class InfoFileWatch {
public:
    // Watches the directory, not the file: the file may not exist yet, and an atomic replacement
    // puts a new one under the name. Events queue up from here on, so create the watch before the
    // state is first checked.
    explicit InfoFileWatch(const std::filesystem::path& data_dir) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && ::inotify_add_watch(fd_, data_dir.c_str(),
                                             IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_CREATE) < 0) {
            ::close(fd_);
            // From here on `wait` is a plain sleep, and callers fall back to polling.
            fd_ = -1;
        }
    }
    // The object owns its descriptor; a copy would close it a second time.
    InfoFileWatch(const InfoFileWatch&) = delete;
    InfoFileWatch& operator=(const InfoFileWatch&) = delete;
    ~InfoFileWatch() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Pauses until daemon.json changes or `limit` has passed; true when it changed.
    bool wait(std::chrono::milliseconds limit) {
        if (fd_ < 0) {
            std::this_thread::sleep_for(limit);
            return false;
        }
        const auto deadline = Clock::now() + limit;
        while (true) {
            // Recomputed each round, so changes to other files do not lengthen the wait: with a
            // limit of 20 ms and such a change after 5, the next `poll` gets about 15.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd waiting{.fd = fd_, .events = POLLIN, .revents = 0};
            // Covers a timeout and an interrupting signal alike; the test at the top of the loop
            // tells whether time is left.
            if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
            if (drain()) return true;
        }
    }

private:
    // Reads the queued events; true when one of them is about daemon.json or the lock.
    bool drain() {
        // Reads until the non-blocking descriptor has no more, so a burst of changes causes one
        // wake and not a series.
        bool seen = false;
        // Aligned because the bytes are read in place as `inotify_event`. The kernel returns whole
        // events only, so none is split between two reads.
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // `len` includes padding, so the name is taken up to its terminating null. It is 0
                // for events on the directory itself.
                const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
                // The daemon's close of its lock file (its open is for writing) is its release.
                if (name == kInfoFile || name == kLockFile) seen = true;
                // Events vary in size: "daemon.json" takes 12 bytes with its null, padded to 16,
                // and with the 16-byte header the step is 32.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return seen;
    }

    int fd_ = -1;
};

// Whether no process holds the data directory's daemon lock. The daemon lets go of it as the
// last step of its stop, or its end does, reaped or not. Held shared for a moment only.
bool lock_free(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / kLockFile;
    // Opened without `O_CREAT`: no lock file means no holder. Opening for reading also keeps the
    // close below from raising `IN_CLOSE_WRITE`, which would wake the caller's own watch.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    // A shared lock conflicts with the daemon's exclusive one but not with another check running
    // at the same moment. Closing the descriptor gives it back.
    const bool taken = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    // Only a conflicting lock counts as held; a different failure of `flock` counts as free.
    const bool held = !taken && (errno == EWOULDBLOCK || errno == EAGAIN);
    ::close(fd);
    return !held;
}

std::string error_text(const std::error_code& error) {
    return error == std::errc::invalid_argument ? "PID poza zakresem" : error.message();
}

}  // namespace

bool wait_released(std::chrono::milliseconds wait, const DaemonClient& client, const std::filesystem::path& data_dir,
                   std::uint32_t pid, const LifecycleTimes& times) {
    const auto deadline = Clock::now() + wait;
    // Created before the first look, so a change between a look and the pause after it ends that
    // pause at once.
    InfoFileWatch watch(data_dir);
    while (true) {
        const bool port_free = !port_taken(client.port(), times.connect);
        // The file counts as gone also when it names another PID or a process that is dead. While
        // waiting for PID 400, a file naming PID 500 does not hold this up, but a lock still held
        // does.
        const auto info = read_info(data_dir);
        // The file goes just before the lock: "stopped" is when both are let go.
        const bool file_gone = !(info && info->pid == pid && alive(pid));
        if (port_free && file_gone && lock_free(data_dir)) return true;
        // Tested after the look, so there is at least one look even with a zero `wait`, and a
        // release during the last pause still counts.
        if (Clock::now() >= deadline) return false;
        // The daemon removes its file, then lets go of its lock: the moments to look again;
        // once the file is gone the lock follows within moments.
        watch.wait(file_gone ? std::min(times.poll, kExitSlice) : times.poll);
    }
}

// Returns true only when `wait_released` has seen the port, the file and the lock let go; the
// replies to the request and the signal affect only the log.
bool stop(DaemonClient& client, const std::filesystem::path& data_dir, std::uint32_t pid,
          std::chrono::milliseconds wait, const LifecycleTimes& times) {
    const auto logger = util::log::get(kLifecycleLogTarget);
    // `not_running` is no cause for a warning, as the goal may be reached already. After any other
    // error the wait still follows, since the daemon may be stopping all the same.
    if (auto asked = client.shutdown(); !asked && asked.error().kind != ClientError::Kind::not_running) {
        logger->warn("Demon (PID {}): /shutdown nie powiódł się: {}", pid, asked.error().display());
    }
    if (wait_released(wait, client, data_dir, pid, times)) return true;
    logger->warn("Demon (PID {}) nie zamknął się w {} s; kończę po PID", pid,
                 std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    if (auto signalled = terminate(pid); !signalled) {
        // The process ended between the wait and the signal. The wait below still runs and
        // confirms the release.
        if (signalled.error() == std::errc::no_such_process) {
            logger->info("Demon (PID {}) zakończył się tuż przed sygnałem", pid);
        } else {
            logger->warn("Nie udało się zakończyć demona (PID {}): {}", pid, error_text(signalled.error()));
        }
    }
    // The signal gets a time limit of its own, not what is left of `wait`.
    if (wait_released(times.after_signal, client, data_dir, pid, times)) return true;
    logger->error("Demon (PID {}) nadal trzyma katalog danych po sygnale", pid);
    return false;
}

std::expected<std::pair<DaemonClient, DaemonStatus>, std::string> start(const std::filesystem::path& program,
                                                                        const std::filesystem::path& data_dir,
                                                                        records::KsefEnvironment environment,
                                                                        std::optional<std::uint32_t> parent,
                                                                        const LifecycleTimes& times) {
    const auto logger = util::log::get(kLifecycleLogTarget);
    // Watched before the child exists: its first write of daemon.json cannot be missed.
    InfoFileWatch watch(data_dir);
    auto child = spawn_detached(program, environment, parent);
    if (!child) {
        std::string message =
            fmt::format("nie udało się uruchomić {}: {}", program.string(), child.error().message());
        logger->error("{}", message);
        return std::unexpected(std::move(message));
    }
    const std::uint32_t pid = child->pid;
    logger->info("Uruchomiono demona {} (PID {}) na środowisku {}", program.string(), pid,
                 records::to_code(environment));

    const auto deadline = Clock::now() + times.ready_wait;
    std::optional<std::string> last_error;
    while (Clock::now() < deadline) {
        // A zero wait asks without blocking. The exit is tested before the probe, so a child that
        // has ended is reported as such even if another daemon answers.
        if (child->exit.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            const std::optional<int> code = child->exit.get();
            // An empty `code` equals no number, so an exit without a code takes the second
            // message.
            std::string message =
                code == kLockHeldExitCode
                    ? fmt::format("demon (PID {}) zakończył się: blokadę katalogu danych trzyma inny demon", pid)
                    : fmt::format("demon (PID {}) zakończył się zaraz po starcie, kod {}", pid,
                                  code ? fmt::format("Some({})", *code) : std::string("None"));
            logger->warn("{}", message);
            return std::unexpected(std::move(message));
        }
        auto probed = DaemonClient::probe_with(data_dir, shared_http());
        // A failed probe is remembered for the timeout message, and an empty one means there is no
        // daemon to report yet; both lead to another round.
        if (!probed) {
            last_error = probed.error().display();
        } else if (*probed) {
            // Another daemon may answer from the same directory, so only the PID just launched
            // counts as success.
            if ((*probed)->second.pid == pid) return std::move(**probed);
            last_error = fmt::format("daemon.json wskazuje PID {}", (*probed)->second.pid);
        }
        // Until daemon.json changes, in short slices that double as the exit watch: a child
        // that ends is seen at once.
        const auto pause_end = Clock::now() + times.poll;
        // With a poll of 50 ms the slices are 20, 20 and 10; the `min` keeps the last one from
        // overrunning the pause.
        while (Clock::now() < pause_end) {
            if (watch.wait(std::min(kExitSlice, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    pause_end - Clock::now()))))
                break;
            // Leaves only the pause; the exit code is read at the top of the outer loop.
            if (child->exit.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
        }
    }
    std::string message = fmt::format("demon (PID {}) nie odpowiedział w {} s{}", pid,
                                      std::chrono::duration_cast<std::chrono::seconds>(times.ready_wait).count(),
                                      last_error ? fmt::format(" ({})", *last_error) : std::string());
    logger->warn("{}; kończę go po PID", message);
    // The child is detached and would otherwise run on after this function has reported failure.
    // The signal is not followed by a wait for the release.
    if (auto signalled = terminate(pid); !signalled) {
        logger->warn("Nie udało się zakończyć demona (PID {}): {}", pid, error_text(signalled.error()));
    }
    return std::unexpected(std::move(message));
}

// Tells whether the reporting daemon is the main process of the entry's job. An unreadable job
// state is logged and answered with false, so false does not prove that the daemon came from
// elsewhere.
bool from_entry_job(const Entry& entry, const DaemonStatus& status) {
    auto state = entry.job_state();
    if (!state) {
        util::log::get(kLifecycleLogTarget)
            ->warn("Nie można odczytać PID-u zadania wpisu startowego: {}", state.error());
        return false;
    }
    return state->main_pid == status.pid;
}

std::expected<std::pair<DaemonClient, DaemonStatus>, EntryStartError> start_entry(const Entry& entry,
                                                                                  const std::filesystem::path& data_dir,
                                                                                  records::KsefEnvironment environment,
                                                                                  std::chrono::milliseconds wait,
                                                                                  const LifecycleTimes& times) {
    using Kind = EntryStartError::Kind;
    const auto logger = util::log::get(kLifecycleLogTarget);
    // The job is started unless it is known to run. An unreadable state therefore leads to a
    // start, whose own failure is then returned.
    bool start_job = true;
    if (auto running = entry.job_running(); !running) {
        logger->warn("Nie można odczytać stanu zadania wpisu startowego: {}", running.error());
    } else if (*running) {
        logger->info("Zadanie wpisu startowego działa; czekam na demona bez ponownego startu");
        start_job = false;
    }
    if (start_job) {
        if (auto started = entry.start(); !started) {
            std::string message = "nie udało się uruchomić demona ze wpisu startowego: " + started.error();
            logger->warn("{}", message);
            return std::unexpected(EntryStartError{Kind::JobFailed, std::move(message)});
        }
        logger->info("Uruchomiono demona ze wpisu startowego na środowisku {}", records::to_code(environment));
    }

    const auto deadline = Clock::now() + wait;
    std::optional<std::string> last_error;
    // Created after the job's start, which is enough here: the probe comes before the first pause
    // and finds a file written in between.
    InfoFileWatch watch(data_dir);
    while (Clock::now() < deadline) {
        auto probed = DaemonClient::probe(data_dir);
        if (!probed) {
            last_error = probed.error().display();
        } else if (auto& found = *probed) {
            const DaemonStatus& report = found->second;
            // There is no PID to compare, and the job may have been running already, so the report
            // itself decides: no parent process, the requested environment and no shutdown in
            // progress. A daemon that misses one of these is noted in `last_error` and probed
            // again.
            if (!report.parent_pid && report.environment == environment && !report.shutting_down)
                return std::move(*found);
            last_error = fmt::format("daemon.json wskazuje demona PID {} na środowisku {}", report.pid,
                                     records::to_code(report.environment));
        }
        // One pause of up to `times.poll` without slices, as there is no child whose exit could be
        // watched.
        watch.wait(times.poll);
    }

    // `base` is used when the job still runs, its state is unreadable or the lock is held; `ended`
    // adds that the job is over and points to the log.
    const std::string base =
        fmt::format("demon ze wpisu startowego nie odpowiedział w {} s{}",
                    std::chrono::duration_cast<std::chrono::seconds>(wait).count(),
                    last_error ? fmt::format(" ({})", *last_error) : std::string());
    const std::string ended = base + ", a zadanie wpisu się zakończyło; szczegóły w daemon.log";
    // Time is up, and the job's state now picks the kind of error: unreadable, still running, or
    // ended. Only an ended job has its exit code examined.
    auto running = entry.job_running();
    if (!running)
        return std::unexpected(EntryStartError{
            Kind::StateUnreadable, fmt::format("{}; stanu zadania wpisu nie da się odczytać: {}", base, running.error())});
    if (*running) return std::unexpected(EntryStartError{Kind::StillRunning, base + ", ale zadanie wpisu działa"});
    auto state = entry.job_state();
    if (!state) {
        logger->warn("Nie można odczytać kodu wyjścia zadania wpisu startowego: {}", state.error());
        return std::unexpected(EntryStartError{Kind::JobFailed, ended});
    }
    const std::optional<std::int32_t>& exit_status = state->exit_status;
    if (!exit_status) {
        logger->warn("Zadanie wpisu startowego się zakończyło, a menedżer usług nie podaje kodu wyjścia; liczę to jako "
                     "nieudany start");
        return std::unexpected(EntryStartError{Kind::JobFailed, ended});
    }
    // Kept apart from `JobFailed` so that the caller can tell a directory held by another daemon
    // from a job that failed by itself.
    if (*exit_status == kLockHeldExitCode)
        return std::unexpected(EntryStartError{
            Kind::LockHeld,
            fmt::format("{}, a zadanie wpisu zakończyło się kodem {}: blokadę katalogu danych trzyma inny demon", base,
                        kLockHeldExitCode)});
    return std::unexpected(EntryStartError{Kind::JobFailed, ended});
}

}  // namespace fakton::daemon_link
