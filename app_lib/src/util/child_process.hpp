#pragma once

// Children of our programs: the start-up every child gets (standard input on the null
// device, descriptors from 3 closed, an empty signal mask and default dispositions for the
// signals our programs block or ignore), and a short command run to its end with both
// output streams captured and a time limit.

#include <spawn.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace fakton::util {

// The file actions and attributes of one posix_spawn call, already holding the common start-up.
class SpawnSetup {
public:
    SpawnSetup();
    ~SpawnSetup();
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // A session of its own for the child.
    void new_session();
    // A process group of its own, in the caller's session.
    void new_process_group();
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    short flags_ = 0;
};

// The process environment with `extra` set on top (a pair replaces an inherited variable of the
// same name), as "NAME=value" texts in order.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra);

struct CaptureOptions {
    std::chrono::milliseconds timeout{5000};
    // Look the program up in PATH when it holds no slash.
    bool search_path = false;
    // What is kept of each stream; the rest is read and dropped.
    std::size_t max_output = std::size_t{64} * 1024;
};

struct CapturedRun {
    std::string out;
    std::string err;
    // The exit code; none when a signal ended the child.
    std::optional<int> exit_code;
    // The child was still running at the time limit and was killed.
    bool timed_out = false;
};

// Runs `program` with `args` (argv[1..]) until it ends or the time is up, then kills and reaps
// it; the limit holds also for a child that closed its outputs and lives on. The error is the
// system's text of a child that could not be started.
Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 const CaptureOptions& options = {});

// What the system says of a process id. A process that has ended but is not yet reaped by its
// parent (a zombie) holds nothing any more and counts as ended; one of another user counts as
// running; an id out of range gives `unknown`.
enum class ProcessState : std::uint8_t { running, ended, unknown };
ProcessState process_state(std::uint32_t pid);
// The same after kill(pid, 0) said `signal_error` (0 when it succeeded, else its errno): ESRCH
// is ended, EPERM (another user's process) and success are read from the process's state,
// anything else is `unknown`.
ProcessState process_state_after_signal(std::uint32_t pid, int signal_error);
// When the process of `pid` started, in the system's clock ticks since boot (field 22 of
// /proc/PID/stat): with the id it names one process, since a later one given the same id
// started later. None when the process is gone or /proc cannot be read.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid);

}  // namespace fakton::util
