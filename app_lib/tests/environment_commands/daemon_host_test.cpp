// The window's background-work host on the commands' fixture, against a scripted daemon whose
// daemon.json names this process, with an in-process work starter that only counts. Its pure
// rules are in daemon_host_rules_test.cpp.

#include "app_shell/daemon_host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_shell/daemon_work.hpp"
#include "app_shell/environment_switch.hpp"
#include "background/sync_events.hpp"
#include "background/work.hpp"
#include "daemon/policy.hpp"
#include "daemon_link/daemon_info.hpp"
#include "db/prefs.hpp"
#include "support/command_db.hpp"
#include "support/eventually.hpp"
#include "support/fake_daemon.hpp"
#include "support/fake_entry.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
using app_shell::DaemonHost;
using daemon::HostState;
using daemon_link::DaemonStatus;
using db::BackgroundMode;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kHostTarget = "app_lib::startup::daemon_host";
constexpr const char* kToken = "token-of-the-test-daemon";
// One pid plays the daemon, its parent and the window, so daemon.json names a process that is
// alive for the whole test. Tests that need a foreign process use kPid + 1 or kPid + 7.
const auto kPid = static_cast<std::uint32_t>(::getpid());

// ---------------------------------------------------------------- the host

class DaemonHostTest : public CommandDb {
protected:
    // The base runs first because env_ is read from the state it prepares. serve() and
    // start_host() both use env_, so neither may be called before this point.
    void SetUp() override {
        CommandDb::SetUp();
        env_ = state().environment.get();
        daemon_.answer("POST", "/recovery-notice", {200, R"({"notice":null})"});
        daemon_.answer("POST", "/shutdown", {200, R"({"ok":true})"});
    }
    void TearDown() override {
        // A closed stream lets the supervisor see that the window is going.
        daemon_.close_events();
        // The fixture drops its host before the base tears down, because the host was started with
        // the base's state and sink.
        host_.reset();
        CommandDb::TearDown();
    }

    // Replaces what the host would otherwise reach outside the test: the work loop, the
    // command-line tool, the login entry, the version, the pid and the waits. The waits are cut to
    // a second or less so that failure paths end quickly.
    app_shell::HostSeams seams() {
        app_shell::HostSeams s;
        s.spawn_work = [this](const std::shared_ptr<app_state::AppState>&,
                              const std::shared_ptr<core_events::EventSink>&) {
            // The count rises before the throw, so a start that fails is counted too. The counter
            // and panic_ are atomic because the host may call this from another thread while the
            // test polls; set panic_ before start_host() to hit the first start.
            ++spawned_;
            if (panic_) throw std::runtime_error("pętla padła");
            return background::BackgroundWork({}, std::make_shared<background::WorkRequests>(), util::real_clock());
        };
        s.update_cli = [] {};
        s.cli_path = [] { return std::optional<fs::path>(); };
        s.entry = entry_;
        // The lambda holds its own shared pointer to the fake, so it stays valid even if the
        // fixture goes first. It asks the same object as s.entry, so an answer changed through
        // entry_ shows up in both.
        s.entry_status = [e = entry_] { return e->status(); };
        s.version = "1.0.0";
        s.pid = kPid;
        s.times.stop_wait = 300ms;
        s.times.entry_wait = 300ms;
        s.times.work_grace = 1s;
        // The slow-exit test depends on this number: it looks for "1 s" in the log line and allows
        // 2 s for the whole call.
        s.exit_limit = 1s;
        return s;
    }

    // The daemon.json of the data directory names this process and the fake's port.
    void publish() {
        daemon_link::DaemonInfo info{.pid = kPid,
                                     .version = "1.0.0",
                                     .started_at = std::chrono::system_clock::now(),
                                     .port = daemon_.port(),
                                     .token = daemon_link::AuthToken(kToken)};
        // A failed ASSERT here leaves only this helper, not the calling test, which then carries
        // on without a fresh daemon.json.
        ASSERT_TRUE(daemon_link::write_info(daemon_link::info_path(data_dir()), info).has_value());
    }
    // Replaces the whole /status answer, so settings from an earlier call do not linger. The
    // defaults describe a healthy daemon of this window. The environment defaults to nullopt
    // because a default argument cannot name the member env_.
    void serve(std::uint32_t pid = kPid, bool hosted = true, std::optional<records::KsefEnvironment> env = std::nullopt,
               bool shutting_down = false, std::chrono::milliseconds delay = 0ms) {
        DaemonStatus status;
        status.version = "1.0.0";
        status.pid = pid;
        status.started_at = std::chrono::system_clock::now();
        // The parent pid is what marks the daemon as hosted by this window; left out, the daemon
        // counts as stand-alone and the exit path must not stop it.
        if (hosted) status.parent_pid = kPid;
        status.shutting_down = shutting_down;
        status.environment = env.value_or(env_);
        daemon_.answer("GET", "/status", {200, daemon_link::format_status(status), "application/json", delay});
    }
    void set_mode(BackgroundMode mode) { ASSERT_TRUE(daemon::policy::write_background_mode(pool(), mode)); }

