#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "util/error.hpp"

namespace fakton::db {

class Pool;

struct Migration {
    std::string_view name;
    std::string_view sql;
};

// The schema's migrations in application order (compiled in from db/migrations/*.sql).
std::span<const Migration> migration_list();

// Brings the file at `path` to the current schema on connections of its own; the only
// entry point. Errors are Polish sentences, already logged.
util::Result<void> run_migrations_at_path(const std::filesystem::path& path);

// Whether the file needs nothing of the runner: every migration and the one-time repair
// recorded, and the WAL journal on. One query; any doubt (no table, an error) says no.
bool migrations_up_to_date(const Pool& pool);

// Steps of the runner, exposed for tests.
util::Result<void> enable_wal(const Pool& pool);
util::Result<void> run_migrations(const Pool& pool);
util::Result<void> run_migration_list(const Pool& pool, std::span<const Migration> list);
util::Result<void> repair_missing_jst_gv_columns(const Pool& pool);

}  // namespace fakton::db
