/*
 * Forks a copy of the process and joins it to the parent by two pipes, one per direction, that
 * carry text lines ended by a newline. The constructor splits in two: the child runs the body with
 * a ChildLink and exits, while the parent keeps the opposite pipe ends and the pid. The parent
 * reads through a buffer under a deadline, the child byte by byte without one. The destructor
 * closes the child's input before it waits, which lets a child blocked in receive see end of input
 * and finish.
 */
#include "support/forked.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace fakton::test {
namespace {

// A pipe may take just part of the text, so the loop goes on with the rest. Errors other than
// EINTR end it silently.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

void ChildLink::send(std::string_view line) const {
    write_all(out_, std::string(line) + "\n");
}

std::optional<std::string> ChildLink::receive() const {
    std::string line;
    char c = 0;
    while (true) {
        // Reading single bytes leaves whatever follows the newline in the pipe for the next call.
        const ssize_t n = ::read(in_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

ForkedChild::ForkedChild(const std::function<int(ChildLink&)>& body) {
    int down[2];
    int up[2];
    if (::pipe(down) != 0) throw std::runtime_error("pipe failed");
    if (::pipe(up) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The child drops the parent's ends first: its own copy of down[1] would keep end of input
    // from reaching it. _exit skips the exit handlers and stdio flushing inherited from the
    // parent.
    if (pid_ == 0) {
        ::close(down[1]);
        ::close(up[0]);
        int code = 99;
        try {
            ChildLink link(down[0], up[1]);
            code = body(link);
        } catch (...) {
            code = 99;
        }
        ::_exit(code);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
}

ForkedChild::~ForkedChild() {
    close_input();
    (void)wait();
    if (from_child_ >= 0) ::close(from_child_);
}

void ForkedChild::send(std::string_view line) const {
    if (to_child_ >= 0) write_all(to_child_, std::string(line) + "\n");
}

std::optional<std::string> ForkedChild::receive(std::chrono::milliseconds timeout) {
    // Fixed once, so interrupted polls and partial lines do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // One read may bring several lines: "a\nb\n" returns "a" now and "b" next time without
        // polling.
        if (auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{from_child_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[256];
        const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

void ForkedChild::close_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
}

void ForkedChild::kill(int signal) {
    // Once the child is reaped, its pid may belong to another process.
    if (!status_) ::kill(pid_, signal);
}

int ForkedChild::wait() {
    // A child can be reaped once; the kept status lets the destructor wait again after an explicit
    // wait().
    if (status_) return *status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    status_ = decode_status(status);
    return *status_;
}

int run_in_child(const std::function<int()>& body) {
    ForkedChild child([&](ChildLink&) { return body(); });
    return child.wait();
}

}  // namespace fakton::test
