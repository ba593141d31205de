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
// declared size or the bytes unpacked so far show it. The whole tar, its headers and long
// names included, may unpack to `expansion` times the file beyond the first `allowance`
// bytes: deflate's own ceiling (a run of one byte packs to no less than 2 bits for every 258
// bytes), which no gzip writer can pass, so the export never has to check it. Bytes that pack
// that well (a company of one product description repeated, a scan of blank pages) are real
// data; what the reading holds of them is bounded by the records, values and entries the export
// checks as well: what it writes, the restore accepts. Each attachment file is held to what
// attaching allows.
struct ArchiveLimits {
    std::uint64_t expansion = kDeflateCeiling;
    std::uint64_t allowance = std::uint64_t{64} << 20;
    std::uint64_t attachment = commands::files::kMaxAttachmentBytes;  // one attachment file, as attaching allows
    std::uint64_t records = kMaxArchiveRecords;
    std::uint64_t entries = kMaxArchiveEntries;

    // The most bytes per byte that deflate unpacks to.
    static constexpr std::uint64_t kDeflateCeiling = 1032;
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
    // Members that are no regular file (links, devices, …): how many, and the names of the
    // first `kNamesKept` in archive order, each cut to `kNameKept` bytes (a long name may run
    // to a megabyte); directories are passed over silently.
    std::uint64_t not_regular_count = 0;
    std::vector<std::string> not_regular;
    static constexpr std::size_t kNamesKept = 5;
    static constexpr std::size_t kNameKept = 200;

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
