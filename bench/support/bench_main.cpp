#include "support/bench_main.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace fakton::bench {

namespace {

class ErrorCountingReporter final : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so a saved run reads as plain text.
    ErrorCountingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred) continue;
            ++errors_;
            failed_.push_back(run.benchmark_name() + ": " + run.error_message);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    [[nodiscard]] int errors() const { return errors_; }
    [[nodiscard]] const std::vector<std::string>& failed() const { return failed_; }

private:
    int errors_ = 0;
    std::vector<std::string> failed_;
};

}  // namespace

int run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ErrorCountingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const auto& line : reporter.failed()) std::fprintf(stderr, "benchmark failed: %s\n", line.c_str());
    return reporter.errors() == 0 ? 0 : 1;
}

}  // namespace fakton::bench
