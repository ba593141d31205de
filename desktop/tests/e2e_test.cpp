// fakton-app driven end to end through WebKitWebDriver, in a display and session bus of its
// own (with_display.sh): the page, the bridge, the router's rows, events, pending actions,
// refused navigation, a second start and the exit checkpoint.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "commands/invoices/create.hpp"
#include "crypto/base64.hpp"
#include "db/pool.hpp"
#include "nbp/rates.hpp"
#include "startup/pending_action.hpp"
#include "support/invoice_request.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace fakton::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& argv, const fs::path& output) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The exit status, or none when the process is still running after `limit`.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// A port nothing listens on now: bound to learn its number, then closed for the driver.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

// One fakton-app under WebKitWebDriver for the whole suite; the tests run in file order.
class Desktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home = std::make_unique<test::TempDir>();
        for (const auto& [name, sub] : {std::pair{"HOME", ""}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                                        {"XDG_CACHE_HOME", "cache"}})
            ::setenv(name, (home->path() / sub).c_str(), 1);
        ::setenv("FAKTON_LOG", "debug", 1);
        data_dir = home->path() / "data" / "pl.quell.fakton";
        fs::create_directories(data_dir);
        seed();

        port = free_port();
        driver = spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)}, home->path() / "driver.log");
        ASSERT_GT(driver, 0);
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_read_timeout(60, 0);
        ASSERT_TRUE(eventually([] { return static_cast<bool>(client->Get("/status")); }))
            << test::read_text(home->path() / "driver.log");
        started = std::chrono::steady_clock::now();
        const json capabilities{
            {"capabilities",
             {{"alwaysMatch",
               {{"webkitgtk:browserOptions", {{"binary", FAKTON_APP_BINARY}, {"args", json::array({"--automation"})}}}}}}}};
        auto created = client->Post("/session", capabilities.dump(), "application/json");
        ASSERT_TRUE(created) << "WebKitWebDriver did not answer";
        const auto body = json::parse(created->body);
        ASSERT_TRUE(body["value"].contains("sessionId")) << created->body;
        session = "/session/" + body["value"]["sessionId"].get<std::string>();
    }

    static void TearDownTestSuite() {
        if (client && !session.empty()) client->Delete(session);
        if (driver > 0) {
            ::kill(driver, SIGTERM);
            wait_exit(driver, 5s);
        }
        client.reset();
        home.reset();
    }

    static void seed() {
        auto pool = db::create_pool(data_dir, db::KsefEnvironment::production);
        ASSERT_TRUE(pool) << pool.error();
        auto conn = *pool->acquire();
        conn.db().exec(
            "INSERT INTO company_config (id, company_name, nip, is_active) VALUES (1, 'Firma', '5260250274', 1);"
            "INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, ksef_status, invoice_type, "
            "document_kind) VALUES (20, 1, 'issued', 'FV/20', '2026-03-01', 'ready_to_send', 'VAT', 'invoice'),"
            "(21, 1, 'issued', 'KOR/21', '2026-03-01', 'ready_to_send', 'VAT_CORRECTING', 'invoice');"
            "UPDATE company_config SET street = 'Długa', building_number = '5', postal_code = '00-950', city = "
            "'Warszawa' WHERE id = 1;");
        // A complete draft, made as the editor makes one, for the document commands.
        commands::invoices::nbp::NbpRates rates(commands::invoices::nbp::NbpSettings{.base_address = std::nullopt});
        auto draft = commands::invoices::create_invoice_core(
            *pool, rates, 1, test::issued_invoice_request("Klient sp. z o.o.", "2026-03-02"));
        ASSERT_TRUE(draft) << draft.error();
        draft_id = draft->invoice.invoice.id;
        draft_number = draft->invoice.invoice.invoice_number;
    }

    static json command(const std::string& path, const json& body) {
        auto answer = client->Post(session + path, body.dump(), "application/json");
        if (!answer) return json{{"error", "no answer"}};
        return json::parse(answer->body)["value"];
    }

    static json script(const std::string& body, const json& args = json::array()) {
        return command("/execute/sync", {{"script", body}, {"args", args}});
    }

    // The page's call layer: {"ok": true, "v": result} or {"ok": false, "e": error}.
    static json invoke(const std::string& name, const json& args = json::object()) {
        return command("/execute/async",
                       {{"script",
                         "const done = arguments[arguments.length - 1];"
                         "window.__faktonIpc.invokeCommand(arguments[0], arguments[1])"
                         ".then(v => done({ok: true, v: v === undefined ? null : v}), e => done({ok: false, e}));"},
                        {"args", {name, args}}});
    }

    static std::string text_of(const std::string& id) {
        auto value = script("const e = document.getElementById(arguments[0]); return e ? e.textContent : null;", {id});
        return value.is_string() ? value.get<std::string>() : "";
    }

    // The older part first, when the rotating log has moved it aside.
    static std::string app_log() {
        const fs::path logs = data_dir / "logs";
        return (fs::exists(logs / "fakton-app.1.log") ? test::read_text(logs / "fakton-app.1.log") : std::string()) +
               test::read_text(logs / "fakton-app.log");
    }

    static pid_t app_pid() {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string pid, comm, state;
            pid_t parent = 0;
            stat >> pid >> comm >> state >> parent;
            if (parent == driver && comm.find("fakton-app") != std::string::npos) return std::stoi(pid);
        }
        return -1;
    }

    static inline std::unique_ptr<test::TempDir> home;
    static inline fs::path data_dir;
    static inline int port = 0;
    static inline pid_t driver = -1;
    static inline std::unique_ptr<httplib::Client> client;
    static inline std::string session;
    static inline std::chrono::steady_clock::time_point started;
    static inline std::int64_t draft_id = 0;
    static inline std::string draft_number;
};

