// A bench of its own measuring loop for the test of its report: two figures, the second one
// failed when asked (--fail), and a table that shows the arguments left to the program.
#include <cstdio>
#include <string_view>
#include <vector>

#include "support/figure_report.hpp"

int main(int argc, char** argv) {
    const auto report = fakton::bench::FigureReport::from_args(argc, argv);
    if (!report) return 2;
    std::vector<fakton::bench::Figure> figures = {
        {.name = "start to ready",
         .ms = 12.5,
         .runs = 5,
         .counters = {{"ratio", 1.25}, {"peak_MiB", 40}},
         .label = "one window"},
        {.name = "stop to released", .ms = 3, .runs = 5},
    };
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--fail") figures[1].error = "the daemon never ended";
    std::FILE* table = report->table();
    std::fprintf(table, "figures of the probe; arguments:");
    for (int i = 1; i < argc; ++i) std::fprintf(table, " [%s]", argv[i]);
    std::fprintf(table, "\n");
    for (const auto& figure : figures) std::fprintf(table, "%-20s %8.1f ms\n", figure.name.c_str(), figure.ms);
    return report->report(figures) ? 0 : 1;
}
