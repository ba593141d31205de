/*
 * Runs one SQL statement per call on a connection taken from the pool, with the values bound in
 * order by prepared(). In both functions the connection is declared before the statement, so the
 * statement is destroyed first.
 */
#include "support/sql.hpp"

#include <stdexcept>

#include <SQLiteCpp/Statement.h>

namespace fakton::test {
namespace {

SQLite::Statement prepared(SQLite::Database& db, const std::string& sql, const std::vector<SqlValue>& values) {
    SQLite::Statement st(db, sql);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // SQLite counts parameters from 1, so values[0] goes to parameter 1.
        const int at = static_cast<int>(i + 1);
        std::visit(
            [&](const auto& v) {
                // The overload without a value binds NULL.
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::nullptr_t>) st.bind(at);
                else st.bind(at, v);
            },
            values[i]);
    }
    return st;
}

}  // namespace

std::int64_t sql_run(const db::Pool& pool, const std::string& sql, const std::vector<SqlValue>& values) {
    auto conn = pool.acquire();
    if (!conn) throw std::runtime_error(conn.error());
    auto st = prepared(conn->db(), sql, values);
    st.exec();
    // SQLite keeps this id per connection, so it must be read from the one that ran the statement.
    return conn->db().getLastInsertRowid();
}

std::string sql_scalar(const db::Pool& pool, const std::string& sql, const std::vector<SqlValue>& values) {
    auto conn = pool.acquire();
    if (!conn) throw std::runtime_error(conn.error());
    auto st = prepared(conn->db(), sql, values);
    if (!st.executeStep()) return "<no row>";
    return st.getColumn(0).isNull() ? "NULL" : st.getColumn(0).getString();
}

}  // namespace fakton::test