TEST_F(Desktop, ThePageShowsTheWindowWhenReady) {
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(json::parse(client->Get(session + "/url")->body)["value"], "fakton://localhost/index.html");
    ASSERT_TRUE(eventually([] { return text_of("app-version") == "0.19.1"; }));
    EXPECT_TRUE(eventually([] { return script("return document.visibilityState;") == "visible"; }, 4s));
    EXPECT_EQ(text_of("app-environment"), "production");
    EXPECT_NE(app_log().find("app:ready otrzymano — sprawdzanie geometrii i pokazywanie okna"), std::string::npos);
}

TEST_F(Desktop, ALaterReadyIsIgnored) {
    const auto count = [](const std::string& text, std::string_view line) {
        std::size_t found = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++found;
        return found;
    };
    ASSERT_EQ(count(app_log(), "app:ready otrzymano — sprawdzanie geometrii"), 1u);
    EXPECT_EQ(invoke("plugin:event|emit", {{"event", "app:ready"}, {"payload", nullptr}}), (json{{"ok", true}, {"v", nullptr}}));
    EXPECT_TRUE(eventually([&] { return count(app_log(), "app:ready otrzymano ponownie — ignoruję (okno już pokazane)") == 1; }));
    EXPECT_EQ(count(app_log(), "app:ready otrzymano — sprawdzanie geometrii"), 1u);
    EXPECT_EQ(script("return document.visibilityState;"), "visible");
}

