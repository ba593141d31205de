// fakton-app driven end to end through WebKitWebDriver, in a display and session bus of its
// own (with_display.sh): the page, the bridge, the router's rows, events, pending actions,
// refused navigation, a second start and the exit checkpoint.

#include <SQLiteCpp/Database.h>
#include <atspi/atspi.h>
#include <cairo/cairo.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/invoices/create.hpp"
#include "crypto/base64.hpp"
#include "db/pool.hpp"
#include "nbp/rates.hpp"
#include "startup/pending_action.hpp"
#include "support/desktop_session.hpp"
#include "support/invoice_request.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A feedback service on the loopback: the one origin besides the program's own that the
// page's policy admits. It answers the page's preflight as a real service would.
struct FeedbackService {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Raised on the server's threads and read on the test's thread, hence atomic. Only POSTs
    // count; the preflight request before them does not.
    std::atomic<int> posts = 0;
    // Guarded by the mutex below, as a server thread writes it while the test thread may read it.
    std::string origin_seen;
    std::mutex mutex;

    FeedbackService() {
        // A POST with a JSON content type is not a simple request, so the page sends OPTIONS
        // first. Without the allowed origin and content-type header in this answer, the fetch
        // would fail before the POST is made.
        server.Options(".*", [](const httplib::Request&, httplib::Response& response) {
            response.set_header("Access-Control-Allow-Origin", "*");
            response.set_header("Access-Control-Allow-Methods", "POST");
            response.set_header("Access-Control-Allow-Headers", "content-type");
            response.status = 204;
        });
        server.Post("/api/feedback", [this](const httplib::Request& request, httplib::Response& response) {
            {
                // The lock covers the text alone and ends before the count is raised, so a test
                // that sees the count at 1 also finds the origin filled in.
                std::lock_guard lock(mutex);
                origin_seen = request.get_header_value("Origin");
            }
            ++posts;
            response.set_header("Access-Control-Allow-Origin", "*");
            response.set_content("{}", "application/json");
        });
        // The routes are set before serving starts. The port is known only from here on, so
        // address() has meaning once the constructor is done.
        port = test::serve_on_loopback(server, thread, "feedback");
    }
    ~FeedbackService() {
        // Stopping comes first: it ends the listening loop that the thread runs, and the join
        // would wait for ever without it. Destroying a thread that is still joinable would end the
        // whole test program.
        server.stop();
        thread.join();
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// The cases share one running program, one database and one page, so what a case leaves behind is
// what the next one finds. The order of declaration matters: the draft is deleted by one case, the
// count of "app:ready" lines expects a program started once, and the case that ends the program
// stands last.
class Desktop : public DesktopSession {
protected:
    // Runs once for the suite. The feedback service comes first because its port goes into a
    // variable, and the variables come before start() because a started program takes its
    // environment from its parent at that moment.
    static void SetUpTestSuite() {
        feedback = std::make_unique<FeedbackService>();
        // NOLINTBEGIN(concurrency-mt-unsafe): set for the program the suite starts; the feedback
        // server's thread reads no environment
        ::setenv("FAKTON_FEEDBACK_URL", feedback->address().c_str(), 1);
        ::setenv("FAKTON_KSEF_PORTAL_TEST", "http://127.0.0.1:9/portal-test", 1);
        // NBP is down: nothing listens there.
        ::setenv(nbp::nbp_base_address_env, "http://127.0.0.1:9", 1);
        // The process number in the name keeps two runs on one machine from answering each other's
        // dialogs. Only the path is fixed here; the file appears once a case queues answers.
        dialog_queue = fs::temp_directory_path() / ("fakton-dialogs-" + std::to_string(::getpid()));
        ::setenv("FAKTON_DIALOG_QUEUE", dialog_queue.c_str(), 1);
        // NOLINTEND(concurrency-mt-unsafe)
        start([](const fs::path& dir) { seed(dir); });
        // Recording goes through objects that the page's own scripts put on window, so it has to
        // wait for the shell. Events sent before this point are not in the record.
        ASSERT_TRUE(eventually(shell_drawn, 20s));
        record_events();
    }

    // The program stops before the feedback service it was pointed at goes away. Removing the
    // queue file is no error when no case wrote one.
    static void TearDownTestSuite() {
        stop();
        fs::remove(dialog_queue);
        feedback.reset();
    }

    // Fills the data folder with what the cases rely on: company 1, invoice 20 to be taken back to
    // draft, correction 21 to be returned from the queue, one complete draft and one invoice
    // queued for sending.
    static void seed(const fs::path& dir) {
        // The system asks for dark colours: GTK's own setting, which the web view follows.
        fs::create_directories(home->path() / "config" / "gtk-3.0");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement.
        std::ofstream(home->path() / "config" / "gtk-3.0" / "settings.ini")
            << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
        // The environment chosen here has to agree with the one the program opens: the cases read
        // the same data as fakton-production.db and expect "production" from the commands.
        auto pool = db::create_pool(dir, records::KsefEnvironment::production);
        ASSERT_TRUE(pool) << pool.error();
        auto conn = *pool->acquire();
        // Correction 21 is queued without naming the invoice it corrects. That makes the program
        // send it back to draft at start and park the notice that a later case looks for.
        conn.db().exec(
            "INSERT INTO company_config (id, company_name, nip, is_active) VALUES (1, 'Firma', '5260250274', 1);"
            "INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, ksef_status, invoice_type, "
            "document_kind) VALUES (20, 1, 'issued', 'FV/20', '2026-03-01', 'ready_to_send', 'VAT', 'invoice'),"
            "(21, 1, 'issued', 'KOR/21', '2026-03-01', 'ready_to_send', 'VAT_CORRECTING', 'invoice');"
            "UPDATE company_config SET street = 'Długa', building_number = '5', postal_code = '00-950', city = "
            "'Warszawa' WHERE id = 1;");
        // A complete draft, made as the editor makes one, for the document commands.
        nbp::NbpRates rates(nbp::NbpSettings{.base_address = std::nullopt});
        auto draft = commands::invoices::create_invoice_core(
            *pool, rates, 1, test::issued_invoice_request("Klient sp. z o.o.", "2026-03-02"));
        ASSERT_TRUE(draft) << draft.error();
        // Ids and number are kept in statics because the cases cannot know them beforehand; the
        // database assigns them.
        draft_id = draft->invoice.invoice.id;
        draft_number = draft->invoice.invoice.invoice_number;
        // One more, waiting in the send queue, for the send from the window.
        auto queued = commands::invoices::create_invoice_core(
            *pool, rates, 1, test::issued_invoice_request("Odbiorca S.A.", "2026-03-03"));
        ASSERT_TRUE(queued) << queued.error();
        queued_id = queued->invoice.invoice.id;
        // The state is written straight into the table, so the invoice enters the queue without
        // going through the finalize command. The country code is filled in here as well, after
        // both drafts were made.
        conn.db().exec(
            "UPDATE company_config SET country_code = 'PL' WHERE id = 1; UPDATE invoices SET ksef_status = "
            "'ready_to_send' WHERE id = " +
            std::to_string(queued_id));
    }

    // Writes one JSON value per line, in the order in which the dialogs will ask. A null line is a
    // cancelled dialog. Opening with trunc drops answers left unused by an earlier call.
    static void queue_dialog_answers(const std::vector<json>& answers) {
        std::ofstream out(dialog_queue, std::ios::trunc);
        for (const auto& answer : answers) out << answer.dump() << "\n";
    }

    // A page service's promise, settled: {"ok": true, "v": value} or {"ok": false, "e": text}.
    static json page_call(const std::string& expression, const json& args = json::array()) {
        // The last argument is the callback by which WebDriver learns that an asynchronous script
        // is done. The expression runs inside then(), so a plain throw ends as a rejection too and
        // still answers. Arrow functions have no arguments of their own, so arguments[0] in the
        // expression is the first entry of args. An undefined result becomes null, which JSON can
        // carry.
        return async_script(
            "const done = arguments[arguments.length - 1]; const page = window.__faktonPage;"
            "Promise.resolve().then(() => " +
                expression +
                ").then(v => done({ok: true, v: v === undefined ? null : v}),"
                " e => done({ok: false, e: String(e && e.message ? e.message : e)}));",
            args);
    }

    // The shell is drawn and has made its subscriptions.
    static bool shell_drawn() {
        // Compared with true rather than converted, so an answer of any other kind, such as null,
        // counts as not drawn.
        return script("return !!document.querySelector('[data-slot=\"shell\"][data-listening]');") == true;
    }

    // Every event the page receives from now on, recorded through the call layer.
    static void record_events() {
        // The guard keeps a second call on the same page from subscribing twice and recording each
        // event double. A reload or restart brings a new window object without the record, so this
        // has to be called again after either. Payloads are kept as JSON text: the number 7 is
        // held as "7".
        script(
            "if (!window.__events) { window.__events = [];"
            " window.__faktonIpc.onAnyEvent(e => window.__events.push({name: e.event, payload: JSON.stringify(e.payload)})); }");
    }

    // The payload text of the latest recorded event of that name, or none.
    static std::optional<std::string> event_payload(const std::string& name) {
        // A null payload is recorded as the text "null", so it stays distinct from an event that
        // did not come, for which the script itself returns null and the result is empty.
        const json found = script(
            "const all = (window.__events || []).filter(e => e.name === arguments[0]);"
            "return all.length ? all[all.length - 1].payload : null;",
            {name});
        if (!found.is_string()) return std::nullopt;
        return found.get<std::string>();
    }

    // True for an event received at any time since recording began on this page, also during an
    // earlier case. A case that waits on a name has to be the first to cause it, or check the
    // payload as well.
    static bool received(const std::string& name) { return event_payload(name).has_value(); }

    // Passes through the page and the program and back, so the cases also use it to show that the
    // first window still answers.
    static json version() { return invoke("plugin:app|version"); }

    // Static because GoogleTest makes a new fixture object for each case while these have to last
    // for the suite.
    static inline std::unique_ptr<FeedbackService> feedback;
    static inline fs::path dialog_queue;
    static inline std::int64_t draft_id = 0;
    static inline std::int64_t queued_id = 0;
    static inline std::string draft_number;
};

TEST_F(Desktop, ThePageShowsTheWindowWhenReady) {
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(current_url(), "fakton://localhost/index.html");
    ASSERT_TRUE(eventually(shell_drawn));
    EXPECT_EQ(version(), (json{{"ok", true}, {"v", "0.19.1"}}));
    EXPECT_TRUE(eventually([] { return script("return document.visibilityState;") == "visible"; }, 4s));
    EXPECT_TRUE(eventually([] {
        return script("return document.querySelector('[data-slot=\"environment-label\"]')?.textContent;") == "Produkcja";
    }));
    // This line tells that the page's own report brought the window up; the fallback after five
    // seconds logs a different one.
    EXPECT_NE(app_log().find("app:ready otrzymano — sprawdzanie geometrii i pokazywanie okna"), std::string::npos);
}

TEST_F(Desktop, ALaterReadyIsIgnored) {
    // Counts occurrences of a text by searching again from one character past the last match.
    const auto count = [](const std::string& text, std::string_view line) {
        std::size_t found = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++found;
        return found;
    };
    // The first and the repeated report begin with the same words but go on differently, " —
    // sprawdzanie" against " ponownie", so neither search counts the other's line. One first
    // report before and one after shows that the geometry check did not run again.
    ASSERT_EQ(count(app_log(), "app:ready otrzymano — sprawdzanie geometrii"), 1u);
    // The page sends the event a second time by itself, the same way as its first report.
    EXPECT_EQ(invoke("plugin:event|emit", {{"event", "app:ready"}, {"payload", nullptr}}),
              (json{{"ok", true}, {"v", nullptr}}));
    EXPECT_TRUE(eventually(
        [&] { return count(app_log(), "app:ready otrzymano ponownie — ignoruję (okno już pokazane)") == 1; }));
    EXPECT_EQ(count(app_log(), "app:ready otrzymano — sprawdzanie geometrii"), 1u);
    EXPECT_EQ(script("return document.visibilityState;"), "visible");
}

TEST_F(Desktop, CallsAnswerOnceWithTheirResultOrError) {
    struct Case {
        const char* name;
        json args;
        json expected;
    };
    // The name with a space at its end shows that names are matched exactly: list_invoices exists,
    // yet this one is unknown, and the message repeats the name with its space, hence two spaces
    // before "not found".
    for (const Case& c : {
             Case{"take_corrupt_preferences_notices", json::object(), {{"ok", true}, {"v", json::array()}}},
             Case{"get_current_environment", json::object(), {{"ok", true}, {"v", "production"}}},
             Case{"plugin:app|version", json::object(), {{"ok", true}, {"v", "0.19.1"}}},
             Case{"list_invoices ", json::object(), {{"ok", false}, {"e", "Command list_invoices  not found"}}},
             Case{"take_sending_recovery_notice", json::object(), {{"ok", true}, {"v", nullptr}}},
         })
        EXPECT_EQ(invoke(c.name, c.args), c.expected) << c.name;
    // The id is passed as text where a number is wanted. The call has to fail on its arguments and
    // name the one at fault, and invoice 20 stays as it was for the case that takes it back to
    // draft.
    const json bad = invoke("finalize_invoice", {{"invoiceId", "20"}});
    EXPECT_EQ(bad["ok"], false);
    EXPECT_NE(bad["e"].get<std::string>().find("invoiceId"), std::string::npos) << bad;
    EXPECT_EQ(invoke("plugin:fs|read", {{"rid", 1}})["ok"], false);
    // The program's own data folder lies outside what the page may read through the file commands.
    const json outside = invoke("plugin:fs|read_text_file", {{"path", (data_dir / "preferences.json").string()}});
    EXPECT_EQ(outside["ok"], false) << outside;
}

TEST_F(Desktop, AnUnlinkedQueuedCorrectionIsTakenOnce) {
    // The shell shows the notice parked at start, and it enters the notification centre.
    EXPECT_TRUE(eventually([] {
        return script(
                   "return window.__faktonPage.stores.notificationStore.getState().items"
                   ".filter(n => n.message.startsWith('Faktura KOR/21 wróciła do szkicu')).length;") == 1;
    }));
    // Empty, because the shell has already taken the notice: taking hands it over once and clears
    // it.
    EXPECT_EQ(invoke("take_queue_returned_notices"), (json{{"ok", true}, {"v", json::array()}}));
}

TEST_F(Desktop, AHeldDatabaseDoesNotDelayASynchronousCall) {
    const fs::path monitor_log = home->path() / "dbus-monitor.log";
    // The monitor starts well before the badge is set, since it prints only signals sent while it
    // listens.
    const pid_t monitor =
        spawn({"/usr/bin/dbus-monitor", "--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'"},
              monitor_log);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write. Any
    // other connection that wants to write now has to wait until this one lets go.
    SQLite::Database holder((data_dir / "fakton-production.db").string(), SQLite::OPEN_READWRITE);
    holder.exec("BEGIN IMMEDIATE");
    // The script returns without waiting for the promise; its outcome lands in window.__held.
    // Waiting here would block the test on the lock it holds itself.
    script(
        "window.__held = null; window.__faktonIpc.invokeCommand('unfinalize_invoice', {invoiceId: 20})"
        ".then(v => { window.__held = {ok: true}; }, e => { window.__held = {ok: false, e}; });");
    // Gives the call time to reach the database and begin waiting, so that the next call really
    // runs beside a blocked one.
    std::this_thread::sleep_for(300ms);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(invoke("set_dock_badge", {{"count", 3}}), (json{{"ok", true}, {"v", nullptr}}));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    // Still null means that the first call was waiting all along. Without this check the case
    // would also pass if the lock had held nothing up.
    EXPECT_TRUE(script("return window.__held;").is_null()) << "answered while the other call still waits";
    // Frees the lock and changes nothing, so the waiting call can now finish its own write.
    holder.exec("ROLLBACK");
    ASSERT_TRUE(eventually([] { return !script("return window.__held;").is_null(); }));
    EXPECT_EQ(script("return window.__held;"), (json{{"ok", true}}));
    EXPECT_TRUE(eventually([] { return received("invoice:status-changed"); }));
    EXPECT_NE(event_payload("invoice:status-changed")->find("20"), std::string::npos);
    EXPECT_TRUE(eventually(
        [&] {
            // Both the launcher's address and the count have to show up in the monitor's output,
            // where a count of 3 is printed as "int64 3".
            const auto seen = test::read_text(monitor_log);
            return seen.find("application://pl.quell.fakton.desktop") != std::string::npos &&
                   seen.find("int64 3") != std::string::npos;
        },
        5s))
        << test::read_text(monitor_log);
    // The check matters: a failed start may give -1, and kill with -1 signals all processes the
    // user may signal.
    if (monitor > 0) {
        ::kill(monitor, SIGTERM);
        wait_exit(monitor, 2s);
    }
}

TEST_F(Desktop, APendingActionWrittenWhileRunningOpensTheEditor) {
    // No invoice 7 is seeded and none is needed: the event carries the id alone, and its payload
    // is the bare number.
    ASSERT_TRUE(startup::write_pending_action(data_dir, startup::EditInvoice{7}));
    EXPECT_TRUE(eventually([] { return received("invoice:open-editor"); }));
    EXPECT_EQ(event_payload("invoice:open-editor"), "7");
    // The file has to go once it is acted on, or the same action would still be waiting for a
    // later start.
    EXPECT_TRUE(eventually([] { return !fs::exists(data_dir / "pending_action.json"); }));
}

TEST_F(Desktop, MenuShortcutReachesThePage) {
    // A real key press on the display: the window's accelerators see it before the page.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"/usr/bin/xdotool", "search", "--name", "^Fakton$", "windowactivate", "--sync"},
          std::vector<std::string>{"/usr/bin/xdotool", "key", "ctrl+1"}}) {
        // The first run brings the window to the front and the second presses the keys, which go
        // to whichever window has the focus. Each has to end before the next begins.
        const pid_t typing = spawn(argv, home->path() / "xdotool.log");
        ASSERT_GT(typing, 0);
        EXPECT_EQ(wait_exit(typing, 10s), 0) << test::read_text(home->path() / "xdotool.log");
    }
    EXPECT_TRUE(eventually([] { return received("nav:dashboard"); }, 5s));
    // The text "null" is the payload of an event without data; no event at all would give an empty
    // optional and fail here.
    EXPECT_EQ(event_payload("nav:dashboard"), "null");
}

