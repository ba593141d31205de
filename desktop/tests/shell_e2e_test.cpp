// The page's shell in the real window: the dashboard against the database and the fake KSeF,
// shortcuts, zoom and theme across a restart, the unread badge and the launcher count, the
// company switcher, the update banner, feedback, the failure reports, and the window without
// a company or against the test environment.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_session.hpp"
#include "support/fake_updates.hpp"
#include "support/loopback_server.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A minisign public key in Base64 (its secret half was not kept): the update check needs one.
constexpr const char* kUpdateKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQkVFOTc1ODNDQzIxOUQ4NgpSV1NHblNITWczWHB2dkRTeTI0bi9MSi9iemplVH"
    "Q4d1lNaGRESUxDNzhaTmJMZjBhTUN4cndybQo=";
// The .invalid domain is reserved and does not resolve, so the banner case looks for this exact
// address in the opener's list and needs no real page behind it.
constexpr const char* kDownloadPage = "https://fakton.invalid/pobierz";
// This password and the KSeF token below are distinctive strings: the feedback case searches the
// log tail it receives for both, so neither may be a word the log could hold by chance.
constexpr const char* kSmtpPassword = "tajne-haslo-smtp-e2e";
constexpr const char* kKsefToken = "token-ksef-e2e-7731";

// A feedback service on the loopback answering the page's preflight for its origin, with the
// replies the test lines up, and the bodies it was sent.
struct FeedbackService {
    // The content type matters as much as the body: an HTML reply gives the page no JSON error to
    // quote, and its notice then names the HTTP status instead.
    struct Reply {
        int status;
        std::string body;
        std::string type;
    };
    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Guards replies and received, which the server's handler and the test's own thread both
    // touch. A test that fills replies directly has to take it as well.
    std::mutex mutex;
    // Consumed from the front, one per POST. Once the queue is empty a POST is answered with 200
    // and an empty JSON object.
    std::deque<Reply> replies;
    std::vector<json> received;

    // Both handlers are registered before the server starts to listen, so no request can arrive
    // ahead of its route. The port is known only after that last step, and address() depends on
    // it.
    FeedbackService() {
        server.Options("/api/feedback", [](const httplib::Request& request, httplib::Response& response) {
            if (request.get_header_value("Origin") == "fakton://localhost") {
                response.set_header("Access-Control-Allow-Origin", "fakton://localhost");
                response.set_header("Access-Control-Allow-Methods", "POST");
                response.set_header("Access-Control-Allow-Headers", "content-type");
            }
            response.status = 204;
        });
        server.Post("/api/feedback", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            // With exceptions switched off, a malformed body is recorded as a discarded JSON value
            // instead of throwing inside the handler, so it still counts as received.
            received.push_back(json::parse(request.body, nullptr, false));
            // The reply is copied before the pop, which would otherwise destroy it. With 500, 502
            // and 200 lined up, the third POST gets the 200 and a fourth would get the default.
            Reply reply = replies.empty() ? Reply{200, "{}", "application/json"} : replies.front();
            if (!replies.empty()) replies.pop_front();
            response.status = reply.status;
            // The real answer needs the header too, not just the preflight: without it the page
            // could not read the status or the body.
            response.set_header("Access-Control-Allow-Origin", "fakton://localhost");
            response.set_content(reply.body, reply.type);
        });
        port = test::serve_on_loopback(server, thread, "feedback");
    }
    // The handler captures this, so the listening loop has to end and its thread be joined before
    // the members go. Destroying a thread that is still joinable would also terminate the test
    // program.
    ~FeedbackService() {
        server.stop();
        thread.join();
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
    // Needs at least one received body, since back() on an empty vector is undefined; callers
    // first wait for a notice that follows an answer. It returns a copy, so the lock need not
    // outlive the call.
    json last() {
        std::lock_guard lock(mutex);
        return received.back();
    }
};

// Helpers shared by both suites below. They are static because SetUpTestSuite and the captureless
// lambdas passed to eventually() call them without a fixture object. Most ask once and return at
// once; waiting is left to the caller.
class ShellSession : public DesktopSession {
protected:
    // Drawn and listening: every subscription of the shell is made.
    static bool shell_drawn() {
        // The result is compared with true as JSON, so a null or another type counts as not drawn
        // and does not throw. That lets eventually() poll while the page is still loading.
        return script("return !!document.querySelector('[data-slot=\"shell\"][data-listening]');") == true;
    }
    // Reads the page's own store, not the address or the drawn content, so it tells where
    // navigation has led even before that page has finished drawing.
    static std::string page() { return script("return window.__faktonPage.stores.shellStore.getState().page;"); }
    // Returns the WebDriver id of the first match, or an empty string when nothing matches. Tests
    // use the empty string both to wait for an element and to assert that it is absent.
    static std::string element(const std::string& css) {
        const json found = command("/element", {{"using", "css selector"}, {"value", css}});
        // The fixed key under which the WebDriver standard wraps an element reference in JSON.
        constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";
        if (!found.is_object() || !found.contains(kElement)) return "";
        return found[kElement].get<std::string>();
    }
    // Clicks the first element of that kind whose text contains `text`.
    static bool click_text(const std::string& css, const std::string& text) {
        // A CSS selector cannot match by text, so the script marks the hit with an attribute, the
        // driver clicks the marked element, and the mark is removed so that the next call finds
        // its own hit. With no match the chain stops before the click and returns false, which
        // makes it usable inside eventually().
        return script(
                   "const hit = [...document.querySelectorAll(arguments[0])].find(e => e.textContent.includes(arguments[1]));"
                   "if (!hit) return false; hit.setAttribute('data-e2e-hit', '1'); return true;",
                   {css, text}) == true &&
               click("[data-e2e-hit]") &&
               script("document.querySelector('[data-e2e-hit]')?.removeAttribute('data-e2e-hit'); return true;") == true;
    }
    // The text goes through the driver as typed input, so the page's form sees the same events as
    // from a user. A missing field ends this helper with a fatal failure, but the calling test
    // runs on.
    static void type_into(const std::string& css, const std::string& text) {
        const std::string id = element(css);
        ASSERT_FALSE(id.empty()) << css;
        command("/element/" + id + "/value", {{"text", text}});
    }
    // Matches by substring over the notices the store still holds, including those of earlier
    // cases. For example "Synchronizacja zakończona" also counts "Synchronizacja zakończona — brak
    // nowych faktur".
    static int notices_with(const std::string& text) {
        return script(
                   "return window.__faktonPage.stores.notificationStore.getState().items"
                   ".filter(n => n.message.includes(arguments[0])).length;",
                   {text})
            .get<int>();
    }
    // Needed after a test changes the database or calls a command behind the page's back: the page
    // would otherwise keep showing its cached answers.
    static void refetch() { script("window.__faktonPage.queryClient.invalidateQueries();"); }
    // A real key press on the display: the window's accelerators see it before the page.
    static void press(const std::string& keys) {
        // The window is found by its exact title and activated first, and --sync waits until it is
        // active; the key then goes to whichever window has the focus. In the other order it could
        // land in another window.
        for (const std::vector<std::string>& argv :
             {std::vector<std::string>{"/usr/bin/xdotool", "search", "--name", "^Fakton$", "windowactivate", "--sync"},
              std::vector<std::string>{"/usr/bin/xdotool", "key", keys}}) {
            // The tool's output goes to a log in the test's home so that a failed exit status can
            // be explained in the assertion message.
            const pid_t typing = spawn(argv, home->path() / "xdotool.log");
            ASSERT_GT(typing, 0);
            EXPECT_EQ(wait_exit(typing, 10s), 0) << test::read_text(home->path() / "xdotool.log");
        }
    }
    // Ends the session and does not return until the program itself has gone, so the next suite
    // does not start beside a window that is still closing.
    static void stop_and_wait() {
        // Read before stop(), so the process can still be followed once the session has ended. A
        // value of 0 or less means there is nothing to wait for, and kill() with such a pid would
        // address a group of processes.
        const pid_t app = app_pid();
        stop();
        if (app <= 0) return;
        // Signal 0 delivers nothing and only tests whether the process exists. The program gets 5
        // seconds to leave by itself, then a SIGTERM and 10 seconds more.
        if (!eventually([&] { return ::kill(app, 0) != 0; }, 5s)) ::kill(app, SIGTERM);
        EXPECT_TRUE(eventually([&] { return ::kill(app, 0) != 0; }, 10s));
    }
};

