// The restore of one company's backup archive with 10k and 100k invoices (three lines, one
// VAT row and a stored FA(3) document of 6 KB each) and 10k attachment files of 1 KiB, and of
// a catalogue of 200k small products (a name, a price, a rate and a unit each, beside ten
// invoices), into an empty database (the company made by the restore):
// - import_data_core from the archive the export wrote (read and checked as it arrives, the
//   invoices parsed on a few threads and kept or spooled, then one exclusive transaction
//   reading them back, the files linked from the staging folder as their rows go in);
// - against plain INSERTs of the same rows (invoices, lines, VAT summaries, attachments) in
//   one transaction on a bare connection, each row bound from a SELECT of the source.
// CPU time is the whole process's, its threads included. Counters: how long the exclusive
// lock was held (from BEGIN to the commit, as the restore's progress events mark it), the
// largest member and all JSON members of the archive against
// their limits, and the process's peak resident size after each case (ru_maxrss; run one size
// per process for a clean figure: --benchmark_filter=invoices:10000/; the source database and its
// archive are made in a child process).
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "backup/backup.hpp"
#include "backup/restore.hpp"
#include "core_events/sinks.hpp"
#include "db/pool.hpp"
#include "support/backup_company.hpp"
#include "support/bench_main.hpp"
#include "support/null_sink.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fakton::records::KsefEnvironment;

constexpr int kAttachments = 10'000;
constexpr std::size_t kXmlBytes = 6'000;
// The catalogue of small products, beside a few invoices.
constexpr int kTinyProducts = 200'000;
constexpr int kTinyInvoices = 10;

// An archive's shape: the invoices of the company (each with an attachment up to
// `kAttachments`, and a document), or a catalogue of small products.
struct Shape {
    int invoices = 0;
    int products = 0;
    auto operator<=>(const Shape&) const = default;
};

Shape shape_of(const benchmark::State& state) {
    return state.range(1) != 0 ? Shape{.invoices = kTinyInvoices, .products = static_cast<int>(state.range(1))}
                               : Shape{.invoices = static_cast<int>(state.range(0)), .products = 0};
}

[[noreturn]] void fail(const std::string& why) {
    std::cerr << why << "\n";
    std::abort();
}

// Marks the progress step that precedes BEGIN EXCLUSIVE and the first one after the commit.
class LockSink final : public fakton::core_events::EventSink {
public:
    void emit(fakton::records::Event, nlohmann::json payload) noexcept override {
        // Read without a throw: a "step" that is not a text is no step of these.
        const auto* object = payload.get_ptr<const nlohmann::json::object_t*>();
        if (object == nullptr) return;
        const auto found = object->find("step");
        const std::string* step = found != object->end() ? found->second.get_ptr<const std::string*>() : nullptr;
        if (step == nullptr) return;
        if (*step == "wiping") begun = Clock::now();
        if (*step == "attachments" && !committed) committed = Clock::now();
    }
    std::optional<Clock::time_point> begun;
    std::optional<Clock::time_point> committed;
};

