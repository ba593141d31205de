#pragma once

// One export chunk: one date range of one subject type ordered from KSeF, waited for,
// downloaded, decrypted, unpacked and stored invoice by invoice; with the poller of the
// export's status, the lease check before each costly stage, and the package download.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/aes.hpp"
#include "ksef/error.hpp"
#include "ksef/types.hpp"
#include "ksef_sync/context.hpp"
#include "ksef_sync/types.hpp"
#include "util/error.hpp"

namespace fakton::ksef::sync {

// Above what KSeF serves: the joined decrypted parts of one package, and one unpacked entry.
inline constexpr std::size_t max_package_bytes = std::size_t{1} << 30;
inline constexpr std::size_t max_entry_bytes = std::size_t{64} << 20;

struct ExportChunkResult {
    std::vector<SyncFailure> failures;
    std::string next_from;
    // The end of the range, or KSeF's completeness mark (HWM) when that lies earlier: up to
    // here no later export can find more invoices.
    std::string complete_until;
    std::uint32_t new_invoices = 0;
    std::uint32_t updated_invoices = 0;
    std::uint32_t skipped_duplicates = 0;
    std::uint32_t failed_invoices = 0;
    bool has_more = false;
};

struct ChunkRequest {
    SubjectType subject_type = SubjectType::Subject1;
    std::string from;
    std::optional<std::string> to;
    ChunkDirection direction;
    bool restrict_to_hwm = false;
    bool update_markers = false;
};

Result<ExportChunkResult> run_export_chunk(const SyncRun& run, const ChunkRequest& request);

Result<ChunkDirection> chunk_direction_for(const db::Pool& pool, std::int64_t company_id, SubjectType subject);

// Nothing while the process holds the lease, else the sentence that stops the work before
// `stage`.
Result<void> ensure_lease_held(AppState& state, std::string_view stage, std::int64_t company_id);

// Polls until the export is complete (code 200) or expired (code 210, to be ordered again);
// may replace `token` after renewing the session.
Result<ExportStatusResponse> poll_export_status(KsefClient& client, AppState& state, std::int64_t company_id,
                                                std::string_view reference, std::string& token);

// The parts fetched, checked against their listed sizes and hashes, decrypted one by one and
// joined: the package's ZIP archive.
Result<std::vector<std::uint8_t>> download_package(KsefClient& client, std::string_view token,
                                                   std::span<const ExportPart> parts, const crypto::AesKey& key,
                                                   const crypto::AesIv& iv);

// One invoice entry of a package, unpacked.
struct PackageInvoice {
    std::string file_name;    // "{KSeF number}.xml"
    std::string ksef_number;
    std::string xml;
};

// An entry that could not be taken: its name as it may be shown (or "<entry {index}>"), and why.
struct PackageEntryFailure {
    std::string file_name;
    std::string error;
};

// Reads an export package's invoices one entry at a time, so only one entry's text is held.
// The entries are those the central directory lists (what only a local header names is not
// read); their names are only ever compared, never used as paths.
class PackageReader {
public:
    // Lists the archive and checks the package's limits before anything is unpacked: at most
    // `invoice_count` (KSeF's count, itself at most `max_package_invoices`) entries and a few
    // more, and the invoice entries' declared sizes together within
    // `unpacked_budget(invoice entries)`. A package beyond them is refused whole.
    static Result<PackageReader> open(std::span<const std::uint8_t> archive, std::optional<std::uint32_t> invoice_count);

    PackageReader(PackageReader&&) noexcept;
    PackageReader& operator=(PackageReader&&) noexcept;
    ~PackageReader();

    // Entries that count as invoices (read or failed): named "*.xml", not "_*", not folders.
    [[nodiscard]] std::size_t invoice_entries() const { return planned_.size(); }

    // The next invoice entry in the archive's order, or why it could not be taken; nothing
    // after the last.
    std::optional<std::expected<PackageInvoice, PackageEntryFailure>> next();

    struct Archive;  // libarchive's reader

private:
    struct Planned {
        std::size_t index = 0;  // the entry's place in the archive
        std::string file_name;
        std::optional<std::string> ksef_number;  // none: `error` says why the entry is not read
        std::string error;
        std::uint64_t declared = 0;
    };
    PackageReader() = default;

    std::span<const std::uint8_t> bytes_;
    std::vector<Planned> planned_;
    std::size_t next_planned_ = 0;
    std::size_t next_index_ = 0;  // of the unpacking pass
    std::unique_ptr<Archive> archive_;
};

// KSeF puts at most this many invoices in one package, beside a metadata file.
inline constexpr std::uint32_t max_package_invoices = 10'000;
inline constexpr std::size_t extra_package_entries = 16;
// Unpacked bytes allowed to a package with this many invoice entries: a mean of 4 MiB each
// (KSeF takes no invoice over 3 MB) and room for one entry of the largest size, never more
// than 16 GiB.
std::uint64_t unpacked_budget(std::size_t invoice_entries);

// "{context}: {error}", logged at warn for a rate limit, else at error.
std::string log_ksef_err(std::string_view context, const KsefError& error);

}  // namespace fakton::ksef::sync