// One window and one database serve all cases of this suite, and changes carry over: the dashboard
// and badge cases need both unread invoices, which the badge case then reduces to one. Cases
// therefore depend on the order they are written in, and one that leaves the page, company or
// theme changed should put it back.
class ShellWindow : public ShellSession {
protected:
    static void SetUpTestSuite() {
        // The servers come up before the program because their addresses are handed to it through
        // the environment, which a child process receives once, at its start.
        feedback = std::make_unique<FeedbackService>();
        updates = std::make_unique<test::FakeUpdates>();
        // Set before the window opens, so the update check at start finds no release; the banner
        // case begins by relying on that.
        updates->serve("/latest.json", 204, "");
        // NOLINTBEGIN(concurrency-mt-unsafe): set for the program the suite starts; the threads
        // of the feedback and update servers read no environment
        ::setenv("FAKTON_FEEDBACK_URL", feedback->address().c_str(), 1);
        ::setenv("FAKTON_UPDATE_BASE_URL", updates->base().c_str(), 1);
        ::setenv("FAKTON_UPDATE_CA_BUNDLE", updates->ca_bundle().c_str(), 1);
        ::setenv("FAKTON_UPDATE_PUBKEY", kUpdateKey, 1);
        ::setenv("FAKTON_UPDATE_MIRRORS", " ", 1);
        ::setenv("FAKTON_DOWNLOAD_PAGE_URL", kDownloadPage, 1);
        // Run as an AppImage, the one kind of installation the manifest's platform offers to.
        appimage = fs::temp_directory_path() / ("fakton-shell-" + std::to_string(::getpid()) + ".AppImage");
        ::setenv("APPIMAGE", appimage.c_str(), 1);
        // NOLINTEND(concurrency-mt-unsafe)
        // No periodic synchronisation of the window's own: one that ran when the sync case saves
        // its token would hold the company and then open the background prompt over the page.
        // The prompt's case sends the window the event itself.
        start([](const fs::path& dir) {
            // Dates are relative to today, so the counts hold on whatever day the suite runs.
            // Company 1 gets three issued invoices this month (30, 31, 34), one from three months
            // ago (35) and two unread received ones (32, 33). Invoice 33 is a draft but received,
            // so it does not count among the issued drafts. Company 2 has no invoices, which makes
            // a switch to it visible.
            seed_company(dir,
                         "INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false');"
                         "INSERT INTO company_config (id, company_name, nip, is_active, street, building_number, "
                         "postal_code, city, country_code, accent_color) VALUES (2, 'Druga Sp. z o.o.', '7740001454', "
                         "1, 'Krótka', '2', '30-001', 'Kraków', 'PL', 'teal');"
                         "INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, ksef_status, "
                         "invoice_type, document_kind, is_read) VALUES "
                         "(30, 1, 'issued', 'FV/30', date('now', 'localtime'), 'draft', 'VAT', 'invoice', 1),"
                         "(31, 1, 'issued', 'FV/31', date('now', 'localtime'), 'ready_to_send', 'VAT', 'invoice', 1),"
                         "(34, 1, 'issued', 'FV/34', date('now', 'localtime'), 'accepted', 'VAT', 'invoice', 1),"
                         "(32, 1, 'received', 'Z/32', date('now', 'localtime'), 'synced', 'VAT', 'invoice', 0),"
                         "(33, 1, 'received', 'Z/33', date('now', 'localtime'), 'draft', 'VAT', 'invoice', 0),"
                         "(35, 1, 'issued', 'FV/35', date('now', 'localtime', '-3 months'), 'draft', 'VAT', "
                         "'invoice', 1);");
        });
        ASSERT_TRUE(eventually(shell_drawn, 20s));
    }
    static void TearDownTestSuite() {
        // The program goes first, while the servers it talks to are still listening.
        stop_and_wait();
        // The other suite starts its program from this same test process and would inherit
        // whatever is left set here.
        for (const char* name : {"FAKTON_FEEDBACK_URL", "FAKTON_UPDATE_BASE_URL", "FAKTON_UPDATE_CA_BUNDLE",
                                 "FAKTON_UPDATE_PUBKEY", "FAKTON_UPDATE_MIRRORS", "FAKTON_DOWNLOAD_PAGE_URL", "APPIMAGE"})
            ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe): the servers' threads read no environment
        // Released here because static pointers would otherwise keep the servers and their threads
        // alive until the test process exits.
        updates.reset();
        feedback.reset();
    }

    // Returns the number drawn on a dashboard card, or -1 while the card or its value is missing.
    // Tests wait for a value of 0 or more, so a card not yet drawn is not mistaken for a zero. The
    // text must begin with a number, as std::stoi throws otherwise.
    static int card(const std::string& field) {
        const json text = script("return document.querySelector('[data-card=\"' + arguments[0] + '\"] [data-slot=\"card-value\"]')"
                                 "?.textContent ?? null;",
                                 {field});
        return text.is_string() ? std::stoi(text.get<std::string>()) : -1;
    }
    // Works out the expected number straight from the database, so the dashboard is checked
    // against an independent query. It is fixed to company 1, documents of kind invoice and the
    // current local month: 2026-03-01 becomes 2026-03 and is compared as text. The condition
    // passed in is appended as SQL and narrows this further.
    static int count(const std::string& where) {
        // A new read-only connection on each call sees what the program has committed so far and
        // cannot change it.
        SQLite::Database db((data_dir / "fakton-production.db").string(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT COUNT(*) FROM invoices WHERE company_id = 1 AND document_kind = 'invoice' AND "
                             "strftime('%Y-%m', issue_date) = strftime('%Y-%m', 'now', 'localtime') AND " +
                             where)
            .getInt();
    }
    // An absent badge reads as an empty string, which is how the tests recognise that nothing is
    // unread.
    static std::string badge() {
        const json text = script("return document.querySelector('[data-slot=\"unread-badge\"]')?.textContent ?? '';");
        return text.get<std::string>();
    }

    // Static because SetUpTestSuite fills them once for the whole suite, while googletest creates
    // a new fixture object for each case.
    static inline std::unique_ptr<FeedbackService> feedback;
    static inline std::unique_ptr<test::FakeUpdates> updates;
    static inline fs::path appimage;
};

