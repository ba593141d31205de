// The benchmarks' main with the library's own reporters: the figures come out in the format
// asked for, on the standard output and in the --benchmark_out file, and a case that ends in
// an error still fails the run. The benches with measuring loops of their own honour the same
// flags through their figure report.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct ProbeRun {
    std::string out;
    std::string err;
    int status = -1;  // the exit status; -1 when the program did not exit
};

// Runs a probe with its standard error sent to a file in `dir`, so the two streams can be checked
// apart. The command is one line of text with nothing quoted, so blanks in `args` separate
// arguments and the path of `dir` must not contain any.
ProbeRun run_probe(const std::string& program, const std::string& args, const fs::path& dir) {
    const fs::path err = dir / "stderr.txt";
    const auto output = fakton::test::run_command(program + " " + args + " 2>" + err.string());
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    return {output.out, text.str(), WIFEXITED(output.status) ? WEXITSTATUS(output.status) : -1};
}

ProbeRun probe(const std::string& args, const fs::path& dir) { return run_probe(FAKTON_BENCH_PROBE, args, dir); }
ProbeRun figures_probe(const std::string& args, const fs::path& dir) {
    return run_probe(FAKTON_FIGURE_PROBE, args, dir);
}

json read_json(const fs::path& path) {
    std::ifstream in(path);
    // With exceptions off, a missing, empty or malformed file gives a discarded value instead of a
    // throw, so callers test is_discarded() before they look inside.
    return json::parse(in, nullptr, false);
}

// The first run of that name, or null. The pointer leads into `report`, which has to outlive it.
// The const operator[] requires the keys to exist, so this is only for a report that parsed.
const json* named(const json& report, const std::string& name) {
    for (const json& run : report["benchmarks"])
        if (run["name"] == name) return &run;
    return nullptr;
}

