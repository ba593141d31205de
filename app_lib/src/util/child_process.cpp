/*
 * Starts a child with posix_spawn, collects what it prints and reaps it, and answers questions
 * about process ids from signal 0 and /proc. run_captured builds a SpawnSetup, adds its own pipe
 * redirections to the common start-up, then works in two phases under one deadline: read both
 * pipes to their end, then wait for the exit. process_state probes the id and hands the outcome to
 * process_state_after_signal, which tells a zombie from a running process.
 */
#include "util/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace fakton::util {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Signals our programs ignore or block (SIGPIPE by the command line, the rest by the daemon's
// shutdown handling); a child must not inherit that.
constexpr std::array kResetSignals{SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Clamped at zero because poll takes a negative time-out as "wait forever". The cast truncates, so
// less than a millisecond left already counts as expired.
std::chrono::milliseconds left_until(SteadyClock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()));
}

// A descriptor of -1 was never opened or is closed already, so a pair whose pipe2 failed passes
// through untouched.
void close_pair(std::array<int, 2>& fds) {
    for (int& fd : fds)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

}  // namespace

SpawnSetup::SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes_, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : kResetSignals) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    // Kept in a member because posix_spawnattr_setflags replaces the whole set: the methods below
    // add their bit to these two and write the result again.
    flags_ = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setflags(&attributes_, flags_);
}

SpawnSetup::~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
}

void SpawnSetup::new_session() {
    flags_ = static_cast<short>(flags_ | POSIX_SPAWN_SETSID);
    posix_spawnattr_setflags(&attributes_, flags_);
}

void SpawnSetup::new_process_group() {
    flags_ = static_cast<short>(flags_ | POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own pid.
    posix_spawnattr_setpgroup(&attributes_, 0);
    posix_spawnattr_setflags(&attributes_, flags_);
}

// Inherited variables come first, without those named in `extra`, then the pairs. For extra A=1,
// B=2, A=3 the result ends with B=2, A=3: the first A is dropped because a later pair has its
// name.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const bool replaced =
            std::any_of(extra.begin(), extra.end(), [&](const auto& pair) { return pair.first == name; });
        if (!replaced) result.emplace_back(text);
    }
    // The last pair of a name wins, as when each is set in turn.
    for (std::size_t i = 0; i < extra.size(); ++i) {
        const bool later = std::any_of(extra.begin() + static_cast<std::ptrdiff_t>(i) + 1, extra.end(),
                                       [&](const auto& pair) { return pair.first == extra[i].first; });
        if (!later) result.push_back(extra[i].first + "=" + extra[i].second);
    }
    return result;
}

Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 const CaptureOptions& options) {
    std::array<int, 2> out_pipe{-1, -1};
    std::array<int, 2> err_pipe{-1, -1};
    // O_CLOEXEC keeps the pipes out of children that other threads start meanwhile; a write end
    // held there would delay the end of file awaited below.
    if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0 || ::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        close_pair(out_pipe);
        close_pair(err_pipe);
        return std::unexpected(std::system_category().message(error));
    }
    pid_t pid = -1;
    int spawned = 0;
    {
        SpawnSetup setup;
        // File actions run in the order they were added: the pipe ends must be copied onto 1 and 2
        // before the originals are closed from 3 up. The copies made by dup2 do not carry
        // O_CLOEXEC.
        posix_spawn_file_actions_adddup2(setup.actions(), out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(setup.actions(), err_pipe[1], STDERR_FILENO);
        posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
        std::vector<std::string> texts{program};
        texts.insert(texts.end(), args.begin(), args.end());
        // argv points into `texts`, which must be complete by now and outlive the spawn call; the
        // list ends with a null pointer.
        std::vector<char*> argv;
        argv.reserve(texts.size() + 1);
        for (auto& text : texts) argv.push_back(text.data());
        argv.push_back(nullptr);
        spawned = options.search_path
                      ? ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ)
                      : ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // posix_spawn returns the error number instead of setting errno.
    if (spawned != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return std::unexpected(std::system_category().message(spawned));
    }

    CapturedRun result;
    // One deadline covers both the reading and the wait for the exit.
    const auto deadline = SteadyClock::now() + options.timeout;
    std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    int open_streams = 2;
    // Runs until both pipes reach their end, which can happen only because our own copies of the
    // write ends were closed above.
    while (open_streams > 0) {
        const auto left = left_until(deadline);
        if (left.count() == 0) {
            result.timed_out = true;
            break;
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // poll skips negative descriptors, so a closed stream keeps its slot and the index
            // still matches `sinks`. A hang-up without data also gets through here, and the read
            // then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                auto& sink = *sinks[i];
                // Reading goes on past the cap, or the child would block on a full pipe. With a
                // cap of 65536 and 65000 bytes held, a read of 4096 adds 536 and drops the rest.
                if (sink.size() < options.max_output)
                    sink.append(buffer, std::min(static_cast<std::size_t>(got), options.max_output - sink.size()));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (auto& entry : fds)
        if (entry.fd >= 0) ::close(entry.fd);

    // Both streams closed is not the end: a child may close them and live on.
    if (result.timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    // Without a time-out the child is polled about every 10 ms, as waitpid has no time limit of
    // its own. After the kill the call blocks until the child is reaped. Until then its pid cannot
    // be given to another process, so the signal cannot hit a stranger.
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
        if (done == pid) break;
        if (done < 0) {
            if (errno == EINTR) continue;
            break;
        }
        const auto left = left_until(deadline);
        if (left.count() == 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            continue;
        }
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
    // A timed-out run carries no exit code, even if the child ended just before the kill.
    if (result.timed_out) return result;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

ProcessState process_state(std::uint32_t pid) {
    // kill gives 0 and negative ids another meaning (process groups), and an id above INT_MAX
    // would turn negative in pid_t.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return ProcessState::unknown;
    return process_state_after_signal(pid, ::kill(static_cast<pid_t>(pid), 0) == 0 ? 0 : errno);
}

ProcessState process_state_after_signal(std::uint32_t pid, int signal_error) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return ProcessState::unknown;
    if (signal_error == ESRCH) return ProcessState::ended;
    // EPERM: the process is there, only another user's; its state tells whether it still runs.
    if (signal_error != 0 && signal_error != EPERM) return ProcessState::unknown;
    // The state follows the command name, which may itself hold blanks and parentheses.
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << file.rdbuf();
    const std::string stat = text.str();
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) {
        // Gone between the two looks, or no /proc to read: the signal check decides, and a
        // process it may not signal counts as running.
        return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH ? ProcessState::ended : ProcessState::running;
    }
    // For "42 (a) b) Z 1" the last parenthesis is at index 8, so the state is at index 10: Z, a
    // zombie, hence ended.
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X' ? ProcessState::ended : ProcessState::running;
}

std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << file.rdbuf();
    const std::string stat = text.str();
    // The fields after the command name, which may itself hold blanks and parentheses: the
    // state is the first of them (field 3), the start time the twentieth (field 22).
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Skips the nineteen fields 3 to 21, so the next extraction reads field 22.
    for (int i = 3; i < 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    std::uint64_t ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    return ticks;
}

}  // namespace fakton::util