TEST_F(ShellWindow, TheDashboardCountsTheMonthsInvoicesAndItsCardsOpenTheList) {
    // Both cards are awaited first, because the comparisons below read the page once and would see
    // -1 while it is loading.
    ASSERT_TRUE(eventually([] { return card("issued_this_month") >= 0 && card("drafts") >= 0; }));
    // With the seeded rows the four numbers are 3 issued, 2 received, 1 draft and 1 ready to send.
    EXPECT_EQ(card("issued_this_month"), count("direction = 'issued'"));
    EXPECT_EQ(card("received_this_month"), count("direction = 'received'"));
    EXPECT_EQ(card("drafts"), count("direction = 'issued' AND ksef_status = 'draft'"));
    EXPECT_EQ(card("ready_to_send"), count("direction = 'issued' AND ksef_status = 'ready_to_send'"));
    // A literal beside the query: if the page and count() both let the older invoice in, they
    // would agree on 4 and the comparison above would still pass.
    EXPECT_EQ(card("issued_this_month"), 3) << "the invoice of three months ago is not counted";
    // Drafts above 0 are drawn as a warning.
    const auto frame = [](const std::string& field) {
        return script("return getComputedStyle(document.querySelector('[data-card=\"' + arguments[0] + '\"]')).borderTopColor;",
                      {field});
    };
    // The two frames are compared with each other, not with a fixed colour, so a change of palette
    // does not break the check.
    EXPECT_NE(frame("drafts"), frame("issued_this_month")) << frame("drafts");
    save_screenshot("shell-dashboard-light");

    ASSERT_TRUE(click("[data-card=\"drafts\"]"));
    EXPECT_TRUE(eventually([] { return page() == "invoices"; }));
    // The card has to open the list already narrowed to issued documents. The list keeps its
    // filters in local storage, so the stored direction shows that the click set it.
    EXPECT_EQ(script("const s = JSON.parse(localStorage.getItem('invoices-display')).state; return s.direction;"), "issued");
    ASSERT_TRUE(click("nav[aria-label=\"Strony\"] [data-page=\"dashboard\"]"));
    EXPECT_TRUE(eventually([] { return page() == "dashboard"; }));
}

TEST_F(ShellWindow, ShortcutsWorkOutsideTextFieldsOnly) {
    // Shows that the accelerator works at all; otherwise the silence checked below could simply
    // mean that no key reaches the window.
    press("ctrl+6");
    EXPECT_TRUE(eventually([] { return page() == "settings"; }, 5s));
    // In a text field the keys belong to the field: neither the menu's accelerators nor the
    // page's own shortcuts act, and the field keeps what is typed.
    script("const probe = document.createElement('input'); probe.id = 'probe'; document.body.appendChild(probe); probe.focus();");
    // Gives the focus change time to take effect; no visible state tells when the shortcuts have
    // been handed over to the field.
    std::this_thread::sleep_for(300ms);
    // Pressed while the page is settings: ctrl+1 would lead to the dashboard and ctrl+n to a new
    // invoice, so a shortcut that still acted would show as a changed page.
    for (const char* keys : {"ctrl+1", "ctrl+2", "ctrl+6", "ctrl+n"}) press(keys);
    press("4");
    // That nothing happens cannot be polled for, so the test waits a fixed time before it looks.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(page(), "settings");
    // The plain 4 arrived in the field, and the ctrl combinations before it left no characters
    // there.
    EXPECT_EQ(script("return document.getElementById('probe').value;"), "4");
    // With the field gone the focus leaves it, and the shortcuts have to work again; the next
    // press proves it.
    script("document.getElementById('probe').remove();");
    press("ctrl+1");
    EXPECT_TRUE(eventually([] { return page() == "dashboard"; }, 5s));

    // One step up from 100% gives 110%. The zoom is left that way, and the restart case later
    // reads it as the value to be kept.
    press("ctrl+equal");
    EXPECT_TRUE(eventually([] { return script("return document.documentElement.style.fontSize;") == "110%"; }, 5s));
    // The theme at this point may be either one, so the test checks that the shortcut flips it and
    // not which one results.
    const bool dark_before = script("return document.documentElement.classList.contains('dark');") == true;
    press("ctrl+shift+d");
    EXPECT_TRUE(eventually(
        [&] { return script("return document.documentElement.classList.contains('dark');") == !dark_before; }, 5s));
}

TEST_F(ShellWindow, NewOpensThePagesOwnFormOrANewInvoice) {
    // Serves for the shortcut and for the dashboard's button alike: both have to end with the same
    // contractor form on screen.
    const auto form_open = [] { return !element("#contractor-form").empty(); };
    press("ctrl+3");
    ASSERT_TRUE(eventually([] { return page() == "contractors"; }, 5s));
    // The form must be closed beforehand, or the check after the key press would prove nothing.
    EXPECT_FALSE(form_open());
    press("ctrl+n");
    EXPECT_TRUE(eventually(form_open, 5s));
    EXPECT_EQ(page(), "contractors");
    press("ctrl+1");
    ASSERT_TRUE(eventually([] { return page() == "dashboard"; }, 5s));
    // The dashboard has no form of its own, so here the same shortcut leads to a new invoice,
    // while on the contractors page it stayed on that page.
    press("ctrl+n");
    EXPECT_TRUE(eventually([] { return page() == "invoice-create"; }, 5s));
    ASSERT_TRUE(click("nav[aria-label=\"Strony\"] [data-page=\"dashboard\"]"));
    // Retried because the button exists only once the dashboard has been drawn again; click_text
    // returns false until then.
    ASSERT_TRUE(eventually([] { return click_text("button", "Dodaj kontrahenta"); }));
    EXPECT_TRUE(eventually([] { return page() == "contractors"; }));
    EXPECT_TRUE(eventually(form_open));
    ASSERT_TRUE(click("nav[aria-label=\"Strony\"] [data-page=\"dashboard\"]"));
    EXPECT_TRUE(eventually([] { return page() == "dashboard"; }));
}

