/*
 * Starts child processes through posix_spawn and reports how they ended, and checks or signals a
 * process by its id. A spawn prepares the arguments, environment and file actions, starts the
 * child, then hands its pid to a detached thread that waits for it and fulfils the promise behind
 * the caller's future. The daemon start is the same path with the serve arguments and default
 * options.
 */
#include "daemon_link/spawn.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "util/child_process.hpp"
#include "util/log.hpp"

extern char** environ;

namespace fakton::daemon_link {
namespace {

// The largest value a signed 32-bit pid_t holds. A greater id would turn negative in the cast, and
// kill reads negative ids as groups: 4294967295 would become -1, which addresses every process we
// may signal.
constexpr std::uint32_t kMaxPid = 2147483647U;

std::error_code os_error(int code) { return {code, std::generic_category()}; }

// Runs on its own thread and owns the promise. Both the waited and the failed path set a value
// before the callback runs, so a callback can read the future without blocking.
void reap(pid_t pid, std::promise<std::optional<int>> exit, const std::function<void()>& on_exit) {
    // Thread names hold 15 bytes; the log lines carry the whole name.
    const std::string name = fmt::format("fakton-daemon-reaper-{}", pid);
    // A longer name would be refused outright rather than cut, so it is shortened here: the thread
    // shows as "fakton-daemon-r".
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    int status = 0;
    pid_t waited = -1;
    do {
        // Waits for this pid alone, which leaves the exit statuses of other children to whoever
        // waits for them. A signal that interrupts the wait is no result, hence the loop.
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        util::log::get(kSpawnLogTarget)
            ->warn("Nie udało się poczekać na demona (PID {}): {} [{}]", pid, std::generic_category().message(errno),
                   name);
        exit.set_value(std::nullopt);
    } else {
        // An exit with code 5 gives 5; a child ended by SIGTERM has no exit code and gives none.
        exit.set_value(WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt);
    }
    if (on_exit) on_exit();
}

}  // namespace

std::expected<SpawnedChild, std::error_code> spawn_child(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args, SpawnOptions options) {
    int err_pipe[2] = {-1, -1};
    // Close-on-exec keeps the pipe out of children that other threads start meanwhile; a stray
    // copy of the writing end would hold back end of file from the reader.
    if (options.pipe_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    const std::string path = program.string();
    std::vector<char*> argv;
    // The argument array wants non-const pointers. They point into `path` and `args`, which must
    // both outlive the spawn call.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    if (!options.extra_env.empty()) {
        // `env_text` owns the bytes that `envp` points into, so it is filled completely before the
        // pointers are taken and stays in scope until the child is started.
        env_text = util::environment_with(options.extra_env);
        for (auto& entry : env_text) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }
    pid_t pid = 0;
    int rc = 0;
    {
        util::SpawnSetup setup;
        posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (options.pipe_stderr)
            posix_spawn_file_actions_adddup2(setup.actions(), err_pipe[1], STDERR_FILENO);
        else if (!options.keep_stderr)
            posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // File actions run in the order they were added. This one must follow the dup2 above, or
        // the pipe's writing end would be closed before it became standard error.
        posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
        if (options.new_session)
            setup.new_session();
        else if (options.new_process_group)
            setup.new_process_group();
        char** environment = envp.empty() ? environ : envp.data();
        rc = options.search_path
                 ? posix_spawnp(&pid, path.c_str(), setup.actions(), setup.attributes(), argv.data(), environment)
                 : posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), argv.data(), environment);
    }
    // The child has its own copy by now. While ours stayed open, a reader would never see end of
    // file, even after the child ended.
    if (err_pipe[1] >= 0) ::close(err_pipe[1]);
    // posix_spawn returns the error code itself, so errno is not consulted here.
    if (rc != 0) {
        if (err_pipe[0] >= 0) ::close(err_pipe[0]);
        return std::unexpected(os_error(rc));
    }

    if (!options.reap) return SpawnedChild{.pid = static_cast<std::uint32_t>(pid), .exit = {}, .stderr_fd = err_pipe[0]};
    std::promise<std::optional<int>> exit;
    // The future has to be taken before the promise moves into the thread below.
    SpawnedChild child{.pid = static_cast<std::uint32_t>(pid), .exit = exit.get_future(), .stderr_fd = err_pipe[0]};
    try {
        std::thread(reap, pid, std::move(exit), options.on_exit).detach();
    } catch (const std::system_error& e) {
        // The child runs on, unwatched.
        if (err_pipe[0] >= 0) ::close(err_pipe[0]);
        return std::unexpected(e.code());
    }
    return child;
}

std::vector<std::string> serve_args(records::KsefEnvironment environment, std::optional<std::uint32_t> parent) {
    // The command line takes its global options before the subcommand.
    std::vector<std::string> args{"--env", std::string(records::to_code(environment)), "serve"};
    if (parent) {
        args.emplace_back("--follow-parent");
        args.push_back(std::to_string(*parent));
    }
    return args;
}

std::expected<SpawnedDaemon, std::error_code> spawn_detached(const std::filesystem::path& program,
                                                             records::KsefEnvironment environment,
                                                             std::optional<std::uint32_t> parent) {
    return spawn_child(program, serve_args(environment, parent));
}

bool alive(std::uint32_t pid) {
    if (pid == 0 || pid > kMaxPid) return false;
    return util::process_state(pid) == util::ProcessState::running;
}

std::expected<void, std::error_code> terminate(std::uint32_t pid) {
    if (pid == 0 || pid > kMaxPid || static_cast<pid_t>(pid) == ::getpid()) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    if (::kill(static_cast<pid_t>(pid), SIGTERM) == 0) return {};
    return std::unexpected(os_error(errno));
}

}  // namespace fakton::daemon_link
