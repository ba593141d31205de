#include "support/bench_main.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

namespace fakton::bench {

namespace {

// Passes the runs on to the reporter the flags chose, without the counters whose value is not
// finite: the library's coefficient of variation of a counter whose repetitions are all 0 is
// NaN, which JSON cannot hold, and a reader of the file then fails on the whole run. Counts the
// cases that ended in an error on the way.
class FiniteCountersReporter final : public benchmark::BenchmarkReporter {
public:
    explicit FiniteCountersReporter(std::unique_ptr<benchmark::BenchmarkReporter> shown) : shown_(std::move(shown)) {}

    bool ReportContext(const Context& context) override {
        // The library points this reporter at the file of --benchmark_out; the one inside writes there.
        shown_->SetOutputStream(&GetOutputStream());
        shown_->SetErrorStream(&GetErrorStream());
        return shown_->ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> kept = runs;
        for (Run& run : kept) {
            if (run.error_occurred) failed_.push_back(run.benchmark_name() + ": " + run.error_message);
            std::erase_if(run.counters, [](const auto& counter) { return !std::isfinite(counter.second.value); });
        }
        shown_->ReportRuns(kept);
    }
    void Finalize() override { shown_->Finalize(); }

    [[nodiscard]] const std::vector<std::string>& failed() const { return failed_; }

private:
    std::unique_ptr<benchmark::BenchmarkReporter> shown_;
    std::vector<std::string> failed_;
};

// The reporter of --benchmark_out in the format of --benchmark_out_format (JSON unless said), or
// none when no file is asked for.
std::unique_ptr<benchmark::BenchmarkReporter> file_reporter(int argc, char** argv) {
    bool out = false;
    std::string_view format = "json";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--benchmark_out=")) out = true;
        if (arg.starts_with("--benchmark_out_format=")) format = arg.substr(std::strlen("--benchmark_out_format="));
    }
    if (!out) return nullptr;
    if (format == "csv") return std::make_unique<benchmark::CSVReporter>();
    if (format == "console") return std::make_unique<benchmark::ConsoleReporter>();
    return std::make_unique<benchmark::JSONReporter>();
}

}  // namespace

int run_benchmarks(int argc, char** argv) {
    // Counters as columns unless asked otherwise: a later flag of the caller overrides this one.
    std::string tabular = "--benchmark_counters_tabular=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + (argc > 0 ? 1 : 0), tabular.data());
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    // Read before the library takes its flags out of the arguments.
    std::unique_ptr<FiniteCountersReporter> to_file;
    if (auto inner = file_reporter(count, args.data())) to_file = std::make_unique<FiniteCountersReporter>(std::move(inner));
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    FiniteCountersReporter reporter{std::unique_ptr<benchmark::BenchmarkReporter>(benchmark::CreateDefaultDisplayReporter())};
    benchmark::RunSpecifiedBenchmarks(&reporter, to_file.get());
    benchmark::Shutdown();
    for (const auto& line : reporter.failed()) std::fprintf(stderr, "benchmark failed: %s\n", line.c_str());
    return reporter.failed().empty() ? 0 : 1;
}

}  // namespace fakton::bench
