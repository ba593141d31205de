/*
 * Stores sync failures in ksef_held_sync_failures, one row per company and file name, with the
 * whole failure serialised as JSON. A sync's failures are written as upserts, and listing parses
 * the rows back into the same type. Removal has one implementation, used directly when the caller
 * wants the outcome and through a wrapper that only logs errors.
 */
#include "ksef_sync/held_failures.hpp"

#include <SQLiteCpp/Statement.h>

#include "db/pool.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::ksef_sync {
namespace {
auto held_failures_logger() { return util::log::get("app_lib::ksef::sync::held_failures"); }
}  // namespace

// No transaction is opened here, so an exception in the middle of the loop does not undo the rows
// written before it.
void hold_failures(const db::Pool& pool, std::int64_t company_id, std::span<const ksef::SyncFailure> failures) {
    try {
        auto conn = pool.acquire();
        if (!conn) {
            held_failures_logger()->warn("KSeF sync (company {}): held failures not saved: {}", company_id,
                                         conn.error());
            return;
        }
        for (const auto& f : failures) {
            // The file name is half of the row's key, so a failure without one could be neither
            // matched on a later sync nor dismissed.
            if (f.kind != ksef::SyncFailureKind::needs_app_update || !f.file_name) continue;
            // A repeated failure replaces the JSON and last_seen_at only. first_seen_at stays, so
            // the document keeps its place in the list that held_failures returns.
            auto st = (*conn)->prepare(
                "INSERT INTO ksef_held_sync_failures (company_id, file_name, failure_json) VALUES (?, ?, ?) "
                "ON CONFLICT(company_id, file_name) DO UPDATE SET failure_json = excluded.failure_json, "
                "last_seen_at = datetime('now')");
            st->bind(1, company_id);
            st->bind(2, *f.file_name);
            st->bind(3, records::write_json_compact(f));
            st->exec();
        }
    } catch (const std::exception& e) {
        held_failures_logger()->warn("KSeF sync (company {}): held failures not saved: {}", company_id, e.what());
    }
}

void forget_held_failure(const db::Pool& pool, std::int64_t company_id, std::string_view file_name) {
    // Tests for an error, not for the bool inside: a document that was never held yields false and
    // passes silently.
    if (auto gone = dismiss_held_failure(pool, company_id, file_name); !gone)
        held_failures_logger()->warn("KSeF sync (company {}): held failure of {} not cleared: {}", company_id,
                                     file_name, gone.error());
}

util::Result<std::vector<ksef::SyncFailure>> held_failures(const db::Pool& pool, std::int64_t company_id) {
    try {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(conn.error());
        auto st = (*conn)->prepare(
            "SELECT failure_json FROM ksef_held_sync_failures WHERE company_id = ? ORDER BY first_seen_at, file_name");
        st->bind(1, company_id);
        std::vector<ksef::SyncFailure> out;
        while (st->executeStep()) {
            auto failure = records::read_json_text<ksef::SyncFailure>(st->getColumn(0).getString());
            // One row that cannot be parsed fails the whole listing, so a change to the JSON form
            // of SyncFailure must still read rows already stored.
            if (!failure) return std::unexpected("Nie udało się odczytać zachowanego błędu synchronizacji: " + failure.error());
            out.push_back(std::move(*failure));
        }
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się odczytać zachowanych błędów synchronizacji", e.what()));
    }
}

util::Result<bool> dismiss_held_failure(const db::Pool& pool, std::int64_t company_id, std::string_view file_name) {
    try {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(conn.error());
        auto st = (*conn)->prepare("DELETE FROM ksef_held_sync_failures WHERE company_id = ? AND file_name = ?");
        st->bind(1, company_id);
        st->bind(2, std::string(file_name));
        // The key is unique, so exec reports 1 or 0 deleted rows: a first dismissal gives true, a
        // second one for the same file gives false.
        return st->exec() > 0;
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się usunąć zachowanego błędu synchronizacji", e.what()));
    }
}

}  // namespace fakton::ksef_sync
