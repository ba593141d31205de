// The control API's server on a real loopback socket, spoken to byte for byte: requests
// without a body, with an empty or a broken one, chunked bodies past the limit, clients that
// trickle their bytes or hold connections open, and kept-alive connections at the stop.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_state.hpp"
#include "support/forked.hpp"

namespace fakton::daemon_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The status of an HTTP/1.1 reply's first line; 0 for what is none.
int reply_status(std::string_view reply) {
    int code = 0;
    if (reply.size() > 12 && reply.starts_with("HTTP/1.1 ")) std::from_chars(reply.data() + 9, reply.data() + 12, code);
    return code;
}

// The numbers of a line "word n m …" (one blank before each); false for any other line.
template <class... T>
bool read_line(std::string_view line, std::string_view word, T&... out) {
    if (!line.starts_with(word)) return false;
    line.remove_prefix(word.size());
    bool ok = true;
    const auto one = [&](auto& value) {
        if (!ok || !line.starts_with(' ')) {
            ok = false;
            return;
        }
        line.remove_prefix(1);
        const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
        ok = error == std::errc{};
        line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    };
    (one(out), ...);
    return ok;
}

// A client socket with a receive limit, so that a server that never answers fails the test
// instead of hanging it.
class Socket {
public:
    explicit Socket(std::uint16_t port, std::chrono::seconds receive_limit = 10s) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{.tv_sec = receive_limit.count(), .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] bool connected() const { return connected_; }
    bool send(std::string_view bytes) const {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything up to the server's close or the receive limit.
    std::string read_all() const {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    // One reply of a kept-alive connection: the head and a body of its Content-Length.
    std::string read_reply() const {
        std::string text;
        char ch;
        while (text.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &ch, 1, 0) == 1) text += ch;
        const auto at = text.find("Content-Length: ");
        if (at == std::string::npos) return text;
        std::size_t length = std::stoul(text.substr(at + 16));
        while (length > 0 && ::recv(fd_, &ch, 1, 0) == 1) {
            text += ch;
            --length;
        }
        return text;
    }
    // True once the server has closed its side (end of stream or reset) within `limit`.
    bool closed_by_server(std::chrono::milliseconds limit) const {
        pollfd waiting{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return false;
        char ch;
        return ::recv(fd_, &ch, 1, MSG_DONTWAIT) <= 0;
    }

    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::string read_head(const Socket& socket) {
    std::string text;
    char ch;
    while (text.find("\r\n\r\n") == std::string::npos && ::recv(socket.fd(), &ch, 1, 0) == 1) text += ch;
    return text;
}

struct Reply {
    int status = 0;
    std::string head;
    std::string body;
};

// Threads of this process: the server serves each connection on one of its own. The system's
// own count at one instant; a walk of /proc/self/task is no such thing: while it goes, a thread
// it has listed may end and a later one start, and both are counted.
std::size_t thread_count() {
    constexpr std::string_view kField = "Threads:";
    std::ifstream status("/proc/self/status");
    std::size_t count = 0;
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with(kField)) continue;
        std::string_view value = std::string_view(line).substr(kField.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        (void)std::from_chars(value.data(), value.data() + value.size(), count);
        break;
    }
    EXPECT_GT(count, 0U) << "no thread count in /proc/self/status";
    return count;
}

// The head of a streamed reply, read up to its blank line.
std::string read_head(const Socket& socket);

Reply parse(const std::string& text) {
    Reply reply;
    const auto end = text.find("\r\n\r\n");
    reply.head = text.substr(0, end);
    reply.body = end == std::string::npos ? std::string() : text.substr(end + 4);
    if (text.size() > 12) reply.status = std::stoi(text.substr(9, 3));
    return reply;
}

class HttpApi : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = daemon::HttpServer::bind_loopback();
        ASSERT_TRUE(server.has_value()) << server.error();
        server_ = std::move(*server);
        server_->spawn(state_.ctx, {});
    }
    void TearDown() override { stop(); }
    void stop() {
        if (!server_) return;
        state_.ctx->server_stop->set();
        server_->stop();
        EXPECT_TRUE(server_->wait_ended(10s));
        server_.reset();
    }
    [[nodiscard]] std::string auth() const { return "Authorization: Bearer " + state_.ctx->token.reveal() + "\r\n"; }
    [[nodiscard]] std::uint16_t port() const { return server_->port(); }

