/*
 * Gathers the daemon's state into one report by reading the database table by table and joining
 * the results in memory by company id. `each_row` runs the plain queries and turns exceptions into
 * error texts, while other modules answer for rate limits, unread counts and send blocks. A
 * failing read abandons the whole report, so a partial one is never returned. The two functions at
 * the end turn such results into HTTP replies.
 */
#include "daemon/status_report.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include <SQLiteCpp/Statement.h>

#include "app_state/app_state.hpp"
#include "app_state/lease.hpp"
#include "background/companies.hpp"
#include "commands/invoices/list.hpp"
#include "db/pool.hpp"
#include "ksef/credential_error.hpp"
#include "ksef_send/rate_limit.hpp"
#include "ksef_send/send_queue_blocker.hpp"
#include "util/log.hpp"

namespace fakton::daemon {
namespace {

constexpr const char* kStatusReportTarget = "app_lib::daemon::http";

// Keeps NULL apart from an empty text, so the report can tell "no value yet" from a stored value.
std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

// Runs `sql` (with `bind` for its parameters) and hands each row to `row`; a failure is
// "Nie udało się odczytać <what>: <database error>".
template <class Bind, class Row>
util::Result<void> each_row(const db::Pool& pool, std::string_view what, const char* sql, Bind bind, Row row) {
    auto failed = [&](std::string_view cause) {
        return std::unexpected("Nie udało się odczytać " + std::string(what) + ": " + std::string(cause));
    };
    // The connection is declared outside the `try`, so it outlives the statement prepared on it.
    auto conn = pool.acquire();
    if (!conn) return failed(conn.error());
    // SQLiteCpp reports errors by throwing; preparing, binding, stepping and the row callback are
    // all covered. Rows handed over before a failure stay in the caller's container, so the caller
    // has to discard it on error.
    try {
        auto st = (*conn)->prepare(sql);
        bind(*st);
        while (st->executeStep()) row(*st);
        return {};
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

constexpr auto no_binds = [](SQLite::Statement&) {};

}  // namespace

// Each query acquires its own connection and no transaction is opened here to span them, so a
// change made in between may show in a later part only. The joins therefore look ids up instead of
// assuming that every list holds the same companies.
util::Result<daemon_link::DaemonStatus> collect_status(const HttpContext& ctx) {
    app_state::AppState& state = *ctx.state;
    daemon_link::DaemonStatus report;
    report.environment = state.environment.get();
    const db::Pool pool = state.db();

    auto read = each_row(pool, "listy migracji", "SELECT name FROM _migrations ORDER BY rowid", no_binds,
                         [&](SQLite::Statement& st) { report.migrations.push_back(st.getColumn(0).getString()); });
    if (!read) return std::unexpected(std::move(read.error()));

    auto served = background::list_background_companies(pool);
    if (!served) return std::unexpected(std::move(served.error()));
    // Kept in the order the list arrives in; the `binary_search` below needs the ids ascending,
    // and nothing here sorts them.
    std::vector<std::int64_t> served_ids;
    for (const auto& company : *served) served_ids.push_back(company.id);

    // This query decides which companies the report has. Sync markers and queue counts of other
    // ids are read too, but find no entry to join.
    read = each_row(pool, "listy firm",
                    "SELECT id, company_name, nip, last_background_sync_at FROM company_config WHERE is_active = 1 "
                    "ORDER BY id",
                    no_binds, [&](SQLite::Statement& st) {
                        report.companies.push_back(daemon_link::CompanyStatus{
                            .id = st.getColumn(0).getInt64(),
                            .name = st.getColumn(1).getString(),
                            .nip = st.getColumn(2).getString(),
                            .last_background_sync_at = optional_text(st.getColumn(3)),
                        });
                    });
    if (!read) return std::unexpected(std::move(read.error()));

    // One query for all companies, grouped here by id; the ordering by `subject_type` fixes the
    // order within each company's list.
    std::map<std::int64_t, std::vector<daemon_link::SubjectSync>> markers;
    read = each_row(pool, "stanu synchronizacji",
                    "SELECT company_id, subject_type, last_sync_at FROM ksef_sync_state ORDER BY company_id, "
                    "subject_type",
                    no_binds, [&](SQLite::Statement& st) {
                        markers[st.getColumn(0).getInt64()].push_back(
                            {st.getColumn(1).getString(), optional_text(st.getColumn(2))});
                    });
    if (!read) return std::unexpected(std::move(read.error()));

    // GROUP BY returns no row for a company with nothing queued, so that company is absent from
    // the map and keeps the default `ready_to_send`.
    std::map<std::int64_t, std::int64_t> queued;
    read = each_row(pool, "kolejki wysyłki",
                    "SELECT company_id, COUNT(*) AS cnt FROM invoices WHERE ksef_status = 'ready_to_send' AND "
                    "direction = 'issued' AND document_kind = 'invoice' GROUP BY company_id",
                    no_binds,
                    [&](SQLite::Statement& st) { queued[st.getColumn(0).getInt64()] = st.getColumn(1).getInt64(); });
    if (!read) return std::unexpected(std::move(read.error()));

    for (auto& company : report.companies) {
        if (auto found = markers.find(company.id); found != markers.end()) company.last_sync_at = std::move(found->second);
        // The seconds and the kind of work come from the same block, so they always belong
        // together; without a block both keep their defaults.
        if (auto blocked = ksef_send::nip_rate_limit_block(state, company.id, ksef::RateGroups::every())) {
            company.rate_limited_for_secs = whole_seconds_up(blocked->left);
            company.rate_limited_work = std::string(ksef::rate_group_work(blocked->group));
        }
        auto unread = commands::invoices::count_unread(pool, company.id);
        if (!unread) return std::unexpected(std::move(unread.error()));
        company.unread_received = *unread;
        company.background = std::ranges::binary_search(served_ids, company.id);
        if (auto found = queued.find(company.id); found != queued.end()) company.ready_to_send = found->second;
        // Two layers to tell apart: the outer result says whether the lookup worked, the inner
        // optional whether an error is recorded. A failed lookup ends the report, while a recorded
        // error is ordinary data in it.
        auto credential = ksef::get_credential_error(pool, company.id);
        if (!credential) return std::unexpected(std::move(credential.error()));
        // `send_blocked` has room for one reason, and the credential error takes precedence: the
        // queue's own blocker is looked up only when no such error is recorded. With neither, the
        // field keeps its default.
        if (const auto& recorded = *credential) {
            company.send_blocked = recorded->message;
        } else {
            auto blocker = ksef_send::load_send_queue_blocker(pool, company.id);
            if (!blocker) return std::unexpected(std::move(blocker.error()));
            if (const auto& blocked = *blocker) company.send_blocked = blocked->reason;
        }
    }

    // Same fixed width on both sides: the text order is the time order, and a lease that
    // expires this very millisecond has expired.
    const std::string now = app_state::format_timestamp(state.clock().now());
    // Leases are listed on their own, not joined to the companies above, so one held for an
    // inactive company is still reported.
    read = each_row(
        pool, "lease",
        "SELECT company_id, owner, pid, heartbeat_at, expires_at FROM sync_lease WHERE expires_at > ? ORDER BY "
        "company_id",
        [&](SQLite::Statement& st) { st.bind(1, now); },
        [&](SQLite::Statement& st) {
            report.leases.push_back(daemon_link::LeaseStatus{
                .company_id = st.getColumn(0).getInt64(),
                .owner = st.getColumn(1).getString(),
                .pid = st.getColumn(2).getInt64(),
                .heartbeat_at = st.getColumn(3).getString(),
                .expires_at = st.getColumn(4).getString(),
            });
        });
    if (!read) return std::unexpected(std::move(read.error()));

    report.version = ctx.info.version;
    report.pid = ctx.info.pid;
    report.started_at = ctx.info.started_at;
    report.parent_pid = ctx.parent_pid;
    // Read after all the database work, so a shutdown that began during the queries is already
    // reflected.
    report.shutting_down = ctx.shutting_down->is_set();
    return report;
}

// Draws on the same list as the `background` flag in the report. A caller that gets the vector can
// rely on it holding at least one id, since the empty case has become a reply.
std::variant<std::vector<std::int64_t>, Reply> background_company_ids(const HttpContext& ctx, std::string_view label) {
    auto served = background::list_background_companies(ctx.state->db());
    if (!served) {
        util::log::get(kStatusReportTarget)->error("{}: {}", label, served.error());
        return error(500, served.error());
    }
    // An empty list is not a failure of the daemon, so it gets 409 and, unlike the 500 above, no
    // log entry.
    if (served->empty())
        return error(409,
                     "Żadna firma nie jest obsługiwana przez pracę w tle: brak danych logowania KSeF, wyłączona praca "
                     "w tle albo zapisany błąd danych logowania");
    std::vector<std::int64_t> ids;
    ids.reserve(served->size());
    for (const auto& company : *served) ids.push_back(company.id);
    return ids;
}

// The request body is ignored. On failure the same text goes to the log and to the client, with
// status 500.
Reply status(HttpContext& ctx, std::string_view) {
    auto report = collect_status(ctx);
    if (!report) {
        util::log::get(kStatusReportTarget)->error("GET /status: {}", report.error());
        return error(500, report.error());
    }
    return Reply{200, daemon_link::format_status(*report), {}, {}};
}

}  // namespace fakton::daemon
