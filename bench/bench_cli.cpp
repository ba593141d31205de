// fakton-cli as whole processes on the 100,000-invoice data of bench_invoice_list: the median
// of 30 runs of `list-invoices --month`, `list-invoices --limit 20` and `get-invoice`, each
// against `sqlite3 -json` running the same statements on the same file, and
// `create-invoice --from-json` of a five-line invoice against the creation core called in this
// process on the same file; `--version` is the floor of a process start. Runs are interleaved
// so drift hits every case alike.
// Not a Google Benchmark: each sample is a process, timed from spawn to exit.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "commands/invoices/create.hpp"
#include "commands/invoices/list.hpp"
#include "commands/invoices/nbp.hpp"
#include "db/models/json_record.hpp"
#include "db/pool.hpp"
#include "startup_fixups/fixups.hpp"
#include "support/invoice_list_fixture.hpp"
#include "support/scratch_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace inv = fakton::commands::invoices;

constexpr int kRuns = 30;
constexpr std::size_t kCompanyIndex = 3;

struct Command {
    std::vector<std::string> args;
    fs::path stdin_file;  // empty: /dev/null
};

// Wall time of one process from spawn to exit, its output discarded.
double run_once(const Command& command, const std::vector<std::string>& env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                     command.stdin_file.empty() ? "/dev/null" : command.stdin_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
    int status = 0;
    waitpid(pid, &status, 0);
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed with status %d\n", argv[0], status);
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
}

std::string sql_literal(const inv::BindValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        std::string out = "'";
        for (char c : *text) {
            if (c == '\'') out += '\'';
            out += c;
        }
        return out + "'";
    }
    if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", std::get<double>(value));
    return buffer;
}

// A sqlite3 shell script: the parameters bound by position, then the statements.
fs::path write_script(const fs::path& dir, const std::string& name, const std::vector<inv::BindValue>& binds,
                      const std::string& sql) {
    const fs::path path = dir / (name + ".sql");
    std::ofstream out(path);
    for (std::size_t i = 0; i < binds.size(); ++i)
        out << ".parameter set ?" << i + 1 << " " << sql_literal(binds[i]) << "\n";
    out << sql << ";\n";
    return path;
}

// Five lines at two rates, the buyer given inline: what a script typically sends.
constexpr const char* kInvoiceJson = R"({"issue_date": "2026-03-16", "sale_date": "2026-03-16",
  "contractor_name": "Kontrahent sp. z o.o.", "contractor_nip": "1234563218", "contractor_street": "Prosta",
  "contractor_building_number": "1", "contractor_postal_code": "00-001", "contractor_city": "Warszawa",
  "contractor_country_code": "PL", "line_items": [
  {"name": "Pozycja 1", "quantity": 1, "unit_net_price": 19.99, "vat_rate": "23"},
  {"name": "Pozycja 2", "quantity": 2, "unit_net_price": 39.98, "vat_rate": "8"},
  {"name": "Pozycja 3", "quantity": 3, "unit_net_price": 59.97, "vat_rate": "23"},
  {"name": "Pozycja 4", "quantity": 4, "unit_net_price": 79.96, "vat_rate": "8"},
  {"name": "Pozycja 5", "quantity": 5, "unit_net_price": 99.95, "vat_rate": "23"}]})";

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return (samples[samples.size() / 2] + samples[(samples.size() - 1) / 2]) / 2.0;
}

}  // namespace

