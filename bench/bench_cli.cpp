// fakton-cli as whole processes on the 100,000-invoice data of bench_invoice_list, each command
// against the sqlite3 shell (`sqlite3 -json`) running the very statements that the command ran,
// captured once with the statement recorder (sql_shim, loaded with LD_PRELOAD); `--version`
// against `sqlite3 -version`. Medians of 20 runs, interleaved so that drift hits every case
// alike; peak memory is the largest resident size of the process, from separate runs under
// /usr/bin/time (a process spawned from this large one would count this one's pages). Every
// command runs once before its statements are recorded, so one-time repairs of a fresh file are
// not counted. A writing command's statements are replayed as it ran them, its transactions
// committed and the file checkpointed as the command does before it exits (the checkpoint is
// no statement the recorder sees), on a copy of the file taken just before they were recorded.
// After each replay, untimed, the pages it wrote are put back from that copy: each replay meets
// the rows the command met, and pays for a durable write as the command does.
// Not a Google Benchmark: each sample is a process, timed from spawn to exit (with
// --benchmark_format or --benchmark_out the figures come out as Google Benchmark's all the same).
// `bench_cli [FAKTON_CLI...]` measures other builds of the program (an earlier one beside the
// current one, say) in the same way, their runs interleaved so that one load hits them alike:
// one table each. By default the one built with this benchmark.
// `bench_cli --run-under TOOL [ARG...] -- [FAKTON_CLI...]` measures nothing: on the same data it
// runs each command once more under TOOL (a profiler, say) and exits; scripts/cli-code-order
// records the code the commands run this way.

#include <SQLiteCpp/Database.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "support/figure_report.hpp"
#include "support/invoice_list_fixture.hpp"
#include "support/scratch_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 20;
constexpr std::size_t kCompanyIndex = 3;

struct Command {
    std::vector<std::string> args;
    fs::path stdin_file;   // empty: /dev/null
    fs::path stderr_file;  // empty: /dev/null
};

