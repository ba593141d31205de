// The command line's reach to the daemon: finding it, handing it a send, its refusals and
// the status summary agents read; and the recovery notice a window takes from it.

#include <chrono>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app_state/recovery_notice.hpp"
#include "daemon/control.hpp"
#include "support/fake_daemon.hpp"
#include "support/temp_dir.hpp"
#include "util/rfc3339.hpp"

namespace fakton::daemon::control {
namespace {

using daemon_link::ClientError;
using Kind = ControlRefusal::Kind;
using test::FakeDaemon;

// A table over refused(), which turns an error of the client into what the command line reports.
// Not running and shutting down fall together as not_running, a conflict keeps its own kind, and
// the remaining rows become failed with a text for the user.
TEST(ControlRefused, EveryClientErrorBecomesItsRefusal) {
    struct Case {
        ClientError error;
        ControlRefusal refusal;
    };
    // The shared beginning of the texts that give a wait in minutes. Seconds are rounded up with
    // one minute as the least: 0 and 60 give 1 min., 61 gives 2 min. An error that brings its own
    // text keeps it unchanged, as the row after these shows.
    const std::string rate = "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. ";
    const Case cases[] = {
        {ClientError::not_running(), {.kind = Kind::not_running}},
        {ClientError::shutting_down(), {.kind = Kind::not_running}},
        // A daemon that runs but has no place just now is not reported as absent.
        {ClientError::busy(),
         {.kind = Kind::failed, .message = "Demon jest zajęty: ma zbyt wiele otwartych połączeń; ponów za chwilę."}},
        {ClientError::unauthorized(),
         {.kind = Kind::failed,
          .message = "Demon odrzucił token z daemon.json; uruchom go ponownie (fakton-cli daemon stop, potem fakton-cli daemon "
                     "start)."}},
        {ClientError::rate_limited(0), {.kind = Kind::failed, .message = rate + "1 min."}},
        {ClientError::rate_limited(60), {.kind = Kind::failed, .message = rate + "1 min."}},
        {ClientError::rate_limited(61), {.kind = Kind::failed, .message = rate + "2 min."}},
        {ClientError::rate_limited(61, "KSeF ograniczył liczbę zapytań (wysyłka faktur). Kolejna próba możliwa za ok. 2 min."),
         {.kind = Kind::failed,
          .message = "KSeF ograniczył liczbę zapytań (wysyłka faktur). Kolejna próba możliwa za ok. 2 min."}},
        {ClientError::conflict("Zajęte"), {.kind = Kind::conflict, .message = "Zajęte"}},
        {ClientError::with_status(500, "Baza zajęta"), {.kind = Kind::failed, .message = "Baza zajęta"}},
        // The transport's words stay in the log.
        {ClientError::connection("Operation timed out after 10001 milliseconds"),
         {.kind = Kind::failed,
          .message = "Połączenie z procesem pracy w tle nie powiodło się; sprawdź jego stan (fakton-cli daemon "
                     "status) i spróbuj ponownie."}},
    };
    // The loop has no trace for each case, so the printed error is what tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(refused(c.error), c.refusal) << c.error.display();
}

// A status answer written out by hand with just the two fields that vary. Its pid is 7, unlike the
// pid in the daemon.json of the test below, so a check on 7 proves that the value came from the
// answer.
std::string status_body(const std::string& environment, bool shutting_down) {
    return R"({"version":"1","pid":7,"started_at":"2026-03-10T12:00:00Z","parent_pid":null,"shutting_down":)" +
           std::string(shutting_down ? "true" : "false") + R"(,"environment":")" + environment +
           R"(","migrations":[],"companies":[],"leases":[]})";
}

// connect gets a directory and an environment, reads daemon.json there and asks /status. A daemon
// of another environment is refused along with the environment it serves, and one that is stopping
// or answers 503 counts as not running.
TEST(ControlConnect, OnlyALiveDaemonOfTheSameEnvironmentThatIsNotStoppingServes) {
    struct Case {
        const char* name;
        FakeDaemon::Reply reply;
        std::optional<ControlRefusal> refusal;  // none: connected
    };
    const Case cases[] = {
        {"same environment", {200, status_body("production", false)}, std::nullopt},
        {"other environment",
         {200, status_body("demo", false)},
         ControlRefusal{.kind = Kind::other_environment, .environment = records::KsefEnvironment::demo}},
        {"stopping", {200, status_body("production", true)}, ControlRefusal{.kind = Kind::not_running}},
        {"503", {503, ""}, ControlRefusal{.kind = Kind::not_running}},
        {"token refused", {401, ""}, refused(ClientError::unauthorized())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has a daemon on its own port and a directory of its own, so no daemon.json of a
        // previous row can be found.
        FakeDaemon daemon;
        daemon.answer("GET", "/status", c.reply);
        test::TempDir dir;
        // The pid is that of the test process, which surely exists while the test runs, so the
        // outcome depends on the scripted answer and not on a dead process.
        const daemon_link::DaemonInfo info{.pid = static_cast<std::uint32_t>(::getpid()), .version = "1",
                                           .started_at = {}, .port = daemon.port(),
                                           .token = daemon_link::AuthToken("t")};
        // Has to be written before connect, which learns the port and the token from this file
        // alone.
        ASSERT_TRUE(daemon_link::write_info(daemon_link::info_path(dir.path()), info).has_value());
        auto connected = connect(dir.path(), records::KsefEnvironment::production);
        if (c.refusal) {
            ASSERT_FALSE(connected.has_value());
            EXPECT_EQ(connected.error(), *c.refusal);
        } else {
            ASSERT_TRUE(connected.has_value()) << connected.error().message;
            // The pid from the status answer, not the one written to daemon.json.
            EXPECT_EQ(connected->second.pid, 7U);
        }
    }
    // Without a daemon.json the result is the same plain not_running, and not an error about a
    // missing file.
    test::TempDir empty;
    auto none = connect(empty.path(), records::KsefEnvironment::production);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, Kind::not_running);
}