TEST_F(Desktop, NavigationOffTheAppIsRefused) {
    httplib::Server peer;
    std::atomic<int> requests = 0;
    peer.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
        ++requests;
        response.set_content("<html>away</html>", "text/html");
    });
    // Binding on this thread gives the port at once, before the serving thread has run.
    const int peer_port = peer.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { peer.listen_after_bind(); });
    const std::string away = "http://127.0.0.1:" + std::to_string(peer_port) + "/away";
    // Tries three ways out in turn: a frame inside the page, a new window, and the page's own
    // address.
    script(
        "const f = document.createElement('iframe'); f.src = arguments[0]; document.body.appendChild(f);"
        "window.open(arguments[0]); location.href = arguments[0];",
        {away});
    // That nothing happens cannot be polled for, so the case waits a fixed time in which a request
    // would have arrived.
    std::this_thread::sleep_for(1500ms);
    // Zero requests is stricter than an unchanged address: the refusal has to come before any
    // connection, for the frame and the new window as well.
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(current_url(), "fakton://localhost/index.html");
    // The handler and the thread hold references to locals of this case, so the server is stopped
    // and the thread joined before they go out of scope.
    peer.stop();
    serving.join();
}

TEST_F(Desktop, ASecondStartOnlyRaisesTheFirstWindow) {
    for (const std::vector<std::string>& argv : {std::vector<std::string>{app_binary()},
                                                 std::vector<std::string>{app_binary(), "--open", "x.pdf"}}) {
        // The start is handed over to the running program, so the second one ends by itself with
        // code 0, with arguments and without.
        const pid_t second = spawn(argv, home->path() / "second.log");
        ASSERT_GT(second, 0);
        EXPECT_EQ(wait_exit(second, 15s), 0);
    }
    size_t raised = 0;
    // Cuts the log just past the first character of each match, so the same line is not found
    // again. Two starts give at least two lines; more are allowed, as the log covers more than
    // this case.
    for (auto log = app_log(); log.find("Wykryto drugą instancję") != std::string::npos;
         log.erase(0, log.find("Wykryto drugą instancję") + 1))
        ++raised;
    EXPECT_GE(raised, 2u);
    EXPECT_EQ(version(), (json{{"ok", true}, {"v", "0.19.1"}})) << "the first window still runs";
}

