#pragma once

// Attachment storage: where the attachments folder of the current database is, which files
// may be attached and as what MIME type, how a stored relative name becomes a path that cannot
// leave that folder, and how a file is handed to the desktop's viewer. The window commands
// that attach, open and remove attachments and change the folder sit here too; the backup,
// the ZIP export and the command-line tools use the same operations.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/models/invoice_upo_attachment.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}

namespace fakton::db {
class Pool;
}

namespace fakton::commands::files {

// The window shell's opener: starts the desktop's default application for a file, detached,
// and returns at once; the shell's error text when it could not start it.
class FileOpener {
public:
    virtual ~FileOpener() = default;
    virtual util::Result<void> open_path(const std::string& path) = 0;
    // Whether the desktop names a default application for the file's type. Asked before
    // opening, so that a desktop without one is told apart from a launch that failed.
    virtual bool has_viewer(const std::string& path) = 0;
};

// The largest file an attachment may be: the restore of a backup takes each attachment up to
// this size, so whatever is attached comes back from the backup.
inline constexpr std::uint64_t kMaxAttachmentBytes = std::uint64_t{1} << 30;

// The MIME type of an accepted lower-case extension (without the dot); none for any other.
std::optional<std::string_view> mime_from_ext(std::string_view extension);
bool is_allowed_extension(std::string_view extension);
// "pdf, png, jpg, jpeg, webp, gif, bmp, tiff"
std::string allowed_extensions_str();

// The preference "attachments_dir" when it holds an absolute path (a relative one is logged
// and passed over), else "attachments" in the data directory; created when missing.
util::Result<std::filesystem::path> resolve_attachments_dir_from_db(const db::Pool& pool,
                                                                    const std::filesystem::path& data_dir);
// The same folder for reading only: not created (a missing one holds no file).
util::Result<std::filesystem::path> find_attachments_dir_from_db(const db::Pool& pool,
                                                                 const std::filesystem::path& data_dir);
// The same on the state's current pool and data directory.
util::Result<std::filesystem::path> resolve_attachments_dir(const app_state::AppState& state);

// An attaching copies the picked file into the top of the attachments folder under a name of
// its own process, ".attach-{pid}-{start}-{n}.partial" ({start}: when that process started, in
// clock ticks since boot), and renames it to its stored name once it is whole: a killed copy
// never stands under a stored name. Run when a program opens an environment's database: the
// partial copies of processes that are gone (or whose id another process now has) are removed.
void remove_partial_copies(const db::Pool& pool, const std::filesystem::path& data_dir);

// The folder joined with a stored relative name. Refused ("Nieprawidłowa ścieżka załącznika")
// when the name is absolute, has a ".." part, or its folder (when it exists) lies outside the
// attachments folder once links are resolved. A name under a missing folder is answered joined:
// no file can be there.
util::Result<std::filesystem::path> resolve_attachment_path(const std::filesystem::path& dir,
                                                            std::string_view filename);

// The same check for many names of one folder (an export of every attachment): each folder
// below it is resolved once, not once per file.
class AttachmentPaths {
public:
    explicit AttachmentPaths(std::filesystem::path dir) : dir_(std::move(dir)) {}
    util::Result<std::filesystem::path> resolve(std::string_view filename);

private:
    std::filesystem::path dir_;
    std::optional<std::filesystem::path> root_;
    // Per parent folder as joined: whether it exists, or the refusal.
    std::unordered_map<std::string, util::Result<bool>> parents_;
};

// Hands the path to the opener unchecked; "Nie udało się otworzyć pliku: {}" when it fails.
util::Result<void> open_file_in_viewer(FileOpener& opener, std::string_view path);

// The invoice's attachments, oldest first; the invoice must be the company's.
util::Result<std::vector<db::models::InvoiceAttachment>> get_attachments_core(const db::Pool& pool,
                                                                              std::int64_t company_id,
                                                                              std::int64_t invoice_id);

// Copies the file at `source_path` into the attachments folder (year/month of the invoice's
// issue date) and records it: "invoice" for the first file of a received invoice, otherwise
// "supporting". The file must be what its extension says (by its first bytes) and at most
// `kMaxAttachmentBytes`; an invoice holds one file of each type. Nothing stays behind when the
// row cannot be written.
util::Result<db::models::InvoiceAttachment> attach_file_core_checked(const db::Pool& pool, std::int64_t company_id,
                                                                     std::int64_t invoice_id,
                                                                     std::string_view source_path,
                                                                     const std::filesystem::path& data_dir);

// Deletes the company's attachment row, then its file under the folder in force now. Nothing
// changes when the stored name does not resolve inside the folder; once the row is gone, a file
// already missing or one that cannot be removed is only logged.
util::Result<void> remove_attachment_core(const db::Pool& pool, const std::filesystem::path& data_dir,
                                          std::int64_t company_id, std::int64_t attachment_id);

// ---------------------------------------------------------------- window commands
// Arguments are read again here (the router's check has already refused bad ones).

// "invoiceId", "sourcePath": the new attachment; errors as {"code": "UNKNOWN", "message"}.
std::expected<nlohmann::ordered_json, util::AppError> attach_file_to_invoice(const app_state::AppState& state,
                                                                             const nlohmann::json& args);
// "attachmentId": the file opened in the viewer; null.
util::Result<nlohmann::ordered_json> open_attachment(const app_state::AppState& state, FileOpener& opener,
                                                     const nlohmann::json& args);
// "attachmentId": the row deleted, then its file; null.
util::Result<nlohmann::ordered_json> remove_attachment(const app_state::AppState& state, const nlohmann::json& args);
// The folder's path as text.
util::Result<nlohmann::ordered_json> get_attachments_dir(const app_state::AppState& state);
// "dir": an absolute folder, created when missing, stored as passed; null.
util::Result<nlohmann::ordered_json> set_attachments_dir(const app_state::AppState& state, const nlohmann::json& args);
// "path": handed to the opener; null.
util::Result<nlohmann::ordered_json> open_file_in_viewer_command(FileOpener& opener, const nlohmann::json& args);

}  // namespace fakton::commands::files
