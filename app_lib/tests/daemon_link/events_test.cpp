// The event-stream client: the parser over every way the bytes may be cut, and the stream
// against a scripted daemon.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_link/events.hpp"
#include "support/fake_daemon.hpp"

namespace fakton::daemon_link {
namespace {

using nlohmann::json;

// Raw bytes and the events they must yield however they are cut into chunks.
struct ParserCase {
    const char* name;
    std::string bytes;
    std::vector<SseEvent> events;
};

// Built on the first call and handed out by reference, so the callers walk one table.
const std::vector<ParserCase>& parser_cases() {
    // Data that parses as JSON arrives as that value, anything else as text: two lines join into
    // "1\n2", which is no JSON value. A missing event name becomes "message", an empty one stays
    // empty. A record counts only once its blank line has come, and a field line without a colon
    // adds nothing. The stray byte 0xff turns into U+FFFD, three bytes in UTF-8.
    static const std::vector<ParserCase> cases = {
        {"named record", "event: ksef:sync-progress\ndata: {\"company_id\":7}\n\n",
         {{"ksef:sync-progress", json{{"company_id", 7}}}}},
        {"carriage returns", "event: ksef:sync-progress\r\ndata: {\"company_id\":7}\r\n\r\n",
         {{"ksef:sync-progress", json{{"company_id", 7}}}}},
        {"no space after the colon", "data:{\"a\":1}\n\n", {{"message", json{{"a", 1}}}}},
        {"only one space removed", "data:  x\n\n", {{"message", json(" x")}}},
        {"two data lines are text", "data: 1\ndata: 2\n\n", {{"message", json("1\n2")}}},
        {"empty event name", "event:\ndata: 1\n\n", {{"", json(1)}}},
        {"comment then record", ":\n\ndata: 5\n\n", {{"message", json(5)}}},
        {"name without data does not carry over", "event: x\n\ndata: 5\n\n", {{"message", json(5)}}},
        {"fields without a colon", "data\ndata\n\n", {}},
        {"two carriage returns", "data: 7\r\r\n\n", {{"message", json(7)}}},
        {"id and retry ignored", "id: 4\nretry: 10\ndata: true\n\n", {{"message", json(true)}}},
        {"record cut by the end", "data: 1\n", {}},
        {"invalid UTF-8 replaced", "data: \"a\xff\"\n\n", {{"message", json("a\xEF\xBF\xBD")}}},
        {"two records", "event: a\ndata: 1\n\nevent: b\ndata: 2\n\n", {{"a", json(1)}, {"b", json(2)}}},
    };
    return cases;
}

// Each cut is the end offset of a chunk: {3, 3, 7} pushes bytes 0 to 2, then nothing, then 3 to 6.
// Cuts must not descend, or the unsigned length would wrap, and the last must equal the size, or
// the tail is never pushed.
std::vector<SseEvent> feed(const std::string& bytes, const std::vector<std::size_t>& cuts) {
    // One parser for all the chunks, since what is tested is the state it carries from one push to
    // the next.
    SseParser parser;
    std::vector<SseEvent> out;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        auto events = parser.push(std::string_view(bytes).substr(from, cut - from));
        if (!events) throw std::runtime_error(events.error());
        out.insert(out.end(), events->begin(), events->end());
        from = cut;
    }
    return out;
}

TEST(SseParser, SameEventsWholeByteByByteAndInRandomChunks) {
    std::mt19937 random(51);  // NOLINT(cert-msc51-cpp): the same chunks each run, so a failure repeats
    for (const auto& c : parser_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feed(c.bytes, {c.bytes.size()}), c.events);
        std::vector<std::size_t> bytewise;
        // Starts at 1 because a cut marks where a chunk ends; the last one is the full size.
        for (std::size_t i = 1; i <= c.bytes.size(); ++i) bytewise.push_back(i);
        EXPECT_EQ(feed(c.bytes, bytewise), c.events);
        for (int round = 0; round < 20; ++round) {
            std::vector<std::size_t> cuts;
            for (std::size_t at = 0; at < c.bytes.size();) {
                // A step of 0 repeats the previous cut and so pushes an empty chunk, which must
                // change nothing. Capping at the size makes the last cut land exactly on the end
                // and stops the loop.
                at = std::min(c.bytes.size(), at + std::uniform_int_distribution<std::size_t>(0, 6)(random));
                cuts.push_back(at);
            }
            EXPECT_EQ(feed(c.bytes, cuts), c.events);
        }
    }
}

TEST(SseParser, EventCompletesOnTheLastByteOnly) {
    const std::string bytes = "event: ksef:sync-progress\ndata: {\"company_id\":7}\n\n";
    SseParser parser;
    // Leaves out the last byte, the newline that makes the blank line. Even the complete data line
    // before it must not give an event.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        auto events = parser.push(bytes.substr(i, 1));
        ASSERT_TRUE(events.has_value());
        EXPECT_TRUE(events->empty()) << i;
    }
    auto last = parser.push("\n");
    ASSERT_TRUE(last.has_value());
    ASSERT_EQ(last->size(), 1U);
}