// One program per data folder whatever the session: a start on another session bus is
// refused with a Polish sentence naming the running process, and the first window goes on.
TEST_F(Desktop, ASecondStartFromAnotherSessionIsRefusedAndTheFirstGoesOn) {
    const auto log = home->path() / "other-session.log";
    // On a bus of its own the second program cannot find the first one by name there, so the
    // refusal has to rest on the shared data folder. dbus-run-session passes on the exit code of
    // the program it ran.
    const pid_t second = spawn({"/usr/bin/dbus-run-session", "--", app_binary(), "--automation"}, log);
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_exit(second, 30s), 1) << test::read_text(log);
    EXPECT_NE(test::read_text(log).find(fmt::format(
                  "Fakton z tym folderem danych jest już otwarty w innej sesji pulpitu (proces {}).", app_pid())),
              std::string::npos)
        << test::read_text(log);
    EXPECT_EQ(version(), (json{{"ok", true}, {"v", "0.19.1"}})) << "the first window still runs";
}

// A second start beside a window that does not answer says so within seconds, in Polish, where
// the session bus alone would wait 25 s and end in the toolkit's English.
TEST_F(Desktop, ASecondStartBesideAWindowThatDoesNotAnswerSaysSo) {
    const pid_t first = app_pid();
    // A stopped process still exists and keeps its name on the bus, but answers nothing, which is
    // how a hung window looks from outside.
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    const auto log = home->path() / "silent.log";
    const pid_t second = spawn({app_binary(), "--automation"}, log);
    // The outcome is only stored here. The first program is let run again before anything is
    // asserted, as an assertion that returns early would leave it stopped for the rest of the
    // suite.
    const auto ended = second > 0 ? wait_exit(second, 20s) : std::nullopt;
    ::kill(first, SIGCONT);
    ASSERT_GT(second, 0);
    EXPECT_EQ(ended, 1) << test::read_text(log);
    EXPECT_NE(test::read_text(log).find(fmt::format("Fakton jest już otwarty (proces {}), ale nie odpowiada.", first)),
              std::string::npos)
        << test::read_text(log);
    // These are the opening words of the toolkit's own English message, which must not appear
    // beside the Polish one.
    EXPECT_EQ(test::read_text(log).find("Failed to register"), std::string::npos) << test::read_text(log);
    EXPECT_EQ(version(), (json{{"ok", true}, {"v", "0.19.1"}})) << "the first window still runs";
}

