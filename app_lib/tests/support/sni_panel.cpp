/*
 * Starts a script under a given interpreter as a child process and talks to it line by line over
 * two pipes, one to its standard input and one from its standard output. The constructor spawns
 * the child and waits up to 10 s for its ready line before the first command goes out. ask() then
 * writes one command and takes the next line as its answer, so calls must keep that order. Bytes
 * read past a line stay in buffer_ for the next call.
 */
#include "support/sni_panel.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fakton::test {

using namespace std::chrono_literals;

SniPanel::SniPanel(const std::filesystem::path& python, const std::filesystem::path& script) {
    int in[2];
    int out[2];
    // Close-on-exec keeps these descriptors out of the child; the dup2 copies on 0 and 1 do not
    // inherit the flag and stay open.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string python_text = python.string();
    std::string script_text = script.string();
    char* argv[] = {python_text.data(), script_text.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, python_text.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    const auto ready = line(10s);
    EXPECT_EQ(ready, R"({"ready": true})");
}

SniPanel::~SniPanel() {
    ::close(to_);
    ::close(from_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

nlohmann::json SniPanel::ask(const std::string& command) {
    const std::string text = command + "\n";
    EXPECT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    const auto answer = line(15s);
    return answer.empty() ? nlohmann::json() : nlohmann::json::parse(answer);
}

std::string SniPanel::line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (buffer_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{.fd = from_, .events = POLLIN, .revents = 0};
        // Waiting in 100 ms slices lets the loop look at the deadline again while the child is
        // silent.
        if (::poll(&p, 1, 100) <= 0) continue;
        char chunk[4096];
        const auto n = ::read(from_, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const auto end = buffer_.find('\n');
    // No whole line in time, or the pipe ended: a partial line stays buffered.
    if (end == std::string::npos) return {};
    std::string one = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return one;
}

}  // namespace fakton::test
