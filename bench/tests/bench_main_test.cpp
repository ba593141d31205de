// The benchmarks' main with the library's own reporters: the figures come out in the format
// asked for, on the standard output and in the --benchmark_out file, and a case that ends in
// an error still fails the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct ProbeRun {
    std::string out;
    std::string err;
    int status = -1;
};

ProbeRun probe(const std::string& args, const fs::path& dir) {
    const fs::path err = dir / "stderr.txt";
    const auto output = fakton::test::run_command(std::string(FAKTON_BENCH_PROBE) + " " + args + " 2>" + err.string());
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    return {output.out, text.str(), output.status};
}

json read_json(const fs::path& path) {
    std::ifstream in(path);
    return json::parse(in, nullptr, false);
}

const json* named(const json& report, const std::string& name) {
    for (const json& run : report["benchmarks"])
        if (run["name"] == name) return &run;
    return nullptr;
}

TEST(BenchMain, JsonOnTheStandardOutputWhenAsked) {
    fakton::test::TempDir dir;
    const ProbeRun run = probe("--benchmark_filter=BM_Runs --benchmark_format=json", dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    const json report = json::parse(run.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << run.out;
    ASSERT_TRUE(report.contains("context")) << run.out;
    const json* runs = named(report, "BM_Runs/iterations:5");
    ASSERT_NE(runs, nullptr) << run.out;
    EXPECT_EQ((*runs)["iterations"], 5);
    EXPECT_EQ((*runs)["rows"], 3);
}

TEST(BenchMain, AnErrorFailsTheRunInEveryFormat) {
    fakton::test::TempDir dir;
    const fs::path file = dir.path() / "figures.json";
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
        EXPECT_NE(named(*report, "BM_Runs/iterations:5"), nullptr) << report->dump();
    }
}

TEST(BenchMain, ConsoleByDefaultWithTheCountersAsColumns) {
    fakton::test::TempDir dir;
    const ProbeRun run = probe("--benchmark_filter=BM_Runs --benchmark_color=false", dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(json::parse(run.out, nullptr, false).is_discarded()) << run.out;
    // Tabular: the counter's name heads a column instead of standing beside its value.
    EXPECT_NE(run.out.find("rows"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("rows=3"), std::string::npos) << run.out;
}

TEST(BenchMain, AnUnknownArgumentIsRefused) {
    fakton::test::TempDir dir;
    const ProbeRun run = probe("--benchmark_filter=BM_Runs --no-such-flag", dir.path());
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("--no-such-flag"), std::string::npos) << run.err;
}

}  // namespace
