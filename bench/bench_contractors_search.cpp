// The contractors page's search at 10,000 contractors, in the real window:
//   desktop/tests/with_display.sh build/bench/bench_contractors_search [ROUNDS]
//
// Each sample types one more character into the search box. The page holds the whole list and
// narrows it itself (no round trip a keystroke); a sample times, inside the page, from the
// keystroke to the first frame that shows the new list with the view filled (its rows from the
// top of the list to the bottom of the window, or all of them), and on to the frame with all
// the rows drawn that a list draws at once (200; more as the user scrolls). The baseline is the
// `list_contractors` call with the same text, made by the page's call layer just before: what a
// keystroke would cost if the page asked the list statement instead. A keystroke can only be
// seen in a frame, so the same call followed by the next frame the window draws is printed
// beside it ("call+frame"): the least a page that asked the statement would take to show its
// answer, measured the same way as the keystroke. Not a Google Benchmark: a
// sample is one keystroke in a window that keeps its state between samples
// (--benchmark_format=json prints the figures as one does all the same).

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "support/count_arg.hpp"
#include "support/desktop_session.hpp"
#include "support/figure_report.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kContractors = 10000;
constexpr const char* kTyped = "Kontrahent 0123";

struct Window : fakton::e2e::DesktopSession {
    using DesktopSession::async_script;
    using DesktopSession::command;
    using DesktopSession::script;
    using DesktopSession::seed_company;
    using DesktopSession::start;
    using DesktopSession::stop;
    void TestBody() override {}
};

void seed(const fs::path& dir) {
    std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(kContractors) +
                      ") INSERT INTO contractors (company_id, name, nip, city, country_code) "
                      "SELECT 1, printf('Kontrahent %05d', i), printf('%010d', 1000000000 + i), 'Kraków', 'PL' FROM n;";
    Window::seed_company(dir, sql);
}

// The call alone: {ms, rows}.
json call_alone(const std::string& text) {
    return Window::async_script(
        "const [text, done] = arguments; const t0 = performance.now();"
        "window.__faktonIpc.invokeCommand('list_contractors', {search: text, activeOnly: true})"
        "  .then(rows => done({ms: performance.now() - t0, rows: rows.length}), e => done({error: String(e)}));",
        {text});
}

// The same call, to the first frame after its answer is in the script: {ms}.
json call_then_frame(const std::string& text) {
    return Window::async_script(
        "const [text, done] = arguments; const t0 = performance.now();"
        "window.__faktonIpc.invokeCommand('list_contractors', {search: text, activeOnly: true})"
        "  .then(() => requestAnimationFrame(() => done({ms: performance.now() - t0})), e => done({error: String(e)}));",
        {text});
}

// One keystroke to the frame that shows the list for `text` ({rows} contractors) with the view
// filled, and to the one with all its first 200 rows drawn: {view, all} in ms, and {frames}, how
// many frames began from the keystroke to the one with the view filled (1: the next one).
json keystroke(const std::string& text, int rows) {
    return Window::async_script(
        "const [text, rows, done] = arguments;"
        "const input = document.getElementById('contractors-search');"
        "const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
        "const t0 = performance.now(); let view = null; let frames = 0;"
        "setter.call(input, text); input.dispatchEvent(new Event('input', {bubbles: true}));"
        "const state = () => { const list = document.getElementById('contractors-list');"
        "  if (rows === 0) return !list && document.body.textContent.includes('Brak kontrahentów') ? 'all' : '';"
        "  if (!list || list.dataset.search !== text || Number(list.dataset.total) !== rows) return '';"
        "  const drawn = list.querySelectorAll('tbody tr');"
        "  if (drawn.length === Math.min(rows, 200)) return 'all';"
        "  return drawn.length > 0 && drawn[drawn.length - 1].getBoundingClientRect().bottom >= innerHeight ? 'view' : ''; };"
        "const frame = () => { const now = performance.now() - t0; const s = state();"
        "  if (view === null) ++frames;"
        "  if (s && view === null) view = now;"
        "  if (s === 'all') return done({view, all: now, frames});"
        "  if (now > 60000) return done({error: 'timeout'});"
        "  requestAnimationFrame(frame); };"
        "requestAnimationFrame(frame);",
        {text, rows});
}