    // Registers the host in managed_ too, for the tests that go through call(). To have the daemon
    // adopted, call publish() and serve() beforehand. The returned reference points into host_, so
    // it must not be used after host_.reset().
    DaemonHost& start_host() {
        host_ = DaemonHost::start(state_, sink_, env_, seams());
        managed_.put<DaemonHost>(host_);
        return *host_;
    }
    // A host that adopted the scripted daemon.
    DaemonHost& running_host(bool hosted = true) {
        publish();
        serve(kPid, hosted);
        auto& host = start_host();
        // Adoption happens in the background, so the state is polled. This is an EXPECT because
        // ASSERT needs a void function; after a failure the test continues with a host that is not
        // running.
        EXPECT_TRUE(eventually([&] { return std::holds_alternative<HostState::Running>(host.state().state); }))
            << debug_text(host.state());
        return host;
    }
    // The fake keeps every request it has seen, so this is a running total. A test with several
    // steps has to compare it before and after.
    std::size_t shutdowns() const { return daemon_.seen("/shutdown").size(); }

    records::KsefEnvironment env_{};
    FakeDaemon daemon_;
    std::shared_ptr<FakeEntry> entry_ = std::make_shared<FakeEntry>();
    std::shared_ptr<DaemonHost> host_;
    std::atomic<int> spawned_{0};
    std::atomic<bool> panic_{false};
};

TEST_F(DaemonHostTest, AdoptedDaemonIsRunningAndEveryChangeReachesThePage) {
    auto& host = running_host();
    const auto running = std::get<HostState::Running>(host.state().state);
    EXPECT_EQ(running.pid, kPid);
    EXPECT_TRUE(running.hosted);
    // The initial "starting" is not sent; the running state is, with its fields beside the tag.
    ASSERT_TRUE(eventually([&] { return !sink_->payloads("daemon:host-state").empty(); }));
    // The event can arrive later than the state change, hence the wait before this copy. The last
    // payload is the one compared with the current state, since others may come before it.
    const auto sent = sink_->payloads("daemon:host-state");
    EXPECT_NE(sent.front()["state"], "starting");
    EXPECT_EQ(sent.back()["state"], "running");
    EXPECT_EQ(sent.back()["pid"], kPid);
    EXPECT_EQ(sent.back()["hosted"], true);
    // An adopted daemon does the work, so the in-process starter must not have been called at all.
    EXPECT_EQ(spawned_, 0);
}

// Being in the Running state is not enough: each call asks the daemon again. Every row spoils one
// thing, and the host must return no client and log why.
TEST_F(DaemonHostTest, ConnectedClientOnlyForTheSupervisedDaemonOfThisEnvironment) {
    auto& host = running_host();
    ASSERT_TRUE(host.connected_client());
    const auto other_env =
        env_ == records::KsefEnvironment::test ? records::KsefEnvironment::demo : records::KsefEnvironment::test;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string line;
    };
    const std::vector<Case> cases{
        {"another process", [&] { serve(kPid + 1); }, "daemon.json wskazuje inny proces (PID " +
                                                          std::to_string(kPid + 1) + ") niż nadzorowany (PID " +
                                                          std::to_string(kPid) + ")"},
        {"another environment", [&] { serve(kPid, true, other_env); }, "pracuje na środowisku"},
        {"shutting down", [&] { serve(kPid, true, std::nullopt, true); }, "się zamyka; operacja ręczna"},
        {"status refused", [&] { daemon_.answer("GET", "/status", {500, R"({"error":"awaria"})"}); },
         "nie potwierdził stanu (demon odpowiedział 500: awaria)"},
        {"no daemon.json", [&] { fs::remove(daemon_link::info_path(data_dir())); },
         "nie potwierdził stanu (demon nie opublikował portu (brak daemon.json albo portu w nim))"},
    };
    for (const auto& c : cases) {
        // Written anew for each row because the last one deletes the file; without this, a row
        // added after it would fail for the wrong reason.
        publish();
        c.arrange();
        LogCapture logs;
        EXPECT_FALSE(host.connected_client()) << c.name;
        EXPECT_TRUE(logs.contains(kHostTarget, c.line)) << c.name;
    }
}

