// The invoices page of fakton-app with one company of 10,000 and of 100,000 invoices, run
// inside a display of its own:
//   desktop/tests/with_display.sh build/bench/bench_invoices_page [RUNS] [INVOICES...]
//
// For each size, in the same window:
// 0. The page alone, first: a fresh document's first visit, three searches, un-filters and tab
//    switches and ten returns, before any call of this program's own; the web processes' sizes
//    after the first visit and after all of it, beside the bare window's (item 5).
// 1. Baseline: the bare `list_invoices` round trip, the page's own arguments posted straight
//    to the window's message bridge and the reply parsed, nothing drawn; with the reply's
//    size in bytes (what crosses the bridge).
//    Then the whole list as the page asked for it before it held only the ids and the rows on
//    screen: by column, its rows made the records' objects again.
// 2. The page: a fresh load of the invoices page, from the moment its list query calls
//    `list_invoices` to the first frame with rows painted, as the page's own performance
//    marks give it ("invoices:list-call", "invoices:list-painted"), read through WebDriver.
//    The sidebar's entry is taken once the reads the fresh document starts with are done, so
//    that the page's call meets a back-end as idle as the bare call does; the bare call goes
//    first in every other round. Printed beside it, outside the span: from the click to the
//    page's call (its script part, when not read yet, and the page's first render).
// 3. A return: from the dashboard back to the invoices page (the page already loaded once in
//    this document), from the click to the first frame with rows drawn.
// "Painted" is the task queued from the frame's callbacks: it runs once that frame is drawn.
// 4. The search: a term typed into the search field a key every 150 ms, from the last key to
//    the first frame that shows only the matching rows; beside it the bare search round trip
//    (the page's call with the term as its free text). Then the search cleared, to the frame
//    with the whole list again ("un-filter"), and a switch of the direction tab to
//    "Wystawione" and back to "Wszystkie", each to its first frame of rows; the first of each
//    in the document apart (the first time meets no cached answer), the medians of the rest.
// 5. Memory after ten such visits: resident size of fakton-app and of its web processes, and
//    of these their anonymous pages and their mapped files apart; beside them, read at the same
//    moment, the web processes of a bare window (a GTK window of the same size with a web view
//    showing an empty page, run by this program beside the window since the size's start): the
//    floor any such window holds, so that the page's own share is the difference.
// Medians of RUNS (default 5) rounds each; the sizes 10,000 and 100,000 unless others are given.
// With the first visit, the bytes of every answer the bridge carried from the click to the
// first painted rows.
// FAKTON_E2E_SHOTS names a folder for a screenshot of the page after each size's first visit.
// --benchmark_format=json prints the figures as Google Benchmark does. FAKTON_BENCH_APP names
// another fakton-app to measure instead of this build's (an earlier build, for a same-run comparison).

#include <SQLiteCpp/Database.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/count_arg.hpp"
#include "support/desktop_session.hpp"
#include "support/figure_report.hpp"
#include "support/invoice_list_fixture.hpp"

extern char** environ;

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The baseline window (this program run with --bare-window): the window's size as fakton-app
// opens it, an empty page that says "ready" on standard output once it is shown.
void on_ready_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    std::printf("ready\n");
    (void)std::fflush(stdout);
}

int bare_window() {
    gtk_init(nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "ready");
    g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready_message), nullptr);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    // Drawn as fakton-app draws its page, without the compositor's GL layers, so that the
    // difference between the two is the page's own.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(view, "<!doctype html><script>webkit.messageHandlers.ready.postMessage('ready')</script>",
                              "about:blank");
    gtk_main();
    return 0;
}

// The bare window as a child of this program, from its "ready" on; ended with the object.
class BareWindow {
public:
    BareWindow() {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("the bare window: no pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string self = fs::canonical("/proc/self/exe").string();
        std::string flag = "--bare-window";
        char* argv[] = {const_cast<char*>(self.c_str()), flag.data(), nullptr};
        const int spawned = posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            throw std::runtime_error("the bare window did not start");
        }
        // Its "ready", within a minute.
        std::string line;
        pollfd watch{.fd = out[0], .events = POLLIN, .revents = 0};
        while (line.find("ready") == std::string::npos && poll(&watch, 1, 60'000) > 0) {
            char buffer[256];
            const ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got <= 0) break;
            line.append(buffer, static_cast<std::size_t>(got));
        }
        close(out[0]);
        if (line.find("ready") == std::string::npos) {
            end();
            throw std::runtime_error("the bare window did not show its page");
        }
    }
    BareWindow(const BareWindow&) = delete;
    BareWindow& operator=(const BareWindow&) = delete;
    ~BareWindow() { end(); }
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    void end() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
    }
    pid_t pid_ = 0;
};

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values.empty() ? 0 : values[values.size() / 2];
}