struct Sample {
    double ms = 0;
    int status = 0;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_prefix(const fs::path& path, std::size_t size) {
    std::string bytes(size, '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    return bytes;
}

// One process from spawn to exit, its output discarded.
Sample run_once(const Command& command, const std::vector<std::string>& env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(
        &actions, STDIN_FILENO, command.stdin_file.empty() ? "/dev/null" : command.stdin_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO,
                                     command.stderr_file.empty() ? "/dev/null" : command.stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    argv.reserve(command.args.size() + 1);
    for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    return Sample{.ms = std::chrono::duration<double, std::milli>(end - start).count(),
                  .status = WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The peak resident size of one run, in MiB, as /usr/bin/time reports it.
double peak_mib(const fs::path& dir, const Command& command, const std::vector<std::string>& env) {
    const fs::path report = dir / "peak.txt";
    Command timed = command;
    timed.args.insert(timed.args.begin(), {"/usr/bin/time", "-f", "%M", "-o", report.string()});
    run_once(timed, env);
    return std::strtod(read_file(report).c_str(), nullptr) / 1024.0;
}

// The statements of one run of `command`, as the sqlite3 shell script that runs them again;
// a writing command's with the checkpoint its close makes. None (said on stderr) when the
// command failed.
std::optional<fs::path> capture(const fs::path& dir, const std::string& name, const Command& command,
                                std::vector<std::string> env, bool writes, int& statement_count) {
    const fs::path log = dir / (name + ".log");
    env.push_back(std::string("LD_PRELOAD=") + FAKTON_SQL_SHIM_PATH);
    env.push_back("FAKTON_BENCH_SQL_LOG=" + log.string());
    if (const Sample s = run_once(command, env); s.status != 0) {
        std::fprintf(stderr, "%s failed with status %d while its statements were recorded\n", name.c_str(), s.status);
        return std::nullopt;
    }
    std::istringstream statements(read_file(log));
    std::string script;
    statement_count = 0;
    bool checkpointed = false;
    for (std::string line; std::getline(statements, line);) {
        ++statement_count;
        checkpointed = checkpointed || line.starts_with("PRAGMA wal_checkpoint");
        script += line + "\n";
    }
    if (writes && !checkpointed) script += "PRAGMA wal_checkpoint(TRUNCATE);\n";
    fs::path path = dir / (name + ".sql");
    std::ofstream(path) << script;
    return path;
}

// The pages of a database file that a replay writes, as they were before it: put back after
// each replay, so that the next one meets the same rows. Found by one replay on the file, whose
// pages are then compared with a copy taken before it.
class PageRestore {
public:
    PageRestore(const fs::path& file, const Command& replay, const std::vector<std::string>& env) : file_(file) {
        const fs::path before = file.string() + ".before";
        fs::copy_file(file, before);
        size_ = fs::file_size(before);
        {
            const std::string header = read_prefix(before, 100);
            const unsigned size = (static_cast<unsigned char>(header[16]) << 8) | static_cast<unsigned char>(header[17]);
            page_size_ = size == 1 ? 65536 : size;
        }
        run_once(replay, env);
        drop_log();
        std::ifstream old_pages(before, std::ios::binary);
        std::ifstream new_pages(file, std::ios::binary);
        std::string a(page_size_, '\0');
        std::string b(page_size_, '\0');
        for (std::uint32_t page = 1;; ++page) {
            old_pages.read(a.data(), static_cast<std::streamsize>(a.size()));
            new_pages.read(b.data(), static_cast<std::streamsize>(b.size()));
            if (old_pages.gcount() == 0) break;
            if (a != b) pages_.emplace(page, a.substr(0, static_cast<std::size_t>(old_pages.gcount())));
        }
        fs::remove(before);
        (*this)();
    }
    // Untimed, after a replay: its pages as they were, the file at its length, no log left.
    void operator()() const {
        const int fd = ::open(file_.c_str(), O_WRONLY);
        for (const auto& [page, bytes] : pages_)
            if (!bytes.empty() &&
                ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(page - 1) * page_size_) !=
                    static_cast<ssize_t>(bytes.size()))
                std::abort();
        if (::ftruncate(fd, static_cast<off_t>(size_)) != 0) std::abort();
        // Flushed here, so that the next replay's checkpoint does not wait for these writes.
        ::fdatasync(fd);
        ::close(fd);
        drop_log();
    }
    [[nodiscard]] std::size_t pages() const { return pages_.size(); }

private:
    void drop_log() const {
        std::error_code ec;
        fs::remove(file_.string() + "-wal", ec);
        fs::remove(file_.string() + "-shm", ec);
    }
    fs::path file_;
    std::uint32_t page_size_ = 4096;
    std::uintmax_t size_ = 0;
    std::map<std::uint32_t, std::string> pages_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return (values[values.size() / 2] + values[(values.size() - 1) / 2]) / 2.0;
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

}  // namespace

int main(int argc, char** argv) {
    const auto report = fakton::bench::FigureReport::from_args(argc, argv);
    if (!report) return 2;
    const fs::path& home = fakton::bench::scratch_root("cli");
    const fs::path data_dir = home / "data" / "pl.quell.fakton";
    fs::create_directories(data_dir);
    std::int64_t company = 0;
    std::int64_t invoice = 0;
    {
        auto pool = fakton::db::create_pool(data_dir, fakton::records::KsefEnvironment::test);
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
    const std::string file = fakton::db::db_path_for_env(data_dir, fakton::records::KsefEnvironment::test).string();
    const std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                          "PATH=/usr/bin:/bin"};
    std::vector<std::string> programs(argv + 1, argv + argc);
    std::vector<std::string> run_under;
    if (!programs.empty() && programs.front() == "--run-under") {
        const auto end = std::find(programs.begin(), programs.end(), "--");
        run_under.assign(programs.begin() + 1, end);
        programs.erase(programs.begin(), end == programs.end() ? end : end + 1);
        if (run_under.empty()) {
            std::fprintf(stderr, "--run-under needs a program\n");
            return 2;
        }
    }
    if (programs.empty()) programs.emplace_back(FAKTON_CLI_PATH);
    const fs::path invoice_json = home / "invoice.json";
    std::ofstream(invoice_json) << kInvoiceJson;
    const std::string id = std::to_string(invoice);

    struct Pair {
        const char* name;
        Command command;
        bool writes = false;
        Command baseline{};
        std::vector<Sample> samples{};
        std::vector<Sample> baseline_samples{};
        std::vector<double> peaks{};
        std::vector<double> baseline_peaks{};
        std::string replay_error{};
        int statements = 0;
        std::shared_ptr<PageRestore> restore{};  // a writing command's replay: put back after each
    };
    struct Suite {
        std::string cli;
        std::vector<Pair> pairs;
    };
    std::vector<Suite> suites;
    for (const std::string& cli : programs) {
        auto cli_command = [&](std::vector<std::string> more) {
            std::vector<std::string> args = {cli, "--env", "test", "--company-id", std::to_string(company)};
            args.insert(args.end(), more.begin(), more.end());
            return Command{args, {}};
        };
        suites.push_back(
            {cli,
             {
                 {"--version (baseline: sqlite3 -version)", Command{{cli, "--version"}, {}}, false,
                  Command{{"/usr/bin/sqlite3", "-version"}, {}}},
                 {"list-invoices --month 2025-03", cli_command({"list-invoices", "--month", "2025-03"})},
                 {"list-invoices --limit 20", cli_command({"list-invoices", "--limit", "20"})},
                 {"list-invoices (unfiltered, 10,000 rows)", cli_command({"list-invoices"})},
                 {"get-invoice <id>", cli_command({"get-invoice", id})},
                 {"monthly-summary --month 2025-03", cli_command({"monthly-summary", "--month", "2025-03"})},
                 {"mark-unpaid <id> (a one-row write)", cli_command({"mark-unpaid", id}), true},
                 {"create-invoice --from-json (5 lines)",
                  cli_command({"create-invoice", "--from-json", invoice_json.string(), "--allow-duplicate"}), true},
             }});
    }
    int n = 0;
    for (auto& [cli, pairs] : suites) {
        for (auto& pair : pairs)
            if (const Sample s = run_once(pair.command, env); s.status != 0) {
                std::fprintf(stderr, "%s failed with status %d\n", pair.name, s.status);
                return 1;
            }
        if (run_under.empty()) continue;
        for (auto& pair : pairs) {
            Command under = pair.command;
            under.args.insert(under.args.begin(), run_under.begin(), run_under.end());
            if (const Sample s = run_once(under, env); s.status != 0) {
                std::fprintf(stderr, "%s failed under %s with status %d\n", pair.name, run_under[0].c_str(),
                             s.status);
                return 1;
            }
        }
    }
    if (!run_under.empty()) return 0;
    for (auto& [cli, pairs] : suites) {
        for (auto& pair : pairs) {
            if (!pair.baseline.args.empty()) continue;
            const std::string name = "case" + std::to_string(n++);
            std::string replayed_on = file;
            if (pair.writes) {
                // The commands end with a checkpoint that empties the log: the file alone is the data.
                replayed_on = (home / (name + ".db")).string();
                fs::copy_file(file, replayed_on);
            }
            const auto script = capture(home, name, pair.command, env, pair.writes, pair.statements);
            if (!script) return 1;
            pair.baseline = Command{{"/usr/bin/sqlite3", "-json", replayed_on}, *script};
            if (pair.writes) pair.restore = std::make_shared<PageRestore>(replayed_on, pair.baseline, env);
            // The first complaint of the shell, if the replay meets one (a writing command's
            // statements replayed over rows not as it met them). A writing one is checked twice:
            // the second replay fails if the first one's rows were not put back.
            Command checked = pair.baseline;
            checked.stderr_file = home / "replay.err";
            for (int check = 0; check < (pair.restore ? 2 : 1) && pair.replay_error.empty(); ++check) {
                run_once(checked, env);
                if (pair.restore) (*pair.restore)();
                std::istringstream errors(read_file(checked.stderr_file));
                std::getline(errors, pair.replay_error);
            }
        }
    }
    constexpr int kPeakRuns = 3;
    for (int run = 0; run < kPeakRuns; ++run) {
        for (auto& suite : suites)
            for (auto& pair : suite.pairs) {
                pair.peaks.push_back(peak_mib(home, pair.command, env));
                pair.baseline_peaks.push_back(peak_mib(home, pair.baseline, env));
                if (pair.restore) (*pair.restore)();
            }
    }

    for (int run = 0; run < kRuns; ++run) {
        for (auto& suite : suites)
            for (auto& pair : suite.pairs) {
                pair.samples.push_back(run_once(pair.command, env));
                pair.baseline_samples.push_back(run_once(pair.baseline, env));
                if (pair.restore) (*pair.restore)();
                if (pair.samples.back().status != 0) {
                    std::fprintf(stderr, "%s failed with status %d\n", pair.name, pair.samples.back().status);
                    return 1;
                }
            }
    }

    std::FILE* table = report->table();
    std::vector<fakton::bench::Figure> figures;
    for (const auto& [cli, pairs] : suites) {
        std::fprintf(table, "program: %s\n", cli.c_str());
        std::fprintf(table, "%-44s %10s %10s %7s %10s %10s %7s %6s\n", "command (median of 20 processes)", "cli ms",
                     "sqlite3 ms", "ratio", "cli MiB", "sqlite MiB", "ratio", "stmts");
        // Several programs are told apart by their path; one keeps the names of the commands.
        const std::string prefix = suites.size() > 1 ? cli + ": " : "";
        for (const auto& pair : pairs) {
            std::vector<double> ms;
            std::vector<double> base_ms;
            ms.reserve(pair.samples.size());
            base_ms.reserve(pair.baseline_samples.size());
            for (const auto& s : pair.samples) ms.push_back(s.ms);
            for (const auto& s : pair.baseline_samples) base_ms.push_back(s.ms);
            const double mib = median(pair.peaks);
            const double base_mib = median(pair.baseline_peaks);
            std::fprintf(table, "%-44s %10.2f %10.2f %6.2fx %10.1f %10.1f %6.2fx %6d\n", pair.name, median(ms),
                         median(base_ms), median(ms) / median(base_ms), mib, base_mib, mib / base_mib, pair.statements);
            std::vector<std::string> notes;
            if (!pair.replay_error.empty()) notes.push_back("replay: " + pair.replay_error);
            if (pair.restore)
                notes.push_back("replay committed and checkpointed; " + std::to_string(pair.restore->pages()) +
                                " pages put back after each");
            std::string label;
            for (const auto& note : notes) {
                std::fprintf(table, "    %s\n", note.c_str());
                label += (label.empty() ? "" : "; ") + note;
            }
            figures.push_back({.name = prefix + pair.name,
                               .ms = median(ms),
                               .runs = kRuns,
                               .counters = {{"peak_MiB", mib},
                                            {"statements", pair.statements},
                                            {"ratio", median(ms) / median(base_ms)},
                                            {"peak_ratio", mib / base_mib}}});
            figures.push_back({.name = prefix + pair.name + " [sqlite3 baseline]",
                               .ms = median(base_ms),
                               .runs = kRuns,
                               .counters = {{"peak_MiB", base_mib}},
                               .label = label});
        }
    }
    return report->report(figures) ? 0 : 1;
}
