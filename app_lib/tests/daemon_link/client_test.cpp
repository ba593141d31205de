// The daemon client against a scripted daemon: what each reply becomes, what goes over the
// wire, and how a daemon is found through daemon.json.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_link/client.hpp"
#include "support/fake_daemon.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_listener.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fakton::daemon_link {
namespace {

using Kind = ClientError::Kind;
using test::FakeDaemon;

// Sixty-four characters, all lowercase hex digits: the same form AuthToken::generate gives. The
// Authorization header and the daemon.json written further down are both built from it.
const std::string kToken(64, 'a');

// Throws instead of asserting, because the fatal gtest assertions work only in functions returning
// void. gtest reports the exception as a failure of the running test, so callers use the client
// without a check of their own.
DaemonClient client_for(std::uint16_t port) {
    auto client = DaemonClient::with_http(port, AuthToken(kToken), shared_http());
    if (!client) throw std::runtime_error(client.error().display());
    return std::move(*client);
}

// Complete enough for status() to read. A body with the version alone is refused, as the send-now
// test shows, so a field removed here may turn the successful status calls into errors.
const std::string kStatusBody =
    R"({"version":"1.0.0","pid":7,"started_at":"2026-03-10T12:00:00Z","parent_pid":null,"shutting_down":false,)"
    R"("environment":"test","migrations":[],"companies":[],"leases":[]})";

// The cases all go through sync_now, so a difference in the error comes from the reply and not
// from the call. The display text is compared whole because it is what a user reads.
TEST(DaemonClientCheck, EveryReplyBecomesItsErrorWithItsText) {
    // Longer than the excerpt limit and with a line break inside. White space collapses first, so
    // "<html> <body>" takes 13 of the 200 characters, 187 x follow, and then the ellipsis.
    const std::string html = "<html>\n  <body>" + std::string(300, 'x') + "</body></html>";
    const std::string html_message = "odpowiedź 500: " + excerpt(html, 200);
    struct Case {
        const char* name;
        FakeDaemon::Reply reply;
        Kind kind;
        std::string display;
        bool warns = false;  // a warning of the client's target is logged
    };
    // Of the 503 replies only the one with Retry-After is busy; the other means the daemon is
    // closing. A 429 without a usable whole number of seconds falls back to 60, be it negative,
    // fractional, text or absent. A body that gives no error text is quoted, or described as
    // empty, and of these only the HTML one is expected to warn.
    const std::vector<Case> cases = {
        {"401 with a body", {401, R"({"error":"zły token"})"}, Kind::unauthorized, "demon odrzucił token z daemon.json"},
        {"503 with a body", {503, "<html>bye</html>", "text/html"}, Kind::shutting_down, "demon się zamyka"},
        // At its connection cap the daemon asks to come back: it runs, it is only busy.
        {"503 retry after",
         {503, R"({"error":"Demon ma zbyt wiele otwartych połączeń; ponów za chwilę."})", "application/json", {}, {{"Retry-After", "1"}}},
         Kind::busy, "demon jest zajęty: ma zbyt wiele otwartych połączeń; ponów za chwilę"},
        {"409", {409, R"({"error":"Firma nie jest obsługiwana w tle"})"}, Kind::conflict,
         "Firma nie jest obsługiwana w tle"},
        {"429 120 s", {429, R"({"retry_after_secs":120})"}, Kind::rate_limited,
         "KSeF ograniczył liczbę żądań; ponów za 120 s"},
        {"429 negative", {429, R"({"retry_after_secs":-5})"}, Kind::rate_limited,
         "KSeF ograniczył liczbę żądań; ponów za 60 s"},
        {"429 fraction", {429, R"({"retry_after_secs":2.5})"}, Kind::rate_limited,
         "KSeF ograniczył liczbę żądań; ponów za 60 s"},
        {"429 text", {429, R"({"retry_after_secs":"x"})"}, Kind::rate_limited,
         "KSeF ograniczył liczbę żądań; ponów za 60 s"},
        {"429 no body", {429, ""}, Kind::rate_limited, "KSeF ograniczył liczbę żądań; ponów za 60 s"},
        {"500 html", {500, html, "text/html"}, Kind::status, "demon odpowiedział 500: " + html_message, true},
        {"500 json error", {500, R"({"error":"Baza zajęta"})"}, Kind::status, "demon odpowiedział 500: Baza zajęta"},
        {"404 empty", {404, ""}, Kind::status, "demon odpowiedział 404: odpowiedź 404 bez treści"},
        {"422 error not text", {422, R"({"error":5})"}, Kind::status, R"(demon odpowiedział 422: odpowiedź 422: {"error":5})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new daemon and a new log capture for each case: a warning left from the 500 case would
        // otherwise count against the ones after it.
        FakeDaemon daemon;
        daemon.answer("POST", "/sync-now", c.reply);
        // Has to exist before the call, since the warning is written while the reply is being
        // turned into an error.
        test::LogCapture logs;
        auto client = client_for(daemon.port());
        auto result = client.sync_now(3);
        // Fatal, because error() may be asked only of a failed result. It leaves the whole test,
        // so later cases do not run; the EXPECT lines below let them go on.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().display(), c.display);
        // Checks both ways: a case without the warns flag must leave no line at all under the
        // client's target.
        EXPECT_EQ(!logs.lines(std::string(kClientLogTarget)).empty(), c.warns);
    }
}

// The error texts above are built with excerpt itself, so the exact cutting is proved only here.
TEST(DaemonClientCheck, ExcerptCollapsesWhiteSpaceAndCutsAtCharactersNotBytes) {
    // Inner runs of blanks, tabs and line breaks become one space, and those at either end vanish.
    EXPECT_EQ(excerpt("  a \n\t b  ", 200), "a b");
    EXPECT_EQ(excerpt(std::string(200, 'z'), 200), std::string(200, 'z'));
    // The limit counts the kept characters and not the ellipsis: 201 letters become 200 and the
    // mark, while exactly 200, one line up, stay untouched.
    EXPECT_EQ(excerpt(std::string(201, 'z'), 200), std::string(200, 'z') + "…");
    // Each ż is two bytes in UTF-8, so 201 of them are 402 bytes. Counting bytes would keep only
    // 100 letters, and an odd limit would split one in half.
    std::string polish;
    for (int i = 0; i < 201; ++i) polish += "ż";
    std::string cut;
    for (int i = 0; i < 200; ++i) cut += "ż";
    EXPECT_EQ(excerpt(polish, 200), cut + "…");
    // A space falling on the cut is kept: the first three characters are a, b and the space, and
    // the ellipsis follows them.
    EXPECT_EQ(excerpt("ab cd", 3), "ab …");
}

// The calls are made first and the recorded requests examined afterwards by position, so the order
// of the calls here and the indexes below must change together.
TEST(DaemonClientCalls, RequestsCarryTheTokenAndTheBodiesTheDaemonReads) {
    FakeDaemon daemon;
    daemon.answer("GET", "/status", {200, kStatusBody});
    daemon.answer("POST", "/sync-now", {202, R"({"accepted":true})"});
    // A shutdown counts as accepted on its status alone; this body could not be parsed and the
    // call must still succeed.
    daemon.answer("POST", "/shutdown", {200, "not json at all"});
    daemon.answer("POST", "/data-changed", {204, ""});
    auto client = client_for(daemon.port());
    EXPECT_EQ(client.base(), "http://127.0.0.1:" + std::to_string(daemon.port()));

    auto status = client.status();
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_EQ(status->pid, 7U);
    EXPECT_TRUE(client.sync_now(std::nullopt).has_value());
    EXPECT_TRUE(client.sync_now(7).has_value());
    EXPECT_TRUE(client.shutdown().has_value());
    EXPECT_TRUE(client.data_changed(records::KsefEnvironment::demo).has_value());

    const auto seen = daemon.seen();
    // Fatal, because the lines below index up to seen[4]. The order is status, two sync-now,
    // shutdown, data-changed.
    ASSERT_EQ(seen.size(), 5U);
    for (const auto& one : seen) EXPECT_EQ(one.headers.at("Authorization"), "Bearer " + kToken) << one.path;
    // Without a company the body is an empty object, not an empty string and not a null
    // company_id.
    EXPECT_EQ(seen[1].body, "{}");
    EXPECT_EQ(seen[2].body, R"({"company_id":7})");
    EXPECT_EQ(seen[2].headers.at("Content-Type"), "application/json");
    EXPECT_EQ(seen[3].body, "{}");
    EXPECT_EQ(seen[4].body, R"({"environment":"demo"})");
}

// The result has two layers: the outer one says whether the call succeeded, the inner one whether
// the daemon gave a result to read.
TEST(DaemonClientCalls, SendNowReadsItsResultAndRefusesAnUnreadableOne) {
    FakeDaemon daemon;
    auto client = client_for(daemon.port());

    // Each answer for a path replaces the one before, so it is set just ahead of its call. A 202
    // with no body is a success whose inner value is empty.
    daemon.answer("POST", "/send-now", {202, ""});
    auto accepted = client.send_now(std::nullopt);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_FALSE(accepted->has_value());

    daemon.answer("POST", "/send-now", {200, R"({"status":"sent"})"});
    auto sent = client.send_now(11);
    ASSERT_TRUE(sent.has_value() && sent->has_value());
    EXPECT_EQ((**sent)["status"], "sent");

    daemon.answer("POST", "/send-now", {200, "<html>", "text/html"});
    auto broken = client.send_now(11);
    ASSERT_FALSE(broken.has_value());
    // A 200 whose body is not JSON is reported as a connection error, not as a status error: the
    // status was fine, the conversation was not.
    EXPECT_EQ(broken.error().kind, Kind::connection);
    // Only the beginning is compared, up to the path that was called, so the wording of the detail
    // after it is free to change.
    EXPECT_TRUE(broken.error().display().starts_with("błąd połączenia z demonem: niepoprawna odpowiedź /send-now: "))
        << broken.error().display();

    // Valid JSON that lacks the other fields of a status, so it is the shape that is refused here
    // and not the syntax.
    daemon.answer("GET", "/status", {200, R"({"version":"1"})"});
    auto status = client.status();
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().display().starts_with("błąd połączenia z demonem: niepoprawna odpowiedź /status: "));

    // Filtered by path, so the /status request just made is not among the three.
    const auto bodies = daemon.seen("/send-now");
    ASSERT_EQ(bodies.size(), 3U);
    EXPECT_EQ(bodies[0].body, "{}");
    EXPECT_EQ(bodies[1].body, R"({"invoice_id":11})");
}

// A queue is handed over: any 2xx is the daemon's acceptance, whatever its body; a refusal
// stays an error of its kind.
TEST(DaemonClientCalls, SendQueueIsAcceptedByAny2xxAndRefusedByItsKind) {
    // One daemon and one client serve the whole table, so an error from one case must not spoil
    // the next call on the same client.
    FakeDaemon daemon;
    auto client = client_for(daemon.port());
    struct Case {
        const char* name;
        FakeDaemon::Reply reply;
        std::optional<Kind> kind;  // none: accepted
        // The machine-readable code from the body. Left empty, it also states that the error must
        // carry none.
        std::string code;
    };
    // The 422 carries KSEF_BUSY yet its kind stays status: Kind::busy speaks of the daemon's
    // connections, and a caller tells this refusal apart by its code.
    const Case cases[] = {
        {"accepted", {202, R"({"accepted":true})"}, std::nullopt},
        {"another 2xx", {200, "<html>", "text/html"}, std::nullopt},
        {"busy", {422, R"({"error":"KSeF tej firmy obsługuje teraz okno.","code":"KSEF_BUSY"})"}, Kind::status,
         "KSEF_BUSY"},
        {"not served", {409, R"({"error":"Firma 4 nie jest obsługiwana przez pracę w tle"})"}, Kind::conflict},
        {"stopping", {503, R"({"error":"Demon się zamyka."})"}, Kind::shutting_down},
        {"rate limited", {429, R"({"error":"KSeF ograniczył liczbę zapytań.","retry_after_secs":61})"},
         Kind::rate_limited},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon.answer("POST", "/send-now", c.reply);
        auto sent = client.send_queue(4);
        if (!c.kind) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // touched on an accepted result.
            EXPECT_TRUE(sent.has_value()) << sent.error().display();
            continue;
        }
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().kind, *c.kind) << sent.error().display();
        EXPECT_EQ(sent.error().code, c.code);
    }
    // Same path as send_now, told apart by the body: a queue is named by company_id, a single
    // invoice by invoice_id.
    for (const auto& seen : daemon.seen("/send-now")) EXPECT_EQ(seen.body, R"({"company_id":4})");
}

