// The daemon's GET /status on 100,000 invoices (10,000 in each of 10 companies, plus empty
// ones up to 50), with 1, 10 or 50 active companies, with and without each company's
// Podmiot3 filter, with no client and with 32 clients following GET /events:
// - BM_StatusHttp: the whole request over loopback HTTP with the token, as a client sends it;
// - BM_StatusRaw: the same statements stepped through the pool (migrations, companies, sync
//   markers, queue counts, each company's unread count and rate-limit rows, leases).
// Ratio = Http / Raw of the same arguments in the same run. The query plans of the two counts
// are printed first, on the standard error (the standard output carries the figures).
// Each number of streams has a server of its own, so the cases run in any order (the followers
// of the other server, once open, sit idle).
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true for medians.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "app_state/app_state.hpp"
#include "commands/invoices/list.hpp"
#include "daemon/http.hpp"
#include "daemon/sse.hpp"
#include "db/pool.hpp"
#include "support/bench_main.hpp"
#include "support/daemon_context.hpp"
#include "support/invoice_list_fixture.hpp"
#include "support/scratch_dir.hpp"
#include "support/sse_follower.hpp"

namespace {

using fakton::records::KsefEnvironment;
using namespace fakton;

constexpr int kMostCompanies = 50;
constexpr int kStreams = 32;

const char* const kUnreadSql =
    "SELECT COUNT(*) as cnt FROM invoices WHERE is_read = 0 AND company_id = ? AND document_kind = 'invoice' AND "
    "direction = 'received'";
const char* const kQueueSql =
    "SELECT company_id, COUNT(*) AS cnt FROM invoices WHERE ksef_status = 'ready_to_send' AND direction = 'issued' "
    "AND document_kind = 'invoice' GROUP BY company_id";

// One daemon server with its own followers of GET /events. A follower ends only with its
// server, so each number of streams gets a server of its own and the cases run in any order.
struct Served {
    std::shared_ptr<daemon::HttpContext> ctx;
    std::unique_ptr<daemon::HttpServer> server;
    std::unique_ptr<httplib::Client> client;
    std::vector<std::unique_ptr<test::SseFollower>> streams;

    Served() = default;
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
    // The streams end only when the server stops.
    ~Served() {
        if (ctx) ctx->server_stop->set();
        client.reset();
        server.reset();
        streams.clear();
    }
};

struct Fixture {
    std::filesystem::path dir;
    std::optional<db::Pool> pool;
    // The pool, emplaced before fixture() returns and open for the whole run.
    db::Pool& opened() { return *pool; }  // NOLINT(bugprone-unchecked-optional-access): set by fixture()
    std::vector<std::int64_t> companies;  // all 50, in id order
    std::shared_ptr<app_state::AppState> state;
    std::map<int, std::unique_ptr<Served>> served;  // by the number of open streams
    int active = -1;
    int filtered = -1;
};

void print_plan(SQLite::Database& db, const std::string& label, const std::string& sql) {
    std::fprintf(stderr, "EXPLAIN QUERY PLAN (%s):\n", label.c_str());
    SQLite::Statement plan(db, "EXPLAIN QUERY PLAN " + sql);
    for (int i = 1; i <= plan.getBindParameterCount(); ++i) plan.bind(i, std::int64_t{1});
    while (plan.executeStep()) std::fprintf(stderr, "  %s\n", plan.getColumn(3).getText());
}

Fixture& fixture() {
    static Fixture f = [] {
        Fixture out;
        out.dir = bench::scratch_dir("daemon-status", "data");
        auto pool = db::create_pool(out.dir, KsefEnvironment::test);
        if (!pool) std::abort();
        {
            auto conn = pool->acquire();
            auto& db = conn->db();
            auto data = bench::fill_invoice_list_db(db);
            out.companies = std::move(data.companies);
            for (int c = static_cast<int>(out.companies.size()); c < kMostCompanies; ++c) {
                db.exec("INSERT INTO company_config (company_name, nip) VALUES ('Pusta " + std::to_string(c) +
                        "', '1234563218')");
                out.companies.push_back(db.getLastInsertRowid());
            }
            // Every seventh received invoice unread, every third of those addressed to the unit.
            db.exec("BEGIN");
            db.exec("UPDATE invoices SET is_read = 0 WHERE direction = 'received' AND id % 7 = 0");
            db.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE direction = 'issued' AND "
                    "ksef_status = 'draft'");
            db.exec("INSERT INTO invoice_additional_subjects (invoice_id, name, tax_id_type, tax_id_value, rola) "
                    "SELECT id, 'Jednostka', 'IDWEW', 'JW1', 2 FROM invoices WHERE direction = 'received' AND id % 3 "
                    "= 0");
            db.exec("COMMIT");
            db.exec("ANALYZE");
            print_plan(db, "unread count", kUnreadSql);
            print_plan(db, "unread count with the Podmiot3 filter",
                       std::string(kUnreadSql) + " AND " + commands::invoices::podmiot3_condition(false));
            print_plan(db, "send-queue count", kQueueSql);
        }
        out.pool.emplace(*pool);
        out.state = app_state::AppState::with_process_name(
            app_state::AppState::create(*pool, KsefEnvironment::test, out.dir, std::nullopt), "daemon");
        return out;
    }();
    return f;
}