TEST_F(Desktop, CallsAnswerOnceWithTheirResultOrError) {
    struct Case {
        const char* name;
        json args;
        json expected;
    };
    for (const Case& c : {
             Case{"take_corrupt_preferences_notices", json::object(), {{"ok", true}, {"v", json::array()}}},
             Case{"get_current_environment", json::object(), {{"ok", true}, {"v", "production"}}},
             Case{"plugin:app|version", json::object(), {{"ok", true}, {"v", "0.19.1"}}},
             Case{"list_invoices ", json::object(), {{"ok", false}, {"e", "Command list_invoices  not found"}}},
             Case{"take_sending_recovery_notice", json::object(), {{"ok", true}, {"v", nullptr}}},
         })
        EXPECT_EQ(invoke(c.name, c.args), c.expected) << c.name;
    const json bad = invoke("finalize_invoice", {{"invoiceId", "20"}});
    EXPECT_EQ(bad["ok"], false);
    EXPECT_NE(bad["e"].get<std::string>().find("invoiceId"), std::string::npos) << bad;
    EXPECT_EQ(invoke("plugin:fs|read", {{"rid", 1}})["ok"], false);
    const json outside = invoke("plugin:fs|read_text_file", {{"path", (data_dir / "preferences.json").string()}});
    EXPECT_EQ(outside["ok"], false) << outside;
}

TEST_F(Desktop, AnUnlinkedQueuedCorrectionIsTakenOnce) {
    EXPECT_TRUE(eventually([] {
        return script("return document.querySelectorAll('#returned-to-draft li[data-invoice-id=\"21\"]').length;") == 1;
    }));
    EXPECT_EQ(invoke("take_queue_returned_notices"), (json{{"ok", true}, {"v", json::array()}}));
}

TEST_F(Desktop, AHeldDatabaseDoesNotDelayASynchronousCall) {
    const fs::path monitor_log = home->path() / "dbus-monitor.log";
    const pid_t monitor = spawn({"/usr/bin/dbus-monitor", "--session",
                                 "type='signal',interface='com.canonical.Unity.LauncherEntry'"},
                                monitor_log);
    SQLite::Database holder((data_dir / "fakton-production.db").string(), SQLite::OPEN_READWRITE);
    holder.exec("BEGIN IMMEDIATE");
    script(
        "window.__held = null; window.__faktonIpc.invokeCommand('unfinalize_invoice', {invoiceId: 20})"
        ".then(v => { window.__held = {ok: true}; }, e => { window.__held = {ok: false, e}; });");
    std::this_thread::sleep_for(300ms);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(invoke("set_dock_badge", {{"count", 3}}), (json{{"ok", true}, {"v", nullptr}}));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_TRUE(script("return window.__held;").is_null()) << "answered while the other call still waits";
    holder.exec("ROLLBACK");
    ASSERT_TRUE(eventually([] { return !script("return window.__held;").is_null(); }));
    EXPECT_EQ(script("return window.__held;"), (json{{"ok", true}}));
    EXPECT_TRUE(eventually([] { return text_of("last-event-name") == "invoice:status-changed"; }));
    EXPECT_NE(text_of("last-event-payload").find("20"), std::string::npos);
    EXPECT_TRUE(eventually([&] {
        const auto seen = test::read_text(monitor_log);
        return seen.find("application://pl.quell.fakton.desktop") != std::string::npos &&
               seen.find("int64 3") != std::string::npos;
    }, 5s)) << test::read_text(monitor_log);
    if (monitor > 0) {
        ::kill(monitor, SIGTERM);
        wait_exit(monitor, 2s);
    }
}

TEST_F(Desktop, APendingActionWrittenWhileRunningOpensTheEditor) {
    ASSERT_TRUE(startup::write_pending_action(data_dir, startup::EditInvoice{7}));
    EXPECT_TRUE(eventually([] { return text_of("last-event-name") == "invoice:open-editor"; }));
    EXPECT_EQ(text_of("last-event-payload"), "7");
    EXPECT_TRUE(eventually([] { return !fs::exists(data_dir / "pending_action.json"); }));
}

