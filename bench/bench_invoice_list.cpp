// Invoice reading on 100,000 invoices with 1,000,000 lines in 10 companies:
// - list_invoices_core for one company and one month, and for a whole year, against the raw
//   statement of the same rows and joins stepped through sqlite3 with every column read;
// - the monthly amount summary against the raw aggregate over the same rows;
// - fetch_invoice_details per invoice;
// - the window's rows get_unread_count and get_dashboard_stats against a raw COUNT of the
//   company's rows, and the list_invoices row's reply text (objects, tables, the page's
//   columns) against list_invoices_core alone;
// - the list statement through the company-and-date index alone, each row read from the table
//   (what the list index saves: "ThroughTable");
// and, for information, the month list with the whitelist marks of the production window.
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true to get
// medians; ratios are core / raw of the same run, and the paired cases give it directly.
// FAKTON_BENCH_LIST_COMPANY_INVOICES=N adds one more company of N invoices of the same kind and
// makes it the one the single-company cases read (the window's figure at 100,000 in one company).
// FAKTON_BENCH_LIST_XML_BYTES=N gives each invoice of that company a stored XML document of N
// bytes, as a sent or fetched invoice keeps (a few to a few tens of kilobytes).
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app_shell/managed_state.hpp"
#include "app_shell/router.hpp"
#include "app_shell/worker_pool.hpp"
#include "app_state/app_state.hpp"
#include "commands/invoices/list.hpp"
#include "commands/invoices/read.hpp"
#include "commands/invoices/stats.hpp"
#include "db/pool.hpp"
#include "records/json_record.hpp"
#include "support/bench_main.hpp"
#include "support/invoice_list_fixture.hpp"
#include "support/raw_rows.hpp"
#include "support/scratch_dir.hpp"

namespace {

using fakton::records::KsefEnvironment;
namespace inv = fakton::commands::invoices;

using namespace fakton::bench;

constexpr std::size_t kCompanyIndex = 3;  // the company the single-company cases read

struct Fixture {
    std::filesystem::path dir;
    std::optional<fakton::db::Pool> pool;
    // The pool, emplaced before fixture() returns and open for the whole run.
    fakton::db::Pool& opened() { return *pool; }  // NOLINT(bugprone-unchecked-optional-access): set by fixture()
    std::string file;
    std::vector<std::int64_t> companies;
    std::vector<std::int64_t> first_invoice;  // of each company, in company order
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture out;
        // Removed at exit, after this fixture (constructed later) has closed its pool.
        out.dir = fakton::bench::scratch_dir("list", "data");
        auto pool = fakton::db::create_pool(out.dir, KsefEnvironment::test);
        if (!pool) std::abort();
        out.file = fakton::db::db_path_for_env(out.dir, KsefEnvironment::test).string();
        {
            auto conn = pool->acquire();
            auto& db = conn->db();
            auto data = fill_invoice_list_db(db);
            out.companies = std::move(data.companies);
            out.first_invoice = std::move(data.first_invoice);
            // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
            if (const char* size = std::getenv("FAKTON_BENCH_LIST_COMPANY_INVOICES"); size != nullptr && *size != '\0') {
                db.exec("INSERT INTO company_config (company_name, nip) VALUES ('Firma duza', '5260250274')");
                const std::int64_t big = db.getLastInsertRowid();
                int invoices = 0;
                const std::string_view text(size);
                if (const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), invoices);
                    error != std::errc() || end != text.data() + text.size() || invoices <= 0)
                    throw std::runtime_error("FAKTON_BENCH_LIST_COMPANY_INVOICES: not a number of invoices");
                const std::int64_t first = fill_company_invoices(db, big, invoices);
                out.companies[kCompanyIndex] = big;
                out.first_invoice[kCompanyIndex] = first;
                // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
                if (const char* bytes = std::getenv("FAKTON_BENCH_LIST_XML_BYTES"); bytes != nullptr && *bytes != '\0') {
                    const std::string_view xml(bytes);
                    int length = 0;
                    if (const auto [end, error] = std::from_chars(xml.data(), xml.data() + xml.size(), length);
                        error != std::errc() || end != xml.data() + xml.size() || length <= 0)
                        throw std::runtime_error("FAKTON_BENCH_LIST_XML_BYTES: not a number of bytes");
                    SQLite::Statement documents(
                        db, "UPDATE invoices SET xml_content = printf('%.*c', ?, 'x') WHERE company_id = ?");
                    documents.bind(1, length);
                    documents.bind(2, big);
                    documents.exec();
                }
            }
            // The company-and-date index alone, for the cases that read each listed row from the table.
            db.exec("CREATE INDEX bench_company_kind_issue_date ON invoices (company_id, document_kind, issue_date)");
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
        auto items = inv::list_invoices_core(f.opened(), company(), filter);
        if (!items) {
            state.SkipWithError(items.error().c_str());
            break;
        }
        rows = items->size();
        benchmark::DoNotOptimize(items->data());
    }
    state.counters["rows"] = static_cast<double>(rows);
}