// Unsaved changes hold a page switch until the user leaves them; closing the question stays.
TEST_F(ShellWindow, UnsavedChangesAskBeforeThePageChanges) {
    press("ctrl+3");
    ASSERT_TRUE(eventually([] { return page() == "contractors"; }, 5s));
    // Looks for the question's own wording, so another dialog that happens to be open does not
    // count.
    const auto asking = [] {
        return script("return [...document.querySelectorAll('[role=\"dialog\"]')].some(d => d.textContent.includes("
                      "'Masz niezapisane zmiany. Czy na pewno chcesz wyjść?'));") == true;
    };
    // The page is marked as changed through its store, which spares the test from filling in a
    // form; the guard looks at this flag and not at the fields.
    script("window.__faktonPage.stores.navigationGuard.getState().setDirty(true);");
    press("ctrl+1");
    ASSERT_TRUE(eventually(asking, 5s));
    // Closing the question must leave both the page and the flag as they were. The second ctrl+1
    // proves the latter, because the question comes up again.
    press("Escape");
    EXPECT_TRUE(eventually([&] { return !asking(); }));
    EXPECT_EQ(page(), "contractors");
    press("ctrl+1");
    ASSERT_TRUE(eventually(asking, 5s));
    ASSERT_TRUE(click_text("[role=\"dialog\"] button", "Wyjdź bez zapisywania"));
    EXPECT_TRUE(eventually([] { return page() == "dashboard"; }));
    // Leaving without saving has to clear the flag, or the next page switch, in this case or a
    // later one, would be held by the same question.
    EXPECT_EQ(script("return window.__faktonPage.stores.navigationGuard.getState().isDirty;"), false);
}

TEST_F(ShellWindow, ZoomAndThemeAreKeptAcrossARestart) {
    // Set explicitly, so the result does not depend on which theme the shortcut case left behind.
    script("window.__faktonPage.stores.themeStore.getState().setTheme('dark');");
    // Run after the shortcut case this is 110%. The value is read and not written as a literal, so
    // the comparison also holds when the case runs alone.
    const json scale = script("return document.documentElement.style.fontSize;");
    restart();
    ASSERT_TRUE(eventually(shell_drawn, 20s));
    EXPECT_EQ(script("return document.documentElement.style.fontSize;"), scale);
    EXPECT_EQ(script("return document.documentElement.classList.contains('dark');"), true);
    ASSERT_TRUE(eventually([] { return card("drafts") >= 0; }));
    save_screenshot("shell-dashboard-dark");
    // Brings zoom and theme back to 100% and light, since the cases that follow share this window.
    press("ctrl+0");
    EXPECT_TRUE(eventually([] { return script("return document.documentElement.style.fontSize;") == "100%"; }, 5s));
    script("window.__faktonPage.stores.themeStore.getState().setTheme('light');");
}

TEST_F(ShellWindow, DeletingAnUnreadInvoiceLowersTheBadgeAndTheLauncherCount) {
    // The two seeded received invoices, 32 and 33, are the unread ones; the issued invoices are
    // stored as read.
    ASSERT_TRUE(eventually([] { return badge() == "2"; })) << badge();
    // The count is also part of the label that screen readers announce, so it has to follow the
    // badge.
    EXPECT_EQ(script("return document.querySelector('[data-page=\"invoices\"]').getAttribute('aria-label');"),
              "Faktury (2 nieprzeczytanych)");
    const fs::path monitor_log = home->path() / "dbus-badge.log";
    const pid_t monitor =
        spawn({"/usr/bin/dbus-monitor", "--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'"},
              monitor_log);
    // The bus does not replay signals, so the monitor must be subscribed before the deletion sends
    // one.
    std::this_thread::sleep_for(300ms);
    // The command goes straight to the program and not through the page's list, so the badge has
    // to follow the program's change without a click in the page.
    EXPECT_EQ(invoke("delete_invoice", {{"id", 33}}), (json{{"ok", true}, {"v", nullptr}}));
    EXPECT_TRUE(eventually([] { return badge() == "1"; })) << badge();
    // dbus-monitor prints the launcher's count as a typed value, so one remaining unread invoice
    // appears as "int64 1".
    EXPECT_TRUE(eventually([&] { return test::read_text(monitor_log).find("int64 1") != std::string::npos; }, 5s))
        << test::read_text(monitor_log);
    // The monitor runs until it is told to stop. The check matters because kill() with -1 would
    // signal every process this user is allowed to signal.
    if (monitor > 0) {
        ::kill(monitor, SIGTERM);
        wait_exit(monitor, 2s);
    }
}

TEST_F(ShellWindow, TheCompanySwitcherSwitchesAndEverythingFollows) {
    ASSERT_TRUE(click("[data-slot=\"company-switcher\"]"));
    ASSERT_TRUE(eventually([] { return script("return document.querySelectorAll('[role=\"option\"]').length;") == 2; }));
    save_screenshot("shell-company-list");
    ASSERT_TRUE(click_text("[role=\"option\"]", "Druga Sp. z o.o."));
    EXPECT_TRUE(eventually([] { return notices_with("Przełączono na firmę: Druga Sp. z o.o.") == 1; }));
    EXPECT_TRUE(eventually([] {
        return script("return document.querySelector('[data-slot=\"company-switcher\"]').textContent;")
                   .get<std::string>()
                   .find("NIP: 7740001454") != std::string::npos;
    }));
    // The second company has no invoices, so the card falls from 3 to 0 and the badge disappears
    // altogether.
    EXPECT_TRUE(eventually([] { return card("issued_this_month") == 0 && badge().empty(); }));
    EXPECT_EQ(script("return document.querySelectorAll('[data-slot=\"company-list\"]').length;"), 0) << "the list closed";

    // Switches back, as the remaining cases expect company 1 to be the active one. The text
    // "Firma" does not occur in the second company's name, so it picks the right option.
    ASSERT_TRUE(click("[data-slot=\"company-switcher\"]"));
    ASSERT_TRUE(eventually([] { return click_text("[role=\"option\"]", "Firma"); }));
    EXPECT_TRUE(eventually([] { return card("issued_this_month") == 3; }));
}