    // One request on a connection of its own, closed after the reply.
    Reply exchange(const std::string& request) const {
        Socket socket(port());
        EXPECT_TRUE(socket.connected());
        socket.send(request);
        return parse(socket.read_all());
    }
    Reply get_status() const {
        return exchange("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + auth() + "\r\n");
    }

    DaemonState state_;
    std::unique_ptr<daemon::HttpServer> server_;
};

TEST_F(HttpApi, EveryPostRouteAnswersABodylessAnEmptyAndABrokenBodyAsItsTableSays) {
    enum class Body { none, empty, broken };
    struct Case {
        std::string path;
        Body body;
        int status;
        std::string reply;  // exact, or the start of the reply with `prefix`
        bool prefix = false;
    };
    const std::string no_company =
        R"({"error":"Żadna firma nie jest obsługiwana przez pracę w tle: brak danych logowania KSeF, wyłączona praca )"
        R"(w tle albo zapisany błąd danych logowania"})";
    const std::string bad_body = R"({"error":"Nieprawidłowe ciało żądania. )";
    // /shutdown comes last: from then on the work routes refuse.
    const Case cases[] = {
        {"/sync-now", Body::none, 409, no_company},
        {"/sync-now", Body::empty, 409, no_company},
        {"/sync-now", Body::broken, 400, bad_body, true},
        {"/send-now", Body::none, 409, no_company},
        {"/send-now", Body::empty, 409, no_company},
        {"/send-now", Body::broken, 400, bad_body, true},
        {"/data-changed", Body::none, 400, bad_body, true},
        {"/data-changed", Body::empty, 400, bad_body, true},
        {"/data-changed", Body::broken, 400, bad_body, true},
        {"/recovery-notice", Body::none, 200, R"({"notice":null})"},
        {"/recovery-notice", Body::empty, 200, R"({"notice":null})"},
        {"/recovery-notice", Body::broken, 200, R"({"notice":null})"},
        {"/shutdown", Body::none, 202, R"({"accepted":true})"},
        {"/shutdown", Body::empty, 202, R"({"accepted":true})"},
        {"/shutdown", Body::broken, 202, R"({"accepted":true})"},
    };
    for (const Case& c : cases) {
        std::string request = "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + auth();
        if (c.body == Body::empty) request += "Content-Length: 0\r\n";
        if (c.body == Body::broken) request += "Content-Length: 7\r\n";
        request += "\r\n";
        if (c.body == Body::broken) request += "{\"a\":[}";
        SCOPED_TRACE(request);
        const Reply reply = exchange(request);
        EXPECT_EQ(reply.status, c.status) << reply.head;
        if (c.prefix) {
            EXPECT_TRUE(reply.body.starts_with(c.reply)) << reply.body;
            // The text goes on to name what was wrong.
            EXPECT_GT(reply.body.size(), c.reply.size() + 4) << reply.body;
        } else {
            EXPECT_EQ(reply.body, c.reply);
        }
        EXPECT_NE(reply.head.find("Content-Type: application/json"), std::string::npos) << reply.head;
    }
    // The work routes refuse now, with or without a body.
    const Reply refused = exchange("POST /sync-now HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + auth() + "\r\n");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, R"({"error":"Demon się zamyka; ponów zlecenie po jego ponownym uruchomieniu."})");
}

TEST_F(HttpApi, ChunkedBodiesAreReadAndCountedAgainstTheSameLimit) {
    const std::string head = "POST /data-changed HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + auth() +
                             "Transfer-Encoding: chunked\r\n\r\n";
    const std::string body = R"({"environment":"test"})";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    const Reply small = exchange(head + size + "\r\n" + body + "\r\n0\r\n\r\n");
    EXPECT_EQ(small.status, 202) << small.head;
    EXPECT_EQ(small.body, R"({"accepted":true})");

    // A chunked body past 64 KiB is refused while it still arrives; the server does not take it whole.
    Socket socket(port());
    ASSERT_TRUE(socket.connected());
    ASSERT_TRUE(socket.send(head));
    const std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
    std::size_t sent = 0;
    for (int i = 0; i < 1024 && socket.send(chunk); ++i) sent += 0x4000;
    const Reply big = parse(socket.read_all());
    EXPECT_LT(sent, std::size_t{1024} * 0x4000) << "the server took a 16 MiB body";
    EXPECT_EQ(big.status, 413) << big.head;
    EXPECT_EQ(big.body, R"({"error":"Ciało żądania przekracza 64 KiB"})");
}

