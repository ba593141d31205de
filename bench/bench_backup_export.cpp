// The backup export of one company with 10k and 100k invoices of three lines each and 10k
// attachment files of 1 KiB (CPU time is the whole process's, the deflater's threads included):
// - export_data_core to a file (one snapshot, one statement per table stepped alongside the
//   invoices, JSON members deflated as they are read into an unnamed file, gzip at level 6
//   on a few threads);
// - against plain SELECTs of the same rows (invoices, lines, VAT summaries, attachments) on a
//   bare connection, every column read.
// Counters: statements stepped by the export (traced on the pool's connections), archive bytes,
// and the process's peak resident size after each case (ru_maxrss; run one size per process,
// baseline first, for a clean figure: --benchmark_filter=.../10000).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "backup/backup.hpp"
#include "core_events/sinks.hpp"
#include "db/pool.hpp"
#include "support/backup_company.hpp"
#include "support/bench_main.hpp"
#include "support/null_sink.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using fakton::records::KsefEnvironment;

constexpr int kAttachments = 10'000;

void fail(const std::string& why) {
    std::cerr << why << "\n";
    std::abort();
}

struct Fixture {
    fs::path dir;
    std::string file;
    std::int64_t company = 0;
};

Fixture& fixture(int invoices) {
    static std::map<int, Fixture> made;
    auto found = made.find(invoices);
    if (found != made.end()) return found->second;
    Fixture f;
    f.dir = fakton::bench::scratch_dir("backup_export", "data-" + std::to_string(invoices));
    {
        auto pool = fakton::db::create_pool(f.dir, KsefEnvironment::test);
        if (!pool) fail(pool.error());
    }
    f.file = fakton::db::db_path_for_env(f.dir, KsefEnvironment::test).string();
    sqlite3* db = nullptr;
    sqlite3_open(f.file.c_str(), &db);
    f.company = fakton::bench::fill_backup_company(db, f.dir, {.invoices = invoices, .attachments = kAttachments});
    sqlite3_close(db);
    return made.emplace(invoices, std::move(f)).first->second;
}

int count_statement(unsigned, void* counter, void*, void*) {
    ++*static_cast<std::uint64_t*>(counter);
    return 0;
}

void BM_BackupExport(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    auto pool = fakton::db::Pool::open({.path = f.file}, {.max_connections = 2});
    if (!pool) fail(pool.error());
    std::uint64_t statements = 0;
    {  // both connections traced: the snapshot's and the attachments folder's
        auto a = pool->acquire();
        auto b = pool->acquire();
        if (!a || !b) fail("acquire");
        for (auto* conn : {&*a, &*b})
            sqlite3_trace_v2((*conn)->db().getHandle(), SQLITE_TRACE_STMT, count_statement, &statements);
    }
    fakton::bench::NullSink sink;
    const fs::path dest = f.dir / "kopia.tar.gz";
    std::uint64_t runs = 0;
    for (auto _ : state) {
        auto done = fakton::backup::export_data_core(sink, *pool, f.company, "test", f.dir, dest.string());
        if (!done) {
            state.SkipWithError(done.error().c_str());
            break;
        }
        ++runs;
    }
    state.counters["statements"] = runs ? static_cast<double>(statements) / static_cast<double>(runs) : 0;
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(dest)) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = fakton::bench::peak_rss_mib();
}

// The rows the export reads, stepped on a bare connection: every column of every row.
void BM_PlainSelects(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const char* queries[] = {
        "SELECT * FROM invoices WHERE company_id = ?",
        "SELECT l.* FROM invoice_line_items l JOIN invoices i ON i.id = l.invoice_id WHERE i.company_id = ?",
        "SELECT v.* FROM invoice_vat_summary v JOIN invoices i ON i.id = v.invoice_id WHERE i.company_id = ?",
        "SELECT * FROM invoice_attachments WHERE company_id = ?",
    };
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const char* sql : queries) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
            sqlite3_bind_int64(st, 1, f.company);
            while (sqlite3_step(st) == SQLITE_ROW)
                for (int c = 0; c < sqlite3_column_count(st); ++c)
                    if (sqlite3_column_type(st, c) == SQLITE_TEXT)
                        bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
                    else
                        benchmark::DoNotOptimize(sqlite3_column_double(st, c));
            sqlite3_finalize(st);
        }
        benchmark::DoNotOptimize(bytes);
    }
    sqlite3_close(db);
    state.counters["statements"] = 4;
    state.counters["peak_rss_MiB"] = fakton::bench::peak_rss_mib();
}

BENCHMARK(BM_PlainSelects)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_BackupExport)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return fakton::bench::run_benchmarks(argc, argv); }