TEST_F(ShellWindow, TheDashboardSynchronisesWithKsef) {
    // The fake KSeF has to expect the very token that the program is given in the next step.
    ksef->set_ksef_token(kKsefToken);
    EXPECT_EQ(invoke("ksef_save_token", {{"token", kKsefToken}}), (json{{"ok", true}, {"v", nullptr}}));
    // The token was saved behind the page's back, and the button is awaited only after the page
    // has asked again.
    refetch();
    ASSERT_TRUE(eventually([] { return !element("[data-slot=\"dashboard-sync\"]").empty(); }));
    // Every text the button shows while the synchronisation runs.
    script(
        "window.__labels = []; const button = document.querySelector('[data-slot=\"dashboard-sync\"]');"
        "new MutationObserver(() => window.__labels.push(button.textContent))"
        ".observe(button, {childList: true, subtree: true, characterData: true});");
    // The queue's run at the window's start may still hold the company: the button is pressed
    // again after each "busy" answer, as the user would.
    const std::string busy = "Trwa synchronizacja w tle. Spróbuj za chwilę.";
    // Gives up after 20 presses and stops pressing as soon as a run has finished, because another
    // press would start a second run and break the count of exactly one below.
    for (int attempt = 0; attempt < 20 && notices_with("Synchronizacja zakończona") == 0; ++attempt) {
        // Busy notices pile up in the store, so an answer to this press shows only as an increase:
        // after two earlier ones, the third is the new one.
        const auto busy_before = notices_with(busy);
        ASSERT_TRUE(click("[data-slot=\"dashboard-sync\"]"));
        ASSERT_TRUE(eventually(
            [&] { return notices_with("Synchronizacja zakończona") == 1 || notices_with(busy) > busy_before; }, 30s))
            << "the press went unanswered; the latest notices: "
            << script("return JSON.stringify(window.__faktonPage.stores.notificationStore.getState().items.slice(0, 3));");
        // Leaves the background run a second to finish; without the pause the 20 attempts could be
        // used up while it still holds the company.
        if (notices_with(busy) > busy_before) std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(eventually([] { return notices_with("Synchronizacja zakończona") == 1; }, 30s))
        << script("return JSON.stringify(window.__faktonPage.stores.notificationStore.getState().items.slice(0, 3));");
    // Checks the full wording as well: the run ended without new invoices and says so.
    EXPECT_EQ(notices_with("Synchronizacja zakończona — brak nowych faktur"), 1);
    // The running label may last only a moment and polling could miss it, so it is looked for
    // among the texts the observer recorded.
    EXPECT_NE(script("return JSON.stringify(window.__labels);").get<std::string>().find("Synchronizowanie"),
              std::string::npos);
    EXPECT_TRUE(eventually([] {
        return script("return document.querySelector('[data-slot=\"dashboard-sync\"]').textContent;") ==
               "Synchronizuj KSeF";
    }));
    // The count of running operations has to return to zero after the busy answers too, or the
    // page would go on believing that work is under way.
    EXPECT_EQ(script("return window.__faktonPage.stores.ksefStore.getState().activeOps;"), 0);
}

TEST_F(ShellWindow, TheUpdateBannerOffersAndFallsBackToTheDownloadPage) {
    // The answer at start was "no update": no banner.
    ASSERT_TRUE(eventually([] { return !updates->seen().empty(); }, 15s)) << app_log();
    // Allows the page time to act on the answer, as the absence of a banner cannot be polled for.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(element("[data-slot=\"update-banner\"]").empty());

    // This manifest names the platform the test runs on, so the banner can offer to install.
    // Nothing is downloaded from its address, because the manifest is replaced before the click.
    updates->serve("/latest.json", 200,
                   R"({"version":"99.0.0","notes":"Nowy eksport\nPoprawki","platforms":{"linux-x86_64":)"
                   R"({"url":"https://127.0.0.1:1/p","size":1,"signature":"s"}}})");
    // The page looks for updates when it loads, so a reload is enough to make it see the new
    // manifest.
    script("location.reload();");
    ASSERT_TRUE(eventually([] { return !element("[data-slot=\"update-banner\"]").empty(); }, 20s));
    EXPECT_NE(script("return document.querySelector('[data-slot=\"update-banner\"]').textContent;")
                  .get<std::string>()
                  .find("Nowa wersja 99.0.0"),
              std::string::npos);
    EXPECT_NE(script("return document.querySelector('[data-slot=\"update-banner\"]').textContent;")
                  .get<std::string>()
                  .find("Pobierz i zainstaluj"),
              std::string::npos);
    save_screenshot("shell-update-banner");
    // Meanwhile the release left this platform: the program cannot install it and offers the
    // download page.
    updates->serve("/latest.json", 200, R"({"version":"99.0.0","notes":"Nowy eksport","platforms":{}})");
    // The first press tries to install and fails, since the release no longer lists this platform.
    // That turns the banner's offer into the download page, which the second press opens.
    ASSERT_TRUE(click("[data-slot=\"update-banner\"]"));
    // The text ends with a colon and a space because the program's own reason follows it and is
    // left open here.
    EXPECT_TRUE(eventually([] { return notices_with("Nie udało się zainstalować aktualizacji: ") == 1; }));
    EXPECT_TRUE(eventually([] {
        return script("return document.querySelector('[data-slot=\"update-banner\"]').textContent;")
                   .get<std::string>()
                   .find("Otwórz stronę pobierania") != std::string::npos;
    }));
    ASSERT_TRUE(click("[data-slot=\"update-banner\"]"));
    EXPECT_TRUE(eventually([] {
        // The suite's opener records what it is asked to open, so no browser starts. The address
        // is searched for in the whole list because other entries may be there too.
        const auto opened = opener->opened();
        return std::find(opened.begin(), opened.end(), kDownloadPage) != opened.end();
    }));
}

TEST_F(ShellWindow, FeedbackReachesTheServiceAndItsAnswersAreShown) {
    // Saves a mail password, so that its absence from the log tail checked further down means
    // something. Whatever the form would hold has to be given, with null for the templates that
    // are not set.
    ASSERT_EQ(invoke("smtp_save_config", {{"payload",
                                           {{"host", "127.0.0.1"},
                                            {"port", 2525},
                                            {"encryption", "none"},
                                            {"username", "biuro"},
                                            {"password", kSmtpPassword},
                                            {"sender_email", "biuro@firma.invalid"},
                                            {"sender_name", "Firma"},
                                            {"enabled", true},
                                            {"auto_send_after_ksef", false},
                                            {"template_subject_pl", nullptr},
                                            {"template_body_pl", nullptr},
                                            {"template_subject_en", nullptr},
                                            {"template_body_en", nullptr},
                                            {"template_subject_de", nullptr},
                                            {"template_body_de", nullptr}}}})["ok"],
              true);
    {
        // The server's handler takes from this queue under the same lock. The block releases it
        // before the page sends anything; the handler would otherwise wait for the test while the
        // test waits for the notice.
        std::lock_guard lock(feedback->mutex);
        // Three presses of the send button get these in order: an error with its own text, an
        // error without JSON, and an acceptance that reports delivery by mail.
        feedback->replies = {{500, R"({"error":"Baza niedostępna"})", "application/json"},
                             {502, "<html>Bad gateway</html>", "text/html"},
                             {200, R"({"fallback":"email"})", "application/json"}};
    }
    ASSERT_TRUE(click("button[aria-label=\"Kontakt\"]"));
    ASSERT_TRUE(eventually([] { return click_text("[role=\"menuitem\"]", "Zgłoś błąd"); }))
        << script("return document.body.innerHTML.slice(-3000);");
    ASSERT_TRUE(eventually([] { return !element("[data-slot=\"feedback-dialog\"] input[name=\"title\"]").empty(); }));
    type_into("[data-slot=\"feedback-dialog\"] input[name=\"title\"]", "Eksport się zawiesza");
    type_into("[data-slot=\"feedback-dialog\"] textarea[name=\"body\"]", "Po kliknięciu eksportu nic się nie dzieje.");
    save_screenshot("shell-feedback");
    ASSERT_TRUE(click_text("[data-slot=\"feedback-dialog\"] button", "Wyślij zgłoszenie"));
    // The 500 carries a JSON error, so the notice quotes its text; the 502 in the next step
    // carries HTML, so the notice falls back to the status number.
    EXPECT_TRUE(eventually([] { return notices_with("Nie udało się wysłać zgłoszenia: Baza niedostępna") == 1; }));
    ASSERT_TRUE(click_text("[data-slot=\"feedback-dialog\"] button", "Wyślij zgłoszenie"));
    EXPECT_TRUE(eventually([] { return notices_with("Nie udało się wysłać zgłoszenia: HTTP 502") == 1; }));
    // After a failure the dialog stays open with its fields filled, which is why the same button
    // could send a second time without any typing.
    EXPECT_EQ(feedback->count(), 2u);
    // This is the body of the second send, the latest one received so far. Both sends came from
    // the same untouched form.
    const json first = feedback->last();
    EXPECT_EQ(first["type"], "bug");
    // What the user did not give or agree to must be left out of the body altogether, not sent
    // empty: no address was typed and the log box is not ticked yet.
    EXPECT_FALSE(first.contains("email"));
    EXPECT_FALSE(first["context"].contains("logTail"));
    // Compared with a literal, so this line has to change together with the program's version
    // number.
    EXPECT_EQ(first["context"]["appVersion"], "0.19.1");
    EXPECT_EQ(first["context"]["ksefEnvironment"], "production");

    // Ticking the box is the user's consent to attach the log, and the third send is the one that
    // carries it.
    ASSERT_TRUE(click("[data-slot=\"feedback-dialog\"] input[name=\"includeLogs\"]"));
    ASSERT_TRUE(click_text("[data-slot=\"feedback-dialog\"] button", "Wyślij zgłoszenie"));
    EXPECT_TRUE(eventually([] { return notices_with("administrator został powiadomiony mailem") == 1; }));
    EXPECT_TRUE(eventually([] { return element("[data-slot=\"feedback-dialog\"]").empty(); })) << "the dialog closed";
    const json with_logs = feedback->last();
    ASSERT_TRUE(with_logs["context"]["logTail"].is_string()) << with_logs;
    const std::string tail = with_logs["context"]["logTail"];
    EXPECT_FALSE(tail.empty());
    // The token was saved by the synchronisation case and the password at the top of this one, so
    // the program has handled both before this log was read. Neither may have been written to it.
    for (const char* secret : {kKsefToken, kSmtpPassword, "enc1:"}) EXPECT_EQ(tail.find(secret), std::string::npos) << secret;
    // The newest errors first, those of this test among them.
    EXPECT_EQ(with_logs["context"]["notifications"][0]["message"], "Nie udało się wysłać zgłoszenia: HTTP 502");
}

TEST_F(ShellWindow, TheLastSynchronisationsFailuresShowAboveThePageWithAHeldOneHidable) {
    {
        // A second connection beside the program's own. The block closes it before the page is
        // asked to read again.
        SQLite::Database db((data_dir / "fakton-production.db").string(), SQLite::OPEN_READWRITE);
        // The program may be writing at this moment; this waits up to 10 seconds for the lock
        // instead of failing at once.
        db.setBusyTimeout(10000);
        // Two tables feed one banner: the failures of the last run, one row per company, and the
        // held ones, one row per file. The insert into the first handles an existing row because
        // the synchronisation case may have left one for company 1.
        db.exec(
            "INSERT INTO ksef_last_sync_failures (company_id, synced_at, failures_json) VALUES (1, '2026-03-01 09:30:00', "
            "'[{\"kind\":\"retry\",\"ksef_number\":null,\"file_name\":null,\"invoice_number\":null,"
            "\"counterparty_name\":null,\"message\":\"Paczka eksportu wygasła\",\"details\":\"HTTP 410\"}]') "
            "ON CONFLICT(company_id) DO UPDATE SET synced_at = excluded.synced_at, failures_json = excluded.failures_json;"
            "INSERT INTO ksef_held_sync_failures (company_id, file_name, failure_json) VALUES (1, "
            "'5260250274-20260301-AB12CD-EF.xml', '{\"kind\":\"needs_app_update\",\"ksef_number\":"
            "\"5260250274-20260301-AB12CD-EF\",\"file_name\":\"5260250274-20260301-AB12CD-EF.xml\",\"invoice_number\":"
            "\"FV/7/2026\",\"counterparty_name\":\"Dostawca S.A.\",\"message\":\"Nieobsługiwana wersja schematu\","
            "\"details\":null}');");
    }
    refetch();
    ASSERT_TRUE(eventually([] { return click_text("button", "Pokaż szczegóły"); }));
    const std::string banner = script("return document.querySelector('[role=\"status\"]').textContent;");
    // One failure from each table gives the total of 2, divided into one that needs the program
    // changed and one to be retried.
    EXPECT_NE(banner.find("zgłosiła 2 problemy: 1 wymaga poprawki w aplikacji, 1 do ponowienia."), std::string::npos)
        << banner;
    ASSERT_TRUE(eventually([] { return script("return document.querySelectorAll('[role=\"dialog\"] section').length;") == 2; }));
    // The order counts too: the failure that needs a change in the program comes before the one to
    // be retried, although it was stored last.
    EXPECT_EQ(script("return [...document.querySelectorAll('[role=\"dialog\"] section h3')].map(h => h.textContent);"),
              (json{"Wymaga poprawki w aplikacji (1)", "Do ponowienia (1)"}));
    save_screenshot("shell-sync-failures");
    // Hiding applies to the held failure alone: its section goes and the one to be retried stays.
    ASSERT_TRUE(click_text("[role=\"dialog\"] button", "Ukryj"));
    EXPECT_TRUE(eventually([] { return script("return document.querySelectorAll('[role=\"dialog\"] section').length;") == 1; }));
    SQLite::Database db((data_dir / "fakton-production.db").string(), SQLite::OPEN_READONLY);
    // The row must be gone from the database and not just from the screen, or the failure would
    // return with the next read.
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM ksef_held_sync_failures").getInt(), 0);
    ASSERT_TRUE(click_text("[role=\"dialog\"] button", "Zamknij"));
    EXPECT_TRUE(eventually([] { return element("[role=\"dialog\"]").empty(); }));
}

// The send queue waits for company data: a banner above every page leads to the company.
TEST_F(ShellWindow, ABlockedSendQueueShowsItsReasonAboveThePage) {
    {
        SQLite::Database db((data_dir / "fakton-production.db").string(), SQLite::OPEN_READWRITE);
        db.setBusyTimeout(10000);
        // Written directly to the table, so the program knows nothing of it; the page learns of it
        // from the event sent next.
        db.exec("INSERT INTO ksef_send_queue_blockers (company_id, recorded_at, reason) VALUES (1, '2026-03-01 09:00:00', "
                "'Brak kodu pocztowego firmy.')");
    }
    // Plays the program's part by calling the page's event entry point. The payload is passed as
    // JSON text, hence the dump().
    script("window.__FAKTON_EVENT__('ksef:queue-blocker-changed', arguments[0]);",
           {json{{"company_id", 1}, {"blocker", {{"reason", "Brak kodu pocztowego firmy."}}}}.dump()});
    ASSERT_TRUE(eventually([] { return !element("[data-slot=\"send-queue-blocker\"]").empty(); }));
    EXPECT_NE(script("return document.querySelector('[data-slot=\"send-queue-blocker\"]').textContent;")
                  .get<std::string>()
                  .find("Brak kodu pocztowego firmy. Po uzupełnieniu danych wysyłka ruszy sama przy następnej "
                        "synchronizacji z KSeF."),
              std::string::npos);
    // The same event also raises a notice, exactly one, beside the lasting banner.
    EXPECT_EQ(notices_with("Dokumenty \"Do wysłania\" czekają na uzupełnienie danych firmy. Brak kodu pocztowego firmy."), 1);
    ASSERT_TRUE(click_text("[data-slot=\"send-queue-blocker\"] button", "Otwórz dane firmy"));
    EXPECT_TRUE(eventually([] { return page() == "settings"; }));
    {
        // The row and the page's knowledge of it are cleared separately, so that the banner goes
        // now and a later read does not bring it back.
        SQLite::Database db((data_dir / "fakton-production.db").string(), SQLite::OPEN_READWRITE);
        db.setBusyTimeout(10000);
        db.exec("DELETE FROM ksef_send_queue_blockers");
    }
    script("window.__FAKTON_EVENT__('ksef:queue-blocker-changed', arguments[0]);",
           {json{{"company_id", 1}, {"blocker", nullptr}}.dump()});
    EXPECT_TRUE(eventually([] { return element("[data-slot=\"send-queue-blocker\"]").empty(); }));
    ASSERT_TRUE(click("nav[aria-label=\"Strony\"] [data-page=\"dashboard\"]"));
}

// The one-time question about background work, after a clean background run: answered "only
// while open", it is recorded and closes.
TEST_F(ShellWindow, TheBackgroundPromptAsksOnceAndRecordsTheAnswer) {
    // Describes a clean background run: signed in, three new invoices, no failures, not aborted
    // and not requested by the user. It is a lambda because the case sends the identical event
    // twice.
    const auto background_done = [] {
        script("window.__FAKTON_EVENT__('ksef:background-sync-done', arguments[0]);",
               {json{{"company_id", 1}, {"authenticated", true}, {"new_invoices", 3}, {"updated_invoices", 0},
                     {"failures", json::array()}, {"aborted", nullptr}, {"requested", false}}
                    .dump()});
    };
    background_done();
    ASSERT_TRUE(eventually([] { return !element("[data-slot=\"background-prompt\"]").empty(); }))
        << invoke("background_prompt_status");
    EXPECT_NE(script("return document.querySelector('[data-slot=\"background-prompt\"]').textContent;")
                  .get<std::string>()
                  .find("Od uruchomienia Fakton pobrała 3 nowe faktury"),
              std::string::npos);
    // Checked before the second event is sent, which may raise a notice with the same text.
    EXPECT_EQ(notices_with("Zsynchronizowano 3 nowe faktury"), 1);
    save_screenshot("shell-background-prompt");
    ASSERT_TRUE(click_text("[data-slot=\"background-prompt\"] button", "Tylko gdy Fakton jest otwarta"));
    EXPECT_TRUE(eventually([] { return element("[data-slot=\"background-prompt\"]").empty(); }));
    // Asks the program and not the page, which shows that the answer was stored and the dialog not
    // merely closed.
    EXPECT_EQ(invoke("background_prompt_status")["v"]["show"], false);
    // Asked once per start: another clean run asks nothing.
    background_done();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(element("[data-slot=\"background-prompt\"]").empty());
}

// The menu's start and stop of the daemon: a refusal of the host is shown as its own text.
TEST_F(ShellWindow, TheDaemonMenuShowsTheHostsRefusal) {
    // The wording of the refusal depends on the machine, so it is first obtained by a direct call
    // and then expected, word for word, from the menu's path.
    const json direct = invoke("daemon_stop");
    // An unknown command would also answer with ok false, and the case would then pass without
    // ever reaching the daemon's code.
    ASSERT_EQ(direct["e"].dump().find("Command not found"), std::string::npos) << "the router has no daemon_stop row: " << direct;
    ASSERT_EQ(direct["ok"], false) << "no daemon runs under the test" << direct;
    script("window.__FAKTON_EVENT__('action:daemon-stop', 'null');");
    // The error comes either as a plain string or as an object with a message; the page has to
    // show the text in both forms.
    const std::string text = direct["e"].is_string() ? direct["e"].get<std::string>() : direct["e"]["message"].get<std::string>();
    EXPECT_TRUE(eventually([&] { return notices_with(text) >= 1; })) << text;
}

// Without any company, and against the test environment.
class BareShellWindow : public ShellSession {
protected:
    static void SetUpTestSuite() {
        start([](const fs::path& dir) {
            // Creating the pool makes the production database without adding a company, which is
            // the state this suite starts from.
            auto pool = db::create_pool(dir, records::KsefEnvironment::production);
            ASSERT_TRUE(pool) << pool.error();
        });
        ASSERT_TRUE(eventually(shell_drawn, 20s));
    }
    static void TearDownTestSuite() { stop_and_wait(); }
    static bool warning_open() {
        return script("return !!document.querySelector('[data-slot=\"test-environment-warning\"]');") == true;
    }
};

TEST_F(BareShellWindow, WithoutACompanyTheSettingsOpenAndEveryPageWarns) {
    // Nobody pressed anything: without a company the program opens the settings by itself, on the
    // companies tab.
    EXPECT_TRUE(eventually([] { return page() == "settings"; }));
    EXPECT_TRUE(eventually([] {
        return script("return document.querySelector('[role=\"tab\"][data-tab=\"companies\"]')?.getAttribute('aria-selected');") ==
               "true";
    }));
    EXPECT_NE(script("return document.querySelector('[data-slot=\"company-switcher\"]').textContent;")
                  .get<std::string>()
                  .find("Brak firmy"),
              std::string::npos);
    // Each of the three presses has to be refused with one notice, so the count is exactly 3 and
    // the page remains settings.
    for (const char* entry : {"dashboard", "invoices", "recurring"})
        ASSERT_TRUE(click(std::string("nav[aria-label=\"Strony\"] [data-page=\"") + entry + "\"]"));
    EXPECT_TRUE(eventually([] { return notices_with("Najpierw utwórz firmę w ustawieniach.") == 3; }));
    EXPECT_EQ(page(), "settings");
    save_screenshot("shell-no-company");
}

TEST_F(BareShellWindow, AFileTheViewerCannotOpenSaysWhatIsMissingAndWhereTheFileIs) {
    // The suite's opener takes web pages, PDF and images; nothing is registered for these. The
    // bytes are binary: a text would be opened as text/plain by any editor of the machine. Both
    // lie in the preview folder, which the program writes; a file elsewhere is not opened at all.
    const fs::path previews = home->path() / "cache" / "pl.quell.fakton" / "preview" / "0a1b";
    fs::create_directories(previews);
    const fs::path unknown = previews / "zestawienie.fakton-nieznany";
    // The length is given because the first byte is zero and would end an ordinary C string. Four
    // binary bytes and the five characters of " dane" make 9.
    std::ofstream(unknown, std::ios::binary) << std::string("\x00\x01\x02\xff dane", 9);
    // Lies in the permitted folder but is never created, so the refusal must be about the missing
    // file and not about its place.
    const fs::path gone = previews / "usunięty.pdf";
    // The opposite case: the file exists and is of a type the opener accepts, but it lies outside
    // the preview folder, so its place alone is the reason for refusal.
    const fs::path planted = home->path() / "podrzucony.pdf";
    std::ofstream(planted) << "%PDF";
    // No program for the type is no failure: the answer names the folder the file lies in.
    EXPECT_EQ(invoke("open_file_in_viewer", {{"path", unknown.string()}}),
              (json{{"ok", true}, {"v", {{"opened", false}, {"folder", previews.string()}}}}));
    const std::pair<fs::path, std::string> cases[] = {
        {gone, "Nie udało się otworzyć pliku: nie ma takiego pliku (mógł zostać przeniesiony albo usunięty): " +
                   gone.string()},
        {planted, "Nie udało się otworzyć pliku: program otwiera tylko pliki, które sam zapisał (pobrane dokumenty i "
                  "podglądy), a tego nie zapisał: " +
                      planted.string()},
    };
    // Taken before the refused calls and compared afterwards: a refusal must also mean that
    // nothing was handed to the opener, not merely that an error came back.
    const auto opened_before = opener->opened();
    for (const auto& [path, refusal] : cases)
        EXPECT_EQ(invoke("open_file_in_viewer", {{"path", path.string()}}), (json{{"ok", false}, {"e", refusal}}));
    EXPECT_EQ(opener->opened(), opened_before);
}

TEST_F(BareShellWindow, TheTestEnvironmentIsWarnedAboutOncePerStart) {
    EXPECT_FALSE(warning_open()) << "production";
    ASSERT_EQ(invoke("switch_environment", {{"environment", "test"}})["ok"], true);
    // The reload counts as a new start for the page, and the warning is tied to the start.
    script("location.reload();");
    ASSERT_TRUE(eventually(warning_open, 20s));
    EXPECT_NE(script("return document.querySelector('[data-slot=\"test-environment-warning\"]').textContent;")
                  .get<std::string>()
                  .find("Ostrzeżenie — środowisko testowe"),
              std::string::npos);
    EXPECT_EQ(script("return document.querySelector('[data-slot=\"environment-label\"]').textContent;"), "Test");
    save_screenshot("shell-test-environment");
    ASSERT_TRUE(click_text("[data-slot=\"test-environment-warning\"] button", "Rozumiem, kontynuuj"));
    EXPECT_TRUE(eventually([] { return !warning_open(); }));
    // Makes the page read the environment again without a reload; the warning that was already
    // confirmed must not come back.
    refetch();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(warning_open()) << "the same start";
    script("location.reload();");
    EXPECT_TRUE(eventually(warning_open, 20s)) << "the next start";
    // The window is shared with the cases that follow, so the environment is put back to
    // production.
    ASSERT_EQ(invoke("switch_environment", {{"environment", "production"}})["ok"], true);
}

// The page is painted on the CPU: its process holds no GL context of the compositor, whose
// layers under a software GL held some 200 MB more for a long list. The suite's environment
// leaves that to the program.
TEST_F(BareShellWindow, ThePageIsPaintedWithoutTheCompositorsGlLayers) {
    ASSERT_EQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), nullptr) << "the environment would decide it, not the program";
    std::string maps;
    // Linux cuts process names to 15 characters, so WebKitWebProcess appears without its last
    // letter. The maps file of that process lists the libraries it has loaded.
    for (const auto& [pid, name] : descendants(app_pid()))
        if (name.find("WebKitWebProces") != std::string::npos)
            maps = test::read_text(fs::path("/proc") / std::to_string(pid) / "maps");
    // Without this, an unread and therefore empty list would satisfy the check below, which
    // expects a library to be absent.
    ASSERT_NE(maps.find("libwebkit"), std::string::npos) << "no page process read";
    EXPECT_EQ(maps.find("libGLESv2"), std::string::npos);
}

