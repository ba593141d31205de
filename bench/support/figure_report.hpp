#pragma once

// The report of a bench that measures with loops of its own (processes, windows, servers) and
// prints a table of its own: it honours the report flags of the Google Benchmark programs, and
// its figures come out through the library's reporters, so a tool reads both kinds alike.
//
//   --benchmark_format=console|json|csv   the standard output: the bench's table, or its
//                                         figures in that format (the table then goes to the
//                                         standard error)
//   --benchmark_out=FILE                  the figures written into FILE as well
//   --benchmark_out_format=json|console|csv   the format of that file (json unless given)
//
// Any other --benchmark_ flag is refused: the bench measures its own way, and a filter or a
// repetition count it silently ignored would be worse than an error.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fakton::bench {

// One measured figure: a row of the report.
struct Figure {
    std::string name;
    // The wall time of one run in milliseconds (the median of `runs`, or the one run).
    double ms = 0;
    std::int64_t runs = 1;
    // The processor time of one run in milliseconds, where the bench measures it.
    double cpu_ms = 0;
    // Further values of the figure (ratios, sizes, counts), by name.
    std::vector<std::pair<std::string, double>> counters{};
    // A note on how it was measured, shown beside it.
    std::string label{};
    // Why the figure could not be measured; empty when it was.
    std::string error{};
};

class FigureReport {
public:
    // Takes the report flags out of argv (what is left are the bench's own arguments, argv[0]
    // first). None, with the reason on the standard error, when a flag cannot be honoured.
    static std::optional<FigureReport> from_args(int& argc, char** argv);
    // The same for a bench that takes no arguments of its own: any other one is refused.
    static std::optional<FigureReport> only_flags(int argc, char** argv);

    // Where the bench prints its own table: the standard output when that is the console
    // format, otherwise the standard error.
    [[nodiscard]] std::FILE* table() const;

    // Reports the figures on the standard output (unless that is the console format, which the
    // table serves) and into the --benchmark_out file. False when a figure has an error or the
    // file could not be written; each is said on the standard error.
    [[nodiscard]] bool report(const std::vector<Figure>& figures) const;

private:
    std::string format_ = "console";
    std::string out_;
    std::string out_format_ = "json";
};

}  // namespace fakton::bench
