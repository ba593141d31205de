// The command line's sync wait, its change notices and its daemon start against a scripted
// daemon in this process.

#include "scripted_daemon.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fakton::test {
namespace {

TEST_F(ScriptedDaemonTest, SyncWaitEndsOnlyAtTheCompanysEndEvent) {
    register_daemon();
    daemon_.answer("POST", "/sync-now", {202, ""});
    const std::string mine = sync_done(company_, 1, false);
    const std::string theirs = R"({"company_id":)" + std::to_string(other_) + R"(,"message":"Brak tokenu"})";
    auto running = std::async(std::launch::async, [&] { return sync({.wait = true}); });
    daemon_.wait_for_streams(1);
    while (daemon_.seen("/sync-now").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    daemon_.push(record("ksef:background-sync-error", theirs));
    daemon_.push(record("ksef:background-sync-done", mine));
    const Ran ran = running.get();
    ASSERT_FALSE(ran.result);
    EXPECT_EQ(ran.result.error().kind, CliErrorKind::partly_failed);
    EXPECT_EQ(ran.err, "Synchronizacja niepełna: 1 nieudanych dokumentów, 0 problemów w polu failures\n");
    EXPECT_EQ(nlohmann::json::parse(ran.out)["data"]["new_invoices"], 2);

    // A stream closed before the end event.
    auto closed = std::async(std::launch::async, [&] { return sync({.wait = true}); });
    daemon_.wait_for_streams(2);
    while (daemon_.seen("/sync-now").size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    daemon_.close_events();
    const Ran ended = closed.get();
    ASSERT_FALSE(ended.result);
    EXPECT_TRUE(ended.result.error().message.starts_with(
        "Połączenie ze strumieniem zdarzeń procesu pracy w tle zostało zamknięte przed końcem synchronizacji"))
        << ended.result.error().message;
}

// The daemon dies while the command waits for its sync: the command says so, and what comes
// of it, instead of promising a result that no process will give.
TEST_F(ScriptedDaemonTest, SyncWaitOnADaemonThatDiedSaysItIsGone) {
    register_daemon();
    // No connection is kept for another request: a process that ends leaves none to reuse.
    const std::vector<std::pair<std::string, std::string>> closing{{"Connection", "close"}};
    daemon_.answer("GET", "/status", {.status = 200, .body = status_body("test"), .headers = closing});
    daemon_.answer("POST", "/sync-now", {.status = 202, .body = "", .headers = closing});
    auto running = std::async(std::launch::async, [&] { return sync({.wait = true}); });
    daemon_.wait_for_streams(1);
    while (daemon_.seen("/sync-now").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    daemon_.die();
    const Ran ran = running.get();
    ASSERT_FALSE(ran.result);
    EXPECT_EQ(ran.result.error().message,
              "Proces pracy w tle zakończył się w trakcie synchronizacji. Faktury pobrane do tej chwili są "
              "zapisane; resztę pobierze następna synchronizacja po ponownym uruchomieniu pracy w tle.");
}

TEST_F(ScriptedDaemonTest, AWritingCommandNotifiesALiveDaemonOnceAndNeverAfterAFailure) {
    register_daemon();
    daemon_.answer("POST", "/data-changed", {202, ""});
    const auto wrote = machine_.run({"--env", "test", "create-contractor", "--name", "Nowy"});
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    const auto notices = daemon_.seen("/data-changed");
    ASSERT_EQ(notices.size(), 1U);
    EXPECT_EQ(nlohmann::json::parse(notices.front().body), (nlohmann::json{{"environment", "test"}}));
    // A failed write, a read and `send` through the daemon: none.
    EXPECT_NE(machine_.run({"--env", "test", "delete-contractor", "999999"}).status, 0);
    EXPECT_EQ(machine_.run({"--env", "test", "list-contractors"}).status, 0);
    // A recurring run with nothing due changed nothing.
    EXPECT_EQ(machine_.run({"--env", "test", "process-recurring"}).status, 0);
    daemon_.answer("POST", "/send-now", {202, R"({"accepted":true})"});
    EXPECT_EQ(machine_.run({"--env", "test", "send"}).status, 0);
    EXPECT_EQ(daemon_.seen("/data-changed").size(), 1U);
    EXPECT_EQ(daemon_.seen("/send-now").size(), 1U);
}

TEST_F(ScriptedDaemonTest, StartIsRefusedWhileTheDaemonShutsDown) {
    register_daemon();
    daemon_.answer("GET", "/status", {200, status_body("test", true)});
    const Ran ran = captured([&] {
        return cli::daemon_cmd::run_daemon(machine_.data_dir(), {.kind = cli::DaemonCommand::Kind::start},
                                           records::KsefEnvironment::test);
    });
    ASSERT_FALSE(ran.result);
    EXPECT_EQ(ran.result.error().kind, CliErrorKind::failed);
    EXPECT_EQ(ran.result.error().message, "Demon właśnie się zamyka; uruchom go ponownie za chwilę.");
    EXPECT_TRUE(ran.out.empty()) << ran.out;
    // Nothing was started in its place.
    EXPECT_EQ(daemon_link::read_info(machine_.data_dir())->pid, static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace fakton::test
