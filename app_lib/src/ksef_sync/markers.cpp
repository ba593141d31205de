/*
 * Reads and writes the synchronisation markers kept in ksef_sync_state, with every statement keyed
 * by company and subject type. Writes are upserts, so no row has to exist beforehand, and each
 * touches only its own group of columns. Reads return an empty optional when there is no usable
 * value, which is not an error. The pool versions borrow a connection through one helper that
 * turns exceptions into logged errors; the connection versions do the work and leave commit or
 * rollback to the caller.
 */
#include "ksef_sync/markers.hpp"

#include <SQLiteCpp/Statement.h>

#include "db/pool.hpp"
#include "ksef_sync/types.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::ksef_sync {
namespace {

// NULL has to be tested first, because getString would turn it into an empty string, which callers
// would take for a stored marker.
std::optional<std::string> text_or_none(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

// Lends a pooled connection to body for the length of the call, so body must not keep the
// reference. The return type is body's own and must accept std::unexpected. Acquisition errors and
// exceptions are logged with the context text; an error that body returns passes through without
// being logged again.
template <class Body>
auto on_pool(const db::Pool& pool, std::string_view context, Body&& body) -> decltype(body(std::declval<db::Connection&>())) {
    try {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
        return body(**conn);
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
}

// The SQL must take the company as its first placeholder and the subject as its second, and select
// the wanted column first. A missing row and a NULL column both give an empty optional, so callers
// cannot tell them apart.
util::Result<std::optional<std::string>> read_column(const db::Pool& pool, std::int64_t company_id,
                                                     ksef::SubjectType subject, const char* sql,
                                                     std::string_view context) {
    return on_pool(pool, context, [&](db::Connection& conn) -> util::Result<std::optional<std::string>> {
        auto st = conn.prepare(sql);
        st->bind(1, company_id);
        // The display text is part of the stored key in all the statements here. Changing it would
        // leave existing rows unmatched and their markers unread.
        st->bind(2, std::string(display(subject)));
        if (!st->executeStep()) return std::optional<std::string>{};
        return text_or_none(st->getColumn(0));
    });
}

// Overwrites last_sync_at unconditionally, so unlike oldest_synced_date it can also move back. On
// conflict the other markers and created_at keep their values.
constexpr const char* kUpdateLastSync =
    "INSERT INTO ksef_sync_state (company_id, subject_type, last_sync_at, created_at, updated_at) "
    "VALUES (?, ?, ?, datetime('now'), datetime('now')) ON CONFLICT(company_id, subject_type) DO UPDATE SET "
    "last_sync_at = excluded.last_sync_at, updated_at = datetime('now')";

}  // namespace

util::Result<std::optional<std::string>> read_last_sync_at(const db::Pool& pool, std::int64_t company_id,
                                                           ksef::SubjectType subject) {
    return read_column(pool, company_id, subject,
                       "SELECT last_sync_at FROM ksef_sync_state WHERE company_id = ? AND subject_type = ?",
                       "Błąd odczytu last_sync_at");
}

// Does not catch SQLite exceptions: they reach the caller, whose transaction has to deal with
// them. The pool version gets them caught by on_pool.
util::Result<void> update_last_sync_at(db::Connection& conn, std::int64_t company_id, ksef::SubjectType subject,
                                       std::string_view value) {
    auto st = conn.prepare(kUpdateLastSync);
    st->bind(1, company_id);
    st->bind(2, std::string(display(subject)));
    st->bind(3, std::string(value));
    st->exec();
    return {};
}

util::Result<void> update_last_sync_at(const db::Pool& pool, std::int64_t company_id, ksef::SubjectType subject,
                                       std::string_view value) {
    return on_pool(pool, "Nie udało się zaktualizować last_sync_at", [&](db::Connection& conn) {
        return update_last_sync_at(conn, company_id, subject, value);
    });
}

util::Result<std::optional<std::string>> read_oldest_synced_date(const db::Pool& pool, std::int64_t company_id,
                                                                 ksef::SubjectType subject) {
    return read_column(pool, company_id, subject,
                       "SELECT oldest_synced_date FROM ksef_sync_state WHERE company_id = ? AND subject_type = ?",
                       "Błąd odczytu oldest_synced_date");
}

util::Result<void> update_oldest_synced_date(const db::Pool& pool, std::int64_t company_id, ksef::SubjectType subject,
                                             std::string_view value) {
    return on_pool(
        pool, "Nie udało się zaktualizować oldest_synced_date", [&](db::Connection& conn) -> util::Result<void> {
            // The WHERE clause lets the date move only backwards. With 2024-03-10 stored,
            // 2024-02-01 replaces it, while 2024-04-01 changes nothing, not even updated_at, and
            // the call still succeeds. The dates are compared as text, so every value must use one
            // format that sorts chronologically.
            auto st = conn.prepare(
                "INSERT INTO ksef_sync_state (company_id, subject_type, oldest_synced_date, created_at, updated_at) "
                "VALUES (?, ?, ?, datetime('now'), datetime('now')) ON CONFLICT(company_id, subject_type) DO UPDATE "
                "SET "
                "oldest_synced_date = excluded.oldest_synced_date, updated_at = datetime('now') "
                "WHERE oldest_synced_date IS NULL OR oldest_synced_date > excluded.oldest_synced_date");
            st->bind(1, company_id);
            st->bind(2, std::string(display(subject)));
            st->bind(3, std::string(value));
            st->exec();
            return {};
        });
}

// Unlike update_last_sync_at on a connection, this catches exceptions and returns them as errors.
// A caller inside a transaction must check the result, since nothing is thrown to trigger a
// rollback.
util::Result<void> update_hwm(db::Connection& conn, std::int64_t company_id, ksef::SubjectType subject,
                              std::optional<std::string_view> mark, std::string_view export_reference,
                              std::uint32_t invoice_count, bool truncated) {
    try {
        // A cut export leaves the high-water mark alone. With a mark of 2024-05-01 and a count of
        // 40, a truncated call with 2024-05-10 and 10 invoices keeps 2024-05-01, stores 2024-05-10
        // as the last date and makes the count 50. A whole export then moves both dates to its
        // mark; without a mark it keeps the old high-water mark and sets the last date to NULL.
        // The count is added, so repeating a call for the same export counts its invoices twice.
        auto st = conn.prepare(
            "INSERT INTO ksef_sync_state (company_id, subject_type, permanent_storage_hwm_date, "
            "last_permanent_storage_date, is_truncated, total_synced_count, last_export_reference, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, datetime('now')) ON CONFLICT(company_id, subject_type) DO UPDATE SET "
            "permanent_storage_hwm_date = CASE WHEN excluded.is_truncated = 0 THEN "
            "COALESCE(excluded.last_permanent_storage_date, permanent_storage_hwm_date) ELSE permanent_storage_hwm_date "
            "END, last_permanent_storage_date = excluded.last_permanent_storage_date, is_truncated = "
            "excluded.is_truncated, total_synced_count = total_synced_count + excluded.total_synced_count, "
            "last_export_reference = excluded.last_export_reference, updated_at = datetime('now')");
        st->bind(1, company_id);
        st->bind(2, std::string(display(subject)));
        // The mark is bound twice because a first insert fills both date columns from it, even for
        // a cut export.
        if (mark) {
            st->bind(3, std::string(*mark));
            st->bind(4, std::string(*mark));
        } else {
            // bind with an index alone binds NULL, which the COALESCE in the statement relies on
            // to keep the earlier mark.
            st->bind(3);
            st->bind(4);
        }
        st->bind(5, truncated ? 1 : 0);
        st->bind(6, static_cast<std::int64_t>(invoice_count));
        st->bind(7, std::string(export_reference));
        st->exec();
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się zaktualizować stanu synchronizacji", e.what()));
    }
}

util::Result<void> update_hwm(const db::Pool& pool, std::int64_t company_id, ksef::SubjectType subject,
                              std::optional<std::string_view> mark, std::string_view export_reference,
                              std::uint32_t invoice_count, bool truncated) {
    return on_pool(pool, "Nie udało się zaktualizować stanu synchronizacji", [&](db::Connection& conn) {
        return update_hwm(conn, company_id, subject, mark, export_reference, invoice_count, truncated);
    });
}

util::Result<std::optional<std::string>> read_cut_point(const db::Pool& pool, std::int64_t company_id,
                                                        ksef::SubjectType subject) {
    return on_pool(pool, "Błąd odczytu stanu synchronizacji",
                   [&](db::Connection& conn) -> util::Result<std::optional<std::string>> {
                       // The conditions sit in the query, so a row that comes back has a date and
                       // needs no NULL check. No row, a whole last export and a cut one without a
                       // date all give an empty optional.
                       auto st = conn.prepare(
                           "SELECT last_permanent_storage_date FROM ksef_sync_state WHERE company_id = ? AND "
                           "subject_type = ? AND is_truncated = 1 AND last_permanent_storage_date IS NOT NULL");
                       st->bind(1, company_id);
                       st->bind(2, std::string(display(subject)));
                       if (!st->executeStep()) return std::optional<std::string>{};
                       return std::optional<std::string>(st->getColumn(0).getString());
                   });
}

util::Result<std::optional<std::string>> read_hwm(const db::Pool& pool, std::int64_t company_id,
                                                  ksef::SubjectType subject) {
    return on_pool(
        pool, "Błąd odczytu stanu synchronizacji",
        [&](db::Connection& conn) -> util::Result<std::optional<std::string>> {
            auto st = conn.prepare(
                "SELECT permanent_storage_hwm_date, is_truncated, last_permanent_storage_date FROM ksef_sync_state "
                "WHERE company_id = ? AND subject_type = ?");
            st->bind(1, company_id);
            st->bind(2, std::string(display(subject)));
            if (!st->executeStep()) return std::optional<std::string>{};
            const bool truncated = st->getColumn(1).getInt64() != 0;
            // These are positions in the SELECT list above, so its order must not change alone.
            // After the truncated example in update_hwm the flag is 1 and column 2 gives
            // 2024-05-10, so reading resumes at the cut and not at 2024-05-01.
            const int column = truncated ? 2 : 0;
            // A row can exist without a mark, for instance when only update_last_sync_at has
            // written to it. The result is the same as for a missing row, but only this case is
            // logged.
            if (st->getColumn(column).isNull()) {
                util::log::get("app_lib::ksef::sync::markers")
                    ->warn("Sync state for {} (company {}): {} is NULL — will restart from initial lookback date",
                           display(subject), company_id,
                           truncated ? "last_permanent_storage_date" : "permanent_storage_hwm_date");
                return std::optional<std::string>{};
            }
            return st->getColumn(column).getString();
        });
}

}  // namespace fakton::ksef_sync