// The names of the push buttons in the windows of one process, as assistive technology reads
// them from the session's accessibility bus; none while the process has not shown any.
std::vector<std::string> push_buttons_of(pid_t pid, bool press_first = false) {
    // Names come in the order of a depth-first walk. With press_first the first button met is also
    // pressed, and the walk goes on after it.
    std::vector<std::string> names;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    // A lambda cannot name itself, so it is handed to itself as the first parameter in order to
    // recurse.
    const auto walk = [&](auto& self, AtspiAccessible* node, int depth) -> void {
        // Children may be null when an element vanishes during the walk. The depth limit keeps the
        // walk through a large window short.
        if (node == nullptr || depth > 12) return;
        if (atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_PUSH_BUTTON) {
            // The returned text belongs to the caller and is freed here. A button without a name
            // still counts, as an empty string.
            gchar* name = atspi_accessible_get_name(node, nullptr);
            names.emplace_back(name != nullptr ? name : "");
            g_free(name);
            // The size is 1 only right after the first button was added, so one button at most is
            // pressed in a walk.
            if (press_first && names.size() == 1)
                if (AtspiAction* action = atspi_accessible_get_action_iface(node)) {
                    atspi_action_do_action(action, 0, nullptr);
                    g_object_unref(action);
                }
        }
        // The count is negative on an error, and the loop then does not run.
        const gint children = atspi_accessible_get_child_count(node, nullptr);
        for (gint i = 0; i < children; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
            self(self, child, depth + 1);
            // Each child comes with a reference of its own, which is released only after its whole
            // subtree has been walked.
            if (child != nullptr) g_object_unref(child);
        }
    };
    const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < apps; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        // The accessibility bus lists the other programs of the session too, among them the first
        // window, so the process id picks the right one.
        if (app != nullptr && static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid)
            walk(walk, app, 0);
        if (app != nullptr) g_object_unref(app);
    }
    g_object_unref(desktop);
    return names;
}

// The refusal of a second program, shown to a person, is closed with a Polish word: GTK's own
// "Close" stays English wherever its translations are not installed.
TEST_F(Desktop, TheRefusalOfASecondProgramClosesWithAPolishButton) {
    // Zero means a first successful initialisation of the library in this process; the calls in
    // push_buttons_of need it.
    ASSERT_EQ(atspi_init(), 0);
    const pid_t first = app_pid();
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    // Started without --automation, unlike in the two cases above, so the refusal appears as a
    // dialog and not only as text.
    const pid_t second = spawn({app_binary()}, home->path() / "refused-shown.log");
    std::vector<std::string> buttons;
    // Each poll overwrites the list, so it ends up with the names from the first look that found
    // any button.
    const bool shown = eventually([&] { return !(buttons = push_buttons_of(second)).empty(); }, 20s);
    // Pressing takes a walk of its own after the names were read, as the dialog may be gone by the
    // time a pressing walk ends.
    if (shown) push_buttons_of(second, true);
    const auto ended = second > 0 ? wait_exit(second, 10s) : std::nullopt;
    ::kill(first, SIGCONT);
    // A second program that ignored the button would otherwise stay open on the display for the
    // cases that follow.
    if (!ended && second > 0) ::kill(second, SIGKILL);
    EXPECT_EQ(buttons, std::vector<std::string>{"Zamknij"}) << test::read_text(home->path() / "refused-shown.log");
    EXPECT_EQ(ended, 1) << "the button closes the dialog and the refused program ends";
    EXPECT_EQ(version(), (json{{"ok", true}, {"v", "0.19.1"}})) << "the first window still runs";
}

TEST_F(Desktop, AnInvoicesDocumentsReachThePage) {
    const json pdf = invoke("generate_invoice_pdf", {{"id", draft_id}, {"language", "pl"}});
    ASSERT_EQ(pdf["ok"], true) << pdf;
    auto bytes = crypto::base64_decode(pdf["v"].get<std::string>());
    // The size is checked before the first four bytes are read below.
    ASSERT_TRUE(bytes && bytes->size() > 4);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "%PDF");

    const json xml = invoke("generate_invoice_xml", {{"id", draft_id}});
    ASSERT_EQ(xml["ok"], true) << xml;
    // A round trip: the program reads back the XML it has just made, and the number has to be the
    // one seeded.
    const json parsed = invoke("parse_invoice_xml", {{"xmlContent", xml["v"]}});
    ASSERT_EQ(parsed["ok"], true) << parsed;
    EXPECT_EQ(parsed["v"]["payload"]["invoice_number"], draft_number);

    // Window-only events go out through the emitter the shell registers.
    EXPECT_EQ(invoke("delete_invoice", {{"id", draft_id}}), (json{{"ok", true}, {"v", nullptr}}));
    // From here on the draft is gone, so later cases cannot use draft_id.
    EXPECT_TRUE(eventually([] { return received("invoice:deleted"); }));
    EXPECT_EQ(event_payload("invoice:deleted"), std::to_string(draft_id));
}

