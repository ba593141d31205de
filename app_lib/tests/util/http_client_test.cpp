// The reply size limit of the HTTP client, and its streamed GET, against a loopback server.
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/http_client.hpp"

namespace fakton {
namespace {

// Each test gets a server of its own on a free loopback port, with the accept loop on a second
// thread. The query parameter n sets how many bytes /announced and /chunked send back.
class SizedReplies : public ::testing::Test {
protected:
    void SetUp() override {
        // Announced length: the client can refuse before reading the body.
        server_.Get("/announced", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.get_param_value("n")), 'a'), "text/plain");
        });
        // Chunked: the length shows only while the body arrives.
        server_.Get("/chunked", [](const httplib::Request& req, httplib::Response& res) {
            const std::size_t total = std::stoul(req.get_param_value("n"));
            // The provider is called repeatedly after the handler has returned, so it holds its
            // own copy of total, and sent keeps its value from one call to the next. A reply of
            // 65537 bytes goes out as 16 chunks of 4096 and a last one of a single byte.
            res.set_chunked_content_provider("text/plain", [total, sent = std::size_t{0}](
                                                               std::size_t, httplib::DataSink& sink) mutable {
                if (sent >= total) {
                    sink.done();
                    return true;
                }
                const std::string chunk(std::min<std::size_t>(4096, total - sent), 'b');
                sent += chunk.size();
                return sink.write(chunk.data(), chunk.size());
            });
        });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("no such file", "text/plain");
        });
        // Binding comes first so that port_ is known before any URL is built. The wait below makes
        // sure that neither a request nor stop() arrives before the loop runs.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void TearDown() override {
        // Ends listen_after_bind, without which the join would wait forever.
        server_.stop();
        thread_.join();
    }
    std::string url(const char* path, std::size_t bytes) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path + "?n=" + std::to_string(bytes);
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(SizedReplies, BodyUpToTheLimitArrivesAndOneByteMoreFailsNamingTheLimit) {
    struct Case {
        const char* path;
        std::size_t limit;
        std::size_t body;
        const char* error;  // empty: the body arrives whole
    };
    // The limit is inclusive: exactly 1 MiB arrives, one byte more is refused. The message uses
    // the largest unit that divides the limit evenly, so 65536 reads as 64 KiB and 1000 stays in
    // bytes.
    const Case cases[] = {
        {"/announced", 1 << 20, 1 << 20, ""},
        {"/announced", 1 << 20, (1 << 20) + 1, "Odpowiedź serwera przekracza dopuszczalny rozmiar 1 MiB"},
        {"/chunked", 1 << 20, 1 << 20, ""},
        {"/chunked", 1 << 20, 3 << 20, "Odpowiedź serwera przekracza dopuszczalny rozmiar 1 MiB"},
        {"/chunked", 64 << 10, (64 << 10) + 1, "Odpowiedź serwera przekracza dopuszczalny rozmiar 64 KiB"},
        {"/announced", 1000, 1001, "Odpowiedź serwera przekracza dopuszczalny rozmiar 1000 B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.body));
        auto client = util::HttpClient::create({.max_reply_bytes = c.limit});
        ASSERT_TRUE(client);
        auto reply = client->get_detailed(url(c.path, c.body));
        if (*c.error == '\0') {
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(reply->body.size(), c.body);
            EXPECT_FALSE(reply->body_error);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().kind, util::HttpFailure::Kind::too_large);
            EXPECT_EQ(reply.error().message, c.error);
        }
    }
}

TEST_F(SizedReplies, LimitSetForOneRequestHoldsForTheFollowingOnes) {
    auto client = util::HttpClient::create({.max_reply_bytes = 1 << 20});
    ASSERT_TRUE(client);
    client->set_max_reply_bytes(10);
    EXPECT_FALSE(client->get(url("/chunked", 11)));
    // The body of 3 << 19 bytes is 1.5 MiB, above the limit given at creation and below the new
    // one, so its arrival shows that the later setting counts. It also shows that the refused
    // request left the client usable.
    client->set_max_reply_bytes(2 << 20);
    auto reply = client->get(url("/chunked", 3 << 19));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body.size(), std::size_t{3} << 19);
}