TEST_F(DaemonHostTest, ConnectedClientGivesUpWhenTheEnvironmentMovesDuringTheProbe) {
    auto& host = running_host();
    // The answer is correct but held back for 500 ms. The generation changes after about 150 ms,
    // while the probe is waiting, so the refusal can only come from the changed counter.
    serve(kPid, true, std::nullopt, false, 500ms);
    LogCapture logs;
    auto probing = std::async(std::launch::async, [&] { return host.connected_client(); });
    std::this_thread::sleep_for(150ms);
    // Only the counter moves and the environment stays the same, which shows that the host
    // compares generations and not just environment values.
    state().environment_generation.fetch_add(1);
    EXPECT_FALSE(probing.get());
    EXPECT_TRUE(logs.contains(kHostTarget, "Zmiana środowiska w trakcie sondy demona (PID " + std::to_string(kPid) + ")"));
}

TEST_F(DaemonHostTest, ExitStopsAHostedDaemonOnlyInWithApp) {
    struct Case {
        BackgroundMode mode;
        std::size_t shutdowns;
        const char* line;
    };
    // All three modes run against one host, so with_app comes last: its shutdown is the one that
    // ends the daemon's work for the window.
    for (const auto& c : {Case{BackgroundMode::until_logout, 0, "pracuje dalej: tryb until_logout"},
                          Case{BackgroundMode::always, 0, "pracuje dalej: tryb always"},
                          Case{BackgroundMode::with_app, 1, "dostał /shutdown przy wyjściu z GUI"}}) {
        set_mode(c.mode);
        // host_ is empty only on the first pass; later rows reuse the running host and rely on the
        // mode being read again at exit.
        auto& host = host_ ? *host_ : running_host();
        const auto before = shutdowns();
        LogCapture logs;
        host.stop_on_exit();
        EXPECT_EQ(shutdowns() - before, c.shutdowns) << records::to_code(c.mode);
        EXPECT_TRUE(logs.contains(kHostTarget, c.line)) << records::to_code(c.mode);
    }
}

// No /shutdown is sent in either half, for different reasons: the first daemon has no parent pid,
// and the second does not answer its status within the limit.
TEST_F(DaemonHostTest, ExitLeavesAStandAloneDaemonAndWaitsAtMostItsLimitForASlowOne) {
    {
        auto& host = running_host(false);
        LogCapture logs;
        host.stop_on_exit();
        EXPECT_EQ(shutdowns(), 0U);
        EXPECT_TRUE(logs.contains(kHostTarget, "Wyjście z GUI: bez połączonego demona pod GUI (Running"));
        host_.reset();
    }
    auto& host = running_host(true);
    // The delay is set only once the host is running, so that adoption is not slowed. At 3 s it
    // exceeds the 1 s exit limit, so the call must give up before /shutdown is sent.
    serve(kPid, true, std::nullopt, false, 3s);
    LogCapture logs;
    const auto began = std::chrono::steady_clock::now();
    host.stop_on_exit();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_TRUE(logs.contains(kHostTarget, "przy wyjściu nie zmieściło się w 1 s; zamknie go --follow-parent"));
    EXPECT_EQ(shutdowns(), 0U);
}

// Taking the notice uses it up for this host, so the second take is false. The stored flag is
// checked after the dismissal, and the refresh then reads it back: until_logout with the flag set
// is not due.
TEST_F(DaemonHostTest, CloseNoticeOncePerSettingAndOnlyWhileRunning) {
    set_mode(BackgroundMode::until_logout);
    auto& host = running_host();
    EXPECT_TRUE(host.take_close_notice());
    EXPECT_FALSE(host.take_close_notice());
    host.close_notice_dismissed();
    EXPECT_EQ(db::get_pref_bool(pool(), db::bool_prefs::background_close_notice_shown), util::Result<bool>(true));
    // Shown once in this database: a refresh keeps it off.
    host.refresh_close_notice(pool());
    EXPECT_FALSE(host.close_notice_due());
}