// Company switches and logo changes are window-only events too; the page receives them.
TEST_F(Desktop, ACompanyCreatedWithoutAnActiveOneIsAnnouncedAndItsLogoReadBack) {
    // The active company vanishes underneath the program: the next read clears the slot.
    auto set_live = [](int live) {
        // The page's own queries may hold the write lock for a moment.
        SQLite::Database database((data_dir / "fakton-production.db").string(), SQLite::OPEN_READWRITE, 5000);
        // Opens a connection for this one statement, with 5000 ms of patience should another
        // writer hold the lock.
        database.exec("UPDATE company_config SET is_active = " + std::to_string(live) + " WHERE id = 1");
    };
    set_live(0);
    // The command has to notice that the stored choice no longer holds and answer null rather than
    // the company it had before.
    EXPECT_EQ(invoke("get_active_company"), (json{{"ok", true}, {"v", nullptr}}));
    const json created = invoke("create_company", {{"payload",
                                                    {{"company_name", "Nowa Firma"},
                                                     {"nip", "7740001454"},
                                                     {"street", "Krótka"},
                                                     {"building_number", "2"},
                                                     {"postal_code", "30-001"},
                                                     {"city", "Kraków"}}}});
    // Company 1 gets its mark back before the result is asserted, so a failed creation does not
    // leave the other cases without it.
    set_live(1);
    ASSERT_EQ(created["ok"], true) << created;
    const auto company = created["v"]["id"].get<std::int64_t>();
    EXPECT_TRUE(eventually([] { return received("company:switched"); }));
    EXPECT_NE(event_payload("company:switched")->find("Nowa Firma"), std::string::npos);

    // An 800×300 logo drawn here, uploaded and read back as a data URL.
    const fs::path logo = home->path() / "logo-800x300.png";
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 800, 300);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.1, 0.3, 0.7);
    cairo_rectangle(cr, 40, 40, 720, 220);
    cairo_fill(cr);
    // The drawing context is released before the surface is written out; the surface itself lives
    // on until it is destroyed below.
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(surface, logo.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(surface);
    const json uploaded = invoke("upload_company_logo", {{"companyId", company}, {"sourcePath", logo.string()}});
    ASSERT_EQ(uploaded["ok"], true) << uploaded;
    EXPECT_TRUE(eventually([] { return received("company:personalization-updated"); }));
    const json url = invoke("get_company_logo_data_url", {{"companyId", company}});
    ASSERT_EQ(url["ok"], true) << url;
    EXPECT_TRUE(url["v"].get<std::string>().starts_with("data:image/png;base64,")) << url;

    // The other tests work on the first company.
    EXPECT_EQ(invoke("switch_company", {{"companyId", 1}})["ok"], true);
}

// A foreign-currency invoice saved while NBP is down is stored, listed, and the page hears
// of the missing rate.
TEST_F(Desktop, AEuroInvoiceWithNbpDownReachesThePageAndTheList) {
    auto request = test::issued_invoice_request("Klient sp. z o.o.", "2026-03-04");
    request.invoice_number = "FV/EUR/E2E";
    request.currency_code = "EUR";
    // The request brings a rate, date and table number of its own, yet the program cannot confirm
    // them with NBP at an address where nothing listens.
    request.exchange_rate_info = db::models::ExchangeRateInfo{4.25, "2026-03-03", "043/A/NBP/2026"};
    request.vat_exchange_rate = 4.25;
    const json created = invoke("create_invoice", {{"payload", records::to_json_value(request)}});
    ASSERT_EQ(created["ok"], true) << created;
    const auto id = created["v"]["invoice"]["id"].get<std::int64_t>();
    EXPECT_TRUE(eventually([] { return received("invoice:nbp-rate-missing"); }));
    const json payload = json::parse(event_payload("invoice:nbp-rate-missing").value_or("null"));
    EXPECT_EQ(payload["invoice_id"], id);
    EXPECT_EQ(payload["currency_code"], "EUR");

    const json listed = invoke("list_invoices", {{"direction", "issued"}});
    ASSERT_EQ(listed["ok"], true) << listed;
    bool found = false;
    // Id and number have to match in the same row; once found, later rows do not undo it.
    for (const auto& row : listed["v"]) found = found || (row["id"] == id && row["invoice_number"] == "FV/EUR/E2E");
    EXPECT_TRUE(found) << listed;
}

// The KSeF settings store a token; the window's send of a queued invoice reports its steps
// and ends accepted at the fake KSeF.
TEST_F(Desktop, ASavedTokenSendsAQueuedInvoice) {
    EXPECT_EQ(invoke("ksef_save_token", {{"token", "test-ksef-token"}}), (json{{"ok", true}, {"v", nullptr}}));
    EXPECT_EQ(invoke("ksef_get_token_status"),
              (json{{"ok", true}, {"v", {{"has_token", true}, {"environment", "production"}}}}));
    // Subscribes the page to the progress event before the send starts.
    ASSERT_EQ(invoke("plugin:event|listen", {{"event", "ksef:send-progress"}, {"target", {{"kind", "Any"}}}})["ok"],
              true);
    // Puts a recorder in front of the function that delivers events to the page and then calls the
    // original, so the page's own listeners still get them. It is in place before the send, so
    // early steps are not missed.
    script(
        "const deliver = window.__FAKTON_EVENT__; window.__sendSteps = [];"
        "window.__FAKTON_EVENT__ = (name, payload) => {"
        "  if (name === 'ksef:send-progress') window.__sendSteps.push(JSON.parse(payload).step);"
        "  deliver(name, payload); };");
    // This is the invoice that seed() moved to the queue, so it needs no finalizing first.
    const json sent = invoke("ksef_send_invoice", {{"invoiceId", queued_id}});
    ASSERT_EQ(sent["ok"], true) << sent;
    EXPECT_EQ(sent["v"]["ksef_status"], "accepted") << sent;
    EXPECT_FALSE(sent["v"]["ksef_number"].is_null());
    EXPECT_TRUE(eventually([] { return !script("return window.__sendSteps;").empty(); }));
    // The token must not be written to the log, neither when it is saved nor when it is used.
    EXPECT_EQ(app_log().find("test-ksef-token"), std::string::npos);
}