TEST(BenchMain, JsonOnTheStandardOutputWhenAsked) {
    fakton::test::TempDir dir;
    // The filter leaves out BM_Fails, which would make the status non-zero.
    const ProbeRun run = probe("--benchmark_filter=BM_Runs --benchmark_format=json", dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    const json report = json::parse(run.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << run.out;
    ASSERT_TRUE(report.contains("context")) << run.out;
    // The library adds "/iterations:5" to the name because the case fixes its iterations.
    const json* runs = named(report, "BM_Runs/iterations:5");
    ASSERT_NE(runs, nullptr) << run.out;
    EXPECT_EQ((*runs)["iterations"], 5);
    EXPECT_EQ((*runs)["rows"], 3);
}

TEST(BenchMain, AnErrorFailsTheRunInEveryFormat) {
    fakton::test::TempDir dir;
    const fs::path file = dir.path() / "figures.json";
    // No filter here: the failing case runs beside the good ones, and both outputs are asked for
    // at once.
    const ProbeRun run =
        probe("--benchmark_format=json --benchmark_out_format=json --benchmark_out=" + file.string(), dir.path());
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("benchmark failed: BM_Fails: the fixture is missing"), std::string::npos) << run.err;
    const json shown = json::parse(run.out, nullptr, false);
    const json saved = read_json(file);
    for (const json* report : {&shown, &saved}) {
        ASSERT_FALSE(report->is_discarded()) << run.out;
        const json* failed = named(*report, "BM_Fails");
        ASSERT_NE(failed, nullptr) << report->dump();
        EXPECT_EQ((*failed)["error_occurred"], true);
        // The failure must not push the good case out of the report.
        EXPECT_NE(named(*report, "BM_Runs/iterations:5"), nullptr) << report->dump();
    }
}

TEST(BenchMain, RepetitionsOfAFigureThatIsAlwaysZeroStillGiveJson) {
    fakton::test::TempDir dir;
    const fs::path file = dir.path() / "figures.json";
    // Repetitions make the library add aggregate rows such as _mean and _cv. With a counter of 0
    // in all three, the coefficient of variation is 0 / 0, which is NaN. JSON has no such number,
    // so writing it would make the whole report unreadable.
    const ProbeRun run = probe("--benchmark_filter=BM_KeepsNothing --benchmark_repetitions=3 --benchmark_format=json "
                               "--benchmark_out=" +
                                   file.string(),
                               dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    const json shown = json::parse(run.out, nullptr, false);
    const json saved = read_json(file);
    for (const json* report : {&shown, &saved}) {
        ASSERT_FALSE(report->is_discarded()) << run.out;
        const json* mean = named(*report, "BM_KeepsNothing/iterations:1_mean");
        ASSERT_NE(mean, nullptr) << report->dump();
        EXPECT_EQ((*mean)["kept_KiB"], 0);
        const json* cv = named(*report, "BM_KeepsNothing/iterations:1_cv");
        ASSERT_NE(cv, nullptr) << report->dump();
        // The row itself stays, and only the counter without a value is missing from it.
        EXPECT_FALSE(cv->contains("kept_KiB")) << cv->dump();
    }
}

TEST(BenchMain, ConsoleByDefaultWithTheCountersAsColumns) {
    fakton::test::TempDir dir;
    // Without colour no escape codes fall between the words searched for below.
    const ProbeRun run = probe("--benchmark_filter=BM_Runs --benchmark_color=false", dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    // The console table is not JSON, so a failed parse is the expected result.
    EXPECT_TRUE(json::parse(run.out, nullptr, false).is_discarded()) << run.out;
    // Tabular: the counter's name heads a column instead of standing beside its value.
    EXPECT_NE(run.out.find("rows"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("rows=3"), std::string::npos) << run.out;
}

TEST(BenchMain, AnUnknownArgumentIsRefused) {
    fakton::test::TempDir dir;
    // BM_Runs alone would end with 0, so a non-zero status here comes from the unknown flag.
    const ProbeRun run = probe("--benchmark_filter=BM_Runs --no-such-flag", dir.path());
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("--no-such-flag"), std::string::npos) << run.err;
}

TEST(FigureReport, JsonOnTheStandardOutputAndTheTableBesideIt) {
    fakton::test::TempDir dir;
    // The flag stands between two arguments of the bench, so taking it out has to close the gap
    // and keep their order.
    const ProbeRun run = figures_probe("first --benchmark_format=json second", dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    const json report = json::parse(run.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << run.out;
    ASSERT_TRUE(report.contains("context")) << run.out;
    const json* start = named(report, "start to ready");
    ASSERT_NE(start, nullptr) << run.out;
    // Shows that the scaling in run_of and the library's division cancel out: if the time were not
    // multiplied by the 5 runs, this would read 2.5.
    EXPECT_EQ((*start)["real_time"], 12.5);
    EXPECT_EQ((*start)["time_unit"], "ms");
    EXPECT_EQ((*start)["iterations"], 5);
    EXPECT_EQ((*start)["ratio"], 1.25);
    EXPECT_EQ((*start)["peak_MiB"], 40);
    EXPECT_EQ((*start)["label"], "one window");
    // The error key is absent on a good figure, not merely false.
    EXPECT_FALSE(start->contains("error_occurred")) << start->dump();
    EXPECT_NE(named(report, "stop to released"), nullptr) << run.out;
    // The bench's own arguments reach it in order, without the flag; its table is on stderr.
    EXPECT_NE(run.err.find("arguments: [first] [second]\n"), std::string::npos) << run.err;
}

TEST(FigureReport, TheTableByDefaultAndTheFiguresInTheFile) {
    fakton::test::TempDir dir;
    const fs::path file = dir.path() / "figures.json";
    // No format is given for either output, so this covers both defaults: the table on the
    // standard output and JSON in the file.
    const ProbeRun run = figures_probe("--benchmark_out=" + file.string(), dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(json::parse(run.out, nullptr, false).is_discarded()) << run.out;
    EXPECT_NE(run.out.find("12.5 ms"), std::string::npos) << run.out;
    const json saved = read_json(file);
    ASSERT_FALSE(saved.is_discarded());
    const json* start = named(saved, "start to ready");
    ASSERT_NE(start, nullptr) << saved.dump();
    EXPECT_EQ((*start)["real_time"], 12.5);
}

TEST(FigureReport, AFailedFigureFailsTheRunAndIsMarkedInTheReport) {
    fakton::test::TempDir dir;
    const fs::path file = dir.path() / "figures.csv";
    // Two different formats in one run, which shows that the screen and the file each get a
    // reporter of their own.
    const ProbeRun run = figures_probe(
        "--fail --benchmark_format=json --benchmark_out_format=csv --benchmark_out=" + file.string(), dir.path());
    // A failed measurement ends with 1, while a refused flag ends with 2 in the test below.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("benchmark failed: stop to released: the daemon never ended"), std::string::npos) << run.err;
    const json shown = json::parse(run.out, nullptr, false);
    ASSERT_FALSE(shown.is_discarded()) << run.out;
    const json* failed = named(shown, "stop to released");
    ASSERT_NE(failed, nullptr) << run.out;
    EXPECT_EQ((*failed)["error_occurred"], true);
    EXPECT_EQ((*failed)["error_message"], "the daemon never ended");
    std::ifstream in(file);
    std::stringstream csv;
    csv << in.rdbuf();
    // In csv a failed run leaves the seven columns between its name and error_occurred empty, so
    // no time can be taken for a measured one.
    EXPECT_NE(csv.str().find("\"stop to released\",,,,,,,,true,\"the daemon never ended\""), std::string::npos)
        << csv.str();
}

TEST(FigureReport, AFlagItCannotHonourIsRefused) {
    struct Case {
        std::string args;
        std::string said;
    };
    // The first two are refused while the arguments are read, the unknown formats once all of them
    // have been.
    for (const Case& c : std::vector<Case>{{"--benchmark_filter=start", "--benchmark_filter=start is not honoured"},
                                           {"--benchmark_repetitions=3", "--benchmark_repetitions=3 is not honoured"},
                                           {"--benchmark_format=xml", "unknown report format \"xml\""},
                                           {"--benchmark_out_format=yaml", "unknown report format \"yaml\""}}) {
        fakton::test::TempDir dir;
        const ProbeRun run = figures_probe(c.args, dir.path());
        EXPECT_EQ(run.status, 2) << c.args;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << c.args << ": " << run.err;
        // Nothing may be printed before the refusal, or a tool reading the output could take it
        // for a report.
        EXPECT_EQ(run.out, "") << c.args;
    }
}

}  // namespace
