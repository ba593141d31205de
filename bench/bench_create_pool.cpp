// Opening an up-to-date environment file with 100,000 invoices: create_pool (migration
// check, WAL switch, pool with its first connection) against a bare sqlite3_open plus one
// SELECT on the same file. Every command-line call pays this once.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/pool.hpp"

namespace {

using fakton::db::KsefEnvironment;

const std::filesystem::path& data_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "fakton-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        std::filesystem::path p = pattern;
        auto pool = fakton::db::create_pool(p, KsefEnvironment::test);
        if (!pool) std::abort();
        auto conn = pool->acquire();
        auto& db = conn->db();
        db.exec("BEGIN");
        db.exec("INSERT INTO company_config (company_name, nip) VALUES ('Firma A', '5260250274')");
        SQLite::Statement insert(db,
                                 "INSERT INTO invoices (direction, invoice_number, issue_date, company_id, "
                                 "net_total, vat_total, gross_total, contractor_name) "
                                 "VALUES (?, ?, ?, 2, 100.0, 23.0, 123.0, 'Kontrahent')");
        for (int i = 0; i < 100'000; ++i) {
            insert.bind(1, i % 3 == 0 ? "received" : "issued");
            insert.bind(2, "FV/" + std::to_string(i) + "/2026");
            insert.bind(3, "2026-" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) + "-15");
            insert.exec();
            insert.reset();
        }
        db.exec("COMMIT");
        return p;
    }();
    return dir;
}

void BM_CreatePool(benchmark::State& state) {
    const auto& dir = data_dir();
    for (auto _ : state) {
        auto pool = fakton::db::create_pool(dir, KsefEnvironment::test);
        if (!pool) state.SkipWithError(pool.error().c_str());
        auto conn = pool->acquire();
        benchmark::DoNotOptimize(conn->db().execAndGet("SELECT COUNT(*) FROM company_config").getInt());
    }
}
BENCHMARK(BM_CreatePool)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareOpenAndSelect(benchmark::State& state) {
    const auto path = fakton::db::db_path_for_env(data_dir(), KsefEnvironment::test).string();
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM company_config", -1, &stmt, nullptr);
        sqlite3_step(stmt);
        benchmark::DoNotOptimize(sqlite3_column_int(stmt, 0));
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
}
BENCHMARK(BM_BareOpenAndSelect)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
