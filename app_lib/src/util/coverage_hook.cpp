// In the sanitized build the library is compiled with trace-pc coverage for the fuzz targets:
// every basic block calls this function. The fuzz driver defines it to mark the edges an input
// reaches; every other program of that build links this empty one. No other build refers to it.
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_pc() {}  // NOLINT(bugprone-reserved-identifier): the name the coverage calls