// The stored theme is applied by the document's start script before anything draws: the
// policy admits that script by its hash, and broken JSON in the entry only costs a warning.
TEST_F(Desktop, TheStartScriptPaintsTheStoredThemeFirst) {
    // The marker lives on the old window object and is gone once the new document has loaded.
    // Without it the wait could be met by the old page, whose shell is still drawn just after
    // reload() is called.
    const auto reload_with = [](const json& entry) {
        script(
            "localStorage.setItem('invoices-theme', arguments[0]); window.__beforeReload = true; location.reload();",
            json::array({entry}));
        const bool drawn =
            eventually([] { return script("return window.__beforeReload === undefined;") == true && shell_drawn(); });
        // The reload threw away the record along with the window, so recording starts afresh.
        record_events();
        return drawn;
    };
    // The entry cannot be parsed, so the script falls back to the system's choice, which seed()
    // set to dark.
    ASSERT_TRUE(reload_with("{broken"));
    EXPECT_EQ(script("return document.documentElement.classList.contains('dark');"), true);
    EXPECT_TRUE(eventually([] { return driver_log().find("Early theme detection failed:") != std::string::npos; }, 5s))
        << driver_log().substr(0, 6000);
    // A script whose hash did not match the policy would leave this refusal in the driver's log.
    EXPECT_EQ(driver_log().find("Refused to execute"), std::string::npos) << driver_log();

    // The stored light theme has to win over the dark one that the system asks for.
    ASSERT_TRUE(reload_with(R"({"state":{"theme":"light"},"version":0})"));
    EXPECT_EQ(script("return document.documentElement.classList.contains('dark');"), false)
        << "the system prefers dark";
    EXPECT_EQ(script("return getComputedStyle(document.documentElement).backgroundColor;"), "rgb(250, 250, 250)");
    // Clears the entry so that the cases after this one follow the system again.
    script("localStorage.removeItem('invoices-theme');");
}

TEST_F(Desktop, PageSettingsAreFixedBeforeThePageRuns) {
    // Each attempt has a try of its own: on a frozen or read-only property an assignment is
    // silently ignored in sloppy code but throws in strict code, and either way the next attempt
    // has to run.
    const json seen = script(
        "const s = window.__FAKTON_SETTINGS__;"
        "try { s.feedbackUrl = 'https://elsewhere.example'; } catch (e) {}"
        "try { s.ksefPortal.test = 'https://elsewhere.example'; } catch (e) {}"
        "try { window.__FAKTON_SETTINGS__ = {feedbackUrl: 'https://elsewhere.example'}; } catch (e) {}"
        "try { delete window.__FAKTON_SETTINGS__; } catch (e) {}"
        "const now = window.__FAKTON_SETTINGS__;"
        "return [now.feedbackUrl, now.ksefPortal.test, now.ksefPortal.production, Object.isFrozen(now)];");
    // The first two values come from the variables set in SetUpTestSuite; none is set there for
    // the production portal, so its built-in address shows.
    EXPECT_EQ(seen, (json{feedback->address(), "http://127.0.0.1:9/portal-test", "https://ksef.mf.gov.pl/web/", true}));
}

TEST_F(Desktop, ThePolicyAdmitsTheFeedbackServiceAlone) {
    httplib::Server other;
    std::thread serving;
    std::atomic<int> reached = 0;
    // This server admits any origin, so if the page cannot fetch from it, the page's policy is the
    // reason and not a missing header, which would look the same to the page.
    other.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
        ++reached;
        response.set_header("Access-Control-Allow-Origin", "*");
        response.set_content("{}", "application/json");
    });
    const int other_port = test::serve_on_loopback(other, serving, "other");
    // Reduces a promise to 'passed' or 'refused', so that any reason for a rejection counts as a
    // refusal.
    const auto settle = [](const std::string& expression, const json& args) {
        return async_script(
            "const done = arguments[arguments.length - 1];"
            "Promise.resolve().then(() => " +
                expression + ").then(() => done('passed'), () => done('refused'));",
            args);
    };
    EXPECT_EQ(settle("fetch(arguments[0])", {"http://127.0.0.1:" + std::to_string(other_port) + "/"}), "refused");
    // Building a function from text needs the policy's leave for eval and throws without it.
    EXPECT_EQ(script("try { return new Function('return 1')(); } catch (e) { return 'refused'; }"), "refused");
    // A worker made from a blob has to fail. One that gives no sign within 2 s counts as refused
    // too, so the case cannot hang.
    EXPECT_EQ(
        settle("new Promise((ok, no) => { const w = new Worker(URL.createObjectURL(new Blob(['postMessage(1)'])));"
               " w.onmessage = ok; w.onerror = no; setTimeout(no, 2000); })",
               json::array()),
        "refused");
    // fetch also resolves on an HTTP error, so the status is checked and thrown to turn such an
    // answer into 'refused'.
    EXPECT_EQ(settle("fetch(arguments[0], {method: 'POST', headers: {'content-type': 'application/json'},"
                     " body: JSON.stringify({message: 'Działa'})}).then(r => { if (!r.ok) throw r.status; })",
                     {feedback->address() + "/api/feedback"}),
              "passed");
    // Exactly one for the whole suite so far: no other case may post to the service before this
    // one.
    EXPECT_EQ(feedback->posts, 1);
    {
        std::lock_guard lock(feedback->mutex);
        EXPECT_EQ(feedback->origin_seen, "fakton://localhost");
    }
    // The forbidden request must not even leave the page; an unreadable answer alone would not be
    // enough.
    EXPECT_EQ(reached, 0);
    other.stop();
    serving.join();
}

TEST_F(Desktop, DialogsTakeQueuedAnswersThatJoinTheFileScope) {
    const fs::path outside = home->path() / "outside";
    fs::create_directories(outside / "folder");
    std::ofstream(outside / "picked.txt") << "wybrany";
    std::ofstream(outside / "other.txt") << "inny";
    std::ofstream(outside / "folder" / "inside.txt") << "w folderze";
    // Four answers for the four dialogs below, in this order: a file, a cancel, a folder, a file
    // to save. Adding or moving a dialog call means changing this list too.
    queue_dialog_answers(
        {(outside / "picked.txt").string(), nullptr, (outside / "folder").string(), (outside / "saved.txt").string()});

    EXPECT_EQ(page_call("page.shell.openDialog({title: 'Import', filters: [{name: 'TXT', extensions: ['txt']}]})"),
              (json{{"ok", true}, {"v", (outside / "picked.txt").string()}}));
    // The file became readable by being picked. Its neighbour in the same folder, tried next,
    // stays refused, since picking a file admits that file and not its folder.
    EXPECT_EQ(page_call("page.shell.readTextFile(arguments[0])", {(outside / "picked.txt").string()}),
              (json{{"ok", true}, {"v", "wybrany"}}));
    EXPECT_EQ(page_call("page.shell.readTextFile(arguments[0])", {(outside / "other.txt").string()})["ok"], false);

    EXPECT_EQ(page_call("page.shell.openDialog({title: 'Anulowany'})"), (json{{"ok", true}, {"v", nullptr}}));

    // Picking a folder does admit the files in it: inside.txt was not picked by name.
    EXPECT_EQ(page_call("page.shell.openDialog({directory: true})")["v"], (outside / "folder").string());
    EXPECT_EQ(page_call("page.shell.readTextFile(arguments[0])", {(outside / "folder" / "inside.txt").string()})["v"],
              "w folderze");

    // The queued answer decides the path, whatever default the page proposed. The file does not
    // exist yet; picking it to save only admits writing it.
    EXPECT_EQ(page_call("page.shell.saveDialog({defaultPath: 'a.txt'})")["v"], (outside / "saved.txt").string());
    EXPECT_EQ(page_call("page.shell.writeTextFile(arguments[0], 'zapisane')", {(outside / "saved.txt").string()})["ok"],
              true);
    EXPECT_EQ(test::read_text(outside / "saved.txt"), "zapisane");
    // The refusal has to come before the file is opened for writing, so no empty file may be left
    // behind.
    EXPECT_EQ(page_call("page.shell.writeTextFile(arguments[0], 'x')", {(outside / "unpicked.txt").string()})["ok"],
              false);
    EXPECT_FALSE(fs::exists(outside / "unpicked.txt"));
    EXPECT_NE(app_log().find("Okno dialogowe \"Import\" (automatyzacja)"), std::string::npos);
}