// Counts the values of a JSON text as the archive reader's limit counts them.
struct ValueCounter : nlohmann::json_sax<nlohmann::json> {
    std::uint64_t values = 0;
    bool null() override { return ++values, true; }
    bool boolean(bool) override { return ++values, true; }
    bool number_integer(number_integer_t) override { return ++values, true; }
    bool number_unsigned(number_unsigned_t) override { return ++values, true; }
    bool number_float(number_float_t, const string_t&) override { return ++values, true; }
    bool string(string_t&) override { return ++values, true; }
    bool binary(binary_t&) override { return ++values, true; }
    bool start_object(std::size_t) override { return ++values, true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return ++values, true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

struct Fixture {
    fs::path dir;
    std::string file;
    fs::path archive;
    double largest_member_mib = 0;
    double json_members_mib = 0;
    double invoice_values_m = 0;  // millions of JSON values in invoices.json
    double records = 0;           // invoices, their rows and products
};

Fixture& fixture(const Shape& shape) {
    static std::map<Shape, Fixture> made;
    auto found = made.find(shape);
    if (found != made.end()) return found->second;
    Fixture f;
    f.dir = fakton::bench::scratch_dir(
        "restore", "source-" + std::to_string(shape.invoices) + "-" + std::to_string(shape.products));
    f.file = fakton::db::db_path_for_env(f.dir, KsefEnvironment::test).string();
    f.archive = f.dir / "kopia.tar.gz";
    // Made in a child process, so the export's memory stays out of this process's peak.
    const pid_t child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        auto pool = fakton::db::create_pool(f.dir, KsefEnvironment::test);
        if (!pool) fail(pool.error());
        sqlite3* db = nullptr;
        sqlite3_open(f.file.c_str(), &db);
        const auto company = fakton::bench::fill_backup_company(
            db, f.dir,
            {.invoices = shape.invoices, .attachments = std::min(kAttachments, shape.invoices),
             .xml_bytes = kXmlBytes, .products = shape.products});
        sqlite3_close(db);
        fakton::bench::NullSink sink;
        auto done = fakton::backup::export_data_core(sink, *pool, company, "test", f.dir, f.archive.string());
        if (!done) fail(done.error());
        // The values of invoices.json, counted here so the text stays out of the parent.
        archive* a = archive_read_new();
        archive_read_support_filter_gzip(a);
        archive_read_support_format_tar(a);
        if (archive_read_open_filename(a, f.archive.c_str(), 1 << 16) != ARCHIVE_OK) fail(archive_error_string(a));
        archive_entry* entry = nullptr;
        ValueCounter counter;
        while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
            if (std::string(archive_entry_pathname(entry)) != "invoices.json") continue;
            std::string text(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
            for (std::size_t got = 0; got < text.size();) {
                const auto n = archive_read_data(a, text.data() + got, text.size() - got);
                if (n <= 0) fail("invoices.json: short read");
                got += static_cast<std::size_t>(n);
            }
            nlohmann::json::sax_parse(text, &counter);
        }
        archive_read_free(a);
        std::ofstream(f.dir / "values") << counter.values;
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the source database was not made");
    std::ifstream(f.dir / "values") >> f.invoice_values_m;
    f.invoice_values_m /= 1e6;
    // Each invoice is a record, and so is each of its three lines, its VAT row and its attachment.
    f.records = 5.0 * shape.invoices + std::min(kAttachments, shape.invoices) + shape.products;
    // The JSON members' sizes as the tar headers declare them.
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_filename(a, f.archive.c_str(), 1 << 16) != ARCHIVE_OK) fail(archive_error_string(a));
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        const std::string name = archive_entry_pathname(entry);
        const double mib = static_cast<double>(archive_entry_size(entry)) / (1024.0 * 1024.0);
        if (name.ends_with(".json")) {
            f.json_members_mib += mib;
            f.largest_member_mib = std::max(f.largest_member_mib, mib);
        }
        archive_read_data_skip(a);
    }
    archive_read_free(a);
    return made.emplace(shape, std::move(f)).first->second;
}