TEST_F(HttpApi, SlowAndIdleClientsDoNotKeepGetStatusWaiting) {
    // Many connections: half send nothing, half trickle a header a byte at a time.
    const std::size_t before = thread_count();
    constexpr int kHeld = 160;
    std::vector<std::unique_ptr<Socket>> held;
    for (int i = 0; i < kHeld; ++i) {
        held.push_back(std::make_unique<Socket>(port()));
        ASSERT_TRUE(held.back()->connected());
    }
    std::atomic<bool> trickling = true;
    std::jthread trickle([&] {
        const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (std::size_t at = 0; trickling && at < request.size(); ++at) {
            for (int i = 0; i < kHeld; i += 2) held[static_cast<std::size_t>(i)]->send(request.substr(at, 1));
            std::this_thread::sleep_for(200ms);
        }
    });
    for (int i = 0; i < 5; ++i) {
        const Reply reply = get_status();
        ASSERT_EQ(reply.status, 200) << reply.head;
        EXPECT_TRUE(reply.body.starts_with("{")) << reply.body;
    }
    // None of them holds a thread of the server (the trickling one is the test's own) once the
    // thread that served the last request has ended.
    const auto until = Clock::now() + 2s;
    while (thread_count() > before + 1 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_LE(thread_count(), before + 1);
    trickling = false;
    trickle.join();
}

// What the client with the token saw through a crowd: each poll's status (0 when no reply came
// within its time) and how long it took, and how often the crowd had to open again.
struct Polls {
    std::vector<int> statuses;
    std::vector<std::chrono::milliseconds> times;
    std::size_t reopened = 0;
};

// Each poll may take this long: well past what an answer takes on a loaded machine, well short
// of what waiting for a place took.
constexpr auto kPollLimit = 3s;

// Peers without the token, of four kinds: connections that send nothing, that send one byte
// and wait, that trickle a header a byte at a time, and that send a whole head with a wrong
// token. Each opens again once the server closes (or answers) it.
struct Crowd {
    int idle = 0;
    int one_byte = 0;
    int trickling = 0;
    int wrong_token = 0;
    std::chrono::milliseconds trickle_every = 200ms;
    // Above zero: the client with the token sends its head in two writes, the first up to the end
    // of its Authorization line, the rest this long after.
    std::chrono::milliseconds poll_pause = 0ms;
    [[nodiscard]] int size() const { return idle + one_byte + trickling + wrong_token; }
};

// In a process of its own, so that none of its descriptors counts against the server's limit,
// and on one thread: the crowd, and a client with the token that sends `poll_request` every
// 0.1 s for `polling`, each poll on a connection of its own. Its request goes out when the loop
// next finds the new connection writable, after the crowd's turn: some milliseconds after the
// connect, as on a busy machine. Every poll is reported as a line "poll <status> <ms>" (status
// 0: no reply within the poll's time), the crowd's reopenings as a last line "reopened <n>". No
// test assertions here: the parent judges the lines.
int run_crowd(test::ChildLink& link, std::uint16_t port, const Crowd& crowd, std::chrono::seconds polling,
              const std::string& poll_request, const std::string& wrong_request) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 2;
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < static_cast<rlim_t>(crowd.size()) + 64) return 3;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto connect_new = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0) (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return fd;
    };
    enum class Kind { idle, one_byte, trickles, wrong_token };
    struct Peer {
        Kind kind;
        int fd = -1;
        std::size_t sent = 0;
    };
    std::vector<Peer> peers;
    peers.reserve(static_cast<std::size_t>(crowd.size()));
    for (const auto& [kind, count] : {std::pair{Kind::idle, crowd.idle}, std::pair{Kind::one_byte, crowd.one_byte},
                                      std::pair{Kind::trickles, crowd.trickling},
                                      std::pair{Kind::wrong_token, crowd.wrong_token}})
        for (int i = 0; i < count; ++i) peers.push_back({.kind = kind});
    std::size_t reopened = 0;
    // What a peer sends at once, as soon as its connection is writable.
    auto first_bytes = [&](const Peer& peer) -> std::string_view {
        if (peer.kind == Kind::one_byte) return "G";
        if (peer.kind == Kind::wrong_token) return wrong_request;
        return {};
    };
    auto open = [&](Peer& peer) {
        if (peer.fd >= 0) ::close(peer.fd);
        peer.fd = connect_new();
        peer.sent = 0;
        ++reopened;
    };
    for (Peer& peer : peers) open(peer);

    const std::string header = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n";
    int poller = -1;
    bool sent = false;
    std::size_t written = 0;
    const std::size_t split = crowd.poll_pause > 0ms
                                  ? poll_request.find("\r\n", poll_request.find("Authorization:")) + 2
                                  : poll_request.size();
    auto rest_at = Clock::now();
    std::string reply;
    auto began = Clock::now();
    auto next_poll = Clock::now();
    const auto until = Clock::now() + polling;
    auto finish = [&](int status) {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
        link.send("poll " + std::to_string(status) + " " + std::to_string(took.count()));
        ::close(poller);
        poller = -1;
        next_poll = Clock::now() + 100ms;
    };
    auto next_byte = Clock::now();
    std::vector<pollfd> fds;
    while (true) {
        if (poller < 0 && Clock::now() >= until) break;
        if (poller < 0 && Clock::now() >= next_poll) {
            poller = connect_new();
            sent = false;
            written = 0;
            reply.clear();
            began = Clock::now();
        }
        fds.clear();
        for (const Peer& peer : peers) {
            const bool writes = peer.sent == 0 && !first_bytes(peer).empty();
            fds.push_back({.fd = peer.fd, .events = static_cast<short>(writes ? POLLOUT : POLLIN), .revents = 0});
        }
        const bool waiting_rest = written > 0 && !sent && Clock::now() < rest_at;
        fds.push_back({.fd = poller, .events = static_cast<short>(sent || waiting_rest ? POLLIN : POLLOUT), .revents = 0});
        (void)::poll(fds.data(), fds.size(), 10);
        for (std::size_t i = 0; i < peers.size(); ++i) {
            Peer& peer = peers[i];
            if (fds[i].revents == 0) continue;
            const std::string_view bytes = first_bytes(peer);
            if (peer.sent == 0 && !bytes.empty() && (fds[i].revents & (POLLERR | POLLHUP)) == 0) {
                if (::send(peer.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                    static_cast<ssize_t>(bytes.size()))
                    peer.sent = bytes.size();
                else
                    open(peer);
                continue;
            }
            open(peer);  // closed by the server (or answered): again
        }
        if (const short events = fds.back().revents; poller >= 0 && events != 0) {
            if (!sent && !waiting_rest) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(poller, SOL_SOCKET, SO_ERROR, &error, &length);
                const std::size_t upto = written == 0 ? split : poll_request.size();
                const bool ok = error == 0 && ::send(poller, poll_request.data() + written, upto - written,
                                                     MSG_NOSIGNAL) == static_cast<ssize_t>(upto - written);
                written = upto;
                sent = ok && written == poll_request.size();
                rest_at = Clock::now() + crowd.poll_pause;
                if (!ok) finish(0);
            } else {
                char chunk[4096];
                ssize_t n;
                while ((n = ::recv(poller, chunk, sizeof chunk, 0)) > 0)
                    reply.append(chunk, static_cast<std::size_t>(n));
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    finish(reply_status(reply));
            }
        }
        if (poller >= 0 && Clock::now() - began > kPollLimit) finish(0);
        if (Clock::now() < next_byte) continue;
        next_byte = Clock::now() + crowd.trickle_every;
        for (Peer& peer : peers) {
            if (peer.kind != Kind::trickles || peer.sent >= header.size()) continue;
            if (::send(peer.fd, header.data() + peer.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++peer.sent;
        }
    }
    for (Peer& peer : peers) ::close(peer.fd);
    link.send("reopened " + std::to_string(reopened));
    return 0;
}

// A duration's text in milliseconds.
std::string ms(std::chrono::milliseconds value) { return std::to_string(value.count()) + " ms"; }

// What this process saw of itself while a crowd ran against its server, and what the crowd's
// client with the token saw.
struct Watched {
    Polls polls;
    std::size_t threads_before = 0;
    std::size_t most_threads = 0;
    std::size_t files_refused = 0;  // this process could not open a file
    int exit = -1;                  // the crowd's process (2, 3: it could not raise its descriptor limit)
};

// Runs the crowd against the server on `port` with the server's soft descriptor limit at
// `server_files` (0 leaves it as it is), and looks at this process's threads and files meanwhile.
Watched watch_crowd(std::uint16_t port, const std::string& request, const std::string& wrong_request,
                    const Crowd& crowd, std::chrono::seconds polling, rlim_t server_files) {
    rlimit own{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (server_files != 0) {
        rlimit low = own;
        low.rlim_cur = server_files;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    Watched watched;
    watched.threads_before = thread_count();
    {
        test::ForkedChild child([&](test::ChildLink& link) {
            return run_crowd(link, port, crowd, polling, request, wrong_request);
        });
        const auto until = Clock::now() + polling + 30s;
        bool whole = false;
        while (!whole && Clock::now() < until) {
            const auto line = child.receive(100ms);
            watched.most_threads = std::max(watched.most_threads, thread_count());
            if (const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC); file >= 0)
                ::close(file);
            else
                ++watched.files_refused;
            if (!line) continue;
            int status = 0;
            long long took = 0;
            unsigned long long reopened = 0;
            if (read_line(*line, "poll", status, took)) {
                watched.polls.statuses.push_back(status);
                watched.polls.times.emplace_back(took);
            } else if (read_line(*line, "reopened", reopened)) {
                watched.polls.reopened = reopened;
                whole = true;
            }
        }
        if (!whole) child.kill(SIGKILL);
        watched.exit = child.wait();
    }
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    return watched;
}

// The polls' median and slowest, as properties of the test and a line of its output.
std::chrono::milliseconds report_polls(const std::string& key, const std::string& name, const Polls& polls) {
    if (polls.times.empty()) return {};
    std::vector<std::chrono::milliseconds> sorted = polls.times;
    std::sort(sorted.begin(), sorted.end());
    const auto median = sorted[sorted.size() / 2];
    const auto slowest = sorted.back();
    ::testing::Test::RecordProperty(key + "_polls", static_cast<int>(sorted.size()));
    ::testing::Test::RecordProperty(key + "_median_ms", static_cast<int>(median.count()));
    ::testing::Test::RecordProperty(key + "_slowest_ms", static_cast<int>(slowest.count()));
    std::printf("[ polls    ] %s: %zu polls, median %s, slowest %s, crowd reopened %zu times\n", name.c_str(),
                sorted.size(), ms(median).c_str(), ms(slowest).c_str(), polls.reopened);
    return slowest;
}

TEST_F(HttpApi, AClientWithTheTokenIsAnsweredThroughACrowdOfIdleAndTricklingPeers) {
    struct Case {
        const char* key;
        const char* name;
        int idle;
        int trickling;
        std::chrono::seconds polling;
        rlim_t server_files;  // the server's soft descriptor limit; 0 leaves it as it is
    };
    const Case cases[] = {
        {"crowd", "idle reopeners and trickling peers", 200, 300, 20s, 0},
        // More than wait without a thread: each new one makes room of the one idle longest.
        {"past_cap", "past the waiting connections' cap", 800, 0, 5s, 0},
        // More peers than the server has descriptors for: those that have sent nothing wait
        // outside its set, and the client with the token is taken as its request arrives.
        {"files_1024", "1,500 idle peers, the server under a limit of 1,024 descriptors", 1500, 0, 10s, 1024},
        // Fewer descriptors than the waiting connections' cap: half of them stay free for the
        // server's other work, which this process's own look at its threads and files stands for.
        {"files_256", "1,500 idle peers, the server under a limit of 256 descriptors", 1500, 0, 5s, 256},
    };
    const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + auth() + "\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Watched seen =
            watch_crowd(port(), request, {}, Crowd{.idle = c.idle, .trickling = c.trickling}, c.polling, c.server_files);
        ASSERT_EQ(seen.exit, 0) << "the crowd's process failed (2, 3: it could not raise its own descriptor limit)";
        const Polls& polls = seen.polls;
        // Polling went on all along: each poll within the second an answer may take.
        EXPECT_GE(polls.statuses.size(), static_cast<std::size_t>(c.polling / 1s));
        EXPECT_EQ(polls.statuses, std::vector<int>(polls.statuses.size(), 200));
        // The crowd kept coming back: the server closed its connections (at their deadlines,
        // or to make room).
        EXPECT_GT(polls.reopened, static_cast<std::size_t>(2 * (c.idle + c.trickling))) << polls.reopened;
        // No more than the server's fixed number of request threads.
        EXPECT_LE(seen.most_threads, seen.threads_before + daemon::kMaxRequestThreads);
        // The waiting connections left descriptors for the rest of the process.
        EXPECT_EQ(seen.files_refused, 0U);
        report_polls(c.key, c.name, polls);
    }
}

// Peers that fill the waiting set with connections already read (a byte, part of a head) or
// that keep the workers busy with heads that carry a wrong token, at three descriptor limits:
// every poll of the client with the token is answered, and soon.
struct Attack {
    const char* key;
    Crowd crowd;
    rlim_t server_files;  // the server's soft descriptor limit; 0 leaves it as it is
};

// gtest names a case by its key.
void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.key; }

