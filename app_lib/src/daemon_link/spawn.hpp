#pragma once

// Starting a detached child (the daemon, the tray, the desktop program) and reaping it, plus
// the process checks of a daemon named by daemon.json. SQLite-free, for every program.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <system_error>
#include <vector>

#include "records/enum_codes.hpp"
#include "util/error.hpp"

namespace fakton::daemon_link {

inline constexpr std::string_view kSpawnLogTarget = "app_lib::daemon::spawn";

struct SpawnOptions {
    // A session of its own: no controlling terminal, out of the caller's process group.
    bool new_session = true;
    // Without a session of its own: a process group of its own in ours.
    bool new_process_group = false;
    // A thread of ours waits for the child and fills `exit`; off, the caller reaps it itself
    // (waitpid on `pid`) and `exit` stays empty.
    bool reap = true;
    // Look the program up in PATH when it holds no slash.
    bool search_path = false;
    // Standard error left to the caller's (a program whose start-up faults a user should see).
    bool keep_stderr = false;
    // Standard error a pipe whose reading end `SpawnedChild::stderr_fd` hands over.
    bool pipe_stderr = false;
    // Set on the child's environment on top of ours (a pair replaces an inherited variable).
    std::vector<std::pair<std::string, std::string>> extra_env;
    // Called by the reaper once the exit value is set.
    std::function<void()> on_exit;
};

// A started child. `exit` receives one value once the child ended and was reaped: its exit
// code, or none when a signal ended it or waiting failed.
struct SpawnedChild {
    std::uint32_t pid = 0;
    std::future<std::optional<int>> exit;
    // The reading end of the child's standard error (`pipe_stderr`), owned by the caller; else -1.
    int stderr_fd = -1;
};

// Starts `program` with `args` (argv[1..]): standard input, output and error on /dev/null,
// every other descriptor closed, an empty signal mask and default dispositions for the
// signals our programs block or ignore. A thread of its own waits for this child only (unless
// `reap` is off).
std::expected<SpawnedChild, std::error_code> spawn_child(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         SpawnOptions options = {});

// "--env", the environment, "serve" and, with a parent, "--follow-parent" and its id.
std::vector<std::string> serve_args(records::KsefEnvironment environment, std::optional<std::uint32_t> parent);
// The daemon started as `spawn_child` starts any child, with `serve_args`.
using SpawnedDaemon = SpawnedChild;
std::expected<SpawnedDaemon, std::error_code> spawn_detached(const std::filesystem::path& program,
                                                             records::KsefEnvironment environment,
                                                             std::optional<std::uint32_t> parent);

// Whether the process lives (one of another user too); an ended one its parent has not reaped
// does not. 0 and ids past the signed range are not processes we could mean.
bool alive(std::uint32_t pid);
// SIGTERM. Refuses 0 (our own process group), our own id and ids past the signed range;
// std::errc::no_such_process when the process is gone.
std::expected<void, std::error_code> terminate(std::uint32_t pid);

}  // namespace fakton::daemon_link
