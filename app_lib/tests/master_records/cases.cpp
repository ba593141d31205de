/*
 * Opens an environment database in a temporary folder and runs small statements on it for the
 * record tests. A pool or connection that cannot be had throws, so a broken setup ends the test at
 * once.
 */
#include "cases.hpp"

#include <stdexcept>

namespace fakton::test {

namespace {
db::Pool open(const TempDir& dir) {
    auto pool = db::create_pool(dir.path(), records::KsefEnvironment::test);
    if (!pool) throw std::runtime_error(pool.error());
    return *pool;
}
}  // namespace

// `dir_` is declared before `pool_`, so the folder exists before the pool opens and outlives it.
MasterDb::MasterDb() : pool_(open(dir_)) {}

db::PooledConnection MasterDb::conn() {
    auto c = pool_.acquire();
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
}

void MasterDb::exec(const std::string& sql, const std::vector<std::string>& params) {
    auto c = conn();
    SQLite::Statement st(c.db(), sql);
    // SQLite numbers its parameters from 1, the vector from 0.
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    st.exec();
}

std::int64_t MasterDb::add_company(const std::string& name, const std::string& nip) {
    auto c = conn();
    SQLite::Statement st(c.db(), "INSERT INTO company_config (company_name, nip) VALUES (?, ?)");
    st.bind(1, name);
    st.bind(2, nip);
    st.exec();
    // The last row id belongs to a connection, so it must be read from the one that did the
    // insert.
    return c.db().getLastInsertRowid();
}


}  // namespace fakton::test
