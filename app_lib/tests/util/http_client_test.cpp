// The reply size limit of the HTTP client, and its streamed GET, against a loopback server.
#include <gtest/gtest.h>

#include <httplib.h>

#include <optional>
#include <thread>

#include "util/http_client.hpp"

namespace fakton {
namespace {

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
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void TearDown() override {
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
            total = announced;
            return true;
        });
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(received, 300'000u);
        EXPECT_TRUE(reply->body.empty());
        EXPECT_EQ(total.has_value(), std::string(path) == "/announced");
        EXPECT_FALSE(client->get_streamed(url(path, (1 << 20) + 1), {}, [](std::string_view, auto) { return true; }));
    }
    // Another status keeps its body for the error text; the sink sees nothing.
    bool called = false;
    auto missing = client->get_streamed(url("/missing", 0), {}, [&](std::string_view, auto) { return called = true; });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "no such file");
    EXPECT_FALSE(called);
    // A sink that refuses ends the transfer.
    auto refused = client->get_streamed(url("/chunked", 300'000), {}, [](std::string_view, auto) { return false; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, util::HttpFailure::Kind::aborted);
}

}  // namespace
}  // namespace fakton