int main() {
    const fs::path& home = fakton::bench::scratch_root("cli");
    const fs::path data_dir = home / "data" / "pl.quell.fakton";
    fs::create_directories(data_dir);
    std::int64_t company = 0;
    std::int64_t invoice = 0;
    {
        auto pool = fakton::db::create_pool(data_dir, fakton::db::KsefEnvironment::test);
        if (!pool) {
            std::fprintf(stderr, "database: %s\n", pool.error().c_str());
            return 1;
        }
        auto conn = pool->acquire();
        const auto data = fakton::bench::fill_invoice_list_db(conn->db());
        // As a database in use looks: its pages in the file, not in a large log.
        conn->db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
        company = data.companies[kCompanyIndex];
        invoice = data.first_invoice[kCompanyIndex] + fakton::bench::kInvoicesPerCompany / 2;
    }
    const std::string file = fakton::db::db_path_for_env(data_dir, fakton::db::KsefEnvironment::test).string();
    const std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                          "PATH=/usr/bin:/bin"};
    const std::string cli = FAKTON_CLI_PATH;
    const std::vector<std::string> base = {cli, "--env", "test", "--company-id", std::to_string(company)};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = base;
        args.insert(args.end(), more.begin(), more.end());
        return Command{args, {}};
    };
    const fs::path invoice_json = home / "invoice.json";
    std::ofstream(invoice_json) << kInvoiceJson;
    auto sqlite = [&](const fs::path& script) { return Command{{"/usr/bin/sqlite3", "-readonly", "-json", file}, script}; };

    const auto month = inv::build_list_query(fakton::db::MonthDateMode::issue, company,
                                             {.date_from = "2025-03-01", .date_to = "2025-03-31"});
    const auto whole = inv::build_list_query(fakton::db::MonthDateMode::issue, company, {});
    const std::string id = std::to_string(invoice);
    const std::string cid = std::to_string(company);
    const std::string details_sql =
        "SELECT * FROM invoices WHERE id = " + id + " AND company_id = " + cid +
        "; SELECT * FROM invoice_line_items WHERE invoice_id = " + id +
        " ORDER BY line_number; SELECT * FROM invoice_vat_summary WHERE invoice_id = " + id +
        "; SELECT * FROM invoice_bank_accounts WHERE invoice_id = " + id +
        " ORDER BY display_order; SELECT * FROM invoice_attachments WHERE invoice_id = " + id +
        "; SELECT * FROM invoice_payment_adjustments WHERE invoice_id = " + id;

    struct Case {
        const char* name;
        Command command;
        std::vector<double> samples;
    };
    std::vector<Case> cases = {
        {"floor: fakton-cli --version", Command{{cli, "--version"}, {}}, {}},
        {"list-invoices --month 2025-03", with({"list-invoices", "--month", "2025-03"}), {}},
        {"  sqlite3 -json, same statement", sqlite(write_script(home, "month", month.binds, month.sql)), {}},
        {"list-invoices --limit 20", with({"list-invoices", "--limit", "20"}), {}},
        {"  sqlite3 -json, statement with LIMIT 20", sqlite(write_script(home, "limit", whole.binds, whole.sql + " LIMIT 20")), {}},
        {"  sqlite3 -json, whole list (what a cut after the query reads)", sqlite(write_script(home, "whole", whole.binds, whole.sql)), {}},
        {"get-invoice <id>", with({"get-invoice", id}), {}},
        {"  sqlite3 -json, the read's statements", sqlite(write_script(home, "details", {}, details_sql)), {}},
        {"mark-unpaid <id> (a one-row write: opening for writing)", with({"mark-unpaid", id}), {}},
        {"create-invoice --from-json (5 lines)",
         with({"create-invoice", "--from-json", invoice_json.string(), "--allow-duplicate"}), {}},
    };
    // The two steps of the command that follow process start, timed in this process on the same
    // file: opening for writing (pool, migrations check, start-up fix-ups), then the creation core.
    inv::nbp::NbpRates rates{inv::nbp::NbpSettings{.base_address = std::nullopt}};
    auto payload = fakton::db::models::read_json_text<fakton::db::models::CreateInvoicePayload>(kInvoiceJson);
    if (!payload) {
        std::fprintf(stderr, "request: %s\n", payload.error().c_str());
        return 1;
    }
    payload->allow_duplicate = true;
    std::vector<double> open_for_writing;
    std::vector<double> core;
    using Ms = std::chrono::duration<double, std::milli>;
    for (int run = 0; run < kRuns; ++run) {
        for (auto& c : cases) c.samples.push_back(run_once(c.command, env));
        const auto opening = std::chrono::steady_clock::now();
        auto pool = fakton::startup_fixups::open_environment_pool(data_dir, fakton::db::KsefEnvironment::test);
        if (!pool) {
            std::fprintf(stderr, "opening: %s\n", pool.error().c_str());
            return 1;
        }
        const auto start = std::chrono::steady_clock::now();
        auto created = inv::create_invoice_core(*pool, rates, company, *payload);
        const auto end = std::chrono::steady_clock::now();
        if (!created) {
            std::fprintf(stderr, "create_invoice_core: %s\n", created.error().c_str());
            return 1;
        }
        open_for_writing.push_back(Ms(start - opening).count());
        core.push_back(Ms(end - start).count());
    }

    const double floor = median(cases[0].samples);
    std::printf("%-66s %10s %12s\n", "case (median of 30 processes)", "ms", "ms - floor");
    for (auto& c : cases) {
        const double m = median(c.samples);
        std::printf("%-66s %10.2f %12.2f\n", c.name, m, m - floor);
    }
    std::printf("%-66s %10.2f %12s\n", "  create_invoice_core in process, same request", median(core), "-");
    std::printf("%-66s %10.2f %12s\n", "  opening for writing in process (pool, migrations check, fix-ups)",
                median(open_for_writing), "-");
    return 0;
}