// A migrated, empty database (the timing paused around it).
fs::path empty_target(benchmark::State& state, const std::string& name) {
    state.PauseTiming();
    const fs::path dir = fakton::bench::scratch_dir("restore", name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (auto pool = fakton::db::create_pool(dir, KsefEnvironment::test); !pool) fail(pool.error());
    state.ResumeTiming();
    return dir;
}

// The time of one record of the archive, in microseconds, of `runs` runs of `seconds` in all.
double per_record_us(const Fixture& f, double seconds, std::uint64_t runs) {
    return runs ? seconds * 1e6 / static_cast<double>(runs) / f.records : 0;
}

void BM_Restore(benchmark::State& state) {
    auto& f = fixture(shape_of(state));
    double seconds = 0;
    double lock_ms = 0;
    std::uint64_t runs = 0;
    for (auto _ : state) {
        const fs::path target = empty_target(state, "target");
        auto pool = fakton::db::Pool::open({.path = fakton::db::db_path_for_env(target, KsefEnvironment::test)});
        if (!pool) fail(pool.error());
        fakton::app_state::RwLocked<std::optional<std::int64_t>> slot;
        LockSink sink;
        const auto started = Clock::now();
        auto done =
            fakton::backup::import_data_core(*pool, slot, target, f.archive.string(), KsefEnvironment::test, sink);
        if (!done) {
            state.SkipWithError(done.error().c_str());
            break;
        }
        seconds += std::chrono::duration<double>(Clock::now() - started).count();
        if (!sink.begun || !sink.committed) fail("progress events missing");
        lock_ms += std::chrono::duration<double, std::milli>(*sink.committed - *sink.begun).count();
        ++runs;
    }
    state.counters["lock_ms"] = runs ? lock_ms / static_cast<double>(runs) : 0;
    state.counters["us_per_record"] = per_record_us(f, seconds, runs);
    state.counters["largest_member_MiB"] = f.largest_member_mib;
    state.counters["json_members_MiB"] = f.json_members_mib;
    state.counters["invoice_values_M"] = f.invoice_values_m;
    state.counters["peak_rss_MiB"] = fakton::bench::peak_rss_mib();
}

// The same rows copied by plain INSERTs: every column of every row bound from the source.
void BM_PlainInserts(benchmark::State& state) {
    auto& f = fixture(shape_of(state));
    const char* tables[] = {"invoices", "invoice_line_items", "invoice_vat_summary", "invoice_attachments",
                            "products"};
    double lock_ms = 0;
    std::uint64_t runs = 0;
    for (auto _ : state) {
        const fs::path target = empty_target(state, "plain");
        sqlite3* db = nullptr;
        sqlite3_open(fakton::db::db_path_for_env(target, KsefEnvironment::test).c_str(), &db);
        sqlite3_exec(db, ("ATTACH '" + f.file + "' AS src").c_str(), nullptr, nullptr, nullptr);
        const auto begun = Clock::now();
        sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "INSERT INTO main.company_config SELECT * FROM src.company_config", nullptr, nullptr, nullptr);
        for (const char* table : tables) {
            sqlite3_stmt* read = nullptr;
            sqlite3_prepare_v2(db, (std::string("SELECT * FROM src.") + table).c_str(), -1, &read, nullptr);
            const int columns = sqlite3_column_count(read);
            std::string sql = std::string("INSERT INTO main.") + table + " VALUES (";
            for (int c = 0; c < columns; ++c) sql += c ? ", ?" : "?";
            sql += ")";
            sqlite3_stmt* write = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &write, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
            while (sqlite3_step(read) == SQLITE_ROW) {
                for (int c = 0; c < columns; ++c) sqlite3_bind_value(write, c + 1, sqlite3_column_value(read, c));
                if (sqlite3_step(write) != SQLITE_DONE) fail(sqlite3_errmsg(db));
                sqlite3_reset(write);
            }
            sqlite3_finalize(write);
            sqlite3_finalize(read);
        }
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
        lock_ms += std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
        sqlite3_close(db);
        ++runs;
    }
    state.counters["lock_ms"] = runs ? lock_ms / static_cast<double>(runs) : 0;
    state.counters["us_per_record"] = per_record_us(f, lock_ms / 1e3, runs);
    state.counters["invoice_values_M"] = f.invoice_values_m;
    state.counters["peak_rss_MiB"] = fakton::bench::peak_rss_mib();
}

// The sizes: invoices, or (the second argument) small products.
void shapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"invoices", "products"});
    b->Args({10'000, 0})->Args({100'000, 0})->Args({kTinyInvoices, kTinyProducts});
}

BENCHMARK(BM_PlainInserts)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Restore)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::AddCustomContext("peak_rss_MiB",
                                "this process's own peak resident size (getrusage); the source database and its "
                                "archive are made in a child process, which an outside time adds to its figure");
    return fakton::bench::run_benchmarks(argc, argv);
}