class HttpApiUnderAttack : public HttpApi, public ::testing::WithParamInterface<Attack> {};

TEST_P(HttpApiUnderAttack, EveryPollOfTheClientWithTheTokenIsAnsweredWithinASecond) {
    const Attack& attack = GetParam();
    // Long enough for the crowd to fill the waiting set and turn it over several times.
    constexpr auto kPolling = 8s;
    const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + auth() + "\r\n";
    std::string wrong = state_.ctx->token.reveal();
    for (char& ch : wrong) ch = ch == 'x' ? 'y' : 'x';
    const std::string wrong_request =
        "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + wrong + "\r\n\r\n";
    const Watched seen = watch_crowd(port(), request, wrong_request, attack.crowd, kPolling, attack.server_files);
    ASSERT_EQ(seen.exit, 0) << "the crowd's process failed (2, 3: it could not raise its own descriptor limit)";
    const Polls& polls = seen.polls;
    // Polling went on all along: each poll within the second an answer may take.
    EXPECT_GE(polls.statuses.size(), static_cast<std::size_t>(kPolling / (1s + attack.crowd.poll_pause)));
    EXPECT_EQ(polls.statuses, std::vector<int>(polls.statuses.size(), 200));
    // An answer takes milliseconds; a second is what a connection dropped unread and tried
    // again would cost.
    for (const auto took : polls.times) EXPECT_LT(took, 1s) << ms(took);
    EXPECT_GT(polls.reopened, static_cast<std::size_t>(attack.crowd.size())) << "the crowd never came back";
    EXPECT_LE(seen.most_threads, seen.threads_before + daemon::kMaxRequestThreads);
    EXPECT_EQ(seen.files_refused, 0U);
    report_polls(attack.key, attack.key, polls);
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, HttpApiUnderAttack,
    ::testing::Values(Attack{"one_byte", Crowd{.one_byte = 1500}, 0}, Attack{"one_byte_1024", Crowd{.one_byte = 1500}, 1024},
                      Attack{"one_byte_256", Crowd{.one_byte = 1500}, 256},
                      Attack{"trickling", Crowd{.trickling = 1000, .trickle_every = 500ms}, 0},
                      Attack{"trickling_1024", Crowd{.trickling = 1000, .trickle_every = 500ms}, 1024},
                      Attack{"trickling_256", Crowd{.trickling = 1000, .trickle_every = 500ms}, 256},
                      Attack{"wrong_token", Crowd{.wrong_token = 500}, 0},
                      Attack{"wrong_token_1024", Crowd{.wrong_token = 500}, 1024},
                      Attack{"wrong_token_256", Crowd{.wrong_token = 500}, 256},
                      // Its head waits in the set, its Authorization line there: it never gives way.
                      Attack{"one_byte_256_split_head", Crowd{.one_byte = 1500, .poll_pause = 300ms}, 256}),
    [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.key); });

