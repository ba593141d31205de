#pragma once

// A copy of the test process made with fork(), running one function: the way tests put a
// second program on the same database file. A pipe in each direction lets the two sides
// exchange lines (a child says when it is ready, the parent says when it may go on).
// The child must not use test assertions; it reports through its exit status and lines.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fakton::test {

// The child's end of the link.
class ChildLink {
public:
    ChildLink(int in, int out) : in_(in), out_(out) {}
    void send(std::string_view line) const;
    // The parent's next line, or none once the parent closed its end (or ended).
    [[nodiscard]] std::optional<std::string> receive() const;

private:
    int in_;
    int out_;
};

class ForkedChild {
public:
    // Forks at once; the child runs `body` and exits with its result (99 when it throws).
    explicit ForkedChild(const std::function<int(ChildLink&)>& body);
    // Closes the parent's end and waits for the child to exit.
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    void send(std::string_view line) const;
    // The child's next line; none when it closed its end or `timeout` passed first.
    [[nodiscard]] std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The child then reads end of input.
    void close_input();
    void kill(int signal);
    // Exit status, or 128 + the signal that ended it.
    int wait();

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

// Runs `body` in a child process and returns its exit status (128 + signal when killed).
int run_in_child(const std::function<int()>& body);

}  // namespace fakton::test
