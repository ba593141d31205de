// The invoices page of fakton-app with one company of 10,000 and of 100,000 invoices, run
// inside a display of its own:
//   desktop/tests/with_display.sh build/bench/bench_invoices_page [RUNS]
//
// For each size, in the same window:
// 1. Baseline: the bare `list_invoices` round trip, the page's own arguments posted straight
//    to the window's message bridge and the reply parsed, nothing drawn; with the reply's
//    size in bytes (what crosses the bridge).
// 2. The page: a fresh load of the invoices page, from the moment its list query calls
//    `list_invoices` to the first frame with rows painted, as the page's own performance
//    marks give it ("invoices:list-call", "invoices:list-painted"), read through WebDriver.
// Medians of RUNS (default 5) rounds each.

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop_session.hpp"
#include "support/invoice_list_fixture.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

    struct Row {
        int invoices;
        double bare_ms;
        double page_ms;
        double bytes;
        double rows_shown;
    };

    // A fresh page, then the sidebar's entry.
    static bool open_page() {
        script("window.__before_reload = true; location.reload();");
        const bool shown = fakton::e2e::eventually(
            [] {
                return script("return !window.__before_reload && !!document.querySelector('nav button[data-page=\"invoices\"]');") ==
                       true;
            },
            30s);
        script("document.querySelector('nav button[data-page=\"invoices\"]')?.click();");
        return shown;
    }

    static Row measure(int invoices, int runs) {
        start([invoices](const fs::path& dir) {
            seed_company(dir);
            SQLite::Database db((dir / "fakton-production.db").string(), SQLite::OPEN_READWRITE);
            fakton::bench::fill_company_invoices(db, 1, invoices);
        });
        Row row{invoices, 0, 0, 0, 0};
        std::vector<double> bare;
        std::vector<double> page;
        std::vector<double> shown;
        for (int run = 0; run < runs; ++run) {
            open_page();
            const bool painted = fakton::e2e::eventually(
                [] { return script("return performance.getEntriesByName('invoices:list-painted').length;") == 1; },
                120s);
            if (!painted) {
                std::fprintf(stderr, "the page painted no rows: %s\n",
                             script("return document.body.innerText.slice(0, 2000);").dump().c_str());
                std::exit(1);
            }
            const json marks = script(
                "const at = n => performance.getEntriesByName(n)[0].startTime;"
                "return [at('invoices:list-painted') - at('invoices:list-call'),"
                " document.querySelectorAll('tr[data-invoice-id]').length];");
            page.push_back(marks[0].get<double>());
            shown.push_back(marks[1].get<double>());
            const json trip = async_script(std::string("const done = arguments[arguments.length - 1];"
                                                       "const t0 = performance.now();"
                                                       "window.webkit.messageHandlers.fakton.postMessage({cmd: 'list_invoices', args: ") +
                                           kPageArguments +
                                           "}).then(raw => { const text = String(raw); const value = JSON.parse(text);"
                                           " const ms = performance.now() - t0;"
                                           " done([ms, new TextEncoder().encode(text).length, value.ok ? value.value.length : -1]); });");
            if (trip[2].get<int>() != invoices) {
                std::fprintf(stderr, "list_invoices answered %s\n", trip.dump().c_str());
                std::exit(1);
            }
            bare.push_back(trip[0].get<double>());
            row.bytes = trip[1].get<double>();
        }
        stop();
        row.bare_ms = median(bare);
        row.page_ms = median(page);
        row.rows_shown = median(shown);
        return row;
    }

    static int run(int runs) {
        std::vector<Row> rows;
        for (const int invoices : {10'000, 100'000}) rows.push_back(measure(invoices, runs));
        std::printf("%-10s %16s %18s %8s %14s %12s\n", "invoices", "bare call (ms)", "page painted (ms)", "ratio",
                    "bridge (MB)", "rows drawn");
        for (const Row& row : rows)
            std::printf("%-10d %16.1f %18.1f %8.2f %14.2f %12.0f\n", row.invoices, row.bare_ms, row.page_ms,
                        row.page_ms / row.bare_ms, row.bytes / 1e6, row.rows_shown);
        return 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    return Figure::run(runs);
}
