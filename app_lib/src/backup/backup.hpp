#pragma once

// The backup export: one company's data and attachment files as one gzip-compressed tar
// archive (backup/backup_archive.hpp), and the progress of an export or restore as the
// window follows it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "backup/restore_archive.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}
namespace fakton::db {
class Pool;
}

namespace fakton::backup {

// Payload of "backup:export-progress" and "backup:import-progress".
struct ProgressPayload {
    std::string step;  // the stage reached, e.g. "invoices"
    std::uint64_t current = 0;
    std::uint64_t total = 0;  // the value of `current` that completes the stage
    bool operator==(const ProgressPayload&) const = default;

    static const records::RecordSpec<ProgressPayload>& json_spec();
};

// How the archive's bytes reach its file: every byte written to the descriptor, or the
// system's error text. Tests put a failing one here.
using WriteBytes = std::function<util::Result<void>(int fd, std::string_view bytes)>;
util::Result<void> write_all(int fd, std::string_view bytes);

// Writes the company's archive to `destination` and returns that path. Every read runs on one
// connection in one read transaction, so the members agree with each other whatever is written
// meanwhile; the archive grows in a file beside the destination, readable by the owner only,
// which replaces the destination only once complete. A failure leaves the destination as it
// was. Progress goes to `sink` as "backup:export-progress". A company of more records or
// attachment files than the restore's `limits` accept is refused before the archive is made.
util::Result<std::string> export_data_core(core_events::EventSink& sink, const db::Pool& pool, std::int64_t company_id,
                                           std::string_view environment, const std::filesystem::path& data_dir,
                                           const std::string& destination, const WriteBytes& write = write_all,
                                           const ArchiveLimits& limits = {});

// The window command: the active company, "destination" from the arguments (checked by the
// router); the reply is the path.
util::Result<nlohmann::ordered_json> export_data(const app_state::AppState& state, core_events::EventSink& sink,
                                                 const nlohmann::json& args);

}  // namespace fakton::backup