TEST_F(Desktop, MenuShortcutReachesThePage) {
    // A real key press on the display: the window's accelerators see it before the page.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"/usr/bin/xdotool", "search", "--name", "^Fakton$", "windowactivate", "--sync"},
          std::vector<std::string>{"/usr/bin/xdotool", "key", "ctrl+1"}}) {
        const pid_t typing = spawn(argv, home->path() / "xdotool.log");
        ASSERT_GT(typing, 0);
        EXPECT_EQ(wait_exit(typing, 10s), 0) << test::read_text(home->path() / "xdotool.log");
    }
    EXPECT_TRUE(eventually([] { return text_of("last-event-name") == "nav:dashboard"; }, 5s));
    EXPECT_EQ(text_of("last-event-payload"), "null");
}

TEST_F(Desktop, NavigationOffTheAppIsRefused) {
    httplib::Server peer;
    std::atomic<int> requests = 0;
    peer.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
        ++requests;
        response.set_content("<html>away</html>", "text/html");
    });
    const int peer_port = peer.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { peer.listen_after_bind(); });
    const std::string away = "http://127.0.0.1:" + std::to_string(peer_port) + "/away";
    script("const f = document.createElement('iframe'); f.src = arguments[0]; document.body.appendChild(f);"
           "window.open(arguments[0]); location.href = arguments[0];",
           {away});
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(json::parse(client->Get(session + "/url")->body)["value"], "fakton://localhost/index.html");
    peer.stop();
    serving.join();
}

TEST_F(Desktop, ASecondStartOnlyRaisesTheFirstWindow) {
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{FAKTON_APP_BINARY}, std::vector<std::string>{FAKTON_APP_BINARY, "--open", "x.pdf"}}) {
        const pid_t second = spawn(argv, home->path() / "second.log");
        ASSERT_GT(second, 0);
        EXPECT_EQ(wait_exit(second, 15s), 0);
    }
    size_t raised = 0;
    for (auto log = app_log(); log.find("Wykryto drugą instancję") != std::string::npos;
         log.erase(0, log.find("Wykryto drugą instancję") + 1))
        ++raised;
    EXPECT_GE(raised, 2u);
    EXPECT_EQ(text_of("app-version"), "0.19.1") << "the first window still runs";
}

TEST_F(Desktop, AnInvoicesDocumentsReachThePage) {
    const json pdf = invoke("generate_invoice_pdf", {{"id", draft_id}, {"language", "pl"}});
    ASSERT_EQ(pdf["ok"], true) << pdf;
    auto bytes = crypto::base64_decode(pdf["v"].get<std::string>());
    ASSERT_TRUE(bytes && bytes->size() > 4);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "%PDF");

    const json xml = invoke("generate_invoice_xml", {{"id", draft_id}});
    ASSERT_EQ(xml["ok"], true) << xml;
    const json parsed = invoke("parse_invoice_xml", {{"xmlContent", xml["v"]}});
    ASSERT_EQ(parsed["ok"], true) << parsed;
    EXPECT_EQ(parsed["v"]["payload"]["invoice_number"], draft_number);

    // Window-only events go out through the emitter the shell registers.
    EXPECT_EQ(invoke("delete_invoice", {{"id", draft_id}}), (json{{"ok", true}, {"v", nullptr}}));
    EXPECT_TRUE(eventually([] { return text_of("last-event-name") == "invoice:deleted"; }));
    EXPECT_EQ(text_of("last-event-payload"), std::to_string(draft_id));
}

TEST_F(Desktop, ExitEmptiesTheWriteAheadLog) {
    const fs::path wal = data_dir / "fakton-production.db-wal";
    ASSERT_TRUE(fs::exists(wal));
    const pid_t app = app_pid();
    ASSERT_GT(app, 0);
    ::kill(app, SIGTERM);
    EXPECT_TRUE(eventually([&] { return ::kill(app, 0) != 0; }, 10s));
    // Emptied, or removed with the last connection.
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0) << fs::file_size(wal);
}