TEST_F(HttpApi, ARequestThatDoesNotArriveWholeInTimeIsCutOff) {
    Socket slow(port(), 30s);
    ASSERT_TRUE(slow.connected());
    const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // A byte every 0.5 s keeps every single read short; the request as a whole is not allowed that long.
    bool cut = false;
    for (std::size_t at = 0; at < request.size() && !cut; ++at) {
        slow.send(request.substr(at, 1));
        cut = slow.closed_by_server(500ms);
    }
    EXPECT_TRUE(cut) << "a header trickled over " << request.size() / 2 << " s was still being read";
}

TEST_F(HttpApi, StopClosesIdleKeptAliveConnectionsAtOnce) {
    Socket kept(port());
    ASSERT_TRUE(kept.connected());
    kept.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth() + "\r\n");
    const Reply first = parse(kept.read_reply());
    ASSERT_EQ(first.status, 200) << first.head;
    // Kept alive: a second request on the same connection is answered.
    kept.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth() + "\r\n");
    ASSERT_EQ(parse(kept.read_reply()).status, 200);

    const auto asked = Clock::now();
    state_.ctx->server_stop->set();
    server_->stop();
    // Well inside the idle keep-alive wait, which a stop must not sit out.
    EXPECT_TRUE(server_->wait_ended(1500ms));
    EXPECT_TRUE(kept.closed_by_server(0ms));
    EXPECT_LT(Clock::now() - asked, 1500ms);
    server_.reset();
}

