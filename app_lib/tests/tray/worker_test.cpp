// The tray worker against a scripted daemon on loopback: polling, the event stream, the menu's
// actions and the end of the worker.

#include <gtest/gtest.h>

#include <unistd.h>

#include "daemon_link/daemon_info.hpp"
#include "daemon_link/status.hpp"
#include "support/eventually.hpp"
#include "support/fake_daemon.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tray/worker.hpp"

namespace fakton::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Runs the real worker on its own thread against a scripted HTTP daemon and watches what it posts,
// logs and requests. Connected prepares the daemon's /status answer and daemon.json, then starts a
// RunningWorker, which stores the posted views and the end code under a mutex. Tests steer the
// worker by pushing server-sent events, changing the daemon's answers or queueing menu actions,
// then poll for the effect. An event has a listener only once the stream is open, so tests wait
// for the stream before pushing. Fixed sleeps appear where a test must show that nothing more
// happens.
const std::string kWorkerTarget(kWorkerLogTarget);

// The unread count is what the titles in these tests reflect: 3 gives "Fakton: nowe 3" and 0 gives
// "Fakton: nic nowego".
std::string status_body(std::int64_t fresh) {
    daemon_link::DaemonStatus status;
    status.version = "0.19.1";
    status.pid = static_cast<std::uint32_t>(::getpid());
    status.environment = records::KsefEnvironment::test;
    daemon_link::CompanyStatus company;
    company.id = 1;
    company.name = "Alfa";
    company.background = true;
    company.unread_received = fresh;
    status.companies.push_back(company);
    return daemon_link::format_status(status);
}