TEST_F(SizedReplies, AStreamedBodyGoesToTheSinkUnderTheSameLimit) {
    auto client = util::HttpClient::create({.max_reply_bytes = 1 << 20});
    ASSERT_TRUE(client);
    for (const char* path : {"/announced", "/chunked"}) {
        SCOPED_TRACE(path);
        std::size_t received = 0;
        std::optional<std::uint64_t> total;
        auto reply = client->get_streamed(url(path, 300'000), {}, [&](std::string_view chunk, std::optional<std::uint64_t> announced) {
            received += chunk.size();
            // Only a reply with a Content-Length has a total to announce; a chunked one passes an
            // empty optional with its data.
            total = announced;
            return true;
        });
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(received, 300'000u);
        EXPECT_TRUE(reply->body.empty());
        EXPECT_EQ(total.has_value(), std::string(path) == "/announced");
        // The sink accepts everything here, so the failure comes from the limit, one byte below
        // the size of the body.
        EXPECT_FALSE(client->get_streamed(url(path, (1 << 20) + 1), {}, [](std::string_view, auto) { return true; }));
    }
    // Another status keeps its body for the error text; the sink sees nothing.
    bool called = false;
    // The assignment also serves as the return value: had the sink been called, it would have
    // accepted the chunk and left called set.
    auto missing = client->get_streamed(url("/missing", 0), {}, [&](std::string_view, auto) { return called = true; });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "no such file");
    EXPECT_FALSE(called);
    // A sink that refuses ends the transfer.
    auto refused = client->get_streamed(url("/chunked", 300'000), {}, [](std::string_view, auto) { return false; });
    ASSERT_FALSE(refused);
    // A refusal by the sink has its own kind, so callers can tell it from a body over the limit.
    EXPECT_EQ(refused.error().kind, util::HttpFailure::Kind::aborted);
}


// A keep-alive server that answers a GET and, after reading a POST whole, closes the
// connection without a reply byte: what a peer does when it took the request and lost the
// answer (or, with `answer_posts`, answers a POST as a GET). It counts the requests of each
// method it received and the connections it took.
class DroppingServer {
public:
    // The port is left at 0, so the system picks a free one and getsockname reads it back. The
    // socket is listening before the thread starts, so an early connection waits in the queue
    // instead of being refused.
    explicit DroppingServer(bool answer_posts = false) : answer_posts_(answer_posts) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0)
            throw std::runtime_error("DroppingServer: no loopback port");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    // The order matters. Shutting the listener down wakes the blocked accept, and once that thread
    // is joined no connection or worker can be added. Shutting the connections down then wakes
    // workers blocked in recv. The lock is released before they are joined, since a worker may
    // need it to record a method. Descriptors are closed last, when no worker uses them.
    ~DroppingServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        {
            std::lock_guard lock(mutex_);
            for (int connection : connections_) ::shutdown(connection, SHUT_RDWR);
        }
        for (auto& worker : workers_) worker.join();
        for (int connection : connections_) ::close(connection);
    }
    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int count(std::string_view method) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& seen : methods_) n += seen == method ? 1 : 0;
        return n;
    }
    // Counts every connection accepted so far, including those already shut down, because entries
    // are never removed.
    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }

