/*
 * Starts programs with fork and execve and turns their end into one number. run_process blocks: it
 * feeds the child through pipes, drains its output and then reaps it. BackgroundProcess returns
 * after the fork and keeps the pid, which can be signalled or waited for until the end has been
 * collected. In both, exit status 126 means that the child's setup failed and 127 that execve did,
 * though a program may also return these numbers itself.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace fakton::test {

namespace {

// Owns the strings behind the null-terminated pointer arrays that execve takes. It is built before
// the fork, because a child forked from a process with several threads should not allocate memory
// before exec. A copy would still point into the strings of its source.
struct ExecArgs {
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    std::vector<std::string> args;
    std::vector<char*> argv;

    explicit ExecArgs(const ProcessSpec& spec) {
        for (const auto& [key, value] : spec.env) env_text.push_back(key + "=" + value);
        // A sanitized run's settings (its leak suppressions among them) reach the programs it starts.
        for (const char* key : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char* value = std::getenv(key);  // NOLINT(concurrency-mt-unsafe): nothing here sets the environment
            // A value given in spec.env wins over the inherited one.
            if (value != nullptr && !spec.env.contains(key)) env_text.push_back(std::string(key) + "=" + value);
        }
        // Pointers are taken only once env_text is complete: a later push_back could move the
        // strings and leave them dangling. The same holds for args below.
        for (auto& text : env_text) envp.push_back(text.data());
        envp.push_back(nullptr);
        args.push_back(spec.program.string());
        args.insert(args.end(), spec.args.begin(), spec.args.end());
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
    }
};

// An exit with 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

void read_available(int fd, std::string& into, bool& open) {
    char buffer[8192];
    // One read per call, so poll decides when to come back. An interrupted read leaves `open` set
    // and is tried again; end of file or another error ends the stream.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0)
        into.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        open = false;
}

}  // namespace

ProcessResult run_process(const ProcessSpec& spec) {
    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec: a child started meanwhile from another thread must not hold this child's
    // pipes open (its standard input would never end).
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // With this end closed before the fork no reader exists in either process, so a write by the
    // program raises SIGPIPE, or fails with EPIPE if that signal is ignored.
    if (spec.stdout_mode == StdoutMode::closed) ::close(out_pipe[0]);

    ExecArgs exec(spec);
    auto& argv = exec.argv;
    auto& envp = exec.envp;

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in_pipe[0], STDIN_FILENO);
        if (spec.stdout_mode == StdoutMode::full) {
            const int full = ::open("/dev/full", O_WRONLY);
            ::dup2(full, STDOUT_FILENO);
        } else {
            ::dup2(out_pipe[1], STDOUT_FILENO);
        }
        ::dup2(err_pipe[1], STDERR_FILENO);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        // In closed mode this descriptor was already closed before the fork.
        if (spec.stdout_mode != StdoutMode::closed) ::close(out_pipe[0]);
        if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Small inputs only: written at once, then the pipe is closed.
    if (!spec.stdin_text.empty()) (void)!::write(in_pipe[1], spec.stdin_text.data(), spec.stdin_text.size());
    ::close(in_pipe[1]);

    ProcessResult result;
    bool out_open = spec.stdout_mode == StdoutMode::capture;
    bool err_open = true;
    // Both streams are drained together. Reading one to its end first could hang: the child would
    // block on the other once that pipe is full.
    while (out_open || err_open) {
        pollfd fds[2];
        nfds_t count = 0;
        if (out_open) fds[count++] = {out_pipe[0], POLLIN, 0};
        if (err_open) fds[count++] = {err_pipe[0], POLLIN, 0};
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            // A hang-up without data also sets revents, and the read that follows then returns 0
            // and ends the stream.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == err_pipe[0])
                read_available(err_pipe[0], result.err, err_open);
            else
                read_available(out_pipe[0], result.out, out_open);
        }
    }
    if (spec.stdout_mode == StdoutMode::capture) ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = decode_status(status);
    return result;
}

BackgroundProcess::BackgroundProcess(const ProcessSpec& spec, const std::filesystem::path& out_file,
                                     const std::filesystem::path& err_file, bool ignore_sighup) {
    ExecArgs exec(spec);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int null_in = ::open("/dev/null", O_RDONLY);
        // Opened before the chdir below, so relative output paths count from the test's directory,
        // while a relative program path counts from spec.cwd.
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (null_in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(null_in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        for (int fd : {null_in, out, err}) ::close(fd);
        // The test runner's own mask and dispositions are not the program's.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe): the child has one thread
        for (int number : {SIGINT, SIGTERM, SIGHUP}) std::signal(number, SIG_DFL);
        // Must follow the reset to default above. An ignored signal stays ignored across execve.
        if (ignore_sighup) std::signal(SIGHUP, SIG_IGN);
        if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(126);
        ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
        ::_exit(127);
    }
}

BackgroundProcess::~BackgroundProcess() {
    // Once status_ is set the child has been reaped and its pid may belong to another process, so
    // it must not be signalled.
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

void BackgroundProcess::signal(int number) const {
    if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::optional<int> BackgroundProcess::wait_for(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // Checked before the deadline, so a timeout of zero still notices a process that has
        // ended. A successful wait reaps the child, which is why the status is kept for later
        // calls.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = decode_status(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace fakton::test
