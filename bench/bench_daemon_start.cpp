// Starting and stopping the daemon as the desktop and `daemon start`/`daemon stop` do: the
// child `fakton-cli serve` spawned detached until GET /status answers with its pid (start to
// ready), and POST /shutdown until the port and daemon.json are released (stop to released).
// Baseline: `fakton-cli --version` from spawn to exit, in the same run. Median of 20 of each,
// interleaved so that one load hits them alike; the ratios set the time-outs of the tests.
// Not a Google Benchmark: each sample is a process's life.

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

int main() {
    using namespace fakton;
    const fs::path home = bench::scratch_dir("daemon_start", "home");
    // The child inherits this environment: a home of its own, and no outside host reachable.
    for (const auto& [name, sub] : {std::pair{"HOME", ""}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                                    {"XDG_CACHE_HOME", "cache"}}) {
        fs::create_directories(home / sub);
        ::setenv(name, (home / sub).c_str(), 1);
    }
    for (const char* name : {"FAKTON_NBP_BASE_URL", "FAKTON_COMPANY_LOOKUP_URL", "FAKTON_WHITELIST_BASE_URL",
                             "FAKTON_WHITELIST_FALLBACK_BASE_URL"})
        ::setenv(name, "http://127.0.0.1:9", 1);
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
    std::printf("%-26s %12s %10s\n", "case (median of 20)", "ms", "ratio");
    std::printf("%-26s %12.1f %10.2f\n", "fakton-cli --version", base, 1.0);
    std::printf("%-26s %12.1f %10.2f\n", "start to ready", median(start_ms), median(start_ms) / base);
    std::printf("%-26s %12.1f %10.2f\n", "stop to released", median(stop_ms), median(stop_ms) / base);
    return 0;
}