// The arguments the page sends for the list of every direction without filters.
const char* const kPageArguments =
    "{direction: null, ksefStatuses: null, invoiceNumberSearch: null, contractorSearch: null, subjectSearch: null,"
    " freeText: null, valueFrom: null, valueTo: null, onlyUnpaid: null, onlyOutsideKsef: null, showAllUnits: null,"
    " onlyWhitelistAlerts: null}";

struct Figure : fakton::e2e::DesktopSession {
    void TestBody() override {}
    static void use_program(const char* path) { program = path; }

    struct Row {
        int invoices;
        double bare_ms;
        double page_ms;
        double bytes;
        double rows_shown;
        double return_ms;
        double app_mb;
        double web_mb;
        double web_anon_mb;
        double web_file_mb;
        double bare_web_mb;
        double bare_web_anon_mb;
        double alone_web_mb;
        double alone_web_anon_mb;
        double alone_bare_web_mb;
        double alone_bare_web_anon_mb;
        double first_web_mb;
        double arrive_ms;
        double parse_ms;
        double answer_ms;
        double click_ms;
        double table_ms;
        double table_bytes;
        double table_arrive_ms;
        double table_parse_ms;
        double table_records_ms;
        double search_ms;
        double search_call_ms;
        double search_reply_ms;
        double bare_search_ms;
        double search_rows;
        double unfilter_first_ms;
        double unfilter_ms;
        double tab_first_ms;
        double tab_ms;
        double visit_bytes;
    };

    // A script's answer that is not the array asked for ends the run with what came instead.
    static json expect_array(json answer, const char* what) {
        if (!answer.is_array()) {
            throw std::runtime_error(
                std::string(what) + ": the page answered " + answer.dump().substr(0, 2000) + " (marks " +
                script("return performance.getEntriesByType('mark').map(m => [m.name, m.startTime]);").dump() + ")");
        }
        return answer;
    }