// The process that draws the page dies (here killed, as a crash in its drawing ends it): the
// window loads the page again in a new one rather than staying blank, three times a minute;
// the fourth time the user is told to start the program again. The driver gives up its
// session with the page's process, so the new pages are seen in the program's log, and this
// is the suite's last case.
TEST_F(BareShellWindow, APageWhoseProcessDiedIsLoadedAgain) {
    // Looked up anew on each call, since every crash brings a process with another pid. It returns
    // -1 while there is none, which must not reach kill(), where it would address every process
    // this user may signal.
    const auto page_process = [] {
        for (const auto& [pid, name] : descendants(app_pid()))
            if (name.find("WebKitWebProces") != std::string::npos) return pid;
        return pid_t{-1};
    };
    for (int crash = 1; crash <= 3; ++crash) {
        SCOPED_TRACE(crash);
        const pid_t killed = page_process();
        ASSERT_GT(killed, 0);
        // Only text written after this point is searched. Otherwise the messages of the first
        // crash would satisfy the checks of the second.
        const std::size_t before = app_log().size();
        ASSERT_EQ(::kill(killed, SIGKILL), 0);
        // The page of the new process announces itself as every page does.
        EXPECT_TRUE(eventually([&] {
            const std::string log = app_log().substr(before);
            const auto at = log.find("Proces strony okna uległ awarii; strona zostaje wczytana ponownie");
            // The search for the ready message starts where the crash message was found, so the
            // new page must have announced itself after the crash.
            return at != std::string::npos && log.find("app:ready otrzymano ponownie", at) != std::string::npos;
        }, 20s)) << app_log().substr(before);
        // Waits for a process with another pid, so the next round kills the new page process and
        // not the one already dying.
        ASSERT_TRUE(eventually([&] { return page_process() > 0 && page_process() != killed; }));
    }
    const std::size_t before = app_log().size();
    // The fourth crash counts only if it falls within a minute of the others, so nothing slow
    // should be added to the loop above.
    ASSERT_EQ(::kill(page_process(), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] {
        return app_log().substr(before).find("po raz czwarty w ciągu minuty; strona nie zostanie wczytana ponownie") !=
               std::string::npos;
    })) << app_log().substr(before);
    std::string dialog;
    EXPECT_TRUE(eventually([&] {
        // The search prints one window id per line and nothing while there is no such window, so
        // non-empty output means that the message is on screen.
        dialog = run_program({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Okno nie może wyświetlić programu$"});
        return !dialog.empty();
    }));
    // The message is a window of its own, outside the page: taken by its id for a person to look at.
    if (const char* shots = std::getenv("FAKTON_E2E_SHOTS"); shots != nullptr && !dialog.empty() && fs::exists("/usr/bin/xwd"))
        run_program({"/usr/bin/xwd", "-id", dialog.substr(0, dialog.find('\n')), "-silent", "-out",
                     (fs::path(shots) / "shell-page-keeps-crashing.xwd").string()});
    // The program must outlive its page, as it is the one that shows the message.
    EXPECT_GT(app_pid(), 0) << "the window left with its page";
}

}  // namespace
}  // namespace fakton::e2e