// The blank line at the end closes an event in the server-sent events format, so several results
// can be joined and pushed as one block.
std::string sse(std::string_view name, std::string_view data = "{}") {
    return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// Matches the whole text of a line, so a notice with a different reason or number of minutes does
// not count.
bool has_line(const TrayView& v, std::string_view text) {
    for (const auto& line : v.lines)
        if (line.text == text) return true;
    return false;
}

// A worker on a thread of its own, recording the views it posts and how it would end.
class RunningWorker {
public:
    // The thread starts in the constructor body, when the mutex, the queue and the other members
    // already exist for the callbacks to use. The end callback just records the code, so a worker
    // that gives up does not take the test process with it.
    explicit RunningWorker(const fs::path& dir) {
        auto parent = daemon_link::ParentWatch::create(static_cast<std::uint32_t>(::getppid()));
        EXPECT_TRUE(parent);
        thread_ = std::jthread([this, dir, parent = *parent](const std::stop_token& stop) {
            worker({.data_dir = dir,
                    .parent = parent,
                    .post = [this](TrayView v) {
                        std::lock_guard lock(mutex_);
                        views_.push_back(std::move(v));
                    },
                    .actions = &actions,
                    .end = [this](int code) {
                        std::lock_guard lock(mutex_);
                        ended_ = code;
                    },
                    .zone = nullptr,
                    .timings = {}},
                   stop);
        });
    }

    std::vector<TrayView> views() const {
        std::lock_guard lock(mutex_);
        return views_;
    }
    // Returns a copy taken under the lock, so the caller can inspect it while the worker posts the
    // next view. Before the first view it is empty, which is why the first wait in a test checks
    // w.last() before reading the title.
    std::optional<TrayView> last() const {
        std::lock_guard lock(mutex_);
        if (views_.empty()) return std::nullopt;
        return views_.back();
    }
    std::optional<int> ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    // The worker holds a pointer to this queue, so it must outlive the thread.
    ActionQueue actions;

private:
    mutable std::mutex mutex_;
    std::vector<TrayView> views_;
    std::optional<int> ended_;
    // Declared last so that it is destroyed first: the jthread asks the worker to stop and joins
    // it while the queue, the mutex and the views are still alive.
    std::jthread thread_;
};

// A worker over a scripted daemon whose daemon.json is complete; GET /status answers `status`.
struct Connected {
    // The answer and daemon.json come before the worker, so its first poll already finds a port
    // and a reply. Started earlier, it would meet a missing file and wait for a retry.
    explicit Connected(test::FakeDaemon::Reply status) {
        daemon.answer("GET", "/status", std::move(status));
        test::write_daemon_json(dir.path(), daemon.port());
        w = std::make_unique<RunningWorker>(dir.path());
    }
    test::TempDir dir;
    test::FakeDaemon daemon;
    test::LogCapture log;
    // Last member, so the worker is joined before the log capture, the daemon and the directory go
    // away.
    std::unique_ptr<RunningWorker> w;
};

TEST(TrayWorker, PollsAtOnceAndABurstOfEventsCostsOneStatusRequest) {
    Connected c({.status = 200, .body = status_body(3)});
    auto& daemon = c.daemon;
    auto& log = c.log;
    auto& w = *c.w;
    ASSERT_TRUE(test::eventually([&] { return w.last() && w.last()->title == "Fakton: nowe 3"; }, 3s));
    EXPECT_TRUE(w.last()->badge);
    EXPECT_TRUE(log.contains(kWorkerTarget, "połączono z demonem"));
    const auto seen = daemon.seen("/status");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().headers.at("Authorization"), "Bearer " + std::string(64, 'a'));
    daemon.wait_for_streams(1);
    // Lets the requests that belong to the start and to the opening of the stream finish, so that
    // `before` is a steady baseline.
    std::this_thread::sleep_for(500ms);
    const auto before = daemon.seen("/status").size();
    // Eleven events that call for a fresh status arrive in one push and must cost one request, not
    // eleven.
    std::string burst;
    for (int i = 0; i < 10; ++i) burst += sse("invoice:received-from-sync");
    burst += sse("ksef:outage-detected");
    daemon.push(burst);
    ASSERT_TRUE(test::eventually([&] { return daemon.seen("/status").size() == before + 1; }, 3s));
    // The wait above ends as soon as the count reaches before + 1; this pause gives a surplus
    // request time to show up.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(daemon.seen("/status").size(), before + 1);
    // An event that needs no status redraws at once from what is known.
    const auto requests = daemon.seen("/status").size();
    daemon.push(sse("ksef:background-sync-started", R"({"company_id":1})"));
    daemon.push(sse("ksef:tray-ignores-this"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(daemon.seen("/status").size(), requests);
    // The line comes from the outage event in the burst. It is a remembered signal, not part of
    // the status body, and has to survive both the fetch and the later events.
    EXPECT_TRUE(has_line(*w.last(), "KSeF niedostępny"));
}

TEST(TrayWorker, DataChangedByAnotherProgramIsFetchedAtOnce) {
    Connected c({.status = 200, .body = status_body(0)});
    auto& daemon = c.daemon;
    auto& w = *c.w;
    daemon.wait_for_streams(1);
    ASSERT_TRUE(test::eventually([&] { return w.last() && w.last()->title == "Fakton: nic nowego"; }, 3s));
    // The command line's MCP server stored something: the daemon's report has changed, and the
    // tray shows it without waiting for its next poll.
    daemon.answer("GET", "/status", {.status = 200, .body = status_body(2)});
    daemon.push(sse("data:changed", R"({"environment":"test"})"));
    EXPECT_TRUE(test::eventually([&] { return w.last() && w.last()->title == "Fakton: nowe 2"; }, 3s));
}

TEST(TrayWorker, AStatusErrorIsLoggedOnceUntilItsTextChanges) {
    Connected c({.status = 500, .body = R"({"error":"boom"})"});
    auto& daemon = c.daemon;
    auto& log = c.log;
    auto& w = *c.w;
    daemon.wait_for_streams(1);
    // Forces one more status request through an event. The daemon sees a request before the worker
    // has handled the reply, hence the short pause before the log or the view is checked. A failed
    // ASSERT_TRUE in here leaves the lambda, not the test.
    const auto poll = [&] {
        const auto before = daemon.seen("/status").size();
        daemon.push(sse("ksef:queue-processed"));
        ASSERT_TRUE(test::eventually([&] { return daemon.seen("/status").size() > before; }, 3s));
        std::this_thread::sleep_for(200ms);
    };
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (const auto& line : log.lines(kWorkerTarget)) n += line.message == text ? 1 : 0;
        return n;
    };
    const std::string boom = "GET /status: demon odpowiedział 500: boom";
    poll();
    poll();
    // The worker has met this error at least three times by now, at its start and in both polls,
    // yet has logged it once.
    EXPECT_EQ(count(boom), 1U);
    daemon.answer("GET", "/status", {.status = 401, .body = "{}"});
    poll();
    EXPECT_EQ(count("GET /status: demon odrzucił token z daemon.json"), 1U);
    daemon.answer("GET", "/status", {.status = 200, .body = status_body(0)});
    poll();
    EXPECT_EQ(w.last()->title, "Fakton: nic nowego");
    daemon.answer("GET", "/status", {.status = 500, .body = R"({"error":"boom"})"});
    poll();
    // The same text is news again after a different error and a success, so it is logged a second
    // time.
    EXPECT_EQ(count(boom), 2U);
    EXPECT_EQ(w.last()->title, "Fakton: praca w tle niedostępna");
}

TEST(TrayWorker, ALostStreamEmptiesTheSignalsAndReconnectsWithinFiveSeconds) {
    Connected c({.status = 200, .body = status_body(0)});
    auto& daemon = c.daemon;
    auto& log = c.log;
    auto& w = *c.w;
    daemon.wait_for_streams(1);
    daemon.push(sse("ksef:auth-expired"));
    ASSERT_TRUE(test::eventually(
        [&] { return w.last() && has_line(*w.last(), "Autoryzacja KSeF wygasła: odnów ją w aplikacji"); }, 3s));
    daemon.close_events();
    ASSERT_TRUE(test::eventually([&] { return w.last()->title == "Fakton: praca w tle niedostępna"; }, 3s));
    // Taken when the lost state is visible, a little after the stream closed. The limit below is
    // the 5 s retry interval plus half a second of slack.
    const auto lost = std::chrono::steady_clock::now();
    EXPECT_TRUE(log.contains(kWorkerTarget, "strumień zdarzeń: demon zamknął strumień zdarzeń; ponawiam co 5 s"));
    daemon.reopen_events();
    // The closed stream still counts, so the reconnected one is the second.
    daemon.wait_for_streams(2);
    EXPECT_LT(std::chrono::steady_clock::now() - lost, 5500ms);
    ASSERT_TRUE(test::eventually([&] { return w.last()->title == "Fakton: nic nowego"; }, 3s));
    // Signals are learned from events, and events may have been missed during the gap, so the old
    // warning must not return with the new connection.
    EXPECT_FALSE(has_line(*w.last(), "Autoryzacja KSeF wygasła: odnów ją w aplikacji"));
}

TEST(TrayWorker, MenuActionsArePostedInClickOrderAndTheirOutcomeShown) {
    Connected c({.status = 200, .body = status_body(0)});
    auto& daemon = c.daemon;
    auto& log = c.log;
    auto& w = *c.w;
    daemon.wait_for_streams(1);
    // The wait of 121 s is shown as 3 min: minutes are rounded up, since after 2 min the limit
    // would still hold for another second.
    const std::vector<std::pair<test::FakeDaemon::Reply, std::string>> cases{
        {{.status = 202, .body = "{}"}, "Synchronizacja zlecona"},
        {{.status = 409, .body = R"({"error":"synchronizacja już trwa"})"},
         "Synchronizacja odrzucona: synchronizacja już trwa"},
        {{.status = 429, .body = R"({"retry_after_secs":121})"}, "Synchronizacja odłożona: limit KSeF, ponów za 3 min"},
        {{.status = 503, .body = "{}"}, "Synchronizacja odrzucona: praca w tle się zamyka"},
    };
    for (const auto& [reply, notice] : cases) {
        daemon.answer("POST", "/sync-now", reply);
        const auto before = daemon.seen("/sync-now").size();
        // Two clicks must give two POSTs; unlike the status events, actions are not merged.
        w.actions.push(Action::SyncNow);
        w.actions.push(Action::SyncNow);
        ASSERT_TRUE(test::eventually([&] { return daemon.seen("/sync-now").size() == before + 2; }, 3s));
        // The four notices differ, so a notice left by the previous case cannot satisfy this wait.
        ASSERT_TRUE(test::eventually([&] { return has_line(*w.last(), notice); }, 3s)) << notice;
    }
    EXPECT_EQ(daemon.seen("/sync-now").back().body, "{}");
    EXPECT_TRUE(log.contains(kWorkerTarget, "Synchronizuj teraz: demon się zamyka"));
    daemon.answer("POST", "/shutdown", {.status = 202, .body = "{}"});
    w.actions.push(Action::Shutdown);
    ASSERT_TRUE(test::eventually([&] { return daemon.seen("/shutdown").size() == 1; }, 3s));
    EXPECT_EQ(daemon.seen("/shutdown").front().body, "{}");
    EXPECT_TRUE(test::eventually([&] { return log.contains(kWorkerTarget, "Zatrzymaj pracę w tle: POST /shutdown"); }));
    // The stop's success clears the notice.
    EXPECT_TRUE(test::eventually(
        [&] { return !has_line(*w.last(), "Synchronizacja odrzucona: praca w tle się zamyka"); }, 3s));
}

TEST(TrayWorker, WithoutDaemonJsonNothingIsAskedUntilTheFileIsComplete) {
    test::TempDir dir;
    test::FakeDaemon daemon;
    test::LogCapture log;
    daemon.answer("GET", "/status", {.status = 200, .body = status_body(2)});
    test::write_daemon_json(dir.path(), std::nullopt);  // the daemon has not published its port yet
    RunningWorker w(dir.path());
    ASSERT_TRUE(test::eventually([&] { return w.last().has_value(); }, 3s));
    w.actions.push(Action::Shutdown);
    // Long enough for the queued Shutdown to be taken up, and well below the 5 s retry.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(w.last()->title, "Fakton: praca w tle niedostępna");
    std::size_t warnings = 0;
    for (const auto& line : log.lines(kWorkerTarget)) {
        warnings += line.message == "GET /status: brak portu w daemon.json" ? 1 : 0;
        // Without a port the action is dropped silently: it logs no line of its own and, as
        // checked below, sends no request.
        EXPECT_FALSE(line.message.starts_with("Zatrzymaj pracę w tle")) << line.message;
    }
    EXPECT_EQ(warnings, 1U);
    EXPECT_TRUE(log.contains(kWorkerTarget, "strumień zdarzeń: brak portu w daemon.json; ponawiam co 5 s"));
    EXPECT_TRUE(daemon.seen().empty());
    test::write_daemon_json(dir.path(), daemon.port());
    // The file is read again on the retry, up to 5 s later, so this wait needs more than the usual
    // 3 s.
    ASSERT_TRUE(test::eventually([&] { return w.last()->title == "Fakton: nowe 2"; }, 7s));
    // The Shutdown clicked while no daemon was reachable must not be replayed once one appears, or
    // it would stop a daemon the user has just got back.
    EXPECT_TRUE(daemon.seen("/shutdown").empty());
}

TEST(TrayWorker, ALoopThatEndsEndsTheProcessWithCodeOne) {
    test::TempDir dir;
    test::LogCapture log;
    RunningWorker w(dir.path());
    // Closing the queue ends the loop that serves the menu while no stop was requested, which the
    // worker treats as a failure.
    w.actions.close();
    ASSERT_TRUE(test::eventually([&] { return w.ended().has_value(); }, 3s));
    EXPECT_EQ(*w.ended(), 1);
    // Checked without waiting, so the reason has to be logged before the end callback runs.
    EXPECT_TRUE(log.contains(kWorkerTarget, "zadanie akcji menu zakończyło się: kolejka akcji zamknięta"));
}

}  // namespace
}  // namespace fakton::tray
