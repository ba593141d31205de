// Invoice reading on 100,000 invoices with 1,000,000 lines in 10 companies:
// - list_invoices_core for one company and one month, and for a whole year, against the raw
//   statement of the same rows and joins stepped through sqlite3 with every column read;
// - the monthly amount summary against the raw aggregate over the same rows;
// - fetch_invoice_details per invoice;
// and, for information, the month list with the whitelist marks of the production window.
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true to get
// medians; ratios are core / raw of the same run.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "commands/invoices/list.hpp"
#include "commands/invoices/read.hpp"
#include "commands/invoices/stats.hpp"
#include "db/pool.hpp"

namespace {

using fakton::db::KsefEnvironment;
namespace inv = fakton::commands::invoices;

constexpr int kCompanies = 10;
constexpr int kInvoicesPerCompany = 10'000;
constexpr int kLinesPerInvoice = 10;
constexpr std::size_t kCompanyIndex = 3;  // the company the single-company cases read

const char* const kContractors[] = {
    "Łódzka Spółdzielnia Mleczarska",  "Żabka Polska sp. z o.o.", "ACME S.A.",
    "Przedsiębiorstwo Świętokrzyskie", "Gdańskie Młyny",          "Biuro Rachunkowe Ćma",
    "Zakład Energetyczny Śląsk",       "Kowalski i Wspólnicy"};
const char* const kProducts[] = {"Usługa księgowa",    "Chleb żytni",       "Mleko 3,2%",
                                 "Konsultacja prawna", "Transport krajowy", "Licencja oprogramowania",
                                 "Serwis urządzeń",    "Papier A4"};
const char* const kIssuedStatuses[] = {"accepted", "accepted", "accepted", "accepted", "draft", "pending", "rejected"};
const char* const kReceivedStatuses[] = {"synced", "synced", "synced", "local"};

struct Fixture {
    std::filesystem::path dir;
    std::optional<fakton::db::Pool> pool;
    std::string file;
    std::vector<std::int64_t> companies;
    std::vector<std::int64_t> first_invoice;  // of each company, in company order
};

// Removed at exit, after the fixture (constructed later) has closed its pool.
std::filesystem::path& scratch_dir() {
    static std::filesystem::path dir;
    return dir;
}

Fixture& fixture() {
    static Fixture f = [] {
        Fixture out;
        std::string pattern = (std::filesystem::temp_directory_path() / "fakton-bench-list-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        out.dir = pattern;
        scratch_dir() = out.dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_dir(), ec);
        });
        auto pool = fakton::db::create_pool(out.dir, KsefEnvironment::test);
        if (!pool) std::abort();
        out.file = fakton::db::db_path_for_env(out.dir, KsefEnvironment::test).string();
        {
            auto conn = pool->acquire();
            auto& db = conn->db();
            db.exec("BEGIN");
            for (int c = 1; c <= kCompanies; ++c) {
                db.exec("INSERT INTO company_config (company_name, nip) VALUES ('Firma " + std::to_string(c) +
                        "', '5260250274')");
                out.companies.push_back(db.getLastInsertRowid());
            }
            SQLite::Statement invoice(
                db,
                "INSERT INTO invoices (company_id, direction, invoice_type, invoice_number, issue_date, sale_date, "
                "due_date, currency_code, net_total, vat_total, gross_total, ksef_status, ksef_number, nbp_rate, "
                "nbp_rate_date, contractor_name, contractor_nip, is_paid, is_read) VALUES (?, ?, 'VAT', ?, ?, ?, ?, ?, "
                "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)");
            SQLite::Statement line(db,
                                   "INSERT INTO invoice_line_items (invoice_id, line_number, name, description, "
                                   "quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount) VALUES "
                                   "(?, ?, ?, ?, 2, 50, 100, '23', 23, 123)");
            SQLite::Statement vat(db,
                                  "INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, "
                                  "gross_amount) VALUES (?, '23', 1000, 230, 1230)");
            SQLite::Statement account(db,
                                      "INSERT INTO invoice_bank_accounts (invoice_id, display_order, account_name, "
                                      "account_number) VALUES (?, 0, 'Konto', '61109010140000071219812874')");
            SQLite::Statement attachment(db,
                                         "INSERT INTO invoice_attachments (invoice_id, company_id, filename, "
                                         "original_name) VALUES (?, ?, 'f.pdf', 'f.pdf')");
            std::mt19937 rng(42);
            for (const std::int64_t c : out.companies) {
                for (int n = 0; n < kInvoicesPerCompany; ++n) {
                    const bool issued = rng() % 10 < 6;
                    // Two years, about 417 invoices a month per company.
                    const int day_index = n * 730 / kInvoicesPerCompany;
                    const int year = 2024 + day_index / 365;
                    const int month = (day_index % 365) / 31 + 1;
                    const int day = (day_index % 365) % 28 + 1;
                    char date[11];
                    std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, std::min(month, 12), day);
                    const bool foreign = rng() % 10 == 0;
                    const double gross = 100.0 + static_cast<double>(rng() % 100'000) / 100.0;
                    invoice.bind(1, c);
                    invoice.bind(2, issued ? "issued" : "received");
                    invoice.bind(3, (issued ? "FV/" : "ZAK/") + std::to_string(year) + "/" + std::to_string(n));
                    invoice.bind(4, date);
                    if (rng() % 4 == 0)
                        invoice.bind(5, date);
                    else
                        invoice.bind(5);
                    invoice.bind(6, date);
                    invoice.bind(7, foreign ? "EUR" : "PLN");
                    invoice.bind(8, gross / 1.23);
                    invoice.bind(9, gross - gross / 1.23);
                    invoice.bind(10, gross);
                    invoice.bind(11, issued ? kIssuedStatuses[rng() % 7] : kReceivedStatuses[rng() % 4]);
                    invoice.bind(12, "KSEF-" + std::to_string(c) + "-" + std::to_string(n));
                    if (foreign && rng() % 5 != 0) {
                        invoice.bind(13, 4.3);
                        invoice.bind(14, date);
                    } else {
                        invoice.bind(13);
                        invoice.bind(14);
                    }
                    invoice.bind(15, kContractors[rng() % 8]);
                    invoice.bind(16, std::to_string(1000000000 + rng() % 1000));
                    invoice.bind(17, static_cast<int>(rng() % 2));
                    invoice.exec();
                    invoice.reset();
                    const std::int64_t id = db.getLastInsertRowid();
                    if (n == 0) out.first_invoice.push_back(id);
                    for (int l = 1; l <= kLinesPerInvoice; ++l) {
                        line.bind(1, id);
                        line.bind(2, l);
                        line.bind(3, kProducts[rng() % 8]);
                        line.bind(4, "pozycja " + std::to_string(l));
                        line.exec();
                        line.reset();
                    }
                    vat.bind(1, id);
                    vat.exec();
                    vat.reset();
                    if (!issued) {
                        account.bind(1, id);
                        account.exec();
                        account.reset();
                    }
                    if (rng() % 20 == 0) {
                        attachment.bind(1, id);
                        attachment.bind(2, c);
                        attachment.exec();
                        attachment.reset();
                    }
                }
            }
            db.exec("COMMIT");
        }
        out.pool.emplace(std::move(*pool));
        return out;
    }();
    return f;
}

