// 1,000 get_invoice calls written to `fakton-cli mcp` at once (pipelined) against the same
// 1,000 reads with fetch_invoice_details in this process, on the list benchmarks' 100,000
// invoices. Each sample times the calls only: the server is started and initialised first.
// Not a Google Benchmark: a sample is a whole batch of calls (--benchmark_format=json prints
// the figures as one does all the same).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "commands/invoices/read.hpp"
#include "db/pool.hpp"
#include "support/figure_report.hpp"
#include "support/invoice_list_fixture.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The names of the figures at the end of main spell this number out, so change them together.
constexpr int kCalls = 1000;
// Samples kept. Both loops in main run one round more and drop the first as a warm-up. An odd
// number gives the median a true middle value.
constexpr int kSamples = 5;

// A plain handle without a destructor: whoever calls start() closes both descriptors and waits for
// the process.
struct Server {
    pid_t pid = 0;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
    std::string buffer;

    // Reads until `count` lines came.
    void read_lines(int count) {
        char chunk[1 << 16];
        int seen = 0;
        // Counts newlines only and does not look at the replies, so an error reply counts as an
        // answer as well.
        for (char c : buffer) seen += c == '\n';
        while (seen < count) {
            const ssize_t got = ::read(out, chunk, sizeof chunk);
            // End of file or an error means that the server is gone and the missing replies will
            // not come.
            if (got <= 0) std::abort();
            for (ssize_t i = 0; i < got; ++i) seen += chunk[i] == '\n';
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        // Drops anything read beyond the last counted line too, so ask for as many replies as are
        // still due.
        buffer.clear();
    }
    void write_text(const std::string& text) const {
        std::size_t done = 0;
        // A pipe may accept only part of the text, so the rest is offered again until all is
        // written.
        while (done < text.size()) {
            const ssize_t put = ::write(in, text.data() + done, text.size() - done);
            if (put <= 0) std::abort();
            done += static_cast<std::size_t>(put);
        }
    }
};

// Runs args[0] as a path, without a search in PATH, and gives the child exactly env, nothing of
// this process's own environment.
Server start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Actions run in the order added, so this must follow the dup2 calls. It also closes the
    // child's copy of the write end of its own input; with that open it would never see end of
    // file.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // The pointers lead into the caller's strings, which only have to last until posix_spawn
    // returns.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Server server;
    if (posix_spawn(&server.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    server.in = to_child[1];
    server.out = from_child[0];
    return server;
}

// Takes a copy, so the caller's order stays. Five values give index 2; an empty vector is not
// allowed.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const auto report = fakton::bench::FigureReport::only_flags(argc, argv);
    if (!report) return 2;
    const fs::path& home = fakton::bench::scratch_root("mcp");
    // Must be the directory the server finds through the XDG_DATA_HOME set below, or it would open
    // another database.
    const fs::path data_dir = home / "data" / "pl.quell.fakton";
    fs::create_directories(data_dir);
    auto pool = fakton::db::create_pool(data_dir, fakton::records::KsefEnvironment::test);
    if (!pool) {
        std::fprintf(stderr, "database: %s\n", pool.error().c_str());
        return 1;
    }
    fakton::bench::InvoiceListData data;
    {
        auto conn = pool->acquire();
        data = fakton::bench::fill_invoice_list_db(conn->db());
        // Moves everything from the write-ahead log into the database file, so neither side has to
        // read through a long log.
        conn->db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const std::int64_t company = data.companies.front();
    std::vector<std::int64_t> ids;
    ids.reserve(kCalls);
    // Steps of 7 from the first company's first invoice: offsets 0, 7, 14 and so on up to 6993,
    // wrapping at the company's count. Relies on its ids being consecutive.
    for (int i = 0; i < kCalls; ++i) ids.push_back(data.first_invoice.front() + (i * 7) % fakton::bench::kInvoicesPerCompany);

    std::vector<double> in_process;
    for (int s = 0; s <= kSamples; ++s) {
        const auto begin = Clock::now();
        for (const std::int64_t id : ids)
            if (!fakton::commands::invoices::fetch_invoice_details(*pool, id, company)) std::abort();
        if (s > 0) in_process.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
    }
    // Closed before the first server opens the same database.
    pool->close();

    // Built once, outside the timing. Ids run from 1 because 0 belongs to the initialize request.
    std::string calls;
    for (int i = 0; i < kCalls; ++i)
        calls += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
                 R"(,"method":"tools/call","params":{"name":"get_invoice","arguments":{"id":)" + std::to_string(ids[i]) +
                 "}}}\n";
    const std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                          "TMPDIR=" + home.string(), "PATH=/usr/bin:/bin"};
    std::vector<double> over_mcp;
    for (int s = 0; s <= kSamples; ++s) {
        Server server = start({FAKTON_CLI_PATH, "--env", "test", "--company-id", std::to_string(company), "mcp"}, env);
        server.write_text(
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
            "\n");
        // Waiting for this reply keeps process start and set-up out of the sample.
        server.read_lines(1);
        const auto begin = Clock::now();
        // Writing needs its own thread: the calls take roughly 100 KB, more than a Linux pipe's
        // usual 64 KiB. If this thread wrote them all before reading, the server could block on
        // its full output, stop reading, and both would wait forever.
        std::thread writer([&] { server.write_text(calls); });
        server.read_lines(kCalls);
        const double took = std::chrono::duration<double>(Clock::now() - begin).count();
        writer.join();
        ::close(server.in);
        // The close above gives the server end of file on its input; waitpid then reaps it, so
        // samples do not overlap.
        int status = 0;
        ::waitpid(server.pid, &status, 0);
        ::close(server.out);
        if (s > 0) over_mcp.push_back(took);
    }
    // Seconds for a whole batch: 0.05 prints as 50.0 ms, which is 0.05 ms a call.
    const double base = median(in_process);
    const double mcp = median(over_mcp);
    std::fprintf(report->table(),
                 "%d get_invoice calls: fetch_invoice_details in process %.1f ms, fakton-cli mcp pipelined %.1f ms, "
                 "ratio %.2f (median of %d)\n",
                 kCalls, base * 1e3, mcp * 1e3, mcp / base, kSamples);
    const std::vector<fakton::bench::Figure> figures = {
        {.name = "1,000 get_invoice reads in process", .ms = base * 1e3, .runs = kSamples},
        {.name = "1,000 get_invoice calls to fakton-cli mcp, pipelined",
         .ms = mcp * 1e3,
         .runs = kSamples,
         .counters = {{"ratio", mcp / base}}},
    };
    return report->report(figures) ? 0 : 1;
}