// The same statement on a bare connection, every column of every row read, nothing kept; the
// number of rows.
std::size_t raw_list(sqlite3* db, const inv::ListQuery& query) {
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
    const std::size_t rows = read_every_column(stmt);
    sqlite3_finalize(stmt);
    return rows;
}

// With `through_table`, the statement reads the company-and-date index alone and each row from
// the table, as it did before the list index held the list's columns.
void run_raw(benchmark::State& state, const inv::InvoiceListFilter& filter, bool through_table = false) {
    auto& f = fixture();
    inv::ListQuery query = inv::build_list_query(fakton::records::MonthDateMode::issue, company(), filter);
    if (through_table) {
        const std::string from = "FROM invoices i ";
        const auto at = query.sql.find(from);
        if (at == std::string::npos) throw std::runtime_error("the list statement reads no invoices i");
        query.sql.insert(at + from.size(), "INDEXED BY bench_company_kind_issue_date ");
    }
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::size_t rows = 0;
    for (auto _ : state) rows = raw_list(db, query);
    sqlite3_close(db);
    state.counters["rows"] = static_cast<double>(rows);
}

// The list and its raw statement timed in pairs, in turns which goes first: a change of the
// machine's speed meets both halves of a pair, so the median of the pairs' ratios stays put
// where separate medians drift. Reported as the counter "core/raw".
void run_paired(benchmark::State& state, const inv::InvoiceListFilter& filter) {
    using Clock = std::chrono::steady_clock;
    auto& f = fixture();
    const inv::ListQuery query = inv::build_list_query(fakton::records::MonthDateMode::issue, company(), filter);
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::vector<double> ratios;
    bool core_first = true;
    bool failed = false;
    for (auto _ : state) {
        Clock::duration core{};
        Clock::duration raw{};
        for (int half = 0; half < 2; ++half) {
            const auto start = Clock::now();
            if ((half == 0) == core_first) {
                auto items = inv::list_invoices_core(f.opened(), company(), filter);
                if (!items) {
                    state.SkipWithError(items.error().c_str());
                    failed = true;
                    break;
                }
                benchmark::DoNotOptimize(items->data());
                core = Clock::now() - start;
            } else {
                benchmark::DoNotOptimize(raw_list(db, query));
                raw = Clock::now() - start;
            }
        }
        if (failed) break;
        core_first = !core_first;
        ratios.push_back(std::chrono::duration<double>(core) / std::chrono::duration<double>(raw));
    }
    sqlite3_close(db);
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.empty()) state.counters["core/raw"] = ratios[ratios.size() / 2];
}

void BM_ListCore_Month(benchmark::State& state) { run_core(state, kMonth); }
void BM_ListRaw_Month(benchmark::State& state) { run_raw(state, kMonth); }
void BM_ListCore_Year(benchmark::State& state) { run_core(state, kYear); }
void BM_ListCore_MonthWithWhitelistMarks(benchmark::State& state) { run_core(state, kMonthMarked); }
void BM_ListRaw_Year(benchmark::State& state) { run_raw(state, kYear); }
void BM_ListPaired_Month(benchmark::State& state) { run_paired(state, kMonth); }
void BM_ListPaired_Year(benchmark::State& state) { run_paired(state, kYear); }

