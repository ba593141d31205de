#pragma once

// Reading a backup archive (gzip over a GNU tar, backup/backup_archive.hpp) in one pass:
// the JSON members by their exact names, each held as text, and the attachment members handed
// to a stage as their bytes arrive, so no attachment is ever held whole in memory. Nothing is
// written to disk here; the archive is outside input and bounded by `ArchiveLimits`.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/plain_name.hpp"
#include "util/error.hpp"

namespace fakton::backup {

// Above what a company of 100,000 invoices writes (three lines and a stored FA(3) document of
// 6 KB each: invoices.json of 1.0 GiB and 17 million values), and below the size at which
// holding a member would outgrow an ordinary machine (the restore peaks at about five times
// the member in memory). An archive beyond them is refused before its bytes are held.
struct ArchiveLimits {
    std::uint64_t json_member = std::uint64_t{1536} << 20;  // one JSON member
    std::uint64_t json_total = std::uint64_t{2560} << 20;   // all JSON and unknown members together
    std::uint64_t attachment = std::uint64_t{1} << 30;      // one attachment file
    std::size_t json_values = 60'000'000;                    // values of one JSON member when parsed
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

struct ArchiveMembers {
    // The text of each recognised member, in the order of `kJsonMembers`; a later member of
    // the same name replaced an earlier one.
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
util::Result<ArchiveMembers> read_archive(const std::filesystem::path& path, AttachmentStage& stage,
                                          const ArchiveLimits& limits = {});
// The same over bytes already in memory.
util::Result<ArchiveMembers> read_archive_bytes(std::string_view bytes, AttachmentStage& stage,
                                                const ArchiveLimits& limits = {});

}  // namespace fakton::backup