// Two answers to a send that must not pass for success: 409 becomes a conflict with the words of
// the daemon, and 202 without a body becomes an error, since nobody can tell from it whether the
// document went out.
TEST(ControlSend, ABusyDaemonIsAConflictAndAnAnswerWithoutResultFails) {
    FakeDaemon daemon;
    // The client is built straight from the port, so neither daemon.json nor the check of the
    // status plays a part here.
    auto client = daemon_link::DaemonClient::with_http(daemon.port(), daemon_link::AuthToken("t"),
                                                       daemon_link::shared_http());
    ASSERT_TRUE(client.has_value());
    daemon.answer("POST", "/send-now", {409, R"({"error":"Firma jest zajęta"})"});
    auto busy = send_document(*client, 5);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error(), (ControlRefusal{.kind = Kind::conflict, .message = "Firma jest zajęta"}));
    // Replaces the earlier answer for the same route, so the second send to the same client sees
    // 202.
    daemon.answer("POST", "/send-now", {202, ""});
    auto accepted = send_document(*client, 5);
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error().message,
              "Proces pracy w tle przyjął zlecenie bez wyniku wysyłki; sprawdź status dokumentu.");
}

// summarize turns the raw status into what agents read. The test covers the choice of the latest
// sync, the turning of remaining seconds into an instant, and the exact JSON of the first company.
TEST(ControlSummary, LatestSyncByInstantAndTheRateLimitAsAnInstant) {
    daemon_link::DaemonStatus status;
    status.version = "1.2.3";
    status.pid = 9;
    status.environment = records::KsefEnvironment::test;
    // A daemon with a parent follows a desktop, which is why the summary below says that it is not
    // standalone.
    status.parent_pid = 4;
    // Builds a company with one last_sync_at record per stamp. An empty stamp is a record without
    // a sync, which differs from having no records at all, and both occur below.
    const auto company = [](std::int64_t id, const std::vector<std::optional<std::string>>& stamps,
                            std::optional<std::uint64_t> rate) {
        daemon_link::CompanyStatus one;
        one.id = id;
        one.name = "Firma " + std::to_string(id);
        for (const auto& stamp : stamps)
            one.last_sync_at.push_back({.subject_type = "subject1", .last_sync_at = stamp});
        one.rate_limited_for_secs = rate;
        return one;
    };
    // The first company is the plain case with a wait of 90 s, the second has stamps where text
    // order misleads, the third has a record without a stamp and an absurdly long wait, and the
    // fourth has no records.
    status.companies = {
        company(1, {"2026-01-02T10:00:00Z", "2026-01-03T10:00:00Z"}, 90),
        // Text order would take the first: '.' sorts before 'Z'.
        company(2, {"2026-01-03T10:00:00Z", "2026-01-03T10:00:00.5Z"}, std::nullopt),
        company(3, {std::nullopt}, std::uint64_t{1} << 62),
        company(4, {}, std::nullopt),
    };
    // What an agent follows a queue's pass by.
    status.companies[0].ready_to_send = 3;
    status.companies[0].send_blocked = "Brak uprawnień.";
    // A fixed now makes the instant exact: 12:00:00 plus 90 s is 12:01:30.
    const auto now = *util::parse_rfc3339("2026-03-10T12:00:00Z");
    const auto summary = summarize(status, now);
    EXPECT_FALSE(summary.standalone);
    ASSERT_EQ(summary.companies.size(), 4U);
    EXPECT_EQ(summary.companies[0].last_sync, "2026-01-03T10:00:00Z");
    EXPECT_EQ(summary.companies[0].rate_limited_until, *util::parse_rfc3339("2026-03-10T12:01:30Z"));
    // The stamp is returned in its original text with the fraction, although the comparison is
    // made by instant.
    EXPECT_EQ(summary.companies[1].last_sync, "2026-01-03T10:00:00.5Z");
    EXPECT_EQ(summary.companies[2].last_sync, std::nullopt);
    // Adding 2 to the power of 62 seconds to now would overflow a clock that counts in
    // nanoseconds. The summary then leaves the instant out instead of giving a wrapped one.
    EXPECT_EQ(summary.companies[2].rate_limited_until, std::nullopt);
    // A company without any records gives the same empty value as one whose record has no stamp.
    EXPECT_EQ(summary.companies[3].last_sync, std::nullopt);
    const std::string text = records::write_json_compact(summary);
    // Compared as text, because agents rely on the names, the order and the nulls of the fields.
    // The start of 1970 appears since started_at was not set in the status. The check ends after
    // the first company, so the others may change without touching it.
    EXPECT_TRUE(text.starts_with(R"({"running":true,"shutting_down":false,"version":"1.2.3","pid":9,)"
                                 R"("environment":"test","started_at":"1970-01-01T00:00:00Z","standalone":false,)"
                                 R"("companies":[{"id":1,"name":"Firma 1","background":false,)"
                                 R"("last_sync":"2026-01-03T10:00:00Z","last_background_sync_at":null,)"
                                 R"("rate_limited_until":"2026-03-10T12:01:30Z","ready_to_send":3,)"
                                 R"("send_blocked":"Brak uprawnień."})"))
        << text;
}