// The cap covers two ways of growing: a line that never ends, and a record of finished lines that
// never closes.
TEST(SseParser, ALineOrRecordOverTheCapIsRefused) {
    SseParser endless;
    const std::string block(std::size_t{64} * 1024, 'x');
    util::Result<std::vector<SseEvent>> pushed = endless.push("data: ");
    // Twenty blocks of 64 KiB are 1.25 MiB, which must be more than the cap allows. The loop stops
    // at the first refusal, so that result is the one checked.
    for (int i = 0; pushed && i < 20; ++i) pushed = endless.push(block);
    EXPECT_FALSE(pushed.has_value());

    SseParser many_lines;
    pushed = many_lines.push("event: x\n");
    // Every line here ends with a newline, so it is the data gathered for the open record that
    // grows, not a pending line.
    for (int i = 0; pushed && i < 20; ++i) pushed = many_lines.push("data: " + block + "\n");
    EXPECT_FALSE(pushed.has_value());

    SseParser fits;
    // Half the cap in one record is still taken, so the refusals above do not come from a limit
    // set far too low.
    EXPECT_TRUE(fits.push("data: \"" + std::string(SseParser::kMaxPending / 2, 'y') + "\"\n\n").has_value());
}

// Carries a token of its own, checked in the header below, and throws on failure because a
// function returning a value cannot use the fatal assertions.
DaemonClient client_for(const test::FakeDaemon& daemon) {
    auto client = DaemonClient::with_http(daemon.port(), AuthToken(std::string(64, 'b')), shared_http());
    if (!client) throw std::runtime_error(client.error().display());
    return std::move(*client);
}

TEST(EventStream, HandsOutPushedEventsThenTheEnd) {
    test::FakeDaemon daemon;
    auto client = client_for(daemon);
    auto stream = client.events();
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    const auto seen = daemon.seen("/events");
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].headers.at("Accept"), "text/event-stream");
    EXPECT_EQ(seen[0].headers.at("Authorization"), "Bearer " + std::string(64, 'b'));

    // The chunk ends inside the JSON object, so next() can give the first event only after joining
    // it with the second push. That one also holds a lone comment, which must not surface, and the
    // whole of event b.
    daemon.push("event: a\ndata: {\"company_id\"");
    daemon.push(":3}\n\n:\n\nevent: b\ndata: 2\n\n");
    auto first = stream->next();
    ASSERT_TRUE(std::holds_alternative<SseEvent>(first));
    EXPECT_EQ(std::get<SseEvent>(first), (SseEvent{"a", json{{"company_id", 3}}}));
    auto second = stream->next();
    ASSERT_TRUE(std::holds_alternative<SseEvent>(second));
    EXPECT_EQ(std::get<SseEvent>(second).event, "b");
    // Both events are taken, so nothing is waiting and the deadline passes. Running out of time
    // does not end the stream: the next call still goes on to see the real end.
    EXPECT_TRUE(std::holds_alternative<EventStream::TimedOut>(
        stream->next_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100))));
    daemon.close_events();
    EXPECT_TRUE(std::holds_alternative<EventStream::End>(stream->next()));
}

// A refused request and an absent daemon fail at events() itself with the kinds the other calls
// use, so a caller never gets a stream that was dead from the start.
TEST(EventStream, OpeningFailsWithTheClientError) {
    test::FakeDaemon daemon;
    daemon.answer("GET", "/events", {401, ""});
    auto refused = client_for(daemon).events();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ClientError::Kind::unauthorized);

    // Outlives the block below, which destroys its daemon at the closing brace; what remains is a
    // port where nobody listens any more.
    std::uint16_t port = 0;
    {
        test::FakeDaemon gone;
        port = gone.port();
    }
    auto client = DaemonClient::with_http(port, AuthToken("t"), shared_http());
    ASSERT_TRUE(client.has_value());
    auto closed = client->events();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind, ClientError::Kind::not_running);
}

TEST(EventStream, ARecordOverTheCapEndsTheStreamWithConnection) {
    test::FakeDaemon daemon;
    auto client = client_for(daemon);
    auto stream = client.events();
    ASSERT_TRUE(stream.has_value());
    // With "data: " in front, the line is 16 bytes over the cap and has no newline, so it is still
    // pending when it is refused.
    daemon.push("data: " + std::string(SseParser::kMaxPending + 10, 'z'));
    auto item = stream->next();
    ASSERT_TRUE(std::holds_alternative<ClientError>(item));
    EXPECT_EQ(std::get<ClientError>(item).kind, ClientError::Kind::connection);
    // The failure lasts: a second call gives an error again, not End, so a reader cannot take a
    // broken stream for one that closed in order.
    EXPECT_TRUE(std::holds_alternative<ClientError>(stream->next()));
}

}  // namespace
}  // namespace fakton::daemon_link
