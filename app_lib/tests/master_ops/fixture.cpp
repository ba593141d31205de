/*
 * Implements the test database: a pool over a temporary directory, plus helpers that run one SQL
 * statement each. Every helper takes a connection from the pool, binds the parameters in order and
 * steps the statement. Failures are thrown, so a broken seed stops the test at once.
 */
#include "fixture.hpp"

#include <stdexcept>

#include <SQLiteCpp/Statement.h>

namespace fakton::test {

namespace {

// Turns a failed result into an exception, because the caller is a constructor's initialiser list
// and has no other way to report it.
db::Pool open(const TempDir& dir) {
    auto pool = db::create_pool(dir.path(), records::KsefEnvironment::test);
    if (!pool) throw std::runtime_error(pool.error());
    return *pool;
}

void bind_all(SQLite::Statement& st, const std::vector<SqlValue>& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1, so params[0] goes to index 1.
        const int index = static_cast<int>(i + 1);
        switch (params[i].kind) {
            case SqlValue::Kind::text: st.bind(index, params[i].text); break;
            case SqlValue::Kind::integer: st.bind(index, params[i].integer); break;
            case SqlValue::Kind::null: st.bind(index); break;
        }
    }
}

}  // namespace

// `dir_` is declared before `pool_`, so the directory exists when the pool opens and outlives it
// on destruction.
MasterOpsDb::MasterOpsDb() : pool_(open(dir_)) {}

std::int64_t MasterOpsDb::exec(const std::string& sql, const std::vector<SqlValue>& params) {
    auto conn = pool_.acquire();
    if (!conn) throw std::runtime_error(conn.error());
    SQLite::Statement st(conn->db(), sql);
    bind_all(st, params);
    st.exec();
    // SQLite keeps the last row id per connection, so it must be read from the one that ran the
    // insert.
    return conn->db().getLastInsertRowid();
}

void MasterOpsDb::exec_unchecked(const std::string& sql, const std::vector<SqlValue>& params) {
    auto conn = pool_.acquire();
    if (!conn) throw std::runtime_error(conn.error());
    conn->db().exec("PRAGMA ignore_check_constraints = ON");
    SQLite::Statement st(conn->db(), sql);
    bind_all(st, params);
    st.exec();
    conn->db().exec("PRAGMA ignore_check_constraints = OFF");
}

std::optional<std::string> MasterOpsDb::text(const std::string& sql, const std::vector<SqlValue>& params) {
    auto conn = pool_.acquire();
    if (!conn) throw std::runtime_error(conn.error());
    SQLite::Statement st(conn->db(), sql);
    bind_all(st, params);
    // The column is read only once a row has been stepped to.
    if (!st.executeStep() || st.getColumn(0).isNull()) return std::nullopt;
    return st.getColumn(0).getString();
}

std::int64_t MasterOpsDb::count(const std::string& sql, const std::vector<SqlValue>& params) {
    // No row or NULL counts as 0.
    return std::stoll(text(sql, params).value_or("0"));
}

std::int64_t MasterOpsDb::add_company(const std::string& name, bool active) {
    return exec("INSERT INTO company_config (company_name, nip, is_active) VALUES (?, '5260250274', ?)",
                {name, active ? 1 : 0});
}

}  // namespace fakton::test
