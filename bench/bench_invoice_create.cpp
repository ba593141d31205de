// Creating and finalising invoices in one company that already has 100,000 issued invoices:
// - create_invoice_core (five lines, number allocated from the monthly pattern) followed by
//   finalize_invoice_core (checks, status change, number claim), 10,000 times;
// - inside that run, the time of number assignment alone: allocate_auto_invoice_number for the
//   next invoice and try_claim_invoice_number of the one just finalised, timed separately on
//   the same database state, and for every tenth invoice the two queries allocation is made
//   of (the highest sequence of the month, one issued-number clash check);
// - the raw baseline: the same rows written with plain prepared statements on one connection
//   (the invoice row, five lines, two VAT rows, one transaction each, then the status update),
//   and the same with the list's indexes narrowed to their order columns.
// - both timed in pairs, invoice by invoice, for their ratio.
// Every case starts from its own copy of the same generated database. Ratios are against the
// raw case of the same run; BM_CreatePaired gives it as the median of the pairs' ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "commands/invoices/create.hpp"
#include "commands/invoices/duplicates.hpp"
#include "commands/invoices/finalize.hpp"
#include "nbp/rates.hpp"
#include "commands/invoices/numbering.hpp"
#include "db/pool.hpp"
#include "support/bench_main.hpp"
#include "support/scratch_dir.hpp"

namespace {

using fakton::records::KsefEnvironment;
namespace inv = fakton::commands::invoices;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kExisting = 100'000;
constexpr int kCreated = 10'000;
constexpr int kLines = 5;
constexpr const char* kIssueDate = "2026-03-16";  // the last month of the existing invoices

// The generated database, built once; each case works on a copy.
const fs::path& template_dir() {
    static const fs::path dir = [] {
        const fs::path out = fakton::bench::scratch_dir("create", "template");
        auto pool = fakton::db::create_pool(out, KsefEnvironment::test);
        if (!pool) std::abort();
        auto conn = pool->acquire();
        auto& db = conn->db();
        db.exec("BEGIN");
        db.exec("INSERT INTO company_config (company_name, nip, invoice_number_pattern, street, building_number, "
                "postal_code, city) VALUES ('Firma', '5260250274', 'FV/{NNN}/{MM}/{YYYY}', 'Długa', '5', '00-950', "
                "'Warszawa')");
        const std::int64_t company = db.getLastInsertRowid();
        db.exec("INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, "
                "valid_to) VALUES (" + std::to_string(company) + ", 'SN', 'offline', 'active', '2099-01-01 00:00:00')");
        SQLite::Statement invoice(
            db,
            "INSERT INTO invoices (company_id, direction, invoice_type, invoice_number, issue_date, sale_date, "
            "currency_code, net_total, vat_total, gross_total, ksef_status, ksef_number, contractor_name, "
            "contractor_nip) VALUES (?, 'issued', 'VAT', ?, ?, ?, 'PLN', 1000, 230, 1230, 'accepted', ?, "
            "'Kontrahent', '1234563218')");
        SQLite::Statement line(db,
                               "INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, "
                               "unit_net_price, net_amount, vat_rate, vat_amount, gross_amount) VALUES "
                               "(?, ?, 'Usługa', 1, 200, 200, '23', 46, 246)");
        // 24 months up to March 2026, about 4,200 invoices a month, numbered per month.
        int per_month[24] = {};
        for (int n = 0; n < kExisting; ++n) {
            const int month_index = n * 24 / kExisting;
            const int year = 2024 + (month_index + 3) / 12;
            const int month = (month_index + 3) % 12 + 1;
            const int seq = ++per_month[month_index];
            char date[16];
            std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, seq % 28 + 1);
            char number[32];
            std::snprintf(number, sizeof number, "FV/%03d/%02d/%04d", seq, month, year);
            invoice.bind(1, company);
            invoice.bind(2, number);
            invoice.bind(3, date);
            invoice.bind(4, date);
            invoice.bind(5, "KSEF-" + std::to_string(n));
            invoice.exec();
            invoice.reset();
            const std::int64_t id = db.getLastInsertRowid();
            for (int l = 1; l <= kLines; ++l) {
                line.bind(1, id);
                line.bind(2, l);
                line.exec();
                line.reset();
            }
        }
        db.exec("UPDATE company_config SET next_invoice_sequence = " + std::to_string(per_month[23] + 1) +
                ", last_sequence_period = '2026-03' WHERE id = " + std::to_string(company));
        db.exec("COMMIT");
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        return out;
    }();
    return dir;
}

