#pragma once

// The main of the Google Benchmark programs: runs the benchmarks with the console output and
// exits non-zero when a case ended in an error, so a case that stops working fails its run.

namespace fakton::bench {

int run_benchmarks(int argc, char** argv);

}  // namespace fakton::bench