TEST_F(HttpApi, PipelinedRequestsOnOneConnectionAreEachAnswered) {
    Socket kept(port());
    ASSERT_TRUE(kept.connected());
    // Two requests in one write: the second waits in what was read with the first.
    const std::string one = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth() + "\r\n";
    kept.send(one + one);
    EXPECT_EQ(parse(kept.read_reply()).status, 200);
    EXPECT_EQ(parse(kept.read_reply()).status, 200);
}

TEST_F(HttpApi, RefusalsCarryAJsonErrorAndAnUnknownPathDoesNotWaitForABody) {
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const Case cases[] = {
        {"no token", "GET /status" + host + "\r\n", 401},
        {"wrong token", "GET /status" + host + "Authorization: Bearer 00\r\n\r\n", 401},
        {"unknown path", "GET /nowhere" + host + auth() + "\r\n", 404},
        // No length and no chunked framing, the connection left open: nothing more is coming.
        {"unknown path, POST without a body", "POST /nowhere" + host + auth() + "\r\n", 404},
        {"POST on a GET route", "POST /status" + host + auth() + "Content-Length: 0\r\n\r\n", 405},
        {"DELETE", "DELETE /shutdown" + host + auth() + "\r\n", 405},
        {"GET on a POST route", "GET /sync-now" + host + auth() + "\r\n", 405},
        // Refused as it arrives: no thread waits for the rest of it.
        {"a head past 16 KiB", "GET /status" + host + "X-Filler: " + std::string(std::size_t{17} * 1024, 'x'), 431},
        // Whole and within the head's bound, but one line longer than a header line may be.
        {"a header line of 9 KiB", "GET /status" + host + auth() + "X-Filler: " + std::string(std::size_t{9} * 1024, 'x') + "\r\n\r\n", 431},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Well before the server's own 5 s limit for a request: the reply must not wait for it.
        Socket socket(port(), 3s);
        ASSERT_TRUE(socket.connected());
        ASSERT_TRUE(socket.send(c.request));
        const Reply reply = parse(socket.read_reply());
        ASSERT_EQ(reply.status, c.status) << reply.head;
        EXPECT_NE(reply.head.find("Content-Type: application/json"), std::string::npos) << reply.head;
        const auto body = nlohmann::json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << reply.body;
        ASSERT_TRUE(body.contains("error") && body["error"].is_string()) << reply.body;
        EXPECT_FALSE(body["error"].get<std::string>().empty());
        // One answer, and the connection ends with it: nothing of the head is read as another request.
        if (c.status == 431) {
            EXPECT_TRUE(socket.closed_by_server(1s)) << "more came after the 431";
        }
    }
}