// A fresh copy of the generated database in its own directory.
fs::path copy_of_template(const std::string& name) {
    const fs::path& source = template_dir();
    const fs::path target = fakton::bench::scratch_dir("create", name);
    for (const auto& entry : fs::directory_iterator(source))
        if (entry.is_regular_file()) fs::copy_file(entry.path(), target / entry.path().filename());
    return target;
}

std::int64_t the_company(const fakton::db::Pool& pool) {
    auto conn = pool.acquire();
    SQLite::Statement st(conn->db(), "SELECT id FROM company_config WHERE company_name = 'Firma'");
    st.executeStep();
    return st.getColumn(0).getInt64();
}

fakton::db::models::CreateInvoicePayload request() {
    fakton::db::models::CreateInvoicePayload p;
    p.direction = fakton::records::Direction::issued;
    p.issue_date = kIssueDate;
    p.sale_date = kIssueDate;
    p.contractor_name = "Kontrahent sp. z o.o.";
    p.contractor_nip = "1234563218";
    p.contractor_street = "Prosta";
    p.contractor_building_number = "1";
    p.contractor_postal_code = "00-001";
    p.contractor_city = "Warszawa";
    for (int l = 0; l < kLines; ++l) {
        fakton::db::models::CreateInvoiceLinePayload line;
        line.name = "Pozycja " + std::to_string(l + 1);
        line.quantity = 1 + l;
        line.unit_net_price = 19.99 * (l + 1);
        line.vat_rate = l % 2 == 0 ? "23" : "8";
        p.line_items.push_back(std::move(line));
    }
    return p;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_CreateAndFinalize(benchmark::State& state) {
    auto pool = fakton::db::create_pool(copy_of_template("core"), KsefEnvironment::test);
    if (!pool) {
        state.SkipWithError(pool.error().c_str());
        return;
    }
    const std::int64_t company = the_company(*pool);
    fakton::nbp::NbpRates rates(fakton::nbp::NbpSettings{.base_address = std::nullopt});
    const auto parsed_date = inv::parse_issue_date(kIssueDate);
    if (!parsed_date) {
        state.SkipWithError("the issue date does not read as a date");
        return;
    }
    const auto date = *parsed_date;
    const auto prototype = request();
    Clock::duration total{}, allocation{}, claim{}, derive{}, clash{};
    std::int64_t done = 0, sampled = 0;
    for (auto _ : state) {
        // Every tenth invoice: the two queries allocation is made of, timed apart.
        if (done % 10 == 0) {
            auto t = Clock::now();
            auto max_seq = inv::derive_max_seq_in_period(*pool, company, "FV/{NNN}/{MM}/{YYYY}", date, true);
            derive += Clock::now() - t;
            benchmark::DoNotOptimize(max_seq);
            t = Clock::now();
            auto taken = inv::find_issued_number_clash(*pool, company, "FV/001/03/2026", "2026", std::nullopt, false);
            clash += Clock::now() - t;
            benchmark::DoNotOptimize(taken);
            ++sampled;
        }

        // Number assignment alone, on the state this invoice starts from.
        auto t0 = Clock::now();
        auto number = inv::allocate_auto_invoice_number(*pool, company, fakton::records::InvoiceType::VAT, date);
        allocation += Clock::now() - t0;
        benchmark::DoNotOptimize(number);

        t0 = Clock::now();
        auto created = inv::create_invoice_core(*pool, rates, company, prototype);
        if (!created) {
            state.SkipWithError(created.error().c_str());
            return;
        }
        const std::int64_t id = created->invoice.invoice.id;
        if (auto ok = inv::finalize_invoice_core(*pool, company, id); !ok) {
            state.SkipWithError(ok.error().c_str());
            return;
        }
        const auto elapsed = Clock::now() - t0;
        total += elapsed;
        state.SetIterationTime(seconds(elapsed));

        // The claim the finalisation made, once more (it moves nothing the second time).
        t0 = Clock::now();
        inv::try_claim_invoice_number(*pool, created->invoice.invoice.invoice_number, inv::kClaimFinalize, company,
                                      id);
        claim += Clock::now() - t0;
        ++done;
    }
    state.counters["invoices_per_s"] = static_cast<double>(done) / seconds(total);
    state.counters["allocate_ms"] = 1000.0 * seconds(allocation) / static_cast<double>(done);
    state.counters["claim_ms"] = 1000.0 * seconds(claim) / static_cast<double>(done);
    state.counters["numbering_share"] = seconds(allocation + claim) / seconds(total);
    state.counters["derive_ms"] = 1000.0 * seconds(derive) / static_cast<double>(sampled);
    state.counters["clash_check_ms"] = 1000.0 * seconds(clash) / static_cast<double>(sampled);
}
BENCHMARK(BM_CreateAndFinalize)->Iterations(kCreated)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same rows with plain statements: one transaction per invoice, then the status update.
// With `narrow_list_indexes`, the list's two indexes hold only their order columns (the
// company, the kind and the month date), as before they held the list's columns: what those
// columns cost a write.
class RawWriter {
public:
    RawWriter(const std::string& name, bool narrow_list_indexes) : dir_(copy_of_template(name)) {
        {
            auto pool = fakton::db::create_pool(dir_, KsefEnvironment::test);  // migrations, as the core's
            if (!pool) {
                error_ = pool.error();
                return;
            }
        }
        db_ = std::make_unique<SQLite::Database>(fakton::db::db_path_for_env(dir_, KsefEnvironment::test).string(),
                                                SQLite::OPEN_READWRITE);
        auto& db = *db_;
        if (narrow_list_indexes)
            db.exec(
                "DROP INDEX idx_invoices_list_issue_date; DROP INDEX idx_invoices_list_sale_month; CREATE INDEX "
                "narrow_issue_date ON invoices (company_id, document_kind, issue_date); CREATE INDEX "
                "narrow_sale_month ON invoices (company_id, document_kind, COALESCE(sale_date, MIN(period_end, "
                "issue_date), issue_date))");
        db.exec("PRAGMA foreign_keys = ON");
        SQLite::Statement company_st(db, "SELECT id FROM company_config WHERE company_name = 'Firma'");
        company_st.executeStep();
        company_ = company_st.getColumn(0).getInt64();
        invoice_ = std::make_unique<SQLite::Statement>(
            db,
            "INSERT INTO invoices (direction, invoice_type, invoice_number, issue_date, sale_date, currency_code, "
            "net_total, vat_total, gross_total, payment_method, company_id, ksef_status, contractor_name, "
            "contractor_nip, contractor_tax_id_type, contractor_tax_id_value, contractor_street, "
            "contractor_building_number, contractor_postal_code, contractor_city, contractor_country_code, "
            "document_kind) VALUES ('issued', 'VAT', ?, ?, ?, 'PLN', 999.5, 169.9, 1169.4, 'transfer', ?, 'draft', "
            "'Kontrahent sp. z o.o.', '1234563218', 'NIP', '1234563218', 'Prosta', '1', '00-001', 'Warszawa', "
            "'PL', 'invoice')");
        line_ = std::make_unique<SQLite::Statement>(db,
                      "INSERT INTO invoice_line_items (invoice_id, line_number, is_before_correction, name, "
                      "unit, quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, "
                      "calc_mode) VALUES (?, ?, 0, 'Pozycja', 'szt.', ?, ?, ?, ?, ?, ?, 'od_stu')");
        vat_ = std::make_unique<SQLite::Statement>(db,
                     "INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, "
                     "gross_amount) VALUES (?, ?, 500, 100, 600)");
        finalize_ = std::make_unique<SQLite::Statement>(db,
                          "UPDATE invoices SET ksef_status = 'ready_to_send', ksef_send_error = NULL, "
                          "updated_at = datetime('now') WHERE id = ? AND company_id = ? AND ksef_status = 'draft'");
    }

    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

    // One invoice written and finalised; its time.
    Clock::duration write_one() {
        auto& db = *db_;
        const auto t0 = Clock::now();
        db.exec("BEGIN IMMEDIATE");
        invoice_->bind(1, "RAW/" + std::to_string(++seq_));
        invoice_->bind(2, kIssueDate);
        invoice_->bind(3, kIssueDate);
        invoice_->bind(4, company_);
        invoice_->exec();
        invoice_->reset();
        const std::int64_t id = db.getLastInsertRowid();
        for (int l = 1; l <= kLines; ++l) {
            line_->bind(1, id);
            line_->bind(2, l);
            line_->bind(3, static_cast<double>(l));
            line_->bind(4, 19.99 * l);
            line_->bind(5, 19.99 * l * l);
            line_->bind(6, l % 2 == 1 ? "23" : "8");
            line_->bind(7, 4.6 * l);
            line_->bind(8, 24.6 * l);
            line_->exec();
            line_->reset();
        }
        for (const char* rate : {"23", "8"}) {
            vat_->bind(1, id);
            vat_->bind(2, rate);
            vat_->exec();
            vat_->reset();
        }
        db.exec("COMMIT");
        finalize_->bind(1, id);
        finalize_->bind(2, company_);
        finalize_->exec();
        finalize_->reset();
        return Clock::now() - t0;
    }

private:
    fs::path dir_;
    std::optional<std::string> error_;
    std::unique_ptr<SQLite::Database> db_;
    std::int64_t company_ = 0;
    std::unique_ptr<SQLite::Statement> invoice_, line_, vat_, finalize_;
    int seq_ = 100'000;
};

void raw_insert(benchmark::State& state, bool narrow_list_indexes) {
    RawWriter raw(narrow_list_indexes ? "raw-narrow" : "raw", narrow_list_indexes);
    if (raw.error()) {
        state.SkipWithError(raw.error()->c_str());
        return;
    }
    Clock::duration total{};
    for (auto _ : state) {
        const auto elapsed = raw.write_one();
        total += elapsed;
        state.SetIterationTime(seconds(elapsed));
    }
    state.counters["invoices_per_s"] = static_cast<double>(state.iterations()) / seconds(total);
}
void BM_RawInsert(benchmark::State& state) { raw_insert(state, false); }
void BM_RawInsertNarrowListIndexes(benchmark::State& state) { raw_insert(state, true); }
BENCHMARK(BM_RawInsert)->Iterations(kCreated)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawInsertNarrowListIndexes)->Iterations(kCreated)->UseManualTime()->Unit(benchmark::kMillisecond);

