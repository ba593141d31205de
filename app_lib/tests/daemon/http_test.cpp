// The control API's server on a real loopback socket, spoken to byte for byte: requests
// without a body, with an empty or a broken one, chunked bodies past the limit, clients that
// trickle their bytes or hold connections open, and kept-alive connections at the stop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_state.hpp"

namespace fakton::daemon_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// Threads of this process: the server serves each connection on one of its own.
std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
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
    const std::string bad_body = R"({"error":"Nieprawidłowe ciało żądania: )";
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
    // Far more connections than the daemon keeps open: half send nothing, half trickle a
    // header a byte at a time.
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
    trickling = false;
    trickle.join();
    // The connections over the cap were let go, not kept on a thread each.
    int closed = 0;
    for (const auto& socket : held) closed += socket->closed_by_server(0ms) ? 1 : 0;
    EXPECT_GE(closed, kHeld / 2);
}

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
