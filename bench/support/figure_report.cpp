/*
 * Turns a bench's own figures into runs of Google Benchmark and prints them through the library's
 * reporters. from_args takes the report flags out of argv and keeps their values in a
 * FigureReport. The bench then prints its table to table() and passes its figures to report(),
 * which converts each with run_of and sends them through write_with, once for the standard output
 * and once for the file. Failed figures stay in the reports, marked as errors, and also turn the
 * result to false.
 */
#include "support/figure_report.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <memory>
#include <string_view>
#include <system_error>

namespace fakton::bench {

namespace {

constexpr std::array<std::string_view, 3> kFormats = {"console", "json", "csv"};

bool known_format(std::string_view format) {
    return std::find(kFormats.begin(), kFormats.end(), format) != kFormats.end();
}

// The value of `--name=value` when `arg` is that flag.
std::optional<std::string_view> flag_value(std::string_view arg, std::string_view name) {
    if (!arg.starts_with("--") || !arg.substr(2).starts_with(name)) return std::nullopt;
    const std::string_view rest = arg.substr(2 + name.size());
    // The '=' has to follow the name at once, so "benchmark_out" does not match
    // "--benchmark_out_format=csv", where '_' comes next. A flag without '=' gives none too, and
    // from_args then refuses it.
    if (!rest.starts_with('=')) return std::nullopt;
    return rest.substr(1);
}

// The library's reporter of a format; the console one writes plain text, as into a file.
std::unique_ptr<benchmark::BenchmarkReporter> reporter_for(std::string_view format) {
    if (format == "json") return std::make_unique<benchmark::JSONReporter>();
    if (format == "csv") {
        // The library still writes csv for its own benchmarks, and so the figures do too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        return std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
    }
    return std::make_unique<benchmark::ConsoleReporter>(benchmark::ConsoleReporter::OO_None);
}

benchmark::BenchmarkReporter::Run run_of(const Figure& figure, std::int64_t index) {
    benchmark::BenchmarkReporter::Run run;
    run.run_name.function_name = figure.name;
    run.family_index = index;
    run.per_family_instance_index = 0;
    run.repetitions = 1;
    run.repetition_index = 0;
    // The library divides the accumulated times by this, so it must not be 0.
    run.iterations = std::max<std::int64_t>(1, figure.runs);
    // The accumulated times are in seconds and come out in this unit: 12.5 ms over 5 runs is
    // stored as 0.0625 s, then divided by 5 and shown as 12.5 ms.
    run.time_unit = benchmark::kMillisecond;
    // The library keeps seconds over all iterations and divides when it reports.
    run.real_accumulated_time = figure.ms / 1e3 * static_cast<double>(run.iterations);
    run.cpu_accumulated_time = figure.cpu_ms / 1e3 * static_cast<double>(run.iterations);
    for (const auto& [name, value] : figure.counters) run.counters[name] = benchmark::Counter(value);
    run.report_label = figure.label;
    if (!figure.error.empty()) {
        run.error_occurred = true;
        run.error_message = figure.error;
    }
    return run;
}

void write_with(benchmark::BenchmarkReporter& reporter, const std::vector<Figure>& figures) {
    benchmark::BenchmarkReporter::Context context;
    std::size_t width = 10;
    for (const Figure& figure : figures) width = std::max(width, figure.name.size());
    // The console reporter pads the name column to this width, so it has to be known before the
    // first row.
    context.name_field_width = width;
    if (!reporter.ReportContext(context)) return;
    for (std::size_t i = 0; i < figures.size(); ++i)
        reporter.ReportRuns({run_of(figures[i], static_cast<std::int64_t>(i))});
    reporter.Finalize();
}

}  // namespace

std::optional<FigureReport> FigureReport::from_args(int& argc, char** argv) {
    FigureReport report;
    const char* program = argc > 0 ? argv[0] : "bench";
    // A static of the library that its reporters print in the context, so it is set before any of
    // them runs.
    benchmark::BenchmarkReporter::Context::executable_name = program;
    // Arguments that stay are moved down within argv. `kept` never passes `i`, so no unread entry
    // is overwritten: "first --benchmark_format=json second" leaves first and second at 1 and 2,
    // and argc falls from 4 to 3.
    int kept = argc > 0 ? 1 : 0;
    for (int i = kept; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (const auto value = flag_value(arg, "benchmark_format")) {
            report.format_ = *value;
        } else if (const auto out_format = flag_value(arg, "benchmark_out_format")) {
            report.out_format_ = *out_format;
        } else if (const auto out = flag_value(arg, "benchmark_out")) {
            report.out_ = *out;
        } else if (arg.starts_with("--benchmark_")) {
            std::fprintf(stderr,
                         "%s: %s is not honoured here: this bench measures with its own runs and takes only "
                         "--benchmark_format, --benchmark_out and --benchmark_out_format\n",
                         program, argv[i]);
            return std::nullopt;
        } else {
            argv[kept++] = argv[i];
        }
    }
    // Checked after the loop, so when a flag is given twice only its last value counts.
    for (const std::string& format : {report.format_, report.out_format_}) {
        if (!known_format(format)) {
            std::fprintf(stderr, "%s: unknown report format \"%s\" (console, json or csv)\n", program, format.c_str());
            return std::nullopt;
        }
    }
    // Keeps argv ending in a null pointer at the new argc; when nothing was taken out, the old one
    // still stands.
    if (kept < argc) argv[kept] = nullptr;
    argc = kept;
    return report;
}

std::optional<FigureReport> FigureReport::only_flags(int argc, char** argv) {
    auto report = from_args(argc, argv);
    // from_args has lowered this local argc, so anything past the program name is an argument it
    // did not take. The caller's own argc does not change.
    if (report && argc > 1) {
        std::fprintf(stderr,
                     "%s: unexpected argument %s: this bench takes only the report flags (--benchmark_format, "
                     "--benchmark_out, --benchmark_out_format)\n",
                     argv[0], argv[1]);
        return std::nullopt;
    }
    return report;
}

std::FILE* FigureReport::table() const { return format_ == "console" ? stdout : stderr; }

bool FigureReport::report(const std::vector<Figure>& figures) const {
    bool good = true;
    // Every failed figure is named before any report is written, so the reasons reach the standard
    // error even if the file cannot be opened.
    for (const Figure& figure : figures) {
        if (figure.error.empty()) continue;
        std::fprintf(stderr, "benchmark failed: %s: %s\n", figure.name.c_str(), figure.error.c_str());
        good = false;
    }
    if (format_ != "console") {
        const auto shown = reporter_for(format_);
        write_with(*shown, figures);
        std::cout.flush();
    }
    if (!out_.empty()) {
        std::ofstream file(out_);
        if (!file) {
            // Read at once, before another library call can overwrite errno.
            const int error = errno;
            std::fprintf(stderr, "benchmark figures not written: %s cannot be opened: %s\n", out_.c_str(),
                         std::system_category().message(error).c_str());
            return false;
        }
        const auto saved = reporter_for(out_format_);
        // Both streams are set before write_with, because a reporter starts with the standard
        // ones. The csv reporter writes its context to the error stream, so that goes into the
        // file as well.
        saved->SetOutputStream(&file);
        saved->SetErrorStream(&file);
        write_with(*saved, figures);
        // Closing flushes the buffer, so a full disk shows up in the check below; left to the
        // destructor, the failure would be lost.
        file.close();
        if (!file) {
            std::fprintf(stderr, "benchmark figures not written in full to %s\n", out_.c_str());
            good = false;
        }
    }
    return good;
}

}  // namespace fakton::bench
