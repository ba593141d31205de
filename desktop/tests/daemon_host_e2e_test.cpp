// The window's background-work host, end to end: the page's daemon commands, a sync and a send
// handed to a real `fakton-cli serve` of the data directory (and a sync it refuses, done in
// the window), the one-time close notice and the exit's stop of an adopted daemon by mode,
// against a scripted daemon whose daemon.json names this test process; and the window without
// a daemon at all.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/invoices/create.hpp"
#include "daemon/policy.hpp"
#include "daemon_link/client.hpp"
#include "daemon_link/daemon_info.hpp"
#include "daemon_link/status.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "ksef/token_store.hpp"
#include "nbp/rates.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_daemon.hpp"
#include "support/invoice_request.hpp"
#include "support/temp_dir.hpp"

namespace fakton::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kToken = "token-of-the-scripted-daemon";

std::string cli(const std::vector<std::string>& args) {
    std::vector<std::string> argv{FAKTON_CLI_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

class HostSession : public DesktopSession {
protected:
    static json status() { return invoke("daemon_status"); }
    static std::string host_state() {
        const json answer = status();
        return answer["ok"] == true ? answer["v"]["host"]["state"].get<std::string>() : answer.dump();
    }
    // Every "daemon:host-state" the page receives from now on.
    static void record_states() {
        script(
            "window.__states = [];"
            "window.__faktonIpc.onAnyEvent(e => { if (e.event === 'daemon:host-state') window.__states.push(e.payload); });");
    }
    static json states() { return script("return window.__states || [];"); }
    static bool state_seen(const std::string& name) {
        for (const auto& one : states())
            if (one["state"] == name) return true;
        return false;
    }
    static void end_app() {
        const pid_t app = app_pid();
        stop();
        if (app > 0) eventually([&] { return process_gone(app); }, 15s);
    }
};

// ---------------------------------------------------------------- a real daemon

class RealDaemon : public HostSession {
protected:
    static void SetUpTestSuite() {
        // No automatic loop in the daemon: only the window's orders move the queued invoice.
        // The daemon serves before the window starts, so the host adopts it at once.
        start([](const fs::path& dir) {
            auto pool = seed_company(dir, "INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false');");
            nbp::NbpRates rates(nbp::NbpSettings{.base_address = std::nullopt});
            auto made = commands::invoices::create_invoice_core(pool, rates, 1,
                                                                test::issued_invoice_request("Odbiorca S.A.", "2026-03-03"));
            ASSERT_TRUE(made) << made.error();
            queued = made->invoice.invoice.id;
            (*pool.acquire())
                ->db()
                .exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(queued));
            started_daemon();
        });
        ASSERT_TRUE(eventually([] { return host_state() == "running"; }, 30s)) << status() << app_log();
    }
    static void TearDownTestSuite() {
        cli({"daemon", "stop"});
        end_app();
    }
    static void started_daemon() {
        const std::string said = cli({"daemon", "start"});
        ASSERT_TRUE(eventually([] { return daemon_link::DaemonClient::live_info(data_dir).has_value(); }, 20s)) << said;
    }
    static std::uint32_t daemon_pid() { return daemon_link::DaemonClient::live_info(data_dir)->pid; }
    static db::Pool pool() { return *db::create_pool(data_dir, records::KsefEnvironment::production); }

    static inline std::int64_t queued = 0;
};

TEST_F(RealDaemon, StatusStopAndStartFromThePage) {
    const json answer = status();
    ASSERT_EQ(answer["ok"], true) << answer;
    const json& report = answer["v"];
    EXPECT_EQ(report["host"]["hosted"], false);
    EXPECT_EQ(report["daemon"]["pid"], daemon_pid());
    EXPECT_TRUE(report["daemon_error"].is_null());
    EXPECT_EQ(report["background"]["mode"], "with_app");
    EXPECT_TRUE(report["disabled_reason"].is_null());
    // The page sees the daemon's status, never the token of its daemon.json.
    const auto info = daemon_link::DaemonClient::live_info(data_dir);
    ASSERT_TRUE(info && info->token);
    EXPECT_EQ(answer.dump().find(info->token->reveal()), std::string::npos);

    record_states();
    EXPECT_EQ(invoke("daemon_stop"), (json{{"ok", true}, {"v", nullptr}}));
    EXPECT_TRUE(eventually([] { return state_seen("stopped"); }, 60s)) << states();
    EXPECT_TRUE(state_seen("stopping"));
    EXPECT_EQ(host_state(), "stopped");
    EXPECT_EQ(invoke("daemon_stop"), (json{{"ok", false}, {"e", "Demon jest już zatrzymany."}}));

    started_daemon();
    EXPECT_EQ(invoke("daemon_start"), (json{{"ok", true}, {"v", nullptr}}));
    EXPECT_TRUE(eventually([] { return host_state() == "running"; }, 30s)) << status();
    EXPECT_TRUE(state_seen("running"));
}

TEST_F(RealDaemon, SyncAndSendGoThroughTheDaemonAndARefusedSyncRunsHere) {
    ASSERT_EQ(invoke("ksef_save_token", {{"token", "test-ksef-token"}})["ok"], true);
    // The send first: the daemon's sync pass also sends its queue.
    const json sent = invoke("ksef_send_invoice", {{"invoiceId", queued}});
    ASSERT_EQ(sent["ok"], true) << sent << test::read_text(data_dir / "logs" / "daemon.log");
    EXPECT_EQ(sent["v"]["ksef_status"], "accepted") << sent;
    EXPECT_NE(app_log().find("KSeF send: zlecenie demonowi (faktura " + std::to_string(queued) + ")"),
              std::string::npos);
    EXPECT_EQ(app_log().find("KSeF send: lokalnie"), std::string::npos);

    const auto before = ksef->requests().size();
    const json synced = invoke("ksef_sync_invoices");
    ASSERT_EQ(synced["ok"], true) << synced << app_log();
    EXPECT_EQ(synced["v"]["authenticated"], true);
    EXPECT_GT(ksef->requests().size(), before);
    EXPECT_NE(app_log().find("KSeF sync: zlecenie demonowi (firma 1)"), std::string::npos);
    EXPECT_EQ(app_log().find("KSeF sync: lokalnie"), std::string::npos);

    // The daemon did the work: its own log has the order.
    EXPECT_NE(test::read_text(data_dir / "logs" / "daemon.log").find("POST /send-now: faktura " + std::to_string(queued)),
              std::string::npos);

    // Background work off for the company: the daemon answers 409 and the window syncs itself.
    (*pool().acquire())->db().exec("UPDATE company_config SET background_enabled = 0 WHERE id = 1");
    const auto earlier = ksef->requests().size();
    const json local = invoke("ksef_sync_invoices");
    EXPECT_EQ(local["ok"], true) << local;
    EXPECT_NE(app_log().find("KSeF sync: lokalnie, bo demon nie przyjął zlecenia synchronizacji: "), std::string::npos)
        << app_log();
    EXPECT_GT(ksef->requests().size(), earlier);
}

// ---------------------------------------------------------------- a scripted daemon

class ScriptedDaemon : public HostSession {
protected:
    static void SetUpTestSuite() {
        daemon = std::make_unique<test::FakeDaemon>();
        daemon->answer("POST", "/recovery-notice", {200, R"({"notice":null})"});
        daemon->answer("POST", "/shutdown", {200, R"({"ok":true})"});
        serve();
        start([](const fs::path& dir) {
            (void)seed_company(dir);
            publish(dir);
        });
        ASSERT_TRUE(eventually([] { return host_state() == "running"; }, 30s)) << status() << app_log();
    }
    static void TearDownTestSuite() {
        end_app();
        daemon.reset();
    }

    // daemon.json names this test process, which stays alive, and the fake's port.
    static void publish(const fs::path& dir) {
        daemon_link::DaemonInfo info{.pid = static_cast<std::uint32_t>(::getpid()),
                                     .version = FAKTON_VERSION,
                                     .started_at = std::chrono::system_clock::now(),
                                     .port = daemon->port(),
                                     .token = daemon_link::AuthToken(kToken)};
        ASSERT_TRUE(daemon_link::write_info(daemon_link::info_path(dir), info).has_value());
    }
    // A daemon of this version and environment that follows a parent process.
    static void serve(std::chrono::milliseconds delay = 0ms) {
        daemon_link::DaemonStatus status;
        status.version = FAKTON_VERSION;
        status.pid = static_cast<std::uint32_t>(::getpid());
        status.started_at = std::chrono::system_clock::now();
        status.parent_pid = 1;
        status.environment = records::KsefEnvironment::production;
        daemon->answer("GET", "/status", {200, daemon_link::format_status(status), "application/json", delay});
    }
    static void set_mode(const std::string& mode) {
        const json changed = invoke("set_background_mode", {{"mode", mode}});
        ASSERT_EQ(changed["ok"], true) << changed;
        ASSERT_EQ(changed["v"]["mode"], mode);
    }
    // The next start of the program, once this one ended, running again with the daemon.
    static void next_start() {
        client->Delete(session);
        session.clear();
        ASSERT_TRUE(open_session());
        ASSERT_TRUE(eventually([] { return host_state() == "running"; }, 30s)) << status();
    }
    // SIGTERM, as a session ends the program; how long until it was gone.
    static std::chrono::milliseconds exit_time() {
        const pid_t app = app_pid();
        const auto began = std::chrono::steady_clock::now();
        ::kill(app, SIGTERM);
        eventually([&] { return process_gone(app); }, 20s);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    }
    static std::size_t shutdowns() { return daemon->seen("/shutdown").size(); }

    static inline std::unique_ptr<test::FakeDaemon> daemon;
};

TEST_F(ScriptedDaemon, ClosingWhileRunningShowsOneNoticeAndTheNextCloseGoesThrough) {
    EXPECT_EQ(status()["v"]["host"]["hosted"], true);
    set_mode("until_logout");
    const pid_t app = app_pid();
    close_from_keyboard();
    ASSERT_TRUE(eventually([] {
        return !run_program({"/usr/bin/xdotool", "search", "--name", "^Fakton pracuje dalej w tle$"}).empty();
    })) << app_log();
    // Prevented, not delayed: the window is still there a while later.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(process_gone(app));
    const auto log = app_log();
    EXPECT_NE(log.find("Zamykanie okna: jednorazowa informacja o pracy w tle"), std::string::npos);

    close_from_keyboard();
    ASSERT_TRUE(eventually([&] { return process_gone(app); }, 20s));
    const auto after = app_log();
    const auto notices = [&] {
        std::size_t count = 0;
        for (auto at = after.find("jednorazowa informacja o pracy w tle"); at != std::string::npos;
             at = after.find("jednorazowa informacja o pracy w tle", at + 1))
            ++count;
        return count;
    }();
    EXPECT_EQ(notices, 1U);
    // until_logout keeps the daemon: nothing was asked of it at exit.
    EXPECT_EQ(shutdowns(), 0U);
    EXPECT_NE(after.find("pracuje dalej: tryb until_logout"), std::string::npos);
}

TEST_F(ScriptedDaemon, ExitAsksTheDaemonToStopOnlyInWithAppAndNeverWaitsLongerThanEightSeconds) {
    next_start();
    // "always" needs the login-start entry; the exit reads only the stored mode.
    ASSERT_TRUE(daemon::policy::write_background_mode(*db::create_pool(data_dir, records::KsefEnvironment::production),
                                                      db::BackgroundMode::always));
    exit_time();
    EXPECT_EQ(shutdowns(), 0U);
    EXPECT_NE(app_log().find("pracuje dalej: tryb always"), std::string::npos);

    next_start();
    set_mode("with_app");
    exit_time();
    EXPECT_EQ(shutdowns(), 1U);
    EXPECT_NE(app_log().find("dostał /shutdown przy wyjściu z GUI"), std::string::npos);

    next_start();
    serve(20s);
    const auto took = exit_time();
    EXPECT_LT(took, 12s);
    EXPECT_GE(took, 7s);
    EXPECT_EQ(shutdowns(), 1U);
    EXPECT_NE(app_log().find("przy wyjściu nie zmieściło się w 8 s"), std::string::npos);
    serve();
}

// ---------------------------------------------------------------- no daemon

class WithoutDaemon : public HostSession {
protected:
    static void SetUpTestSuite() {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): set for the program the suite starts; no other thread reads the environment
        ::setenv("FAKTON_NO_DAEMON", "1", 1);
        start([](const fs::path& dir) {
            auto pool = seed_company(dir);
            ASSERT_TRUE(ksef::save_ksef_token_core(pool, 1, records::KsefEnvironment::production, "test-ksef-token"));
        });
    }
    static void TearDownTestSuite() {
        end_app();
        // NOLINTNEXTLINE(concurrency-mt-unsafe): set for the program the suite starts; no other thread reads the environment
        ::unsetenv("FAKTON_NO_DAEMON");
    }
};

TEST_F(WithoutDaemon, TheWindowDoesTheBackgroundWorkItself) {
    ASSERT_TRUE(eventually([] { return host_state() == "disabled"; }, 30s)) << status();
    const json report = status()["v"];
    EXPECT_EQ(report["host"]["reason"], "zmienna FAKTON_NO_DAEMON=1");
    EXPECT_EQ(report["disabled_reason"], "zmienna FAKTON_NO_DAEMON=1");
    EXPECT_TRUE(report["daemon"].is_null());
    EXPECT_EQ(invoke("daemon_start"),
              (json{{"ok", false}, {"e", "Praca w tle w demonie jest wyłączona: zmienna FAKTON_NO_DAEMON=1."}}));
    // The window's own automatic sync reaches the fake KSeF.
    EXPECT_TRUE(eventually([] { return !ksef->requests().empty(); }, 30s)) << app_log();
    EXPECT_FALSE(daemon_link::DaemonClient::live_info(data_dir));
}

}  // namespace
}  // namespace fakton::e2e
