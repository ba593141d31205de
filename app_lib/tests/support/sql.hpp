#pragma once

// Plain SQL on a pool for test set-up and checks: bound values, the last row id, one value as
// text.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "db/pool.hpp"

namespace fakton::test {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// Runs the statement; the connection's last inserted row id. Throws on a database error.
std::int64_t sql_run(const db::Pool& pool, const std::string& sql, const std::vector<SqlValue>& values = {});
// The first column of the first row as text: "NULL" for NULL, "<no row>" for none.
std::string sql_scalar(const db::Pool& pool, const std::string& sql, const std::vector<SqlValue>& values = {});

}  // namespace fakton::test
