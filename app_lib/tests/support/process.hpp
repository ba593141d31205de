#pragma once

// Runs a program as its own process, the way a user or a script does: its arguments, its
// environment, text on its standard input, and what it writes on both streams with its exit
// status.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fakton::test {

enum class StdoutMode {
    capture,  // a pipe read to the end
    closed,   // a pipe whose reading end is closed before the program starts
    full,     // /dev/full: every write fails with "no space left"
};

struct ProcessSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // the whole environment of the child
    std::string stdin_text;
    StdoutMode stdout_mode = StdoutMode::capture;
    std::filesystem::path cwd;  // empty: the test's own
};

struct ProcessResult {
    std::string out;
    std::string err;
    int status = -1;  // the exit status, or 128 + signal
};

// Safe to call from several threads at once (processes started together).
ProcessResult run_process(const ProcessSpec& spec);

// A program left running (a daemon): standard input is the null device, its two output
// streams go to files, the test signals it and waits for its end. A process still running
// when the handle goes is killed.
class BackgroundProcess {
public:
    // With `ignore_sighup` the program starts with SIGHUP ignored, as under nohup.
    BackgroundProcess(const ProcessSpec& spec, const std::filesystem::path& out_file,
                      const std::filesystem::path& err_file, bool ignore_sighup = false);
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    ~BackgroundProcess();

    [[nodiscard]] pid_t pid() const { return pid_; }
    void signal(int number) const;
    // The exit status (or 128 + signal) once it has ended, waiting at most `timeout`.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace fakton::test
