#pragma once

// The main of the Google Benchmark programs: runs the benchmarks with the reporters the flags
// ask for (--benchmark_format, --benchmark_out) and exits non-zero when a case ended in an
// error, so a case that stops working fails its run.

namespace fakton::bench {

int run_benchmarks(int argc, char** argv);

}  // namespace fakton::bench
