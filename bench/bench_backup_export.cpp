// The backup export of one company with 10k and 100k invoices of three lines each and 10k
// attachment files of 1 KiB:
// - export_data_core to a file (one snapshot, six statements per invoice, JSON members in
//   memory, gzip at level 6);
// - against plain SELECTs of the same rows (invoices, lines, VAT summaries, attachments) on a
//   bare connection, every column read.
// Counters: statements stepped by the export (traced on the pool's connections), archive bytes,
// and the process's peak resident size after each case (ru_maxrss; run one size per process,
// baseline first, for a clean figure: --benchmark_filter=.../10000).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "commands/backup.hpp"
#include "core_events/sinks.hpp"
#include "db/pool.hpp"
#include "support/bench_main.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using fakton::db::KsefEnvironment;

constexpr int kAttachments = 10'000;

void fail(const std::string& why) {
    std::cerr << why << "\n";
    std::abort();
}

class NullSink final : public fakton::core_events::EventSink {
public:
    void emit(fakton::core_events::Event, nlohmann::json) noexcept override {}
};

struct Fixture {
    fs::path dir;
    std::string file;
    std::int64_t company = 0;
};

void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) fail(error ? error : sql);
}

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
    exec(db, "BEGIN");
    exec(db,
         "INSERT INTO company_config (company_name, nip, is_active, street, building_number, postal_code, city) "
         "VALUES ('Firma', '5260250274', 1, 'Długa', '5', '00-950', 'Warszawa')");
    f.company = sqlite3_last_insert_rowid(db);
    const std::string c = std::to_string(f.company);
    exec(db, "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " + std::to_string(invoices) +
                 ") INSERT INTO invoices (company_id, direction, invoice_type, invoice_number, issue_date, "
                 "currency_code, net_total, vat_total, gross_total, ksef_status, contractor_name, contractor_nip, "
                 "contractor_street, contractor_city, contractor_postal_code, contractor_country_code) SELECT " +
                 c +
                 ", 'issued', 'VAT', 'FV/' || k || '/2025', '2025-03-12', 'PLN', 300, 69, 369, 'local', "
                 "'Kontrahent sp. z o.o.', '1234563218', 'Prosta 1', 'Kraków', '30-001', 'PL' FROM n");
    exec(db,
         "INSERT INTO invoice_line_items (invoice_id, line_number, name, unit, quantity, unit_net_price, net_amount, "
         "vat_rate, vat_amount, gross_amount) SELECT i.id, l.k, 'Usługa doradcza ' || l.k, 'szt.', 1, 100, 100, "
         "'23', 23, 123 FROM invoices i, (SELECT 1 AS k UNION ALL SELECT 2 UNION ALL SELECT 3) l WHERE "
         "i.company_id = " +
             c);
    exec(db,
         "INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) SELECT id, "
         "'23', 300, 69, 369 FROM invoices WHERE company_id = " +
             c);
    exec(db, "INSERT INTO invoice_attachments (invoice_id, company_id, filename, original_name) SELECT id, " + c +
                 ", '2025/03/' || id || '_invoice_1_skan.pdf', 'skan.pdf' FROM invoices WHERE company_id = " + c +
                 " ORDER BY id LIMIT " + std::to_string(kAttachments));
    exec(db, "COMMIT");
    // The attachment files themselves.
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT filename FROM invoice_attachments", -1, &st, nullptr);
    const std::string bytes(1024, 'x');
    fs::create_directories(f.dir / "attachments" / "2025" / "03");
    while (sqlite3_step(st) == SQLITE_ROW)
        std::ofstream(f.dir / "attachments" / reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) << bytes;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return made.emplace(invoices, std::move(f)).first->second;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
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
    NullSink sink;
    const fs::path dest = f.dir / "kopia.tar.gz";
    std::uint64_t runs = 0;
    for (auto _ : state) {
        auto done = fakton::commands::backup::export_data_core(sink, *pool, f.company, "test", f.dir, dest.string());
        if (!done) {
            state.SkipWithError(done.error().c_str());
            break;
        }
        ++runs;
    }
    state.counters["statements"] = runs ? static_cast<double>(statements) / static_cast<double>(runs) : 0;
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(dest)) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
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
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

BENCHMARK(BM_PlainSelects)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BackupExport)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return fakton::bench::run_benchmarks(argc, argv); }