// Mode always makes the notice due, but only a running daemon may show it. The refused take must
// not use it up, so it is still due afterwards. No /status request may be made while the daemon is
// disabled.
TEST_F(DaemonHostTest, DisabledHostRunsTheWorkHereAndShowsNoNotice) {
    ScopedEnv variable("FAKTON_NO_DAEMON", " 1 ");
    set_mode(BackgroundMode::always);
    auto& host = start_host();
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<HostState::Disabled>(host.state().state); }));
    EXPECT_EQ(std::get<HostState::Disabled>(host.state().state).reason, "zmienna FAKTON_NO_DAEMON=1");
    EXPECT_TRUE(eventually([&] { return spawned_ == 1; }));
    EXPECT_TRUE(host.close_notice_due());
    EXPECT_FALSE(host.take_close_notice());
    EXPECT_TRUE(host.close_notice_due());
    EXPECT_TRUE(daemon_.seen("/status").empty());
}

// The fake entry starts out absent while the mode is always, so the host installs it once and
// leaves a notice about it.
TEST_F(DaemonHostTest, AnEntryRepairedAtStartIsTheNoticeUntilAModeChangeClearsIt) {
    set_mode(BackgroundMode::always);
    auto& host = start_host();
    const std::string repaired = "Wpisu startowego nie było w systemie; Fakton dodała go ponownie.";
    ASSERT_TRUE(eventually([&] { return host.login_start_notice() == repaired; })) << debug_text(host.state());
    EXPECT_EQ(entry_->installs, 1);
    // A later launcher notice waits behind the one already there.
    entry_->set([](FakeEntry::Answers& a) { a.status = std::unexpected(std::string("systemctl milczy")); });
    // An unreadable entry makes the application the launcher. The same call is made again after
    // the notice is cleared, and only then does its own notice appear, because a notice already
    // present is not overwritten.
    EXPECT_FALSE(host.entry_launcher());
    EXPECT_EQ(host.login_start_notice(), repaired);
    host.clear_mode_reverted();
    EXPECT_EQ(host.login_start_notice(), std::nullopt);
    EXPECT_FALSE(host.entry_launcher());
    EXPECT_EQ(host.login_start_notice(),
              "Nie można sprawdzić wpisu startowego (systemctl milczy), więc proces pracy w tle uruchomiła aplikacja.");
}

TEST_F(DaemonHostTest, AFailedSupervisorIsUnavailableAndRefusesCommands) {
    // Disabling the daemon sends the supervisor to the in-process starter, which throws because
    // panic_ is set. That is the way this test breaks the supervisor.
    ScopedEnv variable("FAKTON_NO_DAEMON", "1");
    panic_ = true;
    LogCapture logs;
    auto& host = start_host();
    const HostState broken{HostState::Unavailable{"nadzór nad demonem przerwany błędem: pętla padła"}};
    ASSERT_TRUE(eventually([&] { return host.state() == broken; })) << debug_text(host.state());
    EXPECT_TRUE(logs.contains(kHostTarget, "Nadzór nad demonem przerwany paniką: pętla padła"));
    EXPECT_TRUE(eventually([&] {
        const auto sent = sink_->payloads("daemon:host-state");
        return !sent.empty() && sent.back()["reason"] == "nadzór nad demonem przerwany błędem: pętla padła";
    }));
    // The new state can be visible before commands begin to fail, so the first send is polled.
    // After that, Stop has to fail with a text the window can show.
    ASSERT_TRUE(eventually([&] { return !host.send(daemon::HostCommand::Start).has_value(); }));
    EXPECT_EQ(host.send(daemon::HostCommand::Stop).error(), "Nadzór nad demonem nie działa; uruchom aplikację ponownie.");
    EXPECT_TRUE(logs.contains(kHostTarget, "Polecenie Stop bez nadzoru nad demonem (nadzór zakończony)"));
}

