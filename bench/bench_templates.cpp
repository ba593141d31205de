// The template list of the window at 200 templates of one company, each with three lines, two
// position references and one additional subject (made by the creation core):
// - list_invoice_templates_core, which reads each template through get_invoice_template_core
//   (a row, its subjects and its references: three statements per template);
// - against one statement joining the same rows, stepped through sqlite3 with every column read.
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true to get
// medians; the ratio is core / joined of the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/templates.hpp"
#include "db/models/invoice_template.hpp"
#include "db/pool.hpp"
#include "records/json_record.hpp"
#include "support/bench_main.hpp"
#include "support/raw_rows.hpp"
#include "support/scratch_dir.hpp"

namespace {

using fakton::records::KsefEnvironment;
using nlohmann::json;

constexpr int kTemplates = 200;

struct Fixture {
    std::optional<fakton::db::Pool> pool;
    // The pool, emplaced before fixture() returns and open for the whole run.
    fakton::db::Pool& opened() { return *pool; }  // NOLINT(bugprone-unchecked-optional-access): set by fixture()
    std::string file;
    std::int64_t company = 0;
};

void fail(const std::string& why) {
    std::cerr << why << "\n";
    std::abort();
}

Fixture& fixture() {
    static Fixture f = [] {
        Fixture out;
        const auto dir = fakton::bench::scratch_dir("templates", "data");
        auto pool = fakton::db::create_pool(dir, KsefEnvironment::test);
        if (!pool) fail(pool.error());
        out.file = fakton::db::db_path_for_env(dir, KsefEnvironment::test).string();
        std::int64_t accounts[2] = {0, 0};
        {
            auto conn = pool->acquire();
            if (!conn) fail(conn.error());
            auto& db = conn->db();
            db.exec("INSERT INTO company_config (company_name, nip, is_active) VALUES ('Firma', '5260250274', 1)");
            out.company = db.getLastInsertRowid();
            for (auto& account : accounts) {
                db.exec("INSERT INTO bank_accounts (company_id, account_name, iban) VALUES (" +
                        std::to_string(out.company) + ", 'Rachunek', 'PL61109010140000071219812874')");
                account = db.getLastInsertRowid();
            }
        }
        const json line = {{"name", "Usługa"}, {"quantity", 2}, {"unit_net_price", 150.5}, {"vat_rate", "23"}};
        for (int i = 0; i < kTemplates; ++i) {
            const json payload = {
                {"name", "Szablon " + std::to_string(i)},
                {"payment_method", "transfer"},
                {"payment_days", 14},
                {"notes", "Dziękujemy za współpracę"},
                {"line_items", {line, line, line}},
                {"bank_accounts",
                 {{{"bank_account_id", accounts[0]}, {"opis_rachunku", "Główny"}},
                  {{"bank_account_id", accounts[1]}, {"opis_rachunku", "Zapasowy"}}}},
                {"additional_subjects",
                 {{{"name", "Jednostka " + std::to_string(i)},
                   {"nip", "1234563218"},
                   {"tax_id_type", "NIP"},
                   {"tax_id_value", "1234563218"},
                   {"country_code", "PL"},
                   {"street", "Prosta"},
                   {"building_number", "1"},
                   {"postal_code", "00-001"},
                   {"city", "Warszawa"},
                   {"rola", 2}}}},
            };
            auto read = fakton::records::read_json_value<fakton::db::models::CreateInvoiceTemplatePayload>(payload);
            if (!read) fail(read.error());
            auto made = fakton::commands::create_invoice_template_core(*pool, out.company, *read);
            if (!made) fail(made.error());
        }
        out.pool.emplace(std::move(*pool));
        return out;
    }();
    return f;
}

void BM_ListTemplatesCore(benchmark::State& state) {
    auto& f = fixture();
    std::size_t templates = 0;
    for (auto _ : state) {
        auto list = fakton::commands::list_invoice_templates_core(f.opened(), f.company);
        if (!list) {
            state.SkipWithError(list.error().c_str());
            break;
        }
        templates = list->size();
        benchmark::DoNotOptimize(list->data());
    }
    state.counters["templates"] = static_cast<double>(templates);
}

// The same rows in one statement on a bare connection: every column of every row read.
void BM_ListTemplatesJoined(benchmark::State& state) {
    auto& f = fixture();
    const char* sql =
        "SELECT t.*, b.display_order, b.bank_account_id, b.opis_rachunku, s.* FROM invoice_templates t "
        "LEFT JOIN template_bank_accounts b ON b.template_id = t.id "
        "LEFT JOIN template_additional_subjects s ON s.template_id = t.id "
        "WHERE t.company_id = ? AND t.is_active = 1 ORDER BY t.name, b.display_order, s.sort_order";
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::size_t rows = 0;
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        sqlite3_bind_int64(stmt, 1, f.company);
        rows = fakton::bench::read_every_column(stmt);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_ListTemplatesCore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListTemplatesJoined)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return fakton::bench::run_benchmarks(argc, argv); }