private:
    void accept_loop() {
        while (!stopping_) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            std::lock_guard lock(mutex_);
            connections_.push_back(connection);
            // The worker only shuts its socket down and leaves closing to the destructor. Closed
            // here, the number could be reused by another socket while still listed in
            // connections_.
            workers_.emplace_back([this, connection] {
                serve(connection);
                ::shutdown(connection, SHUT_RDWR);
            });
        }
    }
    // Handles requests one after another on the same connection, until the peer closes it, an
    // error occurs or a POST is to go unanswered. A request may arrive in pieces, so bytes are
    // collected in buffer until the head and then the body are complete.
    void serve(int connection) {
        std::string buffer;
        char chunk[4096];
        while (true) {
            std::size_t head_end;
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                const auto n = ::recv(connection, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            const std::string head = buffer.substr(0, head_end);
            std::size_t body_length = 0;
            // A request without this header has no body; 16 is the length of the header name with
            // its colon and blank.
            if (const auto at = head.find("Content-Length: "); at != std::string::npos)
                body_length = std::stoul(head.substr(at + 16));
            // The 4 is the blank line after the head. With a head of 100 bytes and the 14 bytes of
            // {"document":1}, the request is complete at 118.
            while (buffer.size() < head_end + 4 + body_length) {
                const auto n = ::recv(connection, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            // Removes just this request; bytes of a following one stay for the next round.
            buffer.erase(0, head_end + 4 + body_length);
            const std::string method = head.substr(0, head.find(' '));
            {
                // Recorded before the reply or the close, so a test that has seen its call return
                // finds the request counted.
                std::lock_guard lock(mutex_);
                methods_.push_back(method);
            }
            if (method != "GET" && !answer_posts_) return;  // taken, and the reply lost
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
            // With MSG_NOSIGNAL, a peer that is gone makes send fail; otherwise SIGPIPE could end
            // the whole test process.
            if (::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
        }
    }

    bool answer_posts_ = false;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    // Guards methods_ and connections_, which the test thread reads while other threads append.
    // The destructor goes through workers_ without it, after the accepting thread has ended.
    mutable std::mutex mutex_;
    std::vector<std::string> methods_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

// libcurl may repeat a request when a reused connection closes before any reply byte. For a POST
// that could store the document twice, so the call has to fail with the server having seen it
// once.
TEST(HttpClientResend, APostWhoseReplyIsLostReachesThePeerOnceAndFails) {
    DroppingServer server;
    auto client = util::HttpClient::create({.request_timeout = std::chrono::seconds(5)});
    ASSERT_TRUE(client);
    // The GET leaves a kept-alive connection that the POST would otherwise reuse.
    auto got = client->get(server.url("/ping"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->body, "ok");

    auto posted = client->post(server.url("/documents"), R"({"document":1})", {{"Content-Type", "application/json"}});
    EXPECT_FALSE(posted);
    EXPECT_EQ(server.count("POST"), 1);

    // The client stays usable, and a GET still goes out once per call.
    auto again = client->get(server.url("/ping"));
    ASSERT_TRUE(again) << again.error();
    // One GET for each of the two get calls, the second made after the server dropped the first
    // connection.
    EXPECT_EQ(server.count("GET"), 2);
}

TEST(HttpClientResend, APostWithABodyTakesTheKeptAliveConnectionAndOneWithoutGoesOnItsOwn) {
    DroppingServer server(/*answer_posts=*/true);
    auto client = util::HttpClient::create({.request_timeout = std::chrono::seconds(5)});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->get(server.url("/ping")));
    for (int i = 0; i < 3; ++i) {
        auto posted = client->post(server.url("/documents"), R"({"document":1})", {{"Content-Type", "application/json"}});
        ASSERT_TRUE(posted) << posted.error();
        EXPECT_EQ(posted->body, "ok");
    }
    EXPECT_EQ(server.count("POST"), 3);
    // The GET and the three POSTs with a body shared one connection, so the second one counted
    // below belongs to the POST without a body.
    EXPECT_EQ(server.connections(), 1u);
    // Without a body libcurl would send it again as it is: a connection of its own.
    auto closed = client->post(server.url("/close"), "", {});
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(server.connections(), 2u);
}

}  // namespace
}  // namespace fakton