TEST_F(HttpApi, SeventyOpenEventStreamsLeaveRoomForEveryRequest) {
    constexpr int kStreams = 70;
    std::vector<std::unique_ptr<Socket>> streams;
    for (int i = 0; i < kStreams; ++i) {
        auto stream = std::make_unique<Socket>(port());
        ASSERT_TRUE(stream->connected());
        ASSERT_TRUE(stream->send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth() + "\r\n"));
        const Reply head = parse(read_head(*stream));
        ASSERT_EQ(head.status, 200) << "stream " << i << ": " << head.head << head.body;
        streams.push_back(std::move(stream));
    }
    for (int i = 0; i < 20; ++i) {
        const Reply reply = get_status();
        ASSERT_EQ(reply.status, 200) << reply.head << reply.body;
    }
    // Every stream is still open: none gave way to the requests.
    for (const auto& stream : streams) EXPECT_FALSE(stream->closed_by_server(0ms));
}

// At the streams' budget a new stream is taken and the oldest one ends; the others and the
// requests go on.
TEST_F(HttpApi, AStreamPastTheBudgetEndsTheOldestOne) {
    const auto open_stream = [&] {
        auto stream = std::make_unique<Socket>(port());
        EXPECT_TRUE(stream->connected());
        EXPECT_TRUE(stream->send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth() + "\r\n"));
        return stream;
    };
    std::vector<std::unique_ptr<Socket>> streams;
    for (std::size_t i = 0; i < daemon::kMaxStreams; ++i) {
        streams.push_back(open_stream());
        const Reply head = parse(read_head(*streams.back()));
        ASSERT_EQ(head.status, 200) << "stream " << i << ": " << head.head << head.body;
    }
    for (const auto& stream : streams) ASSERT_FALSE(stream->closed_by_server(0ms));

    auto newest = open_stream();
    const Reply head = parse(read_head(*newest));
    ASSERT_EQ(head.status, 200) << head.head << head.body;
    // Well before a keep-alive would tell a stream anything.
    EXPECT_TRUE(streams.front()->closed_by_server(daemon::kKeepAliveInterval / 2));
    for (std::size_t i = 1; i < streams.size(); ++i) EXPECT_FALSE(streams[i]->closed_by_server(0ms)) << "stream " << i;
    EXPECT_FALSE(newest->closed_by_server(0ms));
    EXPECT_EQ(get_status().status, 200);
}

