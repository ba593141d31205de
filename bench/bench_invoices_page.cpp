// The invoices page of fakton-app with one company of 10,000 and of 100,000 invoices, run
// inside a display of its own:
//   desktop/tests/with_display.sh build/bench/bench_invoices_page [RUNS] [INVOICES...]
//
// For each size, in the same window:
// 0. The page alone, first: a fresh document's first visit, three searches, un-filters and tab
//    switches and ten returns, before any call of this program's own; the web processes' sizes
//    after the first visit and after all of it, beside the bare window's (item 5).
// 1. Baseline: the page's own two calls posted bare to the window's message bridge, nothing
//    drawn: `list_invoice_ids` with the page's arguments, its ids read as the page reads them,
//    then `list_invoices` of the first of them, as many as the page asks for at its first paint
//    (counted on its first visit), by column, its rows made records as the page makes them;
//    with the bytes of both replies (what crosses the bridge).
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
//    (the page's two calls with the term as its free text). Then the search cleared, to the frame
//    with the whole list again ("un-filter"), and a switch of the direction tab to
//    "Wystawione" and back to "Wszystkie", each to its first frame of rows; the first of each
//    in the document apart (the first time meets no cached answer), the medians of the rest.
// 4a. A jump: the list scrolled at once to a place in its middle part (another each round, so
//    that none meets rows held), and to its foot, each to the first frame in which every row in
//    view shows its invoice.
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
        double ids_ms;
        double rows_ms;
        double answer_ms;
        double click_ms;
        double jump_ms;
        double foot_ms;
        int asked_rows;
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

    // The page's two calls, bare: [ms, reply bytes, ids, ids ms, rows ms, rows]. `list_invoice_ids`
    // as the page calls it, its ids read from their digits as the page reads them, then
    // `list_invoices` of the first `rows` of them in the page's form of the rows (its columns,
    // made records as the page makes them).
    static json page_calls(const std::string& arguments, int rows) {
        return expect_array(
            async_script("const [wanted] = arguments; const done = arguments[arguments.length - 1];"
                         "const ipc = window.__faktonIpc;"
                         "const send = m => ipc.answerText ? ipc.answerText(m) : window.webkit.messageHandlers.fakton.postMessage(m);"
                         "const size = text => new TextEncoder().encode(text).length;"
                         "const digits = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';"
                         "const value = new Int8Array(128).fill(-1); for (let d = 0; d < 64; ++d) value[digits.charCodeAt(d)] = d;"
                         "const t0 = performance.now();"
                         "send({cmd: 'list_invoice_ids', args: " +
                             arguments +
                             "}).then(raw => { const text = String(raw); const answer = JSON.parse(text);"
                             " if (!answer.ok) { done(['list_invoice_ids', text.slice(0, 500)]); return; }"
                             " const list = answer.value; const ids = new Float64Array(list.count);"
                             " for (let r = 0, at = 0; r < list.count; ++r) { let id = 0;"
                             "   for (let d = 0; d < list.width; ++d, ++at) id = id * 64 + value[list.ids.charCodeAt(at)];"
                             "   ids[r] = id; }"
                             " const t1 = performance.now();"
                             " return send({cmd: 'list_invoices', form: ipc.listForm ?? 'table',"
                             "   args: {ids: Array.from(ids.subarray(0, wanted))}}).then(raw2 => {"
                             "   const text2 = String(raw2); const rowsAnswer = JSON.parse(text2);"
                             "   let got = rowsAnswer.ok ? rowsAnswer.value : null;"
                             "   if (got && !Array.isArray(got)) got = ipc.listRecords ? ipc.listRecords(got) : ipc.tableRecords(got);"
                             "   const t2 = performance.now();"
                             "   done([t2 - t0, size(text) + size(text2), list.count, t1 - t0, t2 - t1, got ? got.length : -1]); }); });",
                         json::array({rows})),
            "the page's calls");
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
            const json trip = page_calls(arguments, row.asked_rows);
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

    // From the list's scroll set to `place` (an expression over `area`, the list's scroll box)
    // to the first frame in which rows of the list are in view and none of them waits for its
    // invoice.
    static double jump(const std::string& place, const char* what) {
        const json ms = async_script(
            "const done = arguments[arguments.length - 1];"
            "const area = document.querySelector('[data-slot=\"invoice-scroll\"]');"
            "const t0 = performance.now(); area.scrollTop = " +
            place +
            ";"
            "const box = area.getBoundingClientRect();"
            "const inView = r => { const b = r.getBoundingClientRect(); return b.bottom > box.top && b.top < box.bottom; };"
            "const drawn = () => ![...area.querySelectorAll('tr[data-pending-id]')].some(inView) &&"
            "  [...area.querySelectorAll('tr[data-invoice-id]')].some(inView);"
            "const frame = () => drawn() ? setTimeout(() => done(performance.now() - t0), 0) :"
            "  (performance.now() - t0 > 60000 ? done(-1) : requestAnimationFrame(frame));"
            "requestAnimationFrame(frame);");
        if (!ms.is_number() || ms.get<double>() < 0)
            throw std::runtime_error(std::string(what) + ": the page answered " + ms.dump().substr(0, 2000));
        return ms.get<double>();
    }

    // Jumps to places of the middle part, another each round, and one to the foot; then back
    // to the top.
    static void jump_figures(Row& row, int runs) {
        std::vector<double> jumps;
        for (int run = 0; run < runs; ++run) {
            const double at = 0.2 + 0.6 * (run + 0.5) / runs;
            jumps.push_back(jump("area.scrollHeight * " + std::to_string(at), "a jump into the list"));
            std::this_thread::sleep_for(500ms);
        }
        row.foot_ms = jump("area.scrollHeight", "the jump to the foot");
        std::this_thread::sleep_for(500ms);
        (void)jump("0", "the jump back to the top");
        std::this_thread::sleep_for(500ms);
        row.jump_ms = median(jumps);
    }

    // The page alone, before any call of this program's own (whose replies are the page's
    // list again, as objects, and stay in the web process's heap): a fresh document, the
    // first visit, then the search, the un-filter and the tabs three times and ten returns.
    // The web processes' sizes after the first visit, and after all of it beside the bare
    // window's.
    static void page_alone(Row& row, pid_t bare) {
        fresh_document();
        // The rows the page's first `list_invoices` asks for: as many as the bare calls ask for.
        script(
            "const handler = window.webkit.messageHandlers.fakton; const post = handler.postMessage.bind(handler);"
            "window.__rowsAsked = -1;"
            "handler.postMessage = m => { if (window.__rowsAsked < 0 && m && m.cmd === 'list_invoices' && m.args &&"
            "  Array.isArray(m.args.ids)) window.__rowsAsked = m.args.ids.length; return post(m); };");
        script("document.querySelector('nav button[data-page=\"invoices\"]')?.click();");
        if (!fakton::e2e::eventually(
                [] { return script("return performance.getEntriesByName('invoices:list-painted').length;") == 1; }, 120s))
            throw std::runtime_error("the page alone: no rows painted");
        const json asked = script("return window.__rowsAsked;");
        if (!asked.is_number() || asked.get<int>() <= 0)
            throw std::runtime_error("the page alone: its first list_invoices call was not seen (" + asked.dump() + ")");
        row.asked_rows = asked.get<int>();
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
        std::vector<double> ids_part;
        std::vector<double> rows_part;
        std::vector<double> answered;
        std::vector<double> clicked;
        std::vector<double> visit_bytes;
        for (int run = 0; run < runs; ++run) {
            // The two calls take turns at going first, so neither always meets what the other
            // left warm.
            fresh_document();
            const bool bare_first = run % 2 == 1;
            const json first_trip = bare_first ? page_calls(kPageArguments, row.asked_rows) : json();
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
            const json trip = bare_first ? first_trip : page_calls(kPageArguments, row.asked_rows);
            if (trip[2] != invoices || trip[5] != std::min(invoices, row.asked_rows))
                throw std::runtime_error("the page's calls answered " + trip.dump());
            bare.push_back(trip[0].get<double>());
            ids_part.push_back(trip[3].get<double>());
            rows_part.push_back(trip[4].get<double>());
            row.bytes = trip[1].get<double>();
        }
        search_figures(row, runs);
        jump_figures(row, runs);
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
        row.ids_ms = median(ids_part);
        row.rows_ms = median(rows_part);
        stop();
        row.bare_ms = median(bare);
        row.page_ms = median(page);
        row.rows_shown = median(shown);
        row.answer_ms = median(answered);
        row.click_ms = median(clicked);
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
        std::fprintf(table, "%-10s %16s %18s %8s %14s %12s %12s %16s %16s\n", "invoices", "bare calls (ms)",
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
        std::fprintf(table, "the bare calls' split: %-10s %18s %14s %12s\n", "invoices", "the ids (ms)",
                     "the rows (ms)", "rows asked");
        for (const Row& row : rows)
            std::fprintf(table, "                       %-10d %18.1f %14.1f %12d\n", row.invoices, row.ids_ms,
                         row.rows_ms, row.asked_rows);
        std::fprintf(table, "bare calls: list_invoice_ids with the page's arguments, then list_invoices of as many of\n"
                            "its ids as the page asks for at its first paint, by column, made records as the page does\n");
        std::fprintf(table, "a jump:                %-10s %18s %14s %16s\n", "invoices", "into the list (ms)",
                     "to the foot", "click to call (ms)");
        for (const Row& row : rows)
            std::fprintf(table, "                       %-10d %18.1f %14.1f %16.1f\n", row.invoices, row.jump_ms,
                         row.foot_ms, row.click_ms);
        std::fprintf(table, "a jump: the list's scroll set at once, to the first frame whose rows in view all show their\n"
                            "invoices\n");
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
            figures.push_back({.name = size + "the page's calls, bare",
                               .ms = row.bare_ms,
                               .runs = runs,
                               .counters = {{"bytes", row.bytes},
                                            {"ids_ms", row.ids_ms},
                                            {"rows_ms", row.rows_ms},
                                            {"rows_asked", row.asked_rows}}});
            figures.push_back({.name = size + "a jump into the list",
                               .ms = row.jump_ms,
                               .runs = runs,
                               .counters = {{"foot_ms", row.foot_ms}}});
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
            figures.push_back({.name = size + "the page's calls for a search, bare", .ms = row.bare_search_ms, .runs = runs});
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
