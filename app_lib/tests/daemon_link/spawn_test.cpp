// Starting a detached child and stopping a daemon that will not go.

#include <algorithm>
#include <csignal>
#include <thread>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_link/lifecycle.hpp"
#include "daemon_link/spawn.hpp"
#include "util/child_process.hpp"
#include "support/fake_daemon.hpp"
#include "support/forked.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_listener.hpp"
#include "support/temp_dir.hpp"

namespace fakton::daemon_link {
namespace {

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of 0. A path that cannot be opened gives an empty string, so callers have to cope
// with empty text.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls up to 200 times, 10 ms apart, so it gives up after about two seconds. The last check
// decides, so a path that vanishes during the final sleep still counts as gone.
bool eventually_gone(const std::filesystem::path& proc) {
    for (int i = 0; i < 200 && std::filesystem::exists(proc); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !std::filesystem::exists(proc);
}

TEST(SpawnChild, ChildLeadsItsSessionWithCleanSignalsAndOnlyTheStandardDescriptors) {
    // What a caller may hold: a blocked TERM, ignored HUP and PIPE, an inheritable descriptor.
    sigset_t blocked;
    // Blocked and ignored signals both survive fork and exec, so the child would start with them
    // unless spawn_child resets them.
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
    auto* old_hup = std::signal(SIGHUP, SIG_IGN);
    auto* old_pipe = std::signal(SIGPIPE, SIG_IGN);
    // Opened without O_CLOEXEC, so exec alone would not close it and it would show up as an extra
    // entry in the child's fd directory.
    const int stray = ::open("/dev/null", O_RDONLY);

    // The probe: a program that holds nothing of its own, looked at from outside while it runs.
    auto child = spawn_child("/bin/sleep", {"30"});

    ::close(stray);
    // The caller's signal state is put back before the first ASSERT, which leaves the test on
    // failure; otherwise later tests in this process would run with TERM blocked.
    std::signal(SIGPIPE, old_pipe);
    std::signal(SIGHUP, old_hup);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    ASSERT_TRUE(child.has_value()) << child.error().message();
    const std::filesystem::path proc = "/proc/" + std::to_string(child->pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string status = read_file(proc / "status");
    // SigBlk is a mask of 16 hex digits. The TERM blocked above, signal 15, would show as
    // 0000000000004000.
    EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
    const auto ignored_at = status.find("SigIgn:\t");
    ASSERT_NE(ignored_at, std::string::npos) << status;
    // "SigIgn:\t" is 8 characters long, so the digits start at offset 8. Signal n is bit n - 1: an
    // inherited ignored HUP (1) and PIPE (13) would read as 0x1001.
    const unsigned long long ignored = std::stoull(status.substr(ignored_at + 8, 16), nullptr, 16);
    for (const int signal : {SIGTERM, SIGHUP, SIGPIPE, SIGINT}) EXPECT_EQ(ignored & (1ULL << (signal - 1)), 0U) << signal;
    // A session id equal to the pid means the child leads its own session and is outside the one
    // the test runs in.
    EXPECT_EQ(::getsid(static_cast<pid_t>(child->pid)), static_cast<pid_t>(child->pid));
    std::vector<std::string> fds;
    // Directory order is unspecified, so the names are sorted before they are compared.
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd")) fds.push_back(entry.path().filename());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));

    ::kill(static_cast<pid_t>(child->pid), SIGTERM);
    // The bounded wait turns a stuck watcher into a failure; get() on a future that is not ready
    // would block the run.
    ASSERT_EQ(child->exit.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // A child ended by a signal has no exit code, hence the empty optional.
    EXPECT_EQ(child->exit.get(), std::nullopt);
    // Reaped by its watcher: no zombie is left for anyone to wait for.
    EXPECT_TRUE(eventually_gone(proc));
}

TEST(SpawnChild, MissingProgramFailsAndTheExitCodeIsPassedOn) {
    // A program that cannot be run is an error of spawn_child itself, not an exit code delivered
    // later through the future.
    EXPECT_FALSE(spawn_child("/nonexistent/fakton-cli", {}).has_value());
    auto exited = spawn_child("/bin/sh", {"-c", "exit 5"});
    ASSERT_TRUE(exited.has_value());
    ASSERT_EQ(exited->exit.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(exited->exit.get(), 5);
}

// To kill(), pid 0 means the caller's whole process group, and 0x80000000 turns negative as a
// pid_t, which addresses a group as well. The test's own pid is alive but refused by terminate, or
// the run would end itself.
TEST(ProcessChecks, PidZeroOwnAndOutOfRangeIdsAreNeverSignalled) {
    EXPECT_FALSE(alive(0));
    EXPECT_FALSE(alive(0x80000000U));
    EXPECT_TRUE(alive(static_cast<std::uint32_t>(::getpid())));
    for (const std::uint32_t pid : {0U, 0x80000000U, static_cast<std::uint32_t>(::getpid())}) {
        auto refused = terminate(pid);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), std::errc::invalid_argument);
    }
    // The environment option stands before the subcommand and --follow-parent after it, the latter
    // only when a parent pid is given.
    EXPECT_EQ(serve_args(records::KsefEnvironment::demo, std::nullopt),
              (std::vector<std::string>{"--env", "demo", "serve"}));
    EXPECT_EQ(serve_args(records::KsefEnvironment::test, 4242U),
              (std::vector<std::string>{"--env", "test", "serve", "--follow-parent", "4242"}));
}

DaemonClient spawned_client_for(std::uint16_t port) {
    // Throws instead of asserting, since gtest's ASSERT macros work only in functions returning
    // void; gtest reports the exception as a failure of the calling test.
    auto client = DaemonClient::with_http(port, AuthToken("t"), shared_http());
    if (!client) throw std::runtime_error(client.error().display());
    return std::move(*client);
}

TEST(DaemonStop, ADaemonThatKeepsItsPortAfterTermIsReportedAfterTheWaitAndTwoSeconds) {
    test::TempDir dir;
    test::FakeDaemon daemon;
    // The shutdown request is accepted but nothing happens: the fake keeps listening, so the port
    // stays taken for the whole stop.
    daemon.answer("POST", "/shutdown", {200, "{}"});
    // The daemon's process: ignores SIGTERM and lives on.
    auto stubborn = spawn_child("/bin/sh", {"-c", "trap '' TERM; sleep 30"});
    ASSERT_TRUE(stubborn.has_value());
    // Gives the shell time to install its trap; a TERM arriving earlier would end it and the
    // daemon would not be stubborn.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const DaemonInfo info{.pid = stubborn->pid, .version = "1", .started_at = {}, .port = daemon.port(),
                          .token = AuthToken("t")};
    ASSERT_TRUE(write_info(info_path(dir.path()), info).has_value());
    auto client = spawned_client_for(daemon.port());
    test::LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(stop(client, dir.path(), stubborn->pid, std::chrono::milliseconds(500)));
    const auto took = std::chrono::steady_clock::now() - started;
    // 500 ms of waiting plus two seconds after the signal make 2500 ms; the bound leaves 100 ms
    // for timer slack.
    EXPECT_GE(took, std::chrono::milliseconds(2'400));
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_EQ(daemon.seen("/shutdown").size(), 1U);
    EXPECT_TRUE(logs.contains(std::string(kLifecycleLogTarget),
                              "Demon (PID " + std::to_string(stubborn->pid) + ") nadal trzyma katalog danych po sygnale"));
    // The stop goes no further than TERM, so the shell outlives it and the test has to kill it.
    EXPECT_TRUE(alive(stubborn->pid));
    ::kill(static_cast<pid_t>(stubborn->pid), SIGKILL);
    EXPECT_EQ(stubborn->exit.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(DaemonStop, AGoneDaemonIsReleasedAtOnceWithoutWarnings) {
    test::TempDir dir;
    std::uint16_t port = 0;
    {
        // Lives only for this block, so the port number outlasts its listener.
        test::FakeDaemon gone;
        port = gone.port();
    }
    // daemon.json naming another process while nothing listens counts as released too.
    const DaemonInfo info{.pid = 1, .version = "1", .started_at = {}, .port = port, .token = AuthToken("t")};
    ASSERT_TRUE(write_info(info_path(dir.path()), info).has_value());
    auto client = spawned_client_for(port);
    test::LogCapture logs;
    // A wait of zero still looks once, so a daemon that is already gone counts as released.
    EXPECT_TRUE(wait_released(std::chrono::milliseconds(0), client, dir.path(), 4'000'000U));
    EXPECT_TRUE(stop(client, dir.path(), 4'000'000U, std::chrono::seconds(5)));
    EXPECT_TRUE(logs.lines(std::string(kLifecycleLogTarget)).empty());
}

// The command name in /proc/<pid>/stat may itself contain parentheses, so the last ')' is sought:
// in "7 (sh) S 1" it is at 5 and the letter at 7. A missing or short file gives '?'.
char state_letter(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A daemon as the stop sees it, in a forked child its parent (the test) does not reap while the
// stop runs: it holds the lock, answers POST /shutdown on its port, removes daemon.json and
// ends, leaving a zombie behind.
TEST(DaemonStop, ReturnsAtTheDaemonsReleaseThoughItsEndedProcessIsNotReaped) {
    test::TempDir dir;
    // Listening starts before the fork, so the child inherits the socket and an early connection
    // is queued rather than refused.
    const auto [listener, port] = test::listen_on_loopback(4);
    ASSERT_GE(listener, 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string lock_path = (dir.path() / kLockFile).string();
    const std::string info = info_path(dir.path()).string();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Opened after the fork, so only the child holds this open file and its exit drops the
        // flock; a descriptor shared with the parent would keep it locked.
        const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        const int peer = ::accept(listener, nullptr, nullptr);
        std::string request;
        char buffer[1024];
        // A request may arrive in pieces, so reading goes on until the blank line and the `{}`
        // body are both in.
        while (request.find("\r\n\r\n{}") == std::string::npos) {
            const ssize_t n = ::read(peer, buffer, sizeof buffer);
            if (n <= 0) ::_exit(2);
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // Content-Length 17 is the exact length of {"accepted":true}.
        const std::string_view reply =
            "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 17\r\n"
            "Connection: close\r\n\r\n{\"accepted\":true}";
        (void)!::write(peer, reply.data(), reply.size());
        ::unlink(info.c_str());
        ::_exit(0);
    }
    ::close(ready[1]);
    // Blocks until the child has the lock. With the parent's write end closed, a child that dies
    // first gives end of file (0) instead of a hang.
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(listener);
    // Written only once the lock is held. The parent has closed its copy of the listener, so the
    // port goes quiet when the child ends.
    const DaemonInfo published{.pid = static_cast<std::uint32_t>(child), .version = "1", .started_at = {},
                               .port = port, .token = AuthToken("t")};
    ASSERT_TRUE(write_info(info_path(dir.path()), published).has_value());

    auto client = spawned_client_for(port);
    const auto started = std::chrono::steady_clock::now();
    const bool stopped = stop(client, dir.path(), static_cast<std::uint32_t>(child), std::chrono::seconds(20));
    const auto took = std::chrono::steady_clock::now() - started;
    // Has to be read before waitpid, which removes the zombie and its /proc entry.
    const char state = state_letter(child);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    EXPECT_TRUE(stopped);
    // The stop saw the release, not the process's disappearance: the zombie was still there.
    EXPECT_EQ(state, 'Z');
    EXPECT_FALSE(alive(static_cast<std::uint32_t>(child)));
    // Status 0 shows the child went through every step; 1 would mean the lock failed, 2 that the
    // request broke off.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Far below what a wait on the pid would cost (it never vanishes while unreaped).
    EXPECT_LT(took, std::chrono::milliseconds(1'500));
}

TEST(ProcessChecks, AnEndedProcessItsParentHasNotReapedIsNotAlive) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    // Waits up to five seconds for the zombie state. Signal 0 still succeeds on a zombie, so
    // alive() cannot rely on kill() alone.
    for (int i = 0; i < 500 && state_letter(child) != 'Z'; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(state_letter(child), 'Z');
    EXPECT_FALSE(alive(static_cast<std::uint32_t>(child)));
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(alive(static_cast<std::uint32_t>(child)));
}

// A process of another user may not be signalled (EPERM), yet it is there: it is alive, and
// an ended one its parent has not reaped is not. Seen for real from a process of another user
// (as root, a child that becomes the nobody user; otherwise pid 1 when it is another user's),
// and from the state's reading given that answer.
TEST(ProcessChecks, AProcessOfAnotherUserIsAliveAndItsUnreapedEndIsNot) {
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) ::_exit(0);
    for (int i = 0; i < 500 && state_letter(zombie) != 'Z'; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(state_letter(zombie), 'Z');
    // Taken here because getpid() inside the child below would name that child, not the test.
    const auto own = static_cast<std::uint32_t>(::getpid());
    const auto ended = static_cast<std::uint32_t>(zombie);

    if (::getuid() == 0) {
        // Giving up root cannot be undone, so it happens in a child; its codes 10 to 13 tell which
        // step failed.
        const int status = test::run_in_child([&] {
            constexpr uid_t kNobody = 65534;
            // The group goes first: once the user id is dropped, the process may no longer change
            // its group.
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 10;
            if (::kill(static_cast<pid_t>(own), 0) == 0 || errno != EPERM) return 11;
            if (!alive(own)) return 12;
            if (alive(ended)) return 13;
            return 0;
        });
        EXPECT_EQ(status, 0);
    } else if (::kill(1, 0) != 0 && errno == EPERM) {
        // Reached only if pid 1 really refuses the signal; where it belongs to the same user, this
        // part checks nothing.
        EXPECT_TRUE(alive(1));
    }
    using util::ProcessState;
    // After EPERM or success the process's real state decides. ESRCH alone means ended, even for
    // this running test, and another error such as EINVAL leaves the state unknown.
    EXPECT_EQ(util::process_state_after_signal(own, EPERM), ProcessState::running);
    EXPECT_EQ(util::process_state_after_signal(ended, EPERM), ProcessState::ended);
    EXPECT_EQ(util::process_state_after_signal(ended, 0), ProcessState::ended);
    EXPECT_EQ(util::process_state_after_signal(own, ESRCH), ProcessState::ended);
    EXPECT_EQ(util::process_state_after_signal(own, EINVAL), ProcessState::unknown);
    ::waitpid(zombie, nullptr, 0);
}

}  // namespace
}  // namespace fakton::daemon_link
