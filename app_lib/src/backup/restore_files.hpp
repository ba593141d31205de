#pragma once

// The attachment files of a restore. The archive's attachment members are streamed into a
// staging folder inside the attachments folder while the archive is read; inside the
// restore's transaction each attachment row then takes its file to the stored name without
// ever replacing a file that is there: the same bytes there are taken as they are, other bytes
// make the row take a fresh name. A rollback removes the files placed and the folders made for
// them; after a kill only the staging folder and files that no committed row names are left.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/restore_archive.hpp"
#include "util/error.hpp"

namespace fakton::backup {

// What an attachment row of the restore stores as its file name.
class AttachmentPlacer {
public:
    virtual ~AttachmentPlacer() = default;
    // The name to store for a row naming `filename`: the name itself, or a fresh one when
    // another file holds it. A row whose file cannot be placed keeps its name (and the
    // failure becomes a warning).
    virtual std::string place(std::string_view filename) = 0;
};

class AttachmentStaging final : public AttachmentStage, public AttachmentPlacer {
public:
    using FolderLookup = std::function<util::Result<std::filesystem::path>()>;
    // `resolve_dir` gives the attachments folder, made when missing; asked once, at the first
    // attachment member. `find_dir` names the same folder without making it.
    AttachmentStaging(FolderLookup find_dir, FolderLookup resolve_dir);
    // Removes the staging folder and, unless `keep_placed` was called, every file placed and
    // every folder this restore made (the attachments folder among them), once it is empty.
    ~AttachmentStaging() override;
    AttachmentStaging(const AttachmentStaging&) = delete;
    AttachmentStaging& operator=(const AttachmentStaging&) = delete;

    bool begin(std::string_view filename) override;
    void write(std::string_view bytes) override;
    void end() override;

    std::string place(std::string_view filename) override;

    // The transaction committed: the placed files stay.
    void keep_placed() { keep_ = true; }
    // The rollback: the placed files go now.
    void remove_placed();

    [[nodiscard]] std::size_t placed_count() const { return placed_.size(); }
    // The warnings about files, in this order: files not written (the folder, refused names,
    // write failures), files stored under a fresh name. `members` is the number of attachment
    // members of the archive.
    [[nodiscard]] std::vector<std::string> warnings(std::uint64_t members) const;

private:
    struct Failure {
        std::string name;
        std::string cause;
    };
    bool open_staging();
    void fail(std::string_view name, std::string cause);
    // Creates the folders of `filename` below the attachments folder (noting those it made);
    // the descriptor of the last one, opened without following links.
    util::Result<int> open_parent(std::string_view filename, bool create);
    // The folders made for the placed files and for the attachments folder, innermost first,
    // each only while empty.
    void remove_made_folders();

    FolderLookup find_dir_;
    FolderLookup resolve_dir_;
    std::vector<std::filesystem::path> made_dirs_;  // the attachments folder and those above it, outermost first
    std::vector<std::string> made_folders_;         // below it, "2025/03", in the order made
    bool resolved_ = false;
    std::optional<std::string> dir_error_;
    std::filesystem::path dir_;
    int dir_fd_ = -1;
    int stage_fd_ = -1;
    int journal_fd_ = -1;  // "placed" in the staging folder: staged name, tab, stored name
    std::filesystem::path stage_path_;
    std::uint64_t counter_ = 0;

    int place_fd_ = -1;  // the folder of the file placed last
    std::string place_folder_;

    int current_fd_ = -1;  // the member being staged
    std::string current_name_;
    std::string current_staged_;
    bool current_failed_ = false;

    std::map<std::string, std::string, std::less<>> staged_;  // filename → file in the staging folder
    std::vector<std::string> placed_;                         // stored names linked in by this restore
    std::map<std::string, std::string, std::less<>> placed_as_;  // filename → stored name
    std::vector<Failure> failures_;
    std::vector<std::pair<std::string, std::string>> renamed_;  // (archive name, stored name)
    bool keep_ = false;
};

// "Aplikacja przywróciła dane, ale nie zapisała załączników ({}): {}{}. Pierwszy błąd: {}"
// with the count, the first five names in double quotes, " i jeszcze {}" and the first cause.
std::string attachments_not_written(const std::vector<std::string>& names, std::string_view first_cause);

}  // namespace fakton::backup