Served& served_with(Fixture& f, int streams) {
    std::unique_ptr<Served>& slot = f.served[streams];
    if (slot) return *slot;
    slot = std::make_unique<Served>();
    slot->ctx = test::daemon_context(f.state,
                                     {.pid = 1, .version = "bench", .started_at = std::chrono::system_clock::now()});
    auto server = daemon::HttpServer::bind_loopback();
    if (!server) std::abort();
    slot->server = std::move(*server);
    slot->server->spawn(slot->ctx, {});
    slot->client = std::make_unique<httplib::Client>("127.0.0.1", slot->server->port());
    slot->client->set_keep_alive(true);
    for (int i = 0; i < streams; ++i)
        slot->streams.push_back(std::make_unique<test::SseFollower>(slot->server->port(), slot->ctx->token.reveal()));
    return *slot;
}

// Active companies and their filter as the arguments ask.
Fixture& configured(benchmark::State& state) {
    Fixture& f = fixture();
    const int active = static_cast<int>(state.range(0));
    const int filtered = static_cast<int>(state.range(1));
    if (active != f.active || filtered != f.filtered) {
        auto conn = f.opened().acquire();
        SQLite::Statement update(conn->db(), "UPDATE company_config SET is_active = (id <= ?), podmiot3_filter = ?");
        update.bind(1, f.companies[static_cast<std::size_t>(active) - 1]);
        if (filtered != 0)
            update.bind(2, "JW1");
        else
            update.bind(2);
        update.exec();
        f.active = active;
        f.filtered = filtered;
    }
    return f;
}

void BM_StatusHttp(benchmark::State& state) {
    Served& served = served_with(configured(state), static_cast<int>(state.range(2)));
    const httplib::Headers headers{{"Authorization", "Bearer " + served.ctx->token.reveal()}};
    for (auto _ : state) {
        auto reply = served.client->Get("/status", headers);
        if (!reply || reply->status != 200) {
            state.SkipWithError("GET /status failed");
            break;
        }
        benchmark::DoNotOptimize(reply->body.size());
    }
}

void BM_StatusRaw(benchmark::State& state) {
    Fixture& f = configured(state);
    // The followers load the process as they do in the HTTP case.
    served_with(f, static_cast<int>(state.range(2)));
    const std::string filter_sql = std::string(kUnreadSql) + " AND " + commands::invoices::podmiot3_condition(false);
    for (auto _ : state) {
        auto conn = f.opened().acquire();
        auto& db = conn->db();
        std::int64_t total = 0;
        auto step_all = [&](SQLite::Statement& st) {
            while (st.executeStep()) total += st.getColumnCount();
        };
        SQLite::Statement migrations(db, "SELECT name FROM _migrations ORDER BY rowid");
        step_all(migrations);
        SQLite::Statement served(db,
                                 "SELECT cc.id FROM company_config cc WHERE cc.is_active = 1 AND "
                                 "cc.background_enabled = 1 ORDER BY cc.id");
        step_all(served);
        SQLite::Statement companies(db,
                                    "SELECT id, company_name, nip, last_background_sync_at FROM company_config WHERE "
                                    "is_active = 1 ORDER BY id");
        std::vector<std::int64_t> ids;
        while (companies.executeStep()) ids.push_back(companies.getColumn(0).getInt64());
        SQLite::Statement markers(db,
                                  "SELECT company_id, subject_type, last_sync_at FROM ksef_sync_state ORDER BY "
                                  "company_id, subject_type");
        step_all(markers);
        SQLite::Statement queue(db, kQueueSql);
        step_all(queue);
        for (const std::int64_t id : ids) {
            SQLite::Statement unit(db, "SELECT podmiot3_filter FROM company_config WHERE id = ?");
            unit.bind(1, id);
            std::optional<std::string> filter;
            if (unit.executeStep() && !unit.getColumn(0).isNull()) filter = unit.getColumn(0).getString();
            SQLite::Statement count(db, filter ? filter_sql : std::string(kUnreadSql));
            count.bind(1, id);
            if (filter) {
                count.bind(2, *filter);
                count.bind(3, *filter);
            }
            if (count.executeStep()) total += count.getColumn(0).getInt64();
            SQLite::Statement limits(db, "SELECT company_id, blocked_until FROM ksef_rate_limits WHERE company_id "
                                         "IN (?) AND blocked_until > ?");
            limits.bind(1, id);
            limits.bind(2, "2026-01-01T00:00:00.000Z");
            step_all(limits);
        }
        SQLite::Statement leases(db,
                                 "SELECT company_id, owner, pid, heartbeat_at, expires_at FROM sync_lease WHERE "
                                 "expires_at > ? ORDER BY company_id");
        leases.bind(1, "2026-01-01T00:00:00.000Z");
        step_all(leases);
        benchmark::DoNotOptimize(total);
    }
}

template <int Streams>
void arguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"companies", "podmiot3", "streams"});
    for (const int companies : {1, 10, 50})
        for (const int filtered : {0, 1}) b->Args({companies, filtered, Streams});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_StatusHttp)->Apply(arguments<0>);
BENCHMARK(BM_StatusRaw)->Apply(arguments<0>);
BENCHMARK(BM_StatusHttp)->Apply(arguments<kStreams>);
BENCHMARK(BM_StatusRaw)->Apply(arguments<kStreams>);

}  // namespace

int main(int argc, char** argv) { return fakton::bench::run_benchmarks(argc, argv); }