// The first call finds no daemon.json and must return quietly; the second finds the daemon and
// posts once. The daemon answers 500, and the notification still has nothing to report to its
// caller.
TEST(ControlNotify, ALiveDaemonIsToldAndNoneIsLeftAlone) {
    FakeDaemon daemon;
    daemon.answer("POST", "/data-changed", {500, ""});
    test::TempDir dir;
    notify_data_changed(dir.path(), records::KsefEnvironment::demo);
    const daemon_link::DaemonInfo info{.pid = static_cast<std::uint32_t>(::getpid()), .version = "1",
                                       .started_at = {}, .port = daemon.port(), .token = daemon_link::AuthToken("t")};
    ASSERT_TRUE(daemon_link::write_info(daemon_link::info_path(dir.path()), info).has_value());
    notify_data_changed(dir.path(), records::KsefEnvironment::demo);
    // One request after two calls, with the environment that the caller passed and not one asked
    // from the daemon.
    const auto seen = daemon.seen("/data-changed");
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].body, R"({"environment":"demo"})");
}

}  // namespace
}  // namespace fakton::daemon::control

namespace fakton::daemon {
namespace {

// The result has two layers: the outer one tells whether the call worked, the inner one whether
// there was a notice. Both a null notice and an object without that field are a successful call
// without a notice.
TEST(RecoveryNotice, TakenOnceAsItsPayloadNoneForNullOrEmpty) {
    struct Case {
        const char* name;
        test::FakeDaemon::Reply reply;
        // Set for rows where the call itself must fail. The unreadable notice is one of them: the
        // answer is 200, but resent is a number instead of a list, and that is reported with the
        // kind connection.
        std::optional<daemon_link::ClientError::Kind> error;
        bool notice = false;
    };
    const Case cases[] = {
        {"null", {200, R"({"notice":null})"}, std::nullopt},
        {"empty object", {200, "{}"}, std::nullopt},
        {"notice",
         {200, R"({"notice":{"resent":[],"reverted":[],"stuck":[{"invoice_id":3,"invoice_number":"FV/1",)"
               R"("ksef_status":"sending","company_id":1,"company_name":"Firma"}],"listing_failed":false}})"},
         std::nullopt, true},
        {"401", {401, ""}, daemon_link::ClientError::Kind::unauthorized},
        {"unreadable notice", {200, R"({"notice":{"resent":5}})"}, daemon_link::ClientError::Kind::connection},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeDaemon daemon;
        daemon.answer("POST", "/recovery-notice", c.reply);
        auto client = daemon_link::DaemonClient::with_http(daemon.port(), daemon_link::AuthToken("t"),
                                                           daemon_link::shared_http());
        ASSERT_TRUE(client.has_value());
        // The caller chooses the type that the notice is read into, so the same client call can
        // serve another payload.
        auto taken = client->take_recovery_notice<app_state::SendingRecoveredPayload>();
        if (c.error) {
            ASSERT_FALSE(taken.has_value());
            EXPECT_EQ(taken.error().kind, *c.error);
            // A failed call has no value to look at, so the remaining checks are skipped for these
            // rows.
            continue;
        }
        ASSERT_TRUE(taken.has_value()) << taken.error().display();
        // An ASSERT rather than an EXPECT, as the next check dereferences the notice.
        ASSERT_EQ(taken->has_value(), c.notice);
        if (c.notice) {
            EXPECT_EQ((*taken)->stuck.at(0).invoice_number, "FV/1");
        }
        // The request carries an empty JSON object as its body, not an empty text.
        EXPECT_EQ(daemon.seen("/recovery-notice").at(0).body, "{}");
    }
}

}  // namespace
}  // namespace fakton::daemon