TEST_F(DaemonHostTest, StartAndStopRowsFollowTheSwitchAndTheState) {
    // A null value clears the variable for this test, so one set in the surrounding shell cannot
    // turn the daemon off.
    ScopedEnv variable("FAKTON_NO_DAEMON", nullptr);
    auto& host = running_host();
    EXPECT_EQ(call("daemon_stop"), app_shell::CommandResult(nullptr));
    EXPECT_EQ(call("set_daemon_disabled", {{"disabled", true}}), app_shell::CommandResult(nullptr));
    EXPECT_EQ(call("daemon_start"), std::unexpected(nlohmann::ordered_json(
                                        "Praca w tle w demonie jest wyłączona: ustawienie awaryjne w Ustawieniach.")));
    EXPECT_EQ(call("set_daemon_disabled", {{"disabled", false}}), app_shell::CommandResult(nullptr));
    // Switching back on stores "false" in the preference, after which the start is accepted. The
    // variable set below refuses it again although the preference allows it.
    EXPECT_EQ(scalar("SELECT value FROM app_preferences WHERE key = 'daemon_disabled'"), "false");
    EXPECT_EQ(call("daemon_start"), app_shell::CommandResult(nullptr));
    {
        ScopedEnv set("FAKTON_NO_DAEMON", "1");
        EXPECT_EQ(call("daemon_start"),
                  std::unexpected(nlohmann::ordered_json("Praca w tle w demonie jest wyłączona: zmienna FAKTON_NO_DAEMON=1.")));
    }
    // The argument must be a JSON boolean; the string "tak" is rejected.
    EXPECT_FALSE(call("set_daemon_disabled", {{"disabled", "tak"}}));
    (void)host;
}

TEST_F(DaemonHostTest, StatusCarriesTheDaemonsOwnStatusButNeverItsToken) {
    running_host();
    auto answer = call("daemon_status");
    ASSERT_TRUE(answer) << answer.error().dump();
    EXPECT_EQ((*answer)["host"]["state"], "running");
    EXPECT_EQ((*answer)["daemon"]["pid"], kPid);
    EXPECT_TRUE((*answer)["daemon_error"].is_null());
    EXPECT_EQ((*answer)["background"]["mode"], "with_app");
    EXPECT_EQ((*answer)["daemon_disabled"], false);
    // Searches the whole answer as text, so a field added later that carried the token would fail
    // here as well.
    EXPECT_EQ(answer->dump().find(kToken), std::string::npos);

    // With a different pid in the status, the command still succeeds, but the daemon part is null
    // and the mismatch is given in daemon_error.
    serve(kPid + 7);
    answer = call("daemon_status");
    EXPECT_TRUE((*answer)["daemon"].is_null());
    EXPECT_EQ((*answer)["daemon_error"], "daemon.json wskazuje inny proces (PID " + std::to_string(kPid + 7) +
                                             ") niż nadzorowany (PID " + std::to_string(kPid) + ")");
}

TEST_F(DaemonHostTest, TheSwitchTellsTheHostItsEnvironmentAndCloseNotice) {
    auto& host = start_host();
    const auto other =
        env_ == records::KsefEnvironment::demo ? records::KsefEnvironment::test : records::KsefEnvironment::demo;
    {
        // The other environment has its own pool, so the mode is written there before the switch.
        // The inner scope releases that pool before switch_environment runs.
        auto other_pool = db::create_pool(data_dir(), other);
        ASSERT_TRUE(other_pool);
        ASSERT_TRUE(daemon::policy::write_background_mode(*other_pool, BackgroundMode::until_logout));
    }
    EXPECT_FALSE(host.close_notice_due());
    ASSERT_TRUE(app_shell::switch_environment(state(), *sink_, other, &host));
    // The host was not due under the first environment; it becomes due because the switch makes it
    // read until_logout from the new one.
    EXPECT_TRUE(host.close_notice_due());
}

// ---------------------------------------------------------------- the manual paths

class DaemonWorkTest : public DaemonHostTest {
protected:
    // Gives a client aimed straight at the fake, without the host's probe, so the tests below need
    // neither a running host nor daemon.json.
    app_shell::ConnectDaemon connect() {
        return [this] {
            return std::optional(*daemon_link::DaemonClient::with_http(daemon_.port(), daemon_link::AuthToken(kToken),
                                                                       daemon_link::shared_http()));
        };
    }
};

