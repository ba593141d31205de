// Keystroke to repaint in the invoice editor of fakton-app, with 1,000 lines against 10:
//   desktop/tests/with_display.sh build/bench/bench_editor
//
// The real program under WebKitWebDriver opens the editor on a draft of that many lines (the
// command line's hand-over). Each round types one character into the first line's name; the
// page measures from the key's input event to the first moment after the next frame was
// painted (a performance measure between two marks), and that time is the iteration's. The
// page's clock counts whole milliseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "startup/pending_action.hpp"
#include "support/bench_main.hpp"
#include "support/desktop_session.hpp"
#include "support/invoice_request.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

// The end-to-end fixture, used outside a test.
struct Window : fakton::e2e::DesktopSession {
    void TestBody() override {}
    static void open() {
        start([](const fs::path& dir) { seed_company(dir); });
    }
    static void close() { stop(); }
    static double js() { return script("return window.__js;").get<double>(); }
    static json run(const std::string& body) { return script(body); }

    static void open_draft(int lines) {
        const auto payload = fakton::test::issued_invoice_request_of_lines("Klient sp. z o.o.", "2026-03-02", lines);
        // A fresh page: an editor left with typed changes would hold the next hand-over.
        script("location.reload();");
        fakton::e2e::eventually([] { return script("return document.querySelector('[data-line-count]') === null;") == true; });
        // A long table holds in the page only the lines near its view; it tells how many it has.
        const auto ready = [lines] {
            return script("return Number(document.querySelector('[data-line-count]')?.dataset.lineCount ?? 0);") == lines;
        };
        // A hand-over the shell missed while it was not listening yet is written again.
        bool opened = false;
        for (int attempt = 0; attempt < 15 && !opened; ++attempt) {
            if (auto written = fakton::startup::write_pending_action(data_dir, fakton::startup::DraftInvoice{payload}); !written)
                throw std::runtime_error(written.error());
            opened = fakton::e2e::eventually(ready, 4s);
        }
        if (!opened) throw std::runtime_error("the editor did not open the draft: " +
                                     script("return document.body.innerText.slice(0, 300);").dump());
        // Settled: the proposed number and the company's lists are in.
        fakton::e2e::eventually([] { return script("return document.getElementById('invoice_number').value !== '';") == true; });
        std::this_thread::sleep_for(1s);
    }

    // One character typed; the page's measure of it in milliseconds.
    static double keystroke() {
        script(R"(
          window.__keyToPaint = null;
          performance.clearMarks();
          performance.clearMeasures();
          const field = document.querySelector('#line-0-name');
          let t0 = 0;
          window.addEventListener('input', () => { t0 = performance.now(); }, { once: true, capture: true });
          document.addEventListener('input', () => {
            const t1 = performance.now();
            window.__js = t1 - t0;
            if (window.__split) {
              void getComputedStyle(field).color;
              const t2 = performance.now();
              void document.documentElement.getBoundingClientRect();
              void field.offsetHeight;
              const t3 = performance.now();
              window.__style = t2 - t1; window.__layout = t3 - t2;
              requestAnimationFrame(() => {
                const t4 = performance.now();
                window.__wait = t4 - t3;
                const after = new MessageChannel();
                after.port1.onmessage = () => { window.__render = performance.now() - t4; };
                after.port2.postMessage(null);
              });
            }
          }, { once: true });
          field.addEventListener('input', () => {
            performance.mark('key');
            requestAnimationFrame(() => {
              const after = new MessageChannel();
              after.port1.onmessage = () => {
                performance.mark('painted');
                performance.measure('key-to-paint', 'key', 'painted');
                window.__keyToPaint = performance.getEntriesByName('key-to-paint')[0].duration;
              };
              after.port2.postMessage(null);
            });
          }, { once: true, capture: true });
        )");
        const json found = command("/element", {{"using", "css selector"}, {"value", "#line-0-name"}});
        const json typed = command("/element/" + found[kElement].get<std::string>() + "/value", {{"text", "x"}});
        if (typed.is_object() && typed.contains("error")) throw std::runtime_error("typing refused: " + typed.dump() + script("return [...document.querySelectorAll('[role=dialog]')].map(d => d.innerText.slice(0,200));").dump());
        double measured = -1;
        fakton::e2e::eventually([&] {
            const json value = script("return window.__keyToPaint;");
            if (!value.is_number()) return false;
            measured = value.get<double>();
            return true;
        });
        if (measured < 0)
            throw std::runtime_error("no measure of the keystroke: " +
                                     script("return [document.querySelector('#line-0-name')?.value, String(window.__keyToPaint), document.activeElement?.id];").dump() +
                                     found.dump());
        return measured;
    }
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_KeystrokeToRepaint(benchmark::State& state) {
    Window::open_draft(static_cast<int>(state.range(0)));
    for (int warm = 0; warm < 3; ++warm) Window::keystroke();
    std::vector<double> js;
    for (auto _ : state) {
        state.SetIterationTime(Window::keystroke() / 1000.0);
        js.push_back(Window::js());
    }
    state.counters["js_ms"] = median(js);
    state.counters["lines"] = static_cast<double>(state.range(0));
}

// The same keystroke with its parts timed apart: the page's script, style and layout forced
// at once after it, the wait for the next frame, and that frame's rendering. The keystroke's
// own work (`work_ms`: all but the wait) is what has to fit into one frame of a 60 Hz screen,
// 16.7 ms: the wait depends on where in the frame the key fell, not on what it costs, so key
// to paint can pass 16.7 ms for a keystroke that is shown in the very next frame.
void BM_KeystrokeSplit(benchmark::State& state) {
    Window::open_draft(static_cast<int>(state.range(0)));
    Window::run("window.__split = true;");
    for (int warm = 0; warm < 3; ++warm) Window::keystroke();
    std::map<std::string, std::vector<double>> parts;
    for (auto _ : state) {
        state.SetIterationTime(Window::keystroke() / 1000.0);
        fakton::e2e::eventually([] { return Window::run("return typeof window.__render === 'number';") == true; });
        const json got = Window::run("const r = [window.__js, window.__style, window.__layout, window.__wait, window.__render]; window.__render = undefined; return r;");
        const char* names[] = {"js", "style", "layout", "wait", "render"};
        for (int i = 0; i < 5; ++i) parts[names[i]].push_back(got[i].get<double>());
        parts["work"].push_back(got[0].get<double>() + got[1].get<double>() + got[2].get<double>() + got[4].get<double>());
    }
    for (auto& [name, values] : parts) state.counters[name + "_ms"] = median(values);
}
BENCHMARK(BM_KeystrokeSplit)->Arg(10)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// 10 lines is the baseline of the same run.
BENCHMARK(BM_KeystrokeToRepaint)->Arg(10)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

// The window stays open across the cases; a case that ended in an error fails the run.
int main(int argc, char** argv) {
    Window::open();
    const int status = fakton::bench::run_benchmarks(argc, argv);
    Window::close();
    return status;
}