// The core's invoice and the raw statements' timed in pairs, each on its own copy of the same
// database, in turns which goes first: a stall or a change of the machine's speed meets both
// halves of a pair, so the median of the pairs' ratios holds where one stalled repetition moves
// the separate medians. Reported as the counter "core/raw".
void BM_CreatePaired(benchmark::State& state) {
    auto pool = fakton::db::create_pool(copy_of_template("paired-core"), KsefEnvironment::test);
    if (!pool) {
        state.SkipWithError(pool.error().c_str());
        return;
    }
    RawWriter raw("paired-raw", false);
    if (raw.error()) {
        state.SkipWithError(raw.error()->c_str());
        return;
    }
    const std::int64_t company = the_company(*pool);
    fakton::nbp::NbpRates rates(fakton::nbp::NbpSettings{.base_address = std::nullopt});
    const auto prototype = request();
    std::vector<double> ratios;
    ratios.reserve(kCreated);
    bool core_first = true;
    for (auto _ : state) {
        Clock::duration core{};
        Clock::duration plain{};
        for (int half = 0; half < 2; ++half) {
            if ((half == 0) != core_first) {
                plain = raw.write_one();
                continue;
            }
            const auto t0 = Clock::now();
            auto created = inv::create_invoice_core(*pool, rates, company, prototype);
            if (!created) {
                state.SkipWithError(created.error().c_str());
                return;
            }
            if (auto ok = inv::finalize_invoice_core(*pool, company, created->invoice.invoice.id); !ok) {
                state.SkipWithError(ok.error().c_str());
                return;
            }
            core = Clock::now() - t0;
        }
        core_first = !core_first;
        state.SetIterationTime(seconds(core + plain));
        ratios.push_back(seconds(core) / seconds(plain));
    }
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.empty()) state.counters["core/raw"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_CreatePaired)->Iterations(kCreated)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return fakton::bench::run_benchmarks(argc, argv); }
