#pragma once

// The one-time copy of the data directory of the older application identifier
// ("pl.morvel.fakton", beside today's directory) into the current one.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace fakton::db {

inline constexpr std::string_view old_identifier = "pl.morvel.fakton";
// Written into the new directory after a copy that finished without a failure, so that a
// later start never copies again, even when the old directory had no preferences.json.
inline constexpr std::string_view old_identifier_copied_mark = ".copied-from-pl.morvel.fakton";

struct CopyCounts {
    std::uint32_t copied = 0;
    std::uint32_t failed = 0;
    CopyCounts& operator+=(CopyCounts other) {
        copied += other.copied;
        failed += other.failed;
        return *this;
    }
    bool operator==(const CopyCounts&) const = default;
};

// Copies the older identifier's directory into `new_dir` unless `new_dir` already holds
// preferences.json or the completion mark: its plain files, its "attachments" tree, and
// preferences.json last, only when nothing else failed. A database file travels with its
// -wal, -shm and -journal files as one set, and only when the new directory has none of
// them, so a retried copy never replaces a database the program has been using. Files are
// written beside their target and renamed into place; the old directory is only read.
// Never fails: every problem is logged, and an incomplete copy is retried at the next start.
void migrate_from_old_identifier(const std::filesystem::path& new_dir);

// Copies the tree under `source` into `target`, replacing files of the same name. Symbolic
// links count as what they point to; a directory reached a second time (a link cycle) is
// skipped.
CopyCounts copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace fakton::db
