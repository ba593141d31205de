// Starting and stopping the daemon as the desktop and `daemon start`/`daemon stop` do: the
// child `fakton-cli serve` spawned detached until GET /status answers with its pid (start to
// ready), and POST /shutdown until the port and daemon.json are released (stop to released).
// Baseline: `fakton-cli --version` from spawn to exit, in the same run. Median of 20 of each,
// interleaved so that one load hits them alike; the ratios set the time-outs of the tests.
// Not a Google Benchmark: each sample is a process's life (the figures come out in the
// library's formats with --benchmark_format and --benchmark_out all the same).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon_link/lifecycle.hpp"
#include "daemon_link/spawn.hpp"
#include "db/pool.hpp"
#include "support/figure_report.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 20;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace fakton;
    const auto report = bench::FigureReport::only_flags(argc, argv);
    if (!report) return 2;
    const fs::path home = bench::scratch_dir("daemon_start", "home");
    // The child inherits this environment: a home of its own, and no outside host reachable.
    for (const auto& [name, sub] : {std::pair{"HOME", ""}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                                    {"XDG_CACHE_HOME", "cache"}}) {
        fs::create_directories(home / sub);
        ::setenv(name, (home / sub).c_str(), 1);  // NOLINT(concurrency-mt-unsafe): before any thread starts
    }
    for (const char* name : {"FAKTON_NBP_BASE_URL", "FAKTON_COMPANY_LOOKUP_URL", "FAKTON_WHITELIST_BASE_URL",
                             "FAKTON_WHITELIST_FALLBACK_BASE_URL"})
        ::setenv(name, "http://127.0.0.1:9", 1);  // NOLINT(concurrency-mt-unsafe): before any thread starts
    // What the desktop program makes on its first start: the directory and the database.
    const fs::path data_dir = home / "data" / "pl.quell.fakton";
    fs::create_directories(data_dir);
    if (auto pool = db::create_pool(data_dir, records::KsefEnvironment::test); !pool) {
        std::fprintf(stderr, "database: %s\n", pool.error().c_str());
        return 1;
    }
    const fs::path cli = FAKTON_CLI_PATH;

    std::vector<double> version_ms, start_ms, stop_ms;
    for (int run = 0; run < kRuns; ++run) {
        auto begin = Clock::now();
        auto version = daemon_link::spawn_child(cli, {"--version"});
        if (!version || version->exit.get() != 0) {
            std::fprintf(stderr, "fakton-cli --version failed\n");
            return 1;
        }
        version_ms.push_back(ms_since(begin));

        begin = Clock::now();
        auto started = daemon_link::start(cli, data_dir, records::KsefEnvironment::test, std::nullopt);
        if (!started) {
            std::fprintf(stderr, "start: %s\n", started.error().c_str());
            return 1;
        }
        start_ms.push_back(ms_since(begin));

        begin = Clock::now();
        if (!daemon_link::stop(started->first, data_dir, started->second.pid, std::chrono::seconds(20))) {
            std::fprintf(stderr, "stop did not release the data directory\n");
            return 1;
        }
        stop_ms.push_back(ms_since(begin));
    }
    const double base = median(version_ms);
    auto figure = [&](const char* name, const std::vector<double>& ms) {
        return bench::Figure{.name = name, .ms = median(ms), .runs = kRuns, .counters = {{"ratio", median(ms) / base}}};
    };
    const std::vector<bench::Figure> figures = {figure("fakton-cli --version", version_ms),
                                                figure("start to ready", start_ms),
                                                figure("stop to released", stop_ms)};
    std::FILE* table = report->table();
    std::fprintf(table, "%-26s %12s %10s\n", "case (median of 20)", "ms", "ratio");
    for (const auto& figure : figures)
        std::fprintf(table, "%-26s %12.1f %10.2f\n", figure.name.c_str(), figure.ms, figure.counters[0].second);
    return report->report(figures) ? 0 : 1;
}