TEST_F(Desktop, OnlyWebAddressesReachTheDesktopHandler) {
    // Names ending in .invalid are reserved and do not resolve, so the address leads nowhere even
    // if something tried to open it.
    EXPECT_EQ(page_call("page.shell.openInBrowser(arguments[0])", {"https://fakton.invalid/pobierz"})["ok"], true);
    EXPECT_TRUE(eventually([] {
        const auto opened = opener->opened();
        return std::find(opened.begin(), opened.end(), "https://fakton.invalid/pobierz") != opened.end();
    }));
    const json refused = page_call("page.shell.openInBrowser(arguments[0])", {"mailto:biuro@fakton.invalid"});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_NE(refused["e"].get<std::string>().find("nie jest adresem strony WWW"), std::string::npos) << refused;
    // A wait of fixed length, since a hand-over that must not happen cannot be polled for. The
    // answer alone would not show that the handler was left alone.
    std::this_thread::sleep_for(500ms);
    for (const auto& line : opener->opened()) EXPECT_EQ(line.find("mailto:"), std::string::npos) << line;
}

TEST_F(Desktop, TheNotificationCentreKeepsTheNewestFiftyAcrossARestart) {
    // With 51 new entries and room for 50, the newest comes first: number 51 leads, number 2 ends
    // the list and number 1 has dropped out, along with whatever earlier cases left there.
    script("for (let i = 1; i <= 51; i++) window.__faktonPage.notify.info('Powiadomienie ' + i);");
    const std::string newest_and_oldest =
        "const items = window.__faktonPage.stores.notificationStore.getState().items;"
        "return [items.length, items[0].message, items[items.length - 1].message];";
    EXPECT_EQ(script(newest_and_oldest), (json{50, "Powiadomienie 51", "Powiadomienie 2"}));
    // Counts the toasts on view only; the page holds more of them, stacked behind, but shows three
    // at a time.
    const std::string visible_toasts =
        "return document.querySelectorAll('[data-sonner-toast][data-visible=\"true\"]').length;";
    EXPECT_TRUE(eventually([&] { return script(visible_toasts) == 3; }, 5s)) << script(visible_toasts);
    save_screenshot("toasts");
    // The new program loads a new page, so the shell has to be awaited and the recording started
    // again. The list being the same afterwards shows that it was stored and not just kept in
    // memory.
    restart();
    ASSERT_TRUE(eventually(shell_drawn, 20s));
    record_events();
    EXPECT_EQ(script(newest_and_oldest), (json{50, "Powiadomienie 51", "Powiadomienie 2"}));
    script("document.querySelector('[aria-label^=\"Notyfikacje\"]').click();");
    EXPECT_TRUE(eventually(
        [] { return script("return !!document.querySelector('[data-slot=\"notification-panel\"]');") == true; }));
    save_screenshot("notification-centre");
}

TEST_F(Desktop, UpdateAndAliasCommandsAnswerThePage) {
    const json status = invoke("cli_get_status");
    ASSERT_EQ(status["ok"], true) << status;
    EXPECT_EQ(status["v"]["installed_path"], nullptr);
    EXPECT_EQ(status["v"]["packaged"], false);
    // A build may come with or without the command line program, so the expected answer to the
    // installation depends on what the status reports.
    const bool shipped = !status["v"]["bundled_path"].is_null();
    const json install = invoke("cli_install");
    if (!shipped) {
        EXPECT_EQ(install, (json{{"ok", false}, {"e", "CLI nie jest dołączone do aplikacji"}}));
    } else {
        EXPECT_EQ(install["ok"], true) << install;
        // Takes the alias away again, so the installation does not outlast the case.
        EXPECT_EQ(invoke("cli_uninstall")["ok"], true);
    }
    // Updates come only through the verifying rows, never the updater plug-in.
    EXPECT_EQ(invoke("plugin:updater|download_and_install")["ok"], false);
    // The suite sets no address for an update server, so the check has to fail with that reason.
    // The whole answer is searched, whatever shape the error has.
    const json check = invoke("check_for_updates");
    EXPECT_EQ(check["ok"], false) << check;
    EXPECT_NE(check.dump().find("Nie ustawiono adresu serwera aktualizacji"), std::string::npos) << check;
}

// Screenshot mode for one case: FAKTON_E2E_SHOTS names a folder of the case's own.
class ScreenshotMode {
public:
    ScreenshotMode() {
        // The value is copied before the variable is replaced, as the pointer from getenv may not
        // survive setenv.
        if (const char* outer = std::getenv("FAKTON_E2E_SHOTS")) outer_ = outer;  // NOLINT(concurrency-mt-unsafe): no thread sets it
        ::setenv("FAKTON_E2E_SHOTS", folder_.path().c_str(), 1);  // NOLINT(concurrency-mt-unsafe): read on this thread only
    }
    // An unset variable is put back as unset rather than empty, so the later cases see what they
    // would have seen without this object.
    ~ScreenshotMode() {
        // NOLINTBEGIN(concurrency-mt-unsafe): read on this thread only
        if (outer_)
            ::setenv("FAKTON_E2E_SHOTS", outer_->c_str(), 1);
        else
            ::unsetenv("FAKTON_E2E_SHOTS");
        // NOLINTEND(concurrency-mt-unsafe)
    }
    // A copy would restore the variable a second time, possibly in the middle of another case.
    ScreenshotMode(const ScreenshotMode&) = delete;
    ScreenshotMode& operator=(const ScreenshotMode&) = delete;
    [[nodiscard]] fs::path shot(const std::string& name) const { return folder_.path() / (name + ".png.b64"); }

private:
    // Built before the constructor's body runs, so its path is there when the variable is set.
    test::TempDir folder_;
    std::optional<std::string> outer_;
};

