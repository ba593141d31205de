#include "support/bench_main.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace fakton::bench {

namespace {

// Counts the cases that ended in an error while the reporter the flags chose
// (--benchmark_format) writes them; the file reporter of --benchmark_out is the library's own.
class ErrorCountingReporter final : public benchmark::BenchmarkReporter {
public:
    explicit ErrorCountingReporter(std::unique_ptr<benchmark::BenchmarkReporter> shown) : shown_(std::move(shown)) {}

    bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.error_occurred) failed_.push_back(run.benchmark_name() + ": " + run.error_message);
        shown_->ReportRuns(runs);
    }
    void Finalize() override { shown_->Finalize(); }

    [[nodiscard]] const std::vector<std::string>& failed() const { return failed_; }

private:
    std::unique_ptr<benchmark::BenchmarkReporter> shown_;
    std::vector<std::string> failed_;
};

}  // namespace

int run_benchmarks(int argc, char** argv) {
    // Counters as columns unless asked otherwise: a later flag of the caller overrides this one.
    std::string tabular = "--benchmark_counters_tabular=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + (argc > 0 ? 1 : 0), tabular.data());
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    ErrorCountingReporter reporter{std::unique_ptr<benchmark::BenchmarkReporter>(benchmark::CreateDefaultDisplayReporter())};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const auto& line : reporter.failed()) std::fprintf(stderr, "benchmark failed: %s\n", line.c_str());
    return reporter.failed().empty() ? 0 : 1;
}

}  // namespace fakton::bench
