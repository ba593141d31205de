#pragma once

// What exports and restores killed part-way leave behind, and its clean-up. An export writes
// its archive into a temporary sibling of the destination ("{name}.{pid}.{n}.tmp") and notes
// the destination in the data directory while it runs; a restore stages attachment files in a
// folder ".restore-{pid}-{stamp}" of the attachments folder and journals there each file it
// places. A later export, restore or start removes what processes that are gone left: the
// unfinished archives, the notes, the staging folders and the placed files no row names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "backup/plain_name.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::backup {

inline constexpr std::string_view kStagingPrefix = ".restore-";
// The journal of a staging folder: one line per placed file, "{staged name}\t{stored name}".
inline constexpr std::string_view kPlacedJournal = "placed";

// Run when a program opens an environment's database: unfinished archives of noted exports
// and the leftovers of restores in the attachments folder. Work of live processes stays.
void clean_interrupted_work(const db::Pool& pool, const std::filesystem::path& data_dir);

// The staging folders of restores whose process has gone, and the files such a restore placed
// (its journal names them, the staged copy proves them its own) that no attachment row names.
void clean_interrupted_restores(const db::Pool& pool, const std::filesystem::path& dir);

// Removes the files of `names` below `dir` that no attachment row names any more: those of the
// company a restore replaced. Names that are no plain relative path are passed over.
void remove_unnamed_attachments(const db::Pool& pool, const std::filesystem::path& dir,
                                const std::vector<std::string>& names);

// The file names of the company a restore replaces, noted in the attachments folder
// (".restore-{pid}-{n}.replaced", one name a line) before its commit: a restore killed after the
// commit leaves their removal to the next start, which removes those no row names. Killed
// before the commit, the rows still name them and they stay.
class ReplacedFiles {
public:
    // A note that cannot be written is logged; the files are then removed only by this restore.
    ReplacedFiles(std::filesystem::path dir, std::vector<std::string> names);
    // The note goes (after the removal, or when the restore did not commit).
    ~ReplacedFiles();
    ReplacedFiles(const ReplacedFiles&) = delete;
    ReplacedFiles& operator=(const ReplacedFiles&) = delete;

    // After the commit: the files no row names any more.
    void remove_unnamed(const db::Pool& pool) const;

private:
    std::filesystem::path dir_;
    std::vector<std::string> names_;
    std::filesystem::path note_;
};

// The unfinished archives beside `destination` (its name possibly shortened) of processes
// that are gone, or with `pid` of that process alone.
void remove_unfinished_archives(const std::filesystem::path& destination, std::optional<pid_t> pid);

// Notes the destination in the data directory while an export runs, so that a start after a
// kill finds its unfinished archive; the note goes with the object.
class PendingExport {
public:
    PendingExport(const std::filesystem::path& data_dir, const std::string& destination);
    ~PendingExport();
    PendingExport(const PendingExport&) = delete;
    PendingExport& operator=(const PendingExport&) = delete;

private:
    std::filesystem::path note_;
};

}  // namespace fakton::backup