// A loopback port nobody listens on.
std::uint16_t closed_port() {
    // Bound but never put into listening, and closed before the port is handed back, so a
    // connection to it is refused at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    // Overwrites addr with the port actually given; before this call it still holds 0.
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Two failures a caller must tell apart: a refused connection means no daemon is there, while
// silence means something holds the port and does not answer.
TEST(DaemonClientTransport, ClosedPortIsNotRunningAndAFullBacklogTimesOutAsConnection) {
    auto refused = client_for(closed_port()).status();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::not_running);
    EXPECT_EQ(refused.error().display(), "demon nie działa");

    // A listener that never accepts, its queue filled: the next connect gets no answer.
    const auto [listener, port] = test::listen_on_loopback(0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Kept open until the client has given up; closing them sooner could free a place in the queue
    // and let its connection through.
    std::vector<int> fillers;
    fillers.reserve(4);
    // Linux admits one connection more than the backlog, so a backlog of 0 is full after the
    // first; the others make sure of it.
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // Non-blocking: it answers EINPROGRESS at once, or later never; either way it takes a place.
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    // A steady clock, so an adjustment of the system time cannot bend the measured wait.
    const auto started = std::chrono::steady_clock::now();
    auto stuck = client_for(port).status();
    const auto took = std::chrono::steady_clock::now() - started;
    for (const int fd : fillers) ::close(fd);
    ::close(listener);
    ASSERT_FALSE(stuck.has_value());
    EXPECT_EQ(stuck.error().kind, Kind::connection);
    EXPECT_EQ(stuck.error().display(), "błąd połączenia z demonem: demon nie odpowiedział w wyznaczonym czasie");
    // The lower bound proves the client really waited instead of failing at once, the upper one
    // that it does not hang. Both are loose to allow for timer rounding and a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(1'900));
    EXPECT_LT(took, std::chrono::seconds(6));
}

// A daemon that closes the connection without a reply (as one closing waiting connections to
// make room does): a Polish sentence, the HTTP library's words in the log only.
TEST(DaemonClientTransport, AConnectionClosedWithoutAReplyIsToldInPolishAndLoggedInFull) {
    const auto [listener, port] = test::listen_on_loopback(4);
    ASSERT_GE(listener, 0);
    // Waits for the client, reads its request and only then closes. Closing with unread bytes
    // makes Linux reset the connection, which is a different failure from an orderly end without a
    // reply.
    std::thread closer([fd = listener] {
        const int peer = ::accept(fd, nullptr, nullptr);
        char buffer[4096];
        (void)::recv(peer, buffer, sizeof buffer, 0);
        ::close(peer);
    });
    test::LogCapture log;
    auto empty = client_for(port).status();
    // Joined before any fatal assertion, since leaving the test with a joinable thread would
    // terminate the whole program, and before the listener it accepts on is closed.
    closer.join();
    ::close(listener);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind, Kind::connection);
    EXPECT_EQ(empty.error().display(), "błąd połączenia z demonem: demon zamknął połączenie, nie odpowiadając w całości");
    const auto lines = log.lines(std::string(kClientLogTarget));
    // Exactly one line, so the failure is neither lost nor told twice.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(lines[0].message.starts_with("Połączenie z demonem nie dało odpowiedzi: ")) << lines[0].message;
    // Longer than the prefix alone: the library's own words must follow it here, while the
    // displayed text above is compared whole and leaves no room for them.
    EXPECT_GT(lines[0].message.size(), std::string("Połączenie z demonem nie dało odpowiedzi: ").size());
}

