#pragma once

// Runs a program as its own process, the way a user or a script does: its arguments, its
// environment, text on its standard input, and what it writes on both streams with its exit
// status.

#include <filesystem>
#include <map>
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

ProcessResult run_process(const ProcessSpec& spec);

}  // namespace fakton::test