std::int64_t company() { return fixture().companies[kCompanyIndex]; }

const inv::InvoiceListFilter kMonth{.date_from = "2025-03-01", .date_to = "2025-03-31"};
const inv::InvoiceListFilter kYear{.date_from = "2025-01-01", .date_to = "2025-12-31"};
// As the window lists in the production environment: with the whitelist marks.
const inv::InvoiceListFilter kMonthMarked{
    .date_from = "2025-03-01", .date_to = "2025-03-31", .whitelist_enabled = true};

void run_core(benchmark::State& state, const inv::InvoiceListFilter& filter) {
    auto& f = fixture();
    std::size_t rows = 0;
    for (auto _ : state) {
        auto items = inv::list_invoices_core(*f.pool, company(), filter);
        if (!items) state.SkipWithError(items.error().c_str());
        rows = items->size();
        benchmark::DoNotOptimize(items->data());
    }
    state.counters["rows"] = static_cast<double>(rows);
}

// The same statement on a bare connection, every column of every row read, nothing kept.
void run_raw(benchmark::State& state, const inv::InvoiceListFilter& filter) {
    auto& f = fixture();
    const inv::ListQuery query = inv::build_list_query(fakton::db::MonthDateMode::issue, company(), filter);
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::size_t rows = 0;
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, query.sql.c_str(), -1, &stmt, nullptr);
        for (std::size_t i = 0; i < query.binds.size(); ++i) {
            const int index = static_cast<int>(i) + 1;
            if (const auto* text = std::get_if<std::string>(&query.binds[i]))
                sqlite3_bind_text(stmt, index, text->c_str(), static_cast<int>(text->size()), SQLITE_STATIC);
            else if (const auto* number = std::get_if<std::int64_t>(&query.binds[i]))
                sqlite3_bind_int64(stmt, index, *number);
            else
                sqlite3_bind_double(stmt, index, std::get<double>(query.binds[i]));
        }
        rows = 0;
        std::size_t bytes = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++rows;
            const int columns = sqlite3_column_count(stmt);
            for (int c = 0; c < columns; ++c) {
                switch (sqlite3_column_type(stmt, c)) {
                    case SQLITE_TEXT:
                        benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
                        bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
                        break;
                    case SQLITE_INTEGER:
                        bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt, c) & 1);
                        break;
                    case SQLITE_FLOAT:
                        benchmark::DoNotOptimize(sqlite3_column_double(stmt, c));
                        break;
                    default:
                        break;
                }
            }
        }
        sqlite3_finalize(stmt);
        benchmark::DoNotOptimize(bytes);
    }
    sqlite3_close(db);
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_ListCore_Month(benchmark::State& state) { run_core(state, kMonth); }
void BM_ListRaw_Month(benchmark::State& state) { run_raw(state, kMonth); }
void BM_ListCore_Year(benchmark::State& state) { run_core(state, kYear); }
void BM_ListCore_MonthWithWhitelistMarks(benchmark::State& state) { run_core(state, kMonthMarked); }
void BM_ListRaw_Year(benchmark::State& state) { run_raw(state, kYear); }