void BM_MonthlySummary(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto summary = inv::query_monthly_amount_summary(f.opened(), company(), "2025-03-%");
        if (!summary) {
            state.SkipWithError(summary.error().c_str());
            break;
        }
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
    std::mt19937 rng(7);  // NOLINT(cert-msc51-cpp): the same invoices every run, so that runs compare
    const std::int64_t first = f.first_invoice[kCompanyIndex];
    for (auto _ : state) {
        const std::int64_t id = first + static_cast<std::int64_t>(rng() % kInvoicesPerCompany);
        auto details = inv::fetch_invoice_details(f.opened(), id, company());
        if (!details) {
            state.SkipWithError(details.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(details->line_items.data());
    }
}

// The window's command rows over the same database, the active company the one above, each
// answer turned into the reply text the page receives. The rows run on the router's worker,
// so these cases are timed by the wall clock.
struct Window {
    fakton::app_shell::ManagedState managed;
    fakton::app_shell::WorkerPool workers{1};
    std::unique_ptr<fakton::app_shell::Router> router;

    Window() {
        auto& f = fixture();
        managed.put<fakton::app_state::AppState>(std::shared_ptr<fakton::app_state::AppState>(
            fakton::app_state::AppState::create(f.opened(), KsefEnvironment::test, f.dir, company())));
        router = std::make_unique<fakton::app_shell::Router>(fakton::app_shell::command_rows(), managed, workers);
    }

    // The text the window's bridge carries, written on the worker as the shell asks for it.
    std::string bridge_text(std::string_view command, const nlohmann::json& args,
                            fakton::app_shell::ListForm form = fakton::app_shell::ListForm::objects) {
        std::promise<std::string> text;
        router->dispatch_envelope(
            command, args, [&text](std::string envelope) { text.set_value(std::move(envelope)); }, form);
        return text.get_future().get();
    }

    std::string reply(std::string_view command, const nlohmann::json& args) {
        std::promise<std::string> text;
        router->dispatch(command, args, [&text](fakton::app_shell::CommandResult result) {
            text.set_value(fakton::app_shell::reply_envelope(result));
        });
        return text.get_future().get();
    }
};

Window& window() {
    static Window w;
    return w;
}

void run_row(benchmark::State& state, std::string_view command, const nlohmann::json& args, bool bridge = false,
             fakton::app_shell::ListForm form = fakton::app_shell::ListForm::objects) {
    auto& w = window();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = bridge ? w.bridge_text(command, args, form) : w.reply(command, args);
        if (text.rfind("{\"ok\":true", 0) != 0) state.SkipWithError(text.c_str());
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

// The company's bridge text once, into the file FAKTON_BENCH_LIST_REPLY_FILE names (to see what
// the reply is made of); without it the text is only written.
void BM_ListRow_CompanyTextToFile(benchmark::State& state) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the benchmarks run one at a time
    const char* path = std::getenv("FAKTON_BENCH_LIST_REPLY_FILE");
    std::string text;
    for (auto _ : state) text = window().bridge_text("list_invoices", {{"showAllUnits", true}});
    if (path != nullptr && *path != '\0') std::ofstream(path, std::ios::binary) << text;
    state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_UnreadCountRow(benchmark::State& state) { run_row(state, "get_unread_count", nlohmann::json::object()); }
void BM_DashboardStatsRow(benchmark::State& state) {
    run_row(state, "get_dashboard_stats", nlohmann::json::object());
}
void BM_ListRow_Month(benchmark::State& state) {
    run_row(state, "list_invoices", {{"dateFrom", "2025-03-01"}, {"dateTo", "2025-03-31"}});
}

// A company's whole list as the page asks for it: the statement alone, the list operation (rows
// mapped into records), the reply built as a JSON tree and dumped, and the bridge's text
// written row by row.
const inv::InvoiceListFilter kCompanyList{};
void BM_ListRaw_Company(benchmark::State& state) { run_raw(state, kCompanyList); }
void BM_ListRaw_CompanyThroughTable(benchmark::State& state) { run_raw(state, kCompanyList, true); }
void BM_ListRaw_MonthThroughTable(benchmark::State& state) { run_raw(state, kMonth, true); }
void BM_ListCore_Company(benchmark::State& state) { run_core(state, kCompanyList); }
// The whole company's list (the command line's unfiltered list) and the month list with the
// whitelist marks, each against its raw statement in pairs.
void BM_ListPaired_Company(benchmark::State& state) { run_paired(state, kCompanyList); }
void BM_ListPaired_MonthWithWhitelistMarks(benchmark::State& state) { run_paired(state, kMonthMarked); }
void BM_ListRow_CompanyTree(benchmark::State& state) { run_row(state, "list_invoices", {{"showAllUnits", true}}); }
void BM_ListRow_CompanyText(benchmark::State& state) {
    run_row(state, "list_invoices", {{"showAllUnits", true}}, true);
}
// The same as a table, and as the coded table the page asks for.
void BM_ListRow_CompanyTable(benchmark::State& state) {
    run_row(state, "list_invoices", {{"showAllUnits", true}}, true, fakton::app_shell::ListForm::table);
}
void BM_ListRow_CompanyCodedTable(benchmark::State& state) {
    run_row(state, "list_invoices", {{"showAllUnits", true}}, true, fakton::app_shell::ListForm::coded_table);
}
void BM_ListRow_CompanyColumns(benchmark::State& state) {
    run_row(state, "list_invoices", {{"showAllUnits", true}}, true, fakton::app_shell::ListForm::columns);
}

// The reply's text alone, from the company's list read once: its records as objects, one after
// another, as a table (in ASCII) and as the coded table the page asks for, each into one
// reserved text.
void run_writer(benchmark::State& state, fakton::app_shell::ListForm form) {
    using fakton::app_shell::ListForm;
    auto items = inv::list_invoices_core(fixture().opened(), company(), kCompanyList);
    if (!items) {
        state.SkipWithError(items.error().c_str());
        return;
    }
    const std::span<const fakton::db::models::InvoiceListItem> records(*items);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text;
        text.reserve(records.size() * (form == ListForm::objects ? 640 : 280) + 1024);
        if (form == ListForm::columns) {
            fakton::records::JsonTextOut out(text, fakton::records::JsonTextOut::Ascii{});
            fakton::records::write_json_columns_text(records, inv::list_window_fields(),
                                                     inv::list_window_repeating_fields(), out);
        } else if (form == ListForm::coded_table) {
            fakton::records::JsonTextOut out(text, fakton::records::JsonTextOut::Ascii{});
            fakton::records::write_json_coded_table_text(records, inv::list_repeating_fields(), out);
        } else if (form == ListForm::table) {
            fakton::records::JsonTextOut out(text, fakton::records::JsonTextOut::Ascii{});
            fakton::records::write_json_table_text(records, out);
        } else {
            fakton::records::JsonTextOut out(text);
            out.raw("[");
            for (std::size_t i = 0; i < records.size(); ++i) {
                if (i > 0) out.raw(",");
                fakton::records::write_json_text(records[i], out);
            }
            out.raw("]");
        }
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
void BM_ListText_CompanyObjects(benchmark::State& state) { run_writer(state, fakton::app_shell::ListForm::objects); }
void BM_ListText_CompanyTable(benchmark::State& state) { run_writer(state, fakton::app_shell::ListForm::table); }
void BM_ListText_CompanyCodedTable(benchmark::State& state) {
    run_writer(state, fakton::app_shell::ListForm::coded_table);
}
void BM_ListText_CompanyColumns(benchmark::State& state) { run_writer(state, fakton::app_shell::ListForm::columns); }

// The floor for the counting rows: every row of the company counted, nothing else.
void BM_RawCompanyCount(benchmark::State& state) {
    auto& f = fixture();
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM invoices WHERE company_id = ?", -1, &stmt, nullptr);
        sqlite3_bind_int64(stmt, 1, company());
        std::int64_t count = 0;
        if (sqlite3_step(stmt) == SQLITE_ROW) count = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        benchmark::DoNotOptimize(count);
    }
    sqlite3_close(db);
}

BENCHMARK(BM_ListCore_Month)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRaw_Month)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListCore_Year)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRaw_Year)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListPaired_Month)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListPaired_Year)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListCore_MonthWithWhitelistMarks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonthlySummary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawAggregate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchInvoiceDetails)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawCompanyCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnreadCountRow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DashboardStatsRow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListRow_Month)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListRaw_Company)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRaw_CompanyThroughTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRaw_MonthThroughTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListCore_Company)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListPaired_Company)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListPaired_MonthWithWhitelistMarks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListRow_CompanyTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListRow_CompanyText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListRow_CompanyTable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListRow_CompanyCodedTable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListRow_CompanyColumns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListText_CompanyObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListText_CompanyTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListText_CompanyCodedTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListText_CompanyColumns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRow_CompanyTextToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return fakton::bench::run_benchmarks(argc, argv); }
