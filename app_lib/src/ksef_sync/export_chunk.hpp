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
#include "ksef_sync/package_reader.hpp"
#include "ksef_sync/types.hpp"
#include "util/error.hpp"

namespace fakton::ksef_sync {

// Above what KSeF serves: the joined decrypted parts of one package.
inline constexpr std::size_t max_package_bytes = std::size_t{1} << 30;

struct ExportChunkResult {
    std::vector<ksef::SyncFailure> failures;
    std::string next_from;
    // The end of the range, or KSeF's completeness mark (HWM) when that lies earlier: up to
    // here no later export can find more invoices.
    std::string complete_until;
    std::uint32_t new_invoices = 0;
    std::uint32_t updated_invoices = 0;
    std::uint32_t skipped_duplicates = 0;
    std::uint32_t failed_invoices = 0;
    bool has_more = false;
    // The hour's exports were used up before this chunk ordered one: nothing was fetched, and
    // the pass stops here (its failures say when the next fits).
    bool exports_used_up = false;
};

struct ChunkRequest {
    ksef::SubjectType subject_type = ksef::SubjectType::Subject1;
    std::string from;
    std::optional<std::string> to;
    ChunkDirection direction;
    bool restrict_to_hwm = false;
    bool update_markers = false;
};

util::Result<ExportChunkResult> run_export_chunk(const SyncRun& run, const ChunkRequest& request);

util::Result<ChunkDirection> chunk_direction_for(const db::Pool& pool, std::int64_t company_id,
                                                 ksef::SubjectType subject);

// Nothing while the process holds the lease, else the sentence that stops the work before
// `stage`.
util::Result<void> ensure_lease_held(app_state::AppState& state, std::string_view stage, std::int64_t company_id);

// Polls until the export is complete (code 200) or expired (code 210, to be ordered again);
// may replace `token` after renewing the session.
util::Result<ksef::ExportStatusResponse> poll_export_status(ksef::KsefClient& client, app_state::AppState& state,
                                                            std::int64_t company_id, std::string_view reference,
                                                            std::string& token);

// The parts fetched, checked against their listed sizes and hashes, decrypted one by one and
// joined: the package's ZIP archive. Parts listed without their sizes and hashes, or not
// numbered 1…n, are refused before any is fetched.
util::Result<std::vector<std::uint8_t>> download_package(ksef::KsefClient& client, std::string_view token,
                                                         std::string_view reference,
                                                         std::span<const ksef::ExportPart> parts,
                                                         const crypto::AesKey& key, const crypto::AesIv& iv);

// "{context}: {error}", logged at warn for a rate limit, else at error.
std::string log_ksef_err(std::string_view context, const ksef::KsefError& error);

}  // namespace fakton::ksef_sync