// A page at rest draws nothing by itself (the tests draw it without compositing): the
// screenshot is still taken, of the whole page as shown, and leaves the page as it was.
TEST_F(Desktop, AScreenshotOfThePageAtRestIsTaken) {
    ASSERT_TRUE(eventually(shell_drawn));
    // Nothing left that moves: no toast, no running animation.
    const std::string still =
        "return [document.querySelectorAll('[data-sonner-toast]').length,"
        " document.getAnimations().filter(a => a.playState === 'running').map(a => a.animationName ?? 'script')];";
    // Both parts have to hold in the same look: [0, []] means no toast in the page and no running
    // animation.
    ASSERT_TRUE(eventually([&] { return script(still) == json::array({0, json::array()}); }, 20s)) << script(still);
    const ScreenshotMode mode;
    // Three a second apart: what the last case started has stopped drawing by the last.
    for (int shot = 0; shot < 3; ++shot) {
        std::this_thread::sleep_for(1s);
        // Each shot has the same name and replaces the one before, so the file examined below is
        // the last of the three.
        save_screenshot("at-rest");
    }
    ASSERT_TRUE(fs::exists(mode.shot("at-rest")));
    const auto png = crypto::base64_decode(test::read_text(mode.shot("at-rest")));
    ASSERT_TRUE(png) << png.error();
    // Drops only the last extension: at-rest.png.b64 becomes at-rest.png in the same folder.
    const fs::path file = mode.shot("at-rest").replace_extension();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    // The surface is released even when an assertion returns early. On failure cairo gives an
    // error surface instead of null, which is why the status is checked next.
    const std::shared_ptr<cairo_surface_t> image(cairo_image_surface_create_from_png(file.c_str()), cairo_surface_destroy);
    ASSERT_EQ(cairo_surface_status(image.get()), CAIRO_STATUS_SUCCESS);
    const json viewport = script("return [innerWidth, innerHeight];");
    // Width and height have to equal the page's viewport, one image pixel to one CSS pixel; a shot
    // of a part of the page would be smaller.
    EXPECT_EQ(json::array({cairo_image_surface_get_width(image.get()), cairo_image_surface_get_height(image.get())}), viewport);
    // The shell's parts, not one colour.
    cairo_surface_flush(image.get());
    const auto* pixels = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(image.get()));
    // The stride is in bytes and a pixel takes four, so this is the number of 32-bit values in the
    // buffer, any padding at the ends of rows included.
    const auto count = static_cast<std::size_t>(cairo_image_surface_get_stride(image.get()) / 4) *
                       static_cast<std::size_t>(cairo_image_surface_get_height(image.get()));
    EXPECT_TRUE(std::any_of(pixels, pixels + count, [&](std::uint32_t pixel) { return pixel != pixels[0]; }));
    // An outline left in the body's inline style would be a trace of the screenshot in the page.
    EXPECT_EQ(script("return document.body.style.outline;"), "");
}

// A screenshot that cannot be kept fails the case, saying which screenshot of which case and why.
TEST_F(Desktop, AScreenshotNotKeptFailsTheCaseWithTheReason) {
    // Replacing the variable below needs no clean-up of its own: this object still puts back the
    // value from before the case.
    const ScreenshotMode mode;
    // The parent exists and this folder does not, so the write has to fail for that reason alone.
    const fs::path missing = mode.shot("none").parent_path() / "no-such-folder";
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read on this thread only
    ::setenv("FAKTON_E2E_SHOTS", missing.c_str(), 1);
    // Passes only if the call inside reports exactly one non-fatal failure that contains this
    // text; that failure is then not counted against the case.
    EXPECT_NONFATAL_FAILURE(save_screenshot("lost"),
                            "The screenshot \"lost\" of Desktop.AScreenshotNotKeptFailsTheCaseWithTheReason was not "
                            "taken: it could not be written to " +
                                (missing / "lost.png.b64").string());
    // Failing must not create the folder either.
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(Desktop, ExitEmptiesTheWriteAheadLog) {
    const fs::path wal = data_dir / "fakton-production.db-wal";
    // The log has to exist while the program runs, or finding none after the exit would prove
    // nothing.
    ASSERT_TRUE(fs::exists(wal));
    const pid_t app = app_pid();
    ASSERT_GT(app, 0);
    ::kill(app, SIGTERM);
    // Signal 0 sends nothing and only asks whether the process exists. An ended process that its
    // parent has not yet collected still exists in this sense.
    EXPECT_TRUE(eventually([&] { return ::kill(app, 0) != 0; }, 10s));
    // Emptied, or removed with the last connection.
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0) << fs::file_size(wal);
}

// A page that never says "app:ready" (its web process is stopped before the page runs): the
// window shows itself 5 s after set-up; the late "app:ready" once the page runs still comes
// through.
TEST(StartFallback, TheWindowShowsWithoutReadyAfterFiveSeconds) {
    // Declared first and so destroyed last, after the clean-up below has ended the processes that
    // write into it.
    test::TempDir home;
    const fs::path log = home.path() / "data" / "pl.quell.fakton" / "logs" / "fakton-app.log";
    const auto started = std::chrono::steady_clock::now();
    // A session bus of its own, so that the suite's window does not take this start over.
    const pid_t session = spawn(
        {"/usr/bin/env", "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
         "XDG_CONFIG_HOME=" + (home.path() / "config").string(), "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
         "FAKTON_LOG=debug", "/usr/bin/dbus-run-session", "--", app_binary()},
        home.path() / "app.out");
    ASSERT_GT(session, 0);
    // The program is a descendant of the session started above, so its own process id has to be
    // found by name.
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
            // The names are matched as Linux keeps them, cut to 15 characters: WebKitWebProcess
            // has 16 and so appears without its last letter. Processes already on the list are not
            // stopped again, so this can be called over and over.
            if (name == "fakton-app") app = pid;
            if (name.starts_with("WebKitWebProces") &&
                std::find(stopped.begin(), stopped.end(), pid) == stopped.end()) {
                ::kill(pid, SIGSTOP);
                stopped.push_back(pid);
            }
        }
    };
    // The web process starts once set-up is done; the fallback is due 5 s after that.
    while (stopped.empty() && std::chrono::steady_clock::now() - started < 60s) {
        stop_web_processes();
        // The short pause is what lets the web process be caught before its page has had time to
        // run and report.
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_GT(app, 0);
    ASSERT_FALSE(stopped.empty()) << "no web process seen";
    const auto visible = [&] {
        // The search ends with code 0 only when it finds a visible window of the program.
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
        // The log is read on each 50th round, about ten times a second, while new web processes
        // are looked for on each round.
        if (round % 50 == 0 && test::read_text(log).find(fallback) != std::string::npos) break;
        std::this_thread::sleep_for(2ms);
    }
    const std::string seen = test::read_text(log);
    EXPECT_NE(seen.find(fallback), std::string::npos) << seen;
    EXPECT_EQ(seen.find(ready), std::string::npos) << "the stopped page still reported ready";
    // Four seconds and not five, because the five count from the end of set-up, a little before
    // the web process was seen. If that took 0.7 s, the fallback comes 4.3 s after stopped_at.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, 4s);
    EXPECT_TRUE(eventually(visible, 5s));

    // The list is kept, so the guard continues these processes once more at the end, which does
    // nothing to a process already running.
    for (pid_t pid : stopped) ::kill(pid, SIGCONT);
    EXPECT_TRUE(eventually([&] { return test::read_text(log).find(ready) != std::string::npos; }, 15s))
        << test::read_text(log);
}

}  // namespace
}  // namespace fakton::e2e