TEST_F(DaemonWorkTest, SyncGoesToTheDaemonAndFallsBackOnlyOnARefusal) {
    {
        daemon_.answer("POST", "/sync-now", {202, "{}"});
        // The call blocks until the daemon reports the end of the sync, so it runs on another
        // thread. The event is pushed only after /sync-now was seen, so it cannot come before the
        // request.
        auto running = std::async(std::launch::async,
                                  [&] { return app_shell::sync_invoices(state_, sink_, connect(), 30s); });
        ASSERT_TRUE(eventually([&] { return !daemon_.seen("/sync-now").empty(); }));
        background::BackgroundSyncDone done{.company_id = a_.id};
        done.result.authenticated = true;
        done.result.new_invoices = 4;
        // A server-sent event ends with an empty line, and the compact JSON keeps the data on one
        // line. The count of 4 exists only in this event, so finding it in the result proves where
        // the result came from.
        daemon_.push("event: ksef:background-sync-done\ndata: " + records::write_json_compact(done) + "\n\n");
        auto result = running.get();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->new_invoices, 4U);
        EXPECT_EQ(json::parse(daemon_.seen("/sync-now").back().body), json({{"company_id", a_.id}}));
    }
    {
        // A rate limit is a final answer, so nothing runs locally. The wait is rounded up to whole
        // minutes: 61 s is shown as 2 min.
        daemon_.answer("POST", "/sync-now", {429, R"({"retry_after_secs":61})"});
        LogCapture logs;
        EXPECT_EQ(app_shell::sync_invoices(state_, sink_, connect(), 30s).error(),
                  "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 2 min.");
        EXPECT_FALSE(logs.contains("app_lib::commands::ksef", "lokalnie"));
    }
    {
        daemon_.answer("POST", "/sync-now", {409, R"({"error":"firma bez pracy w tle"})"});
        LogCapture logs;
        auto local = app_shell::sync_invoices(state_, sink_, connect(), 30s);
        EXPECT_TRUE(logs.contains("app_lib::commands::ksef", "KSeF sync: lokalnie, bo demon nie przyjął zlecenia "
                                                             "synchronizacji: firma bez pracy w tle"));
        // The local sync may succeed or fail here; what matters is that its result is its own and
        // not the daemon's refusal.
        EXPECT_NE(local ? std::string() : local.error(), "firma bez pracy w tle");
    }
}

TEST_F(DaemonWorkTest, SendGoesToTheDaemonAndFallsBackOnlyOnARefusal) {
    const auto invoice = a_.issued.at("ready_to_send");
    daemon_.answer("POST", "/send-now", {200, R"({"ksef_status":"accepted"})"});
    auto sent = app_shell::send_invoice(state(), *sink_, connect(), invoice);
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(json::parse(daemon_.seen("/send-now").back().body), json({{"invoice_id", invoice}}));

    // An error from the send itself goes back to the caller as it is, with no local attempt.
    daemon_.answer("POST", "/send-now", {500, R"({"error":"KSeF odrzucił dokument"})"});
    EXPECT_EQ(app_shell::send_invoice(state(), *sink_, connect(), invoice).error(), util::AppError("KSeF odrzucił dokument"));
    // The daemon's send waited in vain for the company's lease: the code reaches the window.
    daemon_.answer("POST", "/send-now", {422, R"({"error":"KSeF tej firmy obsługuje teraz cli (PID 7).","code":"KSEF_BUSY"})"});
    EXPECT_EQ(app_shell::send_invoice(state(), *sink_, connect(), invoice).error(),
              util::AppError(util::error_codes::ksef_busy, "KSeF tej firmy obsługuje teraz cli (PID 7)."));

    // The body is empty, so the logged reason "demon się zamyka" has to come from the 503 status
    // alone. This answer leads to a local send, unlike 500 and 422 above.
    daemon_.answer("POST", "/send-now", {503, ""});
    LogCapture logs;
    auto local = app_shell::send_invoice(state(), *sink_, connect(), invoice);
    EXPECT_TRUE(logs.contains("app_lib::commands::ksef_send",
                              "KSeF send: lokalnie, bo demon nie przyjął zlecenia wysyłki: demon się zamyka"));
    // Without a daemon the command logs nothing of its own.
    LogCapture quiet;
    (void)app_shell::send_invoice(state(), *sink_, [] { return std::optional<daemon_link::DaemonClient>(); }, invoice);
    // Only the common prefix is searched, so the check covers every reason that could follow it.
    EXPECT_FALSE(quiet.contains("app_lib::commands::ksef_send", "KSeF send:"));
}

}  // namespace
}  // namespace fakton::test