TEST(DaemonClientTransport, ProxySettingsAreNotUsedForTheDaemon) {
    // Stands in as the proxy with no reply scripted; it is there to record any request that strays
    // to it.
    FakeDaemon proxy;
    FakeDaemon daemon;
    daemon.answer("GET", "/status", {200, kStatusBody});
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    test::ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
    test::ScopedEnv all_proxy("ALL_PROXY", proxy_url.c_str());
    test::ScopedEnv no_proxy("no_proxy", nullptr);
    test::ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    EXPECT_TRUE(client_for(daemon.port()).status().has_value());
    // Success alone would not be proof, so the proxy must have seen nothing and the daemon its one
    // request.
    EXPECT_TRUE(proxy.seen().empty());
    EXPECT_EQ(daemon.seen().size(), 1U);
}

// Gives the pid of a process that has surely ended. The child leaves through _exit, which skips
// the exit handlers and buffers copied from the test; waitpid then reaps it, for an unreaped child
// still holds its pid and would look alive.
pid_t ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(DaemonClientDiscovery, OnlyALiveProcessWithPortAndTokenIsADaemon) {
    FakeDaemon daemon;
    daemon.answer("GET", "/status", {200, kStatusBody});
    struct Case {
        const char* name;
        std::uint32_t pid;
        bool with_endpoint;
        bool found;
    };
    // To kill, pid 0 means the caller's own process group, and 0x80000000 turns negative as a
    // signed 32-bit pid, which again names a group; neither may pass for a live process. Pid 1
    // exists even when signalling it is not permitted, so a denied signal must count as alive.
    const Case cases[] = {
        {"this process", static_cast<std::uint32_t>(::getpid()), true, true},
        {"init, not ours to signal as another user would be", 1U, true, true},
        {"ended process", static_cast<std::uint32_t>(ended_pid()), true, false},
        {"pid 0", 0U, true, false},
        {"pid past the signed range", 0x80000000U, true, false},
        {"no port or token yet", static_cast<std::uint32_t>(::getpid()), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        DaemonInfo info{.pid = c.pid, .version = "1.0.0", .started_at = std::chrono::system_clock::now(),
                        .port = std::nullopt, .token = std::nullopt};
        if (c.with_endpoint) {
            info.port = daemon.port();
            info.token = AuthToken(kToken);
        }
        ASSERT_TRUE(write_info(info_path(dir.path()), info).has_value());
        // The daemon is shared by the cases, so requests are counted from here and not from zero.
        const std::size_t before = daemon.seen().size();
        auto probed = DaemonClient::probe(dir.path());
        // Finding no daemon is not an error: the outer result succeeds and the optional inside is
        // empty.
        ASSERT_TRUE(probed.has_value()) << probed.error().display();
        EXPECT_EQ(probed->has_value(), c.found);
        // A found daemon is asked exactly once; the others must not be contacted, though the same
        // daemon listens and would answer.
        EXPECT_EQ(daemon.seen().size(), before + (c.found ? 1 : 0));
        // Comes after the count, so whatever it sends does not disturb the comparison above.
        EXPECT_EQ(DaemonClient::from_data_dir(dir.path()).has_value(), c.found);
    }
    // A directory without daemon.json reads the same as one whose daemon has ended.
    test::TempDir empty;
    auto none = DaemonClient::probe(empty.path());
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

// The HTTP handle is passed in as an error, so nothing can be sent; what matters is whether
// daemon.json is judged before that error is passed on.
TEST(DaemonClientDiscovery, ABrokenHttpClientIsReportedOnlyWhenADaemonServes) {
    test::TempDir dir;
    // A live pid with both port and token, so the file describes a serving daemon. The port only
    // has to be present, as no request can reach it.
    DaemonInfo info{.pid = static_cast<std::uint32_t>(::getpid()), .version = "1", .started_at = {}, .port = 9,
                    .token = AuthToken(kToken)};
    ASSERT_TRUE(write_info(info_path(dir.path()), info).has_value());
    auto failed = DaemonClient::probe_with(dir.path(), std::unexpected(ClientError::connection("brak uchwytu")));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "błąd połączenia z demonem: brak uchwytu");
    // The port stays and only the token goes: half an endpoint is a daemon still starting, and the
    // handle's error must then stay unreported.
    info.token.reset();
    ASSERT_TRUE(write_info(info_path(dir.path()), info).has_value());
    auto starting = DaemonClient::probe_with(dir.path(), std::unexpected(ClientError::connection("brak uchwytu")));
    ASSERT_TRUE(starting.has_value());
    EXPECT_FALSE(starting->has_value());
}

}  // namespace
}  // namespace fakton::daemon_link