// Process ids of every running process whose chain of parents reaches `ancestor`, with their
// command names.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t ancestor) {
    std::map<pid_t, std::pair<pid_t, std::string>> parent_of;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        parent_of[std::stoi(name)] = {parent, line.substr(open + 1, close - open - 1)};
    }
    std::vector<std::pair<pid_t, std::string>> found;
    for (const auto& [pid, info] : parent_of) {
        for (pid_t up = info.first; up > 1; up = parent_of.contains(up) ? parent_of[up].first : 0) {
            if (up != ancestor) continue;
            found.emplace_back(pid, info.second);
            break;
        }
    }
    return found;
}

// A page that never says "app:ready" (its web process is stopped before the page runs): the
// window shows itself 5 s after set-up; the late "app:ready" once the page runs still comes
// through.
TEST(StartFallback, TheWindowShowsWithoutReadyAfterFiveSeconds) {
    test::TempDir home;
    const fs::path log = home.path() / "data" / "pl.quell.fakton" / "logs" / "fakton-app.log";
    const auto started = std::chrono::steady_clock::now();
    // A session bus of its own, so that the suite's window does not take this start over.
    const pid_t session = spawn({"/usr/bin/env", "HOME=" + home.path().string(),
                                 "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                 "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                 "XDG_CACHE_HOME=" + (home.path() / "cache").string(), "FAKTON_LOG=debug",
                                 "/usr/bin/dbus-run-session", "--", FAKTON_APP_BINARY},
                                home.path() / "app.out");
    ASSERT_GT(session, 0);
    pid_t app = -1;
    std::vector<pid_t> stopped;
    // Whatever the outcome, nothing of this start outlives the test.
    const std::shared_ptr<void> end_all(nullptr, [&](void*) {
        for (pid_t pid : stopped) ::kill(pid, SIGCONT);
        if (app > 0) ::kill(app, SIGTERM);
        if (!wait_exit(session, 15s)) ::kill(session, SIGKILL);
    });
    const auto stop_web_processes = [&] {
        for (const auto& [pid, name] : descendants(session)) {
            if (name == "fakton-app") app = pid;
            if (name.starts_with("WebKitWebProces") && std::find(stopped.begin(), stopped.end(), pid) == stopped.end()) {
                ::kill(pid, SIGSTOP);
                stopped.push_back(pid);
            }
        }
    };
    // The web process starts once set-up is done; the fallback is due 5 s after that.
    while (stopped.empty() && std::chrono::steady_clock::now() - started < 60s) {
        stop_web_processes();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_GT(app, 0);
    ASSERT_FALSE(stopped.empty()) << "no web process seen";
    const auto visible = [&] {
        const pid_t search = spawn({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(app)},
                                   home.path() / "xdotool.log");
        return search > 0 && wait_exit(search, 5s) == 0;
    };
    const auto stopped_at = std::chrono::steady_clock::now();
    EXPECT_FALSE(visible()) << "shown before the fallback";
    const std::string fallback = "app:ready nie otrzymano w ciągu 5s — pokazywanie okna awaryjnie";
    const std::string ready = "app:ready otrzymano — sprawdzanie geometrii";
    for (int round = 0; std::chrono::steady_clock::now() - stopped_at < 20s; ++round) {
        stop_web_processes();  // any later one as well
        if (round % 50 == 0 && test::read_text(log).find(fallback) != std::string::npos) break;
        std::this_thread::sleep_for(2ms);
    }
    const std::string seen = test::read_text(log);
    EXPECT_NE(seen.find(fallback), std::string::npos) << seen;
    EXPECT_EQ(seen.find(ready), std::string::npos) << "the stopped page still reported ready";
    EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, 4s);
    EXPECT_TRUE(eventually(visible, 5s));

    for (pid_t pid : stopped) ::kill(pid, SIGCONT);
    EXPECT_TRUE(eventually([&] { return test::read_text(log).find(ready) != std::string::npos; }, 15s))
        << test::read_text(log);
}

}  // namespace
}  // namespace fakton::e2e