    // VmRSS of one process in MB, or another line of its status (RssAnon, RssFile); 0 when it
    // is gone.
    static double resident_mb(pid_t pid, const std::string& field = "VmRSS:") {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (!line.starts_with(field)) continue;
            const auto digits = line.find_first_not_of(" \t", field.size());
            double kb = 0;
            if (digits != std::string::npos) std::from_chars(line.data() + digits, line.data() + line.size(), kb);
            return kb / 1024.0;
        }
        return 0;
    }

    // From the dashboard back to the invoices page: click to the frame with rows, in ms.
    static double return_visit() {
        script("document.querySelector('nav button[data-page=\"dashboard\"]')?.click();");
        fakton::e2e::eventually(
            [] { return script("return !!document.querySelector('[data-page=\"dashboard\"][data-slot=\"page\"]');") == true; },
            30s);
        const json ms = async_script(
            "const done = arguments[arguments.length - 1]; const t0 = performance.now();"
            "document.querySelector('nav button[data-page=\"invoices\"]').click();"
            "const frame = () => document.querySelector('tr[data-invoice-id]') ? setTimeout(() => done(performance.now() - t0), 0) :"
            "  (performance.now() - t0 > 120000 ? done(-1) : requestAnimationFrame(frame));"
            "requestAnimationFrame(frame);");
        if (!ms.is_number())
            throw std::runtime_error("return to the page: the page answered " + ms.dump().substr(0, 2000));
        return ms.get<double>();
    }

    // A fresh document, its first reads (the dashboard's) done.
    static void fresh_document() {
        script("window.__before_reload = true; location.reload();");
        fakton::e2e::eventually(
            [] {
                return script("return !window.__before_reload && !!document.querySelector('nav button[data-page=\"invoices\"]');") ==
                       true;
            },
            30s);
        fakton::e2e::eventually([] { return script("return window.__faktonPage?.queryClient.isFetching() === 0;") == true; },
                                30s);
        // Then the page's own start-up work (the parts of its script it reads ahead, the
        // invoices page's first): until no task has held the page for 500 ms, so that neither
        // call shares the page with it.
        const json quiet = async_script(
            "const done = arguments[arguments.length - 1]; const start = performance.now();"
            "let last = start, quietSince = start;"
            "const tick = () => { const now = performance.now(); if (now - last > 25) quietSince = now; last = now;"
            "  if (now - quietSince >= 500) done(true); else if (now - start > 20000) done(false); else setTimeout(tick, 5); };"
            "setTimeout(tick, 5);");
        if (quiet != true) std::fprintf(stderr, "the page was still busy 20 s after its first reads\n");
    }

    // The bare call: [ms, reply bytes, rows, reply arrives ms, JSON.parse ms, records ms]. As a
    // table, the call the page makes: the message asks for the page's form of a long list (its
    // columns, `listForm`; a build without it, the table) and its records are made as the page
    // makes them (a build that answers with the objects gives those, 0 ms).
    static json bare_call(bool table = false, const std::string& arguments = kPageArguments) {
        return expect_array(
            async_script(std::string("const done = arguments[arguments.length - 1]; const ipc = window.__faktonIpc;"
                                     "const t0 = performance.now();"
                                     "const message = {cmd: 'list_invoices', ") +
                         (table ? "form: ipc.listForm ?? 'table', " : "") + "args: " + arguments +
                         "}; (ipc.answerText ? ipc.answerText(message) : window.webkit.messageHandlers.fakton.postMessage(message))"
                         ".then(raw => { const t1 = performance.now(); const text = String(raw); const value = JSON.parse(text);"
                         " const t2 = performance.now(); let rows = value.ok ? value.value : null;"
                         " if (rows && !Array.isArray(rows)) rows = ipc.listRecords ? ipc.listRecords(rows) : ipc.tableRecords(rows);"
                         " const t3 = performance.now();"
                         " done([t3 - t0, new TextEncoder().encode(text).length, rows ? rows.length : -1,"
                         " t1 - t0, t2 - t1, t3 - t2]); });"),
            table ? "the table call" : "the bare call");
    }

    // The terms the search figure types, one a round, so that none is answered from the page's
    // cache: each the number of one invoice of the second year (the fixture numbers a size's
    // invoices 0 to size - 1, the second year from the middle on), whatever the size.
    static std::string search_term(int invoices, int run) {
        return "2025/" + std::to_string(invoices * 543 / 10'000) + std::to_string(run % 10);
    }

    // From the last of `term`'s keys (typed a key every 150 ms into the search field) to the
    // first frame whose rows all hold it; with its parts: from the last key to the page's call,
    // and the call to its answer.
    struct SearchTimes {
        double answer_ms;
        double call_ms;
        double reply_ms;
    };
    static SearchTimes type_search(const std::string& term) {
        const json ms = async_script(
            "const [term] = arguments; const done = arguments[arguments.length - 1];"
            "const input = document.querySelector('input[aria-label=\"Szukaj faktur\"]');"
            "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
            "input.focus(); let typed = 0; let last = 0;"
            "const shown = () => { const rows = [...document.querySelectorAll('tr[data-invoice-id]')];"
            "  return rows.length > 0 && rows.every(r => r.textContent.includes(term)); };"
            "const at = n => { const marks = performance.getEntriesByName(n); return marks.length ? marks[marks.length - 1].startTime : NaN; };"
            "const frame = () => shown() ? setTimeout(() => done([performance.now() - last,"
            "  at('invoices:list-call') - last, at('invoices:list-answer') - at('invoices:list-call')]), 0) :"
            "  (performance.now() - last > 60000 ? done(-1) : requestAnimationFrame(frame));"
            "const key = () => { typed += 1; set.call(input, term.slice(0, typed));"
            "  input.dispatchEvent(new Event('input', {bubbles: true})); last = performance.now();"
            "  if (typed < term.length) setTimeout(key, 150); else requestAnimationFrame(frame); };"
            "key();",
            json::array({term}));
        if (!ms.is_array() || ms.size() != 3 || !ms[0].is_number())
            throw std::runtime_error("the search: the page answered " + ms.dump().substr(0, 2000));
        // A mark missing (NaN reads as null) counts as 0: the split is printed, not compared.
        const auto part = [&](std::size_t i) { return ms[i].is_number() ? ms[i].get<double>() : 0.0; };
        return {part(0), part(1), part(2)};
    }

    // From an action `act` (a script's statements) to the first frame whose rows meet `shown`
    // (an expression over `rows`, the drawn rows, an array).
    static double until_rows(const std::string& act, const std::string& shown, const char* what) {
        const json ms = async_script(
            "const done = arguments[arguments.length - 1]; const t0 = performance.now();" + act +
            "const shown = () => { const rows = [...document.querySelectorAll('tr[data-invoice-id]')];"
            " return rows.length > 0 && (" + shown + "); };"
            "const frame = () => shown() ? setTimeout(() => done(performance.now() - t0), 0) :"
            "  (performance.now() - t0 > 60000 ? done(-1) : requestAnimationFrame(frame));"
            "requestAnimationFrame(frame);");
        if (!ms.is_number() || ms.get<double>() < 0)
            throw std::runtime_error(std::string(what) + ": the page answered " + ms.dump().substr(0, 2000));
        return ms.get<double>();
    }

    static double clear_search(const std::string& term) {
        return until_rows(
            "const input = document.querySelector('input[aria-label=\"Szukaj faktur\"]');"
            "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '');"
            "input.dispatchEvent(new Event('input', {bubbles: true}));",
            "!rows.every(r => r.textContent.includes(" + json(term).dump() + "))", "the search cleared");
    }

    // A click on the direction tab `label`, to the frame whose rows are of that tab.
    static double switch_tab(const char* label, const std::string& shown) {
        return until_rows(std::string("[...document.querySelectorAll('[aria-label=\"Kierunek faktur\"] button')]"
                                      ".find(b => b.textContent.trim() === '") +
                              label + "').click();",
                          shown, label);
    }

    static void search_figures(Row& row, int runs) {
        const int invoices = row.invoices;
        std::vector<double> search;
        std::vector<double> search_call;
        std::vector<double> search_reply;
        std::vector<double> unfilter;
        std::vector<double> tabs;
        for (int run = 0; run < runs; ++run) {
            const std::string term = search_term(invoices, run);
            const SearchTimes times = type_search(term);
            search.push_back(times.answer_ms);
            search_call.push_back(times.call_ms);
            search_reply.push_back(times.reply_ms);
            // Settled: the page's later work for the answer is done before the next action.
            std::this_thread::sleep_for(500ms);
            const double cleared = clear_search(term);
            if (run == 0) row.unfilter_first_ms = cleared; else unfilter.push_back(cleared);
            std::this_thread::sleep_for(500ms);
            const double issued = switch_tab("Wystawione", "rows.every(r => r.textContent.includes('FV/'))");
            if (run == 0) row.tab_first_ms = issued; else tabs.push_back(issued);
            std::this_thread::sleep_for(500ms);
            tabs.push_back(switch_tab("Wszystkie", "rows.some(r => r.textContent.includes('ZAK/'))"));
            std::this_thread::sleep_for(500ms);
        }
        std::vector<double> bare;
        for (int run = 0; run < runs; ++run) {
            // Terms the page has not asked for, as the page's search meets the back end.
            std::string arguments = kPageArguments;
            arguments.replace(arguments.find("freeText: null"), 14, "freeText: " + json(search_term(invoices, run + runs)).dump());
            const json trip = bare_call(true, arguments);
            row.search_rows = trip[2].get<double>();
            bare.push_back(trip[0].get<double>());
        }
        row.search_ms = median(search);
        row.search_call_ms = median(search_call);
        row.search_reply_ms = median(search_reply);
        row.bare_search_ms = median(bare);
        row.unfilter_ms = median(unfilter);
        row.tab_ms = median(tabs);
    }

    // Resident size of the web processes under `parent`: [all, anonymous, mapped files] in MB.
    static std::array<double, 3> web_processes_mb(pid_t parent) {
        std::array<double, 3> sizes{};
        for (const auto& [pid, name] : fakton::e2e::descendants(parent))
            if (name.find("WebKit") != std::string::npos) {
                sizes[0] += resident_mb(pid);
                sizes[1] += resident_mb(pid, "RssAnon:");
                sizes[2] += resident_mb(pid, "RssFile:");
            }
        return sizes;
    }

    // For a person to look at: the list scrolled to its middle and to its foot, each once no
    // row in view waits for its invoice (outside every figure).
    static void scrolled_shots(int invoices) {
        for (const auto& [name, place] :
             {std::pair{"middle", "area.scrollHeight / 2"}, std::pair{"foot", "area.scrollHeight"}}) {
            const bool drawn = fakton::e2e::eventually(
                [&] {
                    return script(std::string("const area = document.querySelector('[data-slot=\"invoice-scroll\"]');"
                                              "area.scrollTop = ") +
                                  place +
                                  "; const box = area.getBoundingClientRect();"
                                  "const inView = r => { const b = r.getBoundingClientRect(); return b.bottom > "
                                  "box.top && b.top < box.bottom; };"
                                  "return ![...area.querySelectorAll('tr[data-pending-id]')].some(inView) &&"
                                  " [...area.querySelectorAll('tr[data-invoice-id]')].some(inView);") == true;
                },
                30s);
            if (!drawn) std::fprintf(stderr, "the list scrolled to its %s drew no rows within 30 s\n", name);
            save_screenshot("invoices-page-" + std::to_string(invoices) + "-" + name);
        }
        script("document.querySelector('[data-slot=\"invoice-scroll\"]').scrollTop = 0;");
    }

    // The page alone, before any call of this program's own (whose replies are the page's
    // list again, as objects, and stay in the web process's heap): a fresh document, the
    // first visit, then the search, the un-filter and the tabs three times and ten returns.
    // The web processes' sizes after the first visit, and after all of it beside the bare
    // window's.
    static void page_alone(Row& row, pid_t bare) {
        fresh_document();
        script("document.querySelector('nav button[data-page=\"invoices\"]')?.click();");
        if (!fakton::e2e::eventually(
                [] { return script("return performance.getEntriesByName('invoices:list-painted').length;") == 1; }, 120s))
            throw std::runtime_error("the page alone: no rows painted");
        std::this_thread::sleep_for(3s);
        row.first_web_mb = web_processes_mb(app_pid())[0];
        for (int run = 0; run < 3; ++run) {
            const std::string term = search_term(row.invoices, 20 + run);
            (void)type_search(term);
            std::this_thread::sleep_for(500ms);
            (void)clear_search(term);
            std::this_thread::sleep_for(500ms);
            (void)switch_tab("Wystawione", "rows.every(r => r.textContent.includes('FV/'))");
            std::this_thread::sleep_for(500ms);
            (void)switch_tab("Wszystkie", "rows.some(r => r.textContent.includes('ZAK/'))");
            std::this_thread::sleep_for(500ms);
        }
        for (int visit = 0; visit < 10; ++visit) (void)return_visit();
        std::this_thread::sleep_for(3s);
        const auto web = web_processes_mb(app_pid());
        const auto floor = web_processes_mb(bare);
        row.alone_web_mb = web[0];
        row.alone_web_anon_mb = web[1];
        row.alone_bare_web_mb = floor[0];
        row.alone_bare_web_anon_mb = floor[1];
    }

    static Row measure(int invoices, int runs) {
        const BareWindow bare_window;
        start([invoices](const fs::path& dir) {
            seed_company(dir);
            SQLite::Database db((dir / "fakton-production.db").string(), SQLite::OPEN_READWRITE);
            fakton::bench::fill_company_invoices(db, 1, invoices);
        });
        Row row{};
        row.invoices = invoices;
        page_alone(row, bare_window.pid());
        std::vector<double> bare;
        std::vector<double> page;
        std::vector<double> shown;
        std::vector<double> arrive;
        std::vector<double> parse;
        std::vector<double> answered;
        std::vector<double> clicked;
        std::vector<double> table;
        std::vector<double> table_arrive;
        std::vector<double> table_parse;
        std::vector<double> table_records;
        std::vector<double> visit_bytes;
        for (int run = 0; run < runs; ++run) {
            // The two calls take turns at going first, so neither always meets what the other
            // left warm.
            fresh_document();
            const bool bare_first = run % 2 == 1;
            const json first_trip = bare_first ? bare_call() : json();
            // Every answer's text the bridge carries from the click on, counted as it arrives.
            script(
                "const handler = window.webkit.messageHandlers.fakton; window.__visitBytes = 0;"
                "if (!handler.__counted) { const post = handler.postMessage.bind(handler); handler.__counted = true;"
                "  const count = text => { window.__visitBytes += new TextEncoder().encode(String(text)).length; };"
                "  handler.postMessage = m => post(m).then(r => { count(r); return r; },"
                "    e => { count(e instanceof Error ? e.message : e); throw e; }); }");
            script("window.__clicked = performance.now(); document.querySelector('nav button[data-page=\"invoices\"]')?.click();");
            const bool painted = fakton::e2e::eventually(
                [] { return script("return performance.getEntriesByName('invoices:list-painted').length;") == 1; },
                120s);
            if (!painted) {
                throw std::runtime_error(
                    "the page painted no rows: " + script("return document.body.innerText.slice(0, 2000);").dump() +
                    " (marks " +
                    script("return performance.getEntriesByType('mark').map(m => [m.name, m.startTime]);").dump() + ")");
            }
            const json marks = expect_array(script(
                "const at = n => performance.getEntriesByName(n)[0].startTime;"
                "return [at('invoices:list-painted') - at('invoices:list-call'),"
                " document.querySelectorAll('tr[data-invoice-id]').length,"
                " at('invoices:list-answer') - at('invoices:list-call'), at('invoices:list-call') - window.__clicked];"),
                "the page's marks");
            // The page as it stands after the first visit, where FAKTON_E2E_SHOTS names a folder.
            if (run == 0) {
                save_screenshot("invoices-page-" + std::to_string(invoices));
                if (std::getenv("FAKTON_E2E_SHOTS") != nullptr) scrolled_shots(invoices);
            }
            visit_bytes.push_back(script("return window.__visitBytes;").get<double>());
            clicked.push_back(marks[3].get<double>());
            page.push_back(marks[0].get<double>());
            shown.push_back(marks[1].get<double>());
            answered.push_back(marks[2].get<double>());
            const json trip = bare_first ? first_trip : bare_call();
            if (trip[2].get<int>() != invoices) throw std::runtime_error("list_invoices answered " + trip.dump());
            bare.push_back(trip[0].get<double>());
            arrive.push_back(trip[3].get<double>());
            parse.push_back(trip[4].get<double>());
            row.bytes = trip[1].get<double>();
            const json table_trip = bare_call(true);
            if (table_trip[2].get<int>() != invoices) throw std::runtime_error("list_invoices answered " + table_trip.dump());
            table.push_back(table_trip[0].get<double>());
            table_arrive.push_back(table_trip[3].get<double>());
            table_parse.push_back(table_trip[4].get<double>());
            table_records.push_back(table_trip[5].get<double>());
            row.table_bytes = table_trip[1].get<double>();
        }
        search_figures(row, runs);
        std::vector<double> returns;
        returns.reserve(10);
        for (int visit = 0; visit < 10; ++visit) returns.push_back(return_visit());
        // Settled: what the last visit started in the background is done.
        std::this_thread::sleep_for(3s);
        const pid_t app = app_pid();
        row.app_mb = resident_mb(app);
        const auto web = web_processes_mb(app);
        const auto floor = web_processes_mb(bare_window.pid());
        row.web_mb = web[0];
        row.web_anon_mb = web[1];
        row.web_file_mb = web[2];
        row.bare_web_mb = floor[0];
        row.bare_web_anon_mb = floor[1];
        row.return_ms = median(returns);
        row.arrive_ms = median(arrive);
        row.parse_ms = median(parse);
        stop();
        row.bare_ms = median(bare);
        row.page_ms = median(page);
        row.rows_shown = median(shown);
        row.answer_ms = median(answered);
        row.click_ms = median(clicked);
        row.table_ms = median(table);
        row.table_arrive_ms = median(table_arrive);
        row.table_parse_ms = median(table_parse);
        row.table_records_ms = median(table_records);
        row.visit_bytes = median(visit_bytes);
        return row;
    }

    static int run(int runs, const std::vector<int>& sizes, const fakton::bench::FigureReport& report) {
        std::vector<Row> rows;
        rows.reserve(sizes.size());
        try {
            for (const int invoices : sizes) rows.push_back(measure(invoices, runs));
        } catch (const std::exception& error) {
            // What the page answered instead ends the run, and the window and its driver with it.
            std::fprintf(stderr, "%s\n", error.what());
            stop();
            return 1;
        }
        std::FILE* table = report.table();
        std::fprintf(table, "%-10s %16s %18s %8s %14s %12s %12s %16s %16s\n", "invoices", "bare call (ms)",
                     "page painted (ms)", "ratio", "bridge (MB)", "rows drawn", "return (ms)", "app RSS (MB)",
                     "web RSS (MB)");
        for (const Row& row : rows)
            std::fprintf(table, "%-10d %16.1f %18.1f %8.2f %14.2f %12.0f %12.1f %16.0f %16.0f\n", row.invoices,
                         row.bare_ms, row.page_ms, row.page_ms / row.bare_ms, row.bytes / 1e6, row.rows_shown,
                         row.return_ms, row.app_mb, row.web_mb);
        std::fprintf(table, "memory: resident sizes after ten returns to the page; of the web processes':\n");
        for (const Row& row : rows)
            std::fprintf(table, "  %d invoices: %.0f MB anonymous, %.0f MB of mapped files (the libraries, shared)\n",
                         row.invoices, row.web_anon_mb, row.web_file_mb);
        std::fprintf(table, "the web processes beside a bare window's:  %-10s %14s %16s %14s %18s\n", "invoices",
                     "page (MB)", "bare window (MB)", "page's share", "share anonymous");
        for (const Row& row : rows)
            std::fprintf(table, "  after the bench's own calls too          %-10d %14.0f %16.0f %14.0f %18.0f\n",
                         row.invoices, row.web_mb, row.bare_web_mb, row.web_mb - row.bare_web_mb,
                         row.web_anon_mb - row.bare_web_anon_mb);
        for (const Row& row : rows)
            std::fprintf(table, "  the page alone                           %-10d %14.0f %16.0f %14.0f %18.0f\n",
                         row.invoices, row.alone_web_mb, row.alone_bare_web_mb, row.alone_web_mb - row.alone_bare_web_mb,
                         row.alone_web_anon_mb - row.alone_bare_web_anon_mb);
        for (const Row& row : rows)
            std::fprintf(table, "  the page alone, after its first visit    %-10d %14.0f\n", row.invoices, row.first_web_mb);
        std::fprintf(table, "the page alone: a fresh document's first visit, three searches, un-filters and tab switches\n"
                            "and ten returns, before any call of the bench's own\n");
        std::fprintf(table, "the bare call's split: %-10s %18s %14s\n", "invoices", "reply arrives (ms)",
                     "JSON.parse (ms)");
        for (const Row& row : rows)
            std::fprintf(table, "                       %-10d %18.1f %14.1f\n", row.invoices, row.arrive_ms,
                         row.parse_ms);
        std::fprintf(table, "the list by column:    %-10s %14s %12s %18s %14s %12s\n", "invoices", "call (ms)",
                     "bridge (MB)", "reply arrives (ms)", "JSON.parse (ms)", "records (ms)");
        for (const Row& row : rows)
            std::fprintf(table, "                       %-10d %14.1f %12.2f %18.1f %14.1f %12.1f\n", row.invoices,
                         row.table_ms, row.table_bytes / 1e6, row.table_arrive_ms, row.table_parse_ms,
                         row.table_records_ms);
        std::fprintf(table, "the first visit:       %-10s %22s\n", "invoices", "over the bridge (MB)");
        for (const Row& row : rows)
            std::fprintf(table, "                       %-10d %22.3f\n", row.invoices, row.visit_bytes / 1e6);
        std::fprintf(table,
                     "over the bridge: every answer's text from the sidebar's click to the first painted rows\n");
        std::fprintf(table, "the page's split:      %-10s %18s %14s %16s\n", "invoices", "answer in (ms)",
                     "to painted (ms)", "click to call (ms)");
        for (const Row& row : rows)
            std::fprintf(table, "                       %-10d %18.1f %14.1f %16.1f\n", row.invoices, row.answer_ms,
                         row.page_ms - row.answer_ms, row.click_ms);
        std::fprintf(table, "the search:            %-10s %14s %16s %10s %16s %14s %16s %14s\n", "invoices",
                     "answer (ms)", "bare search (ms)", "rows", "un-filter 1st", "un-filter", "tab switch 1st",
                     "tab switch");
        for (const Row& row : rows)
            std::fprintf(table, "                       %-10d %14.1f %16.1f %10.0f %16.1f %14.1f %16.1f %14.1f\n",
                         row.invoices, row.search_ms, row.bare_search_ms, row.search_rows, row.unfilter_first_ms,
                         row.unfilter_ms, row.tab_first_ms, row.tab_ms);
        std::fprintf(table, "the search's split:    %-10s %18s %14s %16s\n", "invoices", "key to call (ms)",
                     "call to answer", "answer to frame");
        for (const Row& row : rows)
            std::fprintf(table, "                       %-10d %18.1f %14.1f %16.1f\n", row.invoices, row.search_call_ms,
                         row.search_reply_ms, row.search_ms - row.search_call_ms - row.search_reply_ms);
        std::fprintf(table, "answer: from the search's last key to the frame with only its rows; un-filter: the search\n"
                            "cleared, to the whole list's frame; tab switch: a direction tab's click to its rows' frame (ms)\n");
        std::fprintf(table, "click to call: from the sidebar's click to the page's call (the page's script part, if it\n"
                            "is not read yet, and its first render), outside the measured span\n");
        std::vector<fakton::bench::Figure> figures;
        for (const Row& row : rows) {
            const std::string size = std::to_string(row.invoices) + " invoices: ";
            figures.push_back(
                {.name = size + "bare list_invoices call",
                 .ms = row.bare_ms,
                 .runs = runs,
                 .counters = {{"bytes", row.bytes}, {"arrive_ms", row.arrive_ms}, {"parse_ms", row.parse_ms}}});
            figures.push_back({.name = size + "the page's list_invoices call",
                               .ms = row.table_ms,
                               .runs = runs,
                               .counters = {{"bytes", row.table_bytes},
                                            {"arrive_ms", row.table_arrive_ms},
                                            {"parse_ms", row.table_parse_ms},
                                            {"records_ms", row.table_records_ms}}});
            figures.push_back({.name = size + "the first visit's answers",
                               .ms = row.page_ms,
                               .runs = runs,
                               .counters = {{"bytes", row.visit_bytes}}});
            figures.push_back({.name = size + "page painted",
                               .ms = row.page_ms,
                               .runs = runs,
                               .counters = {{"ratio", row.page_ms / row.bare_ms},
                                            {"rows_drawn", row.rows_shown},
                                            {"answer_ms", row.answer_ms},
                                            {"click_to_call_ms", row.click_ms}}});
            figures.push_back({.name = size + "search answer after the last key",
                               .ms = row.search_ms,
                               .runs = runs,
                               .counters = {{"bare_search_ms", row.bare_search_ms},
                                            {"rows", row.search_rows},
                                            {"key_to_call_ms", row.search_call_ms},
                                            {"call_to_answer_ms", row.search_reply_ms}}});
            figures.push_back({.name = size + "bare search call", .ms = row.bare_search_ms, .runs = runs});
            figures.push_back({.name = size + "un-filter",
                               .ms = row.unfilter_ms,
                               .runs = runs - 1,
                               .counters = {{"first_ms", row.unfilter_first_ms}}});
            figures.push_back({.name = size + "tab switch",
                               .ms = row.tab_ms,
                               .runs = 2 * runs - 1,
                               .counters = {{"first_ms", row.tab_first_ms}}});
            figures.push_back({.name = size + "return to the page",
                               .ms = row.return_ms,
                               .runs = 10,
                               .counters = {{"app_rss_MB", row.app_mb},
                                            {"web_rss_MB", row.web_mb},
                                            {"web_anon_MB", row.web_anon_mb},
                                            {"web_file_MB", row.web_file_mb},
                                            {"bare_web_rss_MB", row.bare_web_mb},
                                            {"page_share_MB", row.web_mb - row.bare_web_mb},
                                            {"alone_web_rss_MB", row.alone_web_mb},
                                            {"alone_bare_web_rss_MB", row.alone_bare_web_mb},
                                            {"alone_page_share_MB", row.alone_web_mb - row.alone_bare_web_mb},
                                            {"alone_first_visit_web_rss_MB", row.first_web_mb}}});
        }
        return report.report(figures) ? 0 : 1;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--bare-window") return bare_window();
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
    if (const char* other = std::getenv("FAKTON_BENCH_APP"); other != nullptr && *other != '\0') Figure::use_program(other);
    const auto report = fakton::bench::FigureReport::from_args(argc, argv);
    if (!report) return 2;
    const auto runs = argc > 1 ? fakton::bench::count_arg(argv[1], "number of runs") : 5;
    if (!runs) return 2;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) {
        const auto size = fakton::bench::count_arg(argv[i], "number of invoices");
        if (!size) return 2;
        sizes.push_back(*size);
    }
    if (sizes.empty()) sizes = {10'000, 100'000};
    return Figure::run(*runs, sizes, *report);
}
