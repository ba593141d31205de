#pragma once

// Reading a backup archive (gzip over a GNU tar, backup/backup_archive.hpp) in one pass:
// the JSON members by their exact names, each held as text unless a stream takes it, and the
// attachment members handed to a stage as their bytes arrive, so no attachment is ever held
// whole in memory. Nothing is
// written to disk here; the archive is outside input and bounded by `ArchiveLimits`.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_archive.hpp"
#include "backup/plain_name.hpp"
#include "commands/files.hpp"
#include "util/error.hpp"

namespace fakton::backup {

// Limits on the work per byte of archive, never on its size, so that an archive of any size
// this program writes restores and a hostile one is refused early, as soon as a member's
// declared size or the bytes unpacked so far show it. The JSON members, which are read into
// memory or a spool, may unpack to `expansion` times the file beyond the first `allowance`
// bytes: the indented JSON of a company of uniform invoices gives about 55 bytes per byte, real
// data less. Attachment files (a scan of blank pages, a file of zeros) compress as well as
// deflate can, up to 1,032 bytes per byte and never more: the whole archive may unpack to
// that, so no archive the export writes is refused; each file is held to what attaching allows.
// The records and the tar's entries are limits of the export as well: what it writes, the
// restore accepts.
struct ArchiveLimits {
    std::uint64_t expansion = 100;
    std::uint64_t allowance = std::uint64_t{64} << 20;
    std::uint64_t attachment = commands::files::kMaxAttachmentBytes;  // one attachment file, as attaching allows
    std::uint64_t attachment_expansion = 1032;
    std::uint64_t records = kMaxArchiveRecords;
    std::uint64_t entries = kMaxArchiveEntries;
};

// Where the bytes of the attachment members go while the archive is read. The stage keeps its
// own failures (they become warnings); only the archive's own errors end the reading.
class AttachmentStage {
public:
    virtual ~AttachmentStage() = default;
    // A new member "attachments/{filename}"; false skips its bytes.
    virtual bool begin(std::string_view filename) = 0;
    virtual void write(std::string_view bytes) = 0;
    virtual void end() = 0;
};

// A JSON member taken as its bytes arrive instead of held as text (the arrays of records,
// which may run to gigabytes). It keeps its own faults for the restore to report in their turn.
class MemberStream {
public:
    virtual ~MemberStream() = default;
    // A member of the name begins: whatever an earlier one of the name gave is dropped.
    virtual void begin() = 0;
    virtual void write(std::string_view bytes) = 0;
    virtual void end() = 0;
};

// The members taken as streams; any left null is held as text.
struct MemberStreams {
    MemberStream* contractors = nullptr;  // "contractors.json"
    MemberStream* bank_accounts = nullptr;  // "bank_accounts.json"
    MemberStream* invoices = nullptr;  // "invoices.json"
    MemberStream* invoice_links = nullptr;  // "invoice_links.json"
    MemberStream* products = nullptr;  // "products.json"
    MemberStream* templates = nullptr;  // "templates.json"
    MemberStream* recurring = nullptr;  // "recurring.json"
    MemberStream* upo_data = nullptr;  // "upo_data.json"
    MemberStream* upo = nullptr;  // "upo.json"
    MemberStream* sync_state = nullptr;  // "sync_state.json"
    MemberStream* whitelist = nullptr;  // "whitelist_checks.json"

    // The stream of the member of that name, or null.
    [[nodiscard]] MemberStream* of(std::string_view name) const;
};

struct ArchiveMembers {
    // The text of each recognised member, in the order of `kJsonMembers`; a later member of
    // the same name replaced an earlier one. A member a stream took is not here.
    std::array<std::optional<std::string>, 13> json;
    // Attachment members met (the directory entry "attachments/" not counted).
    std::uint64_t attachment_members = 0;
    // Names of members that are no regular file (links, devices, …), in archive order;
    // directories are passed over silently.
    std::vector<std::string> not_regular;

    [[nodiscard]] const std::optional<std::string>& member(std::string_view name) const;
};

// The archive file, read through a 32 KiB buffer. Errors are the restore's sentences:
// "Nie udało się otworzyć pliku: {}", "Błąd odczytu archiwum: {}", "Błąd wpisu archiwum: {}",
// "Błąd ścieżki: {}", "Błąd odczytu '{}': {}", "Błąd odczytu załącznika '{}': {}".
// A member that `streams` names goes to its stream as it is read.
util::Result<ArchiveMembers> read_archive(const std::filesystem::path& path, AttachmentStage& stage,
                                          const ArchiveLimits& limits = {}, const MemberStreams& streams = {});
// The same over bytes already in memory.
util::Result<ArchiveMembers> read_archive_bytes(std::string_view bytes, AttachmentStage& stage,
                                                const ArchiveLimits& limits = {}, const MemberStreams& streams = {});

}  // namespace fakton::backup