// In a process of its own: `count` clients that each hold an event stream open and open a new
// one at once whenever the server ends theirs, for `during`. Reports "opened <n>" at the end.
int run_stream_reopeners(test::ChildLink& link, std::uint16_t port, const std::string& request, int count,
                         std::chrono::seconds during) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 2;
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return 3;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct Client {
        int fd = -1;
        bool sent = false;
    };
    std::vector<Client> clients(static_cast<std::size_t>(count));
    std::size_t opened = 0;
    auto open = [&](Client& client) {
        if (client.fd >= 0) ::close(client.fd);
        client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        (void)::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        client.sent = false;
        ++opened;
    };
    for (Client& client : clients) open(client);
    std::vector<pollfd> fds;
    const auto until = Clock::now() + during;
    while (Clock::now() < until) {
        fds.clear();
        for (const Client& client : clients)
            fds.push_back({.fd = client.fd, .events = static_cast<short>(client.sent ? POLLIN : POLLOUT), .revents = 0});
        (void)::poll(fds.data(), fds.size(), 10);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& client = clients[i];
            if (fds[i].revents == 0) continue;
            if (!client.sent) {
                client.sent = (fds[i].revents & (POLLERR | POLLHUP)) == 0 &&
                              ::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(request.size());
                if (!client.sent) open(client);
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) open(client);  // ended: again
        }
    }
    for (Client& client : clients) ::close(client.fd);
    link.send("opened " + std::to_string(opened));
    return 0;
}

// More streams than their budget, each opened again as soon as it is ended to make room: the
// server's threads stay within the streams' and the requests' budgets however fast they turn.
TEST_F(HttpApi, StreamsThatReopenAsFastAsTheyAreEndedStayWithinTheThreadBudgets) {
    const std::size_t before = thread_count();
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth() + "\r\n";
    std::size_t most = 0;
    unsigned long long opened = 0;
    int exit = -1;
    {
        test::ForkedChild child([&, port = port()](test::ChildLink& link) {
            return run_stream_reopeners(link, port, request, 300, 8s);
        });
        const auto until = Clock::now() + 40s;
        bool whole = false;
        while (!whole && Clock::now() < until) {
            const auto line = child.receive(20ms);
            most = std::max(most, thread_count());
            if (line) whole = read_line(*line, "opened", opened);
        }
        if (!whole) child.kill(SIGKILL);
        exit = child.wait();
    }
    ASSERT_EQ(exit, 0);
    // The streams turned over many times (each new one past the budget ends the oldest).
    EXPECT_GT(opened, 2000U);
    EXPECT_LE(most, before + daemon::kMaxStreams + daemon::kMaxRequestThreads);
    RecordProperty("streams_opened", static_cast<int>(opened));
    RecordProperty("most_threads", static_cast<int>(most));
    std::printf("[ streams  ] %llu streams opened, at most %zu threads (%zu before)\n", opened, most, before);
    // And a request is answered among them.
    EXPECT_EQ(get_status().status, 200);
}

TEST_F(HttpApi, AStreamWhoseClientLeftEndsWithoutWaitingForItsKeepAlive) {
    const std::size_t before = thread_count();
    std::vector<std::unique_ptr<Socket>> streams;
    for (int i = 0; i < 8; ++i) {
        auto stream = std::make_unique<Socket>(port());
        ASSERT_TRUE(stream->send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth() + "\r\n"));
        ASSERT_EQ(parse(read_head(*stream)).status, 200);
        streams.push_back(std::move(stream));
    }
    ASSERT_GE(thread_count(), before + 8);
    streams.clear();
    // Their connection threads end well inside the keep-alive interval, before any write.
    const auto until = Clock::now() + daemon::kKeepAliveInterval / 2;
    while (thread_count() > before && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_LE(thread_count(), before);
}

TEST_F(HttpApi, AClientThatSendsAMomentAfterConnectingIsAnsweredWhilePeersChurn) {
    std::atomic<bool> churning = true;
    std::vector<std::jthread> peers;
    peers.reserve(96);
    for (int i = 0; i < 96; ++i)
        peers.emplace_back([&] {
            while (churning) (void)get_status();
        });
    std::this_thread::sleep_for(200ms);
    std::vector<int> statuses;
    for (int i = 0; i < 10; ++i) {
        Socket late(port());
        ASSERT_TRUE(late.connected());
        std::this_thread::sleep_for(100ms);
        late.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + auth() + "\r\n");
        statuses.push_back(parse(late.read_all()).status);
    }
    churning = false;
    peers.clear();
    EXPECT_EQ(statuses, std::vector<int>(10, 200));
}

}  // namespace
}  // namespace fakton::daemon_test