void BM_MonthlySummary(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto summary = inv::query_monthly_amount_summary(*f.pool, company(), "2025-03-%");
        if (!summary) state.SkipWithError(summary.error().c_str());
        benchmark::DoNotOptimize(summary->issued_gross_pln);
    }
}

void BM_RawAggregate(benchmark::State& state) {
    auto& f = fixture();
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // The summary's own statement in the issue mode without an internal unit.
    const char* sql =
        "SELECT direction, currency_code, SUM(net_total) as net_total, SUM(vat_total) as vat_total, SUM(gross_total) "
        "as gross_total, CASE WHEN currency_code = 'PLN' THEN SUM(gross_total) WHEN COUNT(*) = COUNT(nbp_rate) THEN "
        "ROUND(SUM(gross_total * nbp_rate) * 100) / 100.0 ELSE NULL END as gross_pln, CASE WHEN currency_code = "
        "'PLN' THEN 0 ELSE COUNT(*) - COUNT(nbp_rate) END as missing_rate_count FROM invoices WHERE company_id = ? "
        "AND issue_date LIKE ? AND document_kind = 'invoice' AND (ksef_status IN ('accepted', 'synced') OR "
        "(ksef_status = 'local' AND direction = 'received')) GROUP BY direction, currency_code ORDER BY direction, "
        "currency_code";
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        sqlite3_bind_int64(stmt, 1, company());
        sqlite3_bind_text(stmt, 2, "2025-03-%", -1, SQLITE_STATIC);
        double total = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            for (int c = 2; c < 7; ++c) total += sqlite3_column_double(stmt, c);
        sqlite3_finalize(stmt);
        benchmark::DoNotOptimize(total);
    }
    sqlite3_close(db);
}

void BM_FetchInvoiceDetails(benchmark::State& state) {
    auto& f = fixture();
    std::mt19937 rng(7);
    const std::int64_t first = f.first_invoice[kCompanyIndex];
    for (auto _ : state) {
        const std::int64_t id = first + static_cast<std::int64_t>(rng() % kInvoicesPerCompany);
        auto details = inv::fetch_invoice_details(*f.pool, id, company());
        if (!details) state.SkipWithError(details.error().c_str());
        benchmark::DoNotOptimize(details->line_items.data());
    }
}

BENCHMARK(BM_ListCore_Month)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRaw_Month)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListCore_Year)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRaw_Year)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListCore_MonthWithWhitelistMarks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonthlySummary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawAggregate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchInvoiceDetails)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
