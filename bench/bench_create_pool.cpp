// Opening an up-to-date environment file with 100,000 invoices: create_pool (migration
// check, WAL switch, pool with its first connection) against a bare sqlite3_open plus one
// SELECT on the same file. Every command-line call pays this once.
//
// A second file holds 100,000 invoices in KSeF with 20 KB of stored XML each and every
// start-up fix-up done: the opener every program uses (create_pool, then the fix-ups)
// against create_pool alone, and the selection of invoices missing verification data with
// the index it runs on against the same selection as a scan of the table.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/pool.hpp"
#include "startup_fixups/fixups.hpp"
#include "support/bench_main.hpp"
#include "support/scratch_dir.hpp"

namespace {

using fakton::records::KsefEnvironment;

const std::filesystem::path& data_dir() {
    static const std::filesystem::path dir = [] {
        std::filesystem::path p = fakton::bench::scratch_dir("pool", "plain");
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

// 100,000 invoices in KSeF with complete verification data and 20 KB of XML each, opened once
// through the opener so that every fix-up is done.
const std::filesystem::path& xml_data_dir() {
    static const std::filesystem::path dir = [] {
        std::filesystem::path p = fakton::bench::scratch_dir("pool", "xml");
        {
            auto pool = fakton::db::create_pool(p, KsefEnvironment::test);
            if (!pool) std::abort();
            auto conn = pool->acquire();
            auto& db = conn->db();
            db.exec("BEGIN");
            db.exec("INSERT INTO company_config (company_name, nip, last_sequence_period) "
                    "VALUES ('Firma A', '5260250274', '2026-03')");
            const std::string xml = "<Faktura>" + std::string(std::size_t{20} * 1024, 'x') + "</Faktura>";
            SQLite::Statement insert(
                db,
                "INSERT INTO invoices (direction, invoice_number, issue_date, company_id, net_total, vat_total, "
                "gross_total, contractor_name, ksef_number, system_info, xml_content, verification_code, qr_code_url) "
                "VALUES ('issued', ?, '2026-03-15', 2, 100.0, 23.0, 123.0, 'Kontrahent', ?, 'Fakton', ?, 'kod', "
                "'https://qr')");
            for (int i = 0; i < 100'000; ++i) {
                insert.bind(1, "FV/" + std::to_string(i) + "/2026");
                insert.bind(2, "5260250274-20260315-" + std::to_string(100000000000 + i) + "-00");
                insert.bind(3, xml);
                insert.exec();
                insert.reset();
            }
            db.exec("COMMIT");
        }
        if (!fakton::startup_fixups::open_environment_pool(p, KsefEnvironment::test)) std::abort();
        return p;
    }();
    return dir;
}

void BM_CreatePool(benchmark::State& state) {
    const auto& dir = data_dir();
    for (auto _ : state) {
        auto pool = fakton::db::create_pool(dir, KsefEnvironment::test);
        if (!pool) {
            state.SkipWithError(pool.error().c_str());
            break;
        }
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

void BM_CreatePoolWithXml(benchmark::State& state) {
    const auto& dir = xml_data_dir();
    for (auto _ : state) {
        auto pool = fakton::db::create_pool(dir, KsefEnvironment::test);
        if (!pool) state.SkipWithError(pool.error().c_str());
    }
}
BENCHMARK(BM_CreatePoolWithXml)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_OpenEnvironmentPoolWithXml(benchmark::State& state) {
    const auto& dir = xml_data_dir();
    for (auto _ : state) {
        auto pool = fakton::startup_fixups::open_environment_pool(dir, KsefEnvironment::test);
        if (!pool) state.SkipWithError(pool.error().c_str());
    }
}
BENCHMARK(BM_OpenEnvironmentPoolWithXml)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The selection of invoices missing verification data: as the fix-up runs it, and the same
// conditions read as a scan of the table (the shape it had before its index).
void run_selection(benchmark::State& state, const std::string& sql) {
    auto pool = fakton::db::create_pool(xml_data_dir(), KsefEnvironment::test);
    if (!pool) {
        state.SkipWithError(pool.error().c_str());
        return;
    }
    auto conn = pool->acquire();
    for (auto _ : state) {
        SQLite::Statement st(conn->db(), sql);
        int rows = 0;
        while (st.executeStep()) ++rows;
        benchmark::DoNotOptimize(rows);
    }
}
void BM_VerificationSelectionIndexed(benchmark::State& state) {
    run_selection(state, fakton::startup_fixups::kVerificationPendingQuery);
}
BENCHMARK(BM_VerificationSelectionIndexed)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
void BM_VerificationSelectionTableScan(benchmark::State& state) {
    run_selection(state,
                  "SELECT id, company_id, ksef_number, issue_date, xml_content FROM invoices NOT INDEXED WHERE "
                  "ksef_number IS NOT NULL AND xml_content IS NOT NULL AND xml_content <> '' AND "
                  "(verification_code IS NULL OR qr_code_url IS NULL) AND document_kind = 'invoice'");
}
BENCHMARK(BM_VerificationSelectionTableScan)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) { return fakton::bench::run_benchmarks(argc, argv); }
