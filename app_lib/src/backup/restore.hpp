#pragma once

// The restore of a backup archive into the current environment's database: the archive is
// read and checked whole before anything is written, then one exclusive transaction replaces
// the target company's data (the active company; without one, a company made from the
// archive's in the same transaction). Progress goes out as "backup:import-progress".

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "commands/backup_warnings.hpp"
#include "backup/restore_archive.hpp"
#include "db/enums.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
template <class T>
class RwLocked;
}  // namespace fakton::app_state
namespace fakton::core_events {
class EventSink;
}
namespace fakton::db {
class Pool;
}

namespace fakton::backup {

// `active_company` is read before the transaction and, when the restore created the company,
// set to it after the commit. `environment` is the database's KSeF environment.
util::Result<commands::ImportDataReport> import_data_core(
    const db::Pool& pool, app_state::RwLocked<std::optional<std::int64_t>>& active_company,
    const std::filesystem::path& data_dir, const std::string& archive_path, records::KsefEnvironment environment,
    core_events::EventSink& sink, const ArchiveLimits& limits = {});

// The window command: "path" from the arguments (checked by the router). After a successful
// restore the KSeF tokens and the active company's session are dropped, so the next KSeF call
// authenticates against the restored data; after a failure they stay.
util::Result<commands::ImportDataReport> import_data(app_state::AppState& state, core_events::EventSink& sink,
                                                     const nlohmann::json& args);

}  // namespace fakton::backup
