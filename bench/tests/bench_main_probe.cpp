// A benchmark program of two cases for the test of the benchmarks' main: one that runs and
// one that ends in an error.
#include <benchmark/benchmark.h>

#include "support/bench_main.hpp"

namespace {

void BM_Runs(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
    state.counters["rows"] = 3;
}

void BM_Fails(benchmark::State& state) {
    state.SkipWithError("the fixture is missing");
    for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}

// A figure that is 0 in every repetition: its coefficient of variation has no value.
void BM_KeepsNothing(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
    state.counters["kept_KiB"] = 0;
}

BENCHMARK(BM_Runs)->Iterations(5);
BENCHMARK(BM_KeepsNothing)->Iterations(1);
BENCHMARK(BM_Fails);

}  // namespace

int main(int argc, char** argv) { return fakton::bench::run_benchmarks(argc, argv); }
