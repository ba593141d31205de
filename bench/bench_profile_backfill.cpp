// The clean-up of documents stored under two profiles of one NIP, over 5,000 such sets: the
// library's run (each set read, planned and collapsed under its own savepoint, all in one
// immediate transaction) against the same writes as raw statements in one transaction, with the
// plans known beforehand. Each case reports how long it held the write lock (BEGIN IMMEDIATE to
// COMMIT, taken from the longest wait of a second connection writing meanwhile) and how many
// of that writer's statements gave up after the pool's 10 s busy time-out. The "/indexed" cases
// add an index on invoices.realized_as_invoice_id to the copy first: without it every moved
// link and every deleted copy scans the invoices table.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/profile_routing.hpp"
#include "db/pool.hpp"
#include "support/bench_main.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using fakton::records::KsefEnvironment;
constexpr int kSets = 5'000;

// Profiles 1 and 2 share a NIP; each document is stored under both, and the rule sends its name
// to profile 2. Closed afterwards, so the file alone holds everything.
const fs::path& template_dir() {
    static const fs::path dir = [] {
        fs::path p = fakton::bench::scratch_dir("backfill", "template");
        auto pool = fakton::db::create_pool(p, KsefEnvironment::test);
        if (!pool) std::abort();
        {
            auto conn = pool->acquire();
            auto& db = conn->db();
            db.exec("BEGIN");
            db.exec(
                "INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma', '5260250274'), "
                "(2, 'Firma Najem', '5260250274')");
            db.exec(
                "INSERT INTO profile_name_routes (nip, party_name, company_id) VALUES ('5260250274', "
                "'Jan Najem', 2)");
            SQLite::Statement insert(db,
                                     "INSERT INTO invoices (company_id, direction, invoice_number, issue_date, "
                                     "ksef_status, ksef_number, own_party_name, is_paid, net_total, vat_total, "
                                     "gross_total, contractor_name) VALUES (?, 'received', ?, '2026-03-01', 'synced', "
                                     "?, 'Jan Najem', ?, 100.0, 23.0, 123.0, 'Kontrahent')");
            for (int i = 0; i < kSets; ++i) {
                for (int company : {1, 2}) {
                    insert.bind(1, company);
                    insert.bind(2, "FV/" + std::to_string(i));
                    insert.bind(3, "5260250274-20260301-" + std::to_string(100000000000 + i) + "-00");
                    insert.bind(4, company == 1 && i % 2 == 0 ? 1 : 0);
                    insert.exec();
                    insert.reset();
                }
            }
            db.exec("COMMIT");
        }
        pool->close();
        return p;
    }();
    return dir;
}

// A fresh copy of the template for one run.
fs::path fresh_copy(int run) {
    fs::path dir = fakton::bench::scratch_dir("backfill", "run-" + std::to_string(run));
    for (const auto& entry : fs::directory_iterator(template_dir()))
        fs::copy_file(entry.path(), dir / entry.path().filename(), fs::copy_options::overwrite_existing);
    return dir;
}

// A second connection writing one row every millisecond while the clean-up runs.
class Writer {
public:
    explicit Writer(const fs::path& file) : db_(file.string(), SQLite::OPEN_READWRITE, 10'000) {
        thread_ = std::thread([this] {
            int n = 0;
            while (!stop_) {
                const auto start = std::chrono::steady_clock::now();
                try {
                    db_.exec("INSERT INTO app_preferences (key, value) VALUES ('bench_writer', '" +
                             std::to_string(++n) + "') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
                } catch (const std::exception&) {
                    ++gave_up_;
                }
                const auto waited = std::chrono::steady_clock::now() - start;
                if (waited > longest_) longest_ = waited;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    std::pair<double, int> stop() {
        stop_ = true;
        thread_.join();
        return {std::chrono::duration<double, std::milli>(longest_).count(), gave_up_};
    }

private:
    SQLite::Database db_;
    std::atomic<bool> stop_ = false;
    std::chrono::steady_clock::duration longest_{};
    int gave_up_ = 0;
    std::thread thread_;
};

template <class Run>
void measure(benchmark::State& state, Run run) {
    const bool indexed = state.range(0) != 0;
    double longest = 0;
    int gave_up = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto dir = fresh_copy(runs++);
        auto pool = fakton::db::create_pool(dir, KsefEnvironment::test);
        if (!pool) {
            state.SkipWithError(pool.error().c_str());
            break;
        }
        if (indexed)
            pool->acquire().value()->db().exec("CREATE INDEX bench_realized ON invoices (realized_as_invoice_id)");
        Writer writer(fakton::db::db_path_for_env(dir, KsefEnvironment::test));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.ResumeTiming();
        if (!run(*pool)) state.SkipWithError("clean-up failed");
        state.PauseTiming();
        auto [wait, failures] = writer.stop();
        if (wait > longest) longest = wait;
        gave_up += failures;
        pool->close();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["writer_longest_wait_ms"] = longest;
    state.counters["writer_gave_up"] = gave_up;
}

void BM_RunBackfill(benchmark::State& state) {
    measure(state, [](const fakton::db::Pool& pool) {
        auto result = fakton::commands::profile_routing::run_backfill(pool);
        return result && result->collapsed_sets == kSets;
    });
}
BENCHMARK(BM_RunBackfill)
    ->ArgName("indexed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The writes of the same plans, as plain statements: kept copy 2i+2 takes the marks, copy
// 2i+1 has its links moved and goes.
void BM_RawStatementsInOneTransaction(benchmark::State& state) {
    measure(state, [](const fakton::db::Pool& pool) {
        auto conn = pool.acquire();
        auto& db = conn->db();
        db.exec("BEGIN IMMEDIATE");
        SQLite::Statement keep(db,
                               "UPDATE invoices SET company_id = 2, is_paid = CASE WHEN ? THEN 1 ELSE is_paid END, "
                               "updated_at = datetime('now') WHERE id = ?");
        std::vector<SQLite::Statement> relink;
        for (const char* sql :
             {"UPDATE invoice_correction_links SET original_invoice_id = ? WHERE original_invoice_id = ?",
              "UPDATE invoice_advance_links SET advance_invoice_id = ? WHERE advance_invoice_id = ?",
              "UPDATE recurring_invoices SET last_generated_invoice_id = ? WHERE last_generated_invoice_id = ?",
              "UPDATE invoice_upo SET invoice_id = ? WHERE invoice_id = ?",
              "UPDATE invoices SET realized_as_invoice_id = ? WHERE realized_as_invoice_id = ?",
              "UPDATE invoices SET parent_proforma_id = ? WHERE parent_proforma_id = ?"})
            relink.emplace_back(db, sql);
        SQLite::Statement drop(db, "DELETE FROM invoices WHERE id = ?");
        for (int i = 0; i < kSets; ++i) {
            const std::int64_t dropped = 2 * i + 1;
            const std::int64_t kept = 2 * i + 2;
            keep.bind(1, i % 2 == 0 ? 1 : 0);
            keep.bind(2, kept);
            keep.exec();
            keep.reset();
            for (auto& stmt : relink) {
                stmt.bind(1, kept);
                stmt.bind(2, dropped);
                stmt.exec();
                stmt.reset();
            }
            drop.bind(1, dropped);
            drop.exec();
            drop.reset();
        }
        db.exec("COMMIT");
        return db.execAndGet("SELECT COUNT(*) FROM invoices").getInt() == kSets;
    });
}
BENCHMARK(BM_RawStatementsInOneTransaction)
    ->ArgName("indexed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return fakton::bench::run_benchmarks(argc, argv); }