// A page loaded anew (nothing cached), on the contractors page with the whole list drawn.
bool open_page() {
    Window::command("/refresh", json::object());
    const json opened = Window::async_script(
        "const [count, done] = arguments; const t0 = performance.now();"
        "const step = () => {"
        "  const b = [...document.querySelectorAll('button, a')].find(e => e.textContent.trim() === 'Kontrahenci');"
        "  const list = document.getElementById('contractors-list');"
        "  if (list && Number(list.dataset.total) === count) return done(true);"
        "  if (b && !document.getElementById('contractors-search')) b.click();"
        "  if (performance.now() - t0 > 60000) return done(false);"
        "  setTimeout(step, 50); }; step();",
        {kContractors});
    return opened == true;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

int measure(int rounds, const fakton::bench::FigureReport& report) {
    Window::start(seed);
    const std::string typed = kTyped;
    std::vector<std::vector<double>> page(typed.size() + 1);
    std::vector<std::vector<double>> whole(typed.size() + 1);
    std::vector<std::vector<double>> alone(typed.size() + 1);
    std::vector<std::vector<double>> shown(typed.size() + 1);
    std::vector<std::vector<double>> frames(typed.size() + 1);
    std::vector<int> counts(typed.size() + 1);
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        if (!open_page()) {
            std::fprintf(stderr, "the contractors page did not open\n");
            Window::stop();
            return 1;
        }
        // One character a sample, as the user types into the empty box.
        for (std::size_t length = 1; length <= typed.size(); ++length) {
            const std::string text = typed.substr(0, length);
            const json call = call_alone(text);
            if (!call.contains("ms")) {
                std::fprintf(stderr, "list_contractors failed: %s\n", call.dump().c_str());
                ++failures;
                continue;
            }
            counts[length] = call["rows"].get<int>();
            const json framed = call_then_frame(text);
            if (!framed.contains("ms")) {
                std::fprintf(stderr, "list_contractors failed: %s\n", framed.dump().c_str());
                ++failures;
                continue;
            }
            const json drawn = keystroke(text, counts[length]);
            if (!drawn.contains("all")) {
                std::fprintf(stderr, "\"%s\": %s\n", text.c_str(), drawn.dump().c_str());
                ++failures;
                continue;
            }
            alone[length].push_back(call["ms"].get<double>());
            shown[length].push_back(framed["ms"].get<double>());
            frames[length].push_back(drawn["frames"].get<double>());
            page[length].push_back(drawn["view"].get<double>());
            whole[length].push_back(drawn["all"].get<double>());
        }
    }
    Window::stop();

    std::FILE* table = report.table();
    std::fprintf(table, "contractors search at %d contractors, median of %d rounds (ms)\n", kContractors, rounds);
    std::fprintf(table, "%-16s %7s %10s %10s %10s %10s %7s %9s %8s %7s\n", "text", "rows", "keystroke", "all drawn",
                 "call alone", "call+frame", "ratio", "all/call", "k/shown", "frames");
    std::vector<fakton::bench::Figure> figures;
    for (std::size_t length = 1; length <= typed.size(); ++length) {
        const std::string quoted = "\"" + typed.substr(0, length) + "\"";
        const double p = median(page[length]);
        const double a = median(alone[length]);
        const double w = median(whole[length]);
        const double ratio = a > 0 ? p / a : 0.0;
        const double whole_ratio = a > 0 ? w / a : 0.0;
        const double f = median(shown[length]);
        const double shown_ratio = f > 0 ? p / f : 0.0;
        const double n = median(frames[length]);
        std::fprintf(table, "%-16s %7d %10.1f %10.1f %10.1f %10.1f %7.1f %9.1f %8.1f %7.0f\n", quoted.c_str(), counts[length],
                     p, w, a, f, ratio, whole_ratio, shown_ratio, n);
        const std::string error = page[length].empty() ? "no sample was drawn" : "";
        figures.push_back({.name = "keystroke " + quoted,
                           .ms = p,
                           .runs = static_cast<std::int64_t>(page[length].size()),
                           .counters = {{"rows", counts[length]}, {"ratio", ratio}, {"ratio_shown", shown_ratio}, {"frames", n}},
                           .error = error});
        figures.push_back({.name = "all drawn " + quoted,
                           .ms = w,
                           .runs = static_cast<std::int64_t>(whole[length].size()),
                           .counters = {{"rows", counts[length]}, {"ratio", whole_ratio}},
                           .error = error});
        figures.push_back({.name = "call alone " + quoted,
                           .ms = a,
                           .runs = static_cast<std::int64_t>(alone[length].size()),
                           .counters = {{"rows", counts[length]}},
                           .error = error});
        figures.push_back({.name = "call+frame " + quoted,
                           .ms = f,
                           .runs = static_cast<std::int64_t>(shown[length].size()),
                           .counters = {{"rows", counts[length]}},
                           .error = error});
    }
    const bool reported = report.report(figures);
    return failures == 0 && reported ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto report = fakton::bench::FigureReport::from_args(argc, argv);
    if (!report) return 2;
    const auto rounds = argc > 1 ? fakton::bench::count_arg(argv[1], "number of rounds") : 2;
    if (!rounds) return 2;
    try {
        return measure(*rounds, *report);
    } catch (const std::exception& error) {
        // The window's driver answered what the session could not read: the run is lost, and
        // the window and its driver are not left running.
        std::fprintf(stderr, "bench_contractors_search: %s\n", error.what());
        Window::stop();
        return 1;
    }
}
