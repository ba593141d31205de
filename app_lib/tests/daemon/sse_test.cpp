// GET /events on a real loopback server: the bytes of each event, what a client sees from
// when it connects, a reader that stops reading, and the end of the streams.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <gtest/gtest.h>

#include "daemon/sse.hpp"
#include "daemon_state.hpp"
#include "support/log_capture.hpp"
#include "support/sse_follower.hpp"

namespace fakton::daemon_test {
namespace {

using namespace std::chrono_literals;
using records::Event;

// Runs the daemon's HTTP server on a loopback port and checks the bytes and the lifetime of its
// event streams. Events go into the context's shared sink and reach the followers asynchronously,
// so tests poll for a state with a time limit instead of expecting it at once. A follower has to
// be open before an event is emitted, because earlier events are not replayed. The server_stop
// flag ends the streams, while shutting_down leaves them running.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return done();
}

class EventStream : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = daemon::HttpServer::bind_loopback();
        // A failure here ends SetUp, but TearDown still runs, which is one reason stop() accepts a
        // missing server.
        ASSERT_TRUE(server.has_value()) << server.error();
        server_ = std::move(*server);
        server_->spawn(db_.ctx, {});
    }
    // The server stops first: a follower's thread ends with its stream.
    void TearDown() override {
        stop();
        followers_.clear();
    }
    void stop() {
        // Lets a test stop the server itself and TearDown call this again.
        if (!server_) return;
        // Open streams watch this flag, so it is set before waiting for the server to end.
        db_.ctx->server_stop->set();
        server_->stop();
        EXPECT_TRUE(server_->wait_ended(10s));
        server_.reset();
    }
    // The pointer stays owned by followers_ and is valid until TearDown clears them; holding
    // unique_ptrs keeps it valid when the vector grows. Returning after the stream is open means
    // that events emitted next will reach it.
    test::SseFollower* follow() {
        auto& follower = followers_.emplace_back(std::make_unique<test::SseFollower>(server_->port(), db_.ctx->token.reveal()));
        EXPECT_TRUE(eventually([&] { return follower->open(); }));
        return follower.get();
    }
    daemon::DaemonSink& sink() { return *db_.ctx->sink; }

    DaemonState db_;
    std::unique_ptr<daemon::HttpServer> server_;
    std::vector<std::unique_ptr<test::SseFollower>> followers_;
};

TEST_F(EventStream, AClientGetsExactlyTheEventsSentWhileItListens) {
    sink().emit(Event::InvoiceUpdated, {{"invoice_id", 1}});  // nobody listens: gone
    auto follower = follow();
    EXPECT_EQ(follower->content_type(), "text/event-stream");
    // The line break in the note must arrive escaped as \n inside the JSON, since a raw one would
    // split the data line of the record.
    sink().emit(Event::InvoiceUpdated, {{"invoice_id", 2}, {"note", "zażółć\nline"}});
    sink().emit(Event::DataChanged, {{"environment", "test"}});
    // Both events have to arrive before the stop, which could otherwise end the stream ahead of
    // them.
    ASSERT_TRUE(eventually([&] { return follower->events() == 2; }));
    stop();
    ASSERT_TRUE(eventually([&] { return follower->ended(); }));
    EXPECT_EQ(follower->body(),
              "event: invoice:updated\ndata: {\"invoice_id\":2,\"note\":\"zażółć\\nline\"}\n\n"
              "event: data:changed\ndata: {\"environment\":\"test\"}\n\n");
}

TEST_F(EventStream, StreamsStayOpenWhileStoppingAndEndWhenTheServerStops) {
    auto follower = follow();
    db_.ctx->shutting_down->set();
    sink().emit(Event::KsefBackgroundSyncDone, {{"company_id", 1}});
    ASSERT_TRUE(eventually([&] { return follower->events() == 1; }));
    // Gives a stream that wrongly reacts to shutting_down time to end before the check.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(follower->ended());
    db_.ctx->server_stop->set();
    EXPECT_TRUE(eventually([&] { return follower->ended(); }, 3s));
    // A stream opened after the stop ends at once.
    daemon::EventReceiver late(std::make_shared<daemon::detail::Ring>());
    // The ring is empty and the flag already set, so the call has to return without waiting for an
    // event.
    EXPECT_TRUE(daemon::stream_events(late, *db_.ctx->server_stop, [](std::string_view) { return true; }));
}

TEST_F(EventStream, AReaderThatStopsReadingIsCutWithTheCountWhileAnotherSeesAll) {
    test::LogCapture log;
    // A client that asks and then never reads, with the smallest receive window.
    const int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The system raises this to its own minimum. It is set before connect because the receive
    // window is first announced in the handshake.
    int small = 1;
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                db_.ctx->token.reveal() + "\r\n\r\n";
    ASSERT_EQ(::write(stalled, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    auto reader = follow();
    std::this_thread::sleep_for(200ms);  // the stalled one has subscribed too

    // With 64 KiB of padding each, 300 events make almost 19 MiB, meant to be far more than the
    // socket buffers take in for a client that never reads.
    constexpr std::size_t kEvents = 300;
    const std::string big(std::size_t{64} * 1024, 'x');
    // Event i waits until the reader has more than i - 128 events: number 128 needs 1 received,
    // number 299 needs 172. This keeps the sender from outrunning the healthy client.
    for (std::size_t i = 0; i < kEvents; ++i) {
        // The reading client keeps well within the ring; the stalled one cannot.
        ASSERT_TRUE(eventually([&] { return reader->events() + 128 > i; }));
        sink().emit(Event::InvoiceUpdated, {{"invoice_id", i}, {"pad", big}});
    }
    ASSERT_TRUE(eventually([&] { return reader->events() == kEvents; }));
    const std::regex warning("SSE: klient nie nadąża, pominął ([0-9]+) zdarzeń; zamykam strumień");
    std::string missed;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& line : log.lines("app_lib::daemon::sse")) {
                std::smatch found;
                if (line.level == spdlog::level::warn && std::regex_search(line.message, found, warning)) {
                    missed = found[1].str();
                    return true;
                }
            }
            return false;
        },
        20s));
    // The count lies strictly between none and all: the stalled client lost some events, but not
    // the whole run.
    EXPECT_GT(std::stoul(missed), 0UL);
    EXPECT_LT(std::stoul(missed), kEvents);
    // Cutting one slow client must leave the other stream open.
    EXPECT_FALSE(reader->ended());
    ::close(stalled);
}

}  // namespace
}  // namespace fakton::daemon_test
