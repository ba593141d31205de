#pragma once

// The passes of a synchronisation for one subject type (forward up to the present, backward
// into the past towards the KSeF start date), the loop that runs one kind of pass over a
// company's subject types, the folding of its results, and the rewind of the forward marker.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ksef_sync/context.hpp"
#include "ksef_sync/export_chunk.hpp"
#include "ksef_sync/types.hpp"
#include "util/error.hpp"

namespace fakton::ksef_sync {
struct SyncResult;
}

namespace fakton::ksef_sync {

// 2026-02-01T00:00:00Z: the floor of the backward pass and the earliest rewind target.
std::chrono::system_clock::time_point ksef_start_date();

inline constexpr int forward_chunk_limit = 50;
inline constexpr int backward_window_limit = 20;
inline constexpr int backward_chunk_limit = 20;

// Never fails as a whole: an error ends up in the result.
SubjectSyncResult sync_or_fallback(const SyncRun& run, ksef::SubjectType subject);
SubjectSyncResult backward_sync_or_fallback(const SyncRun& run, ksef::SubjectType subject);

util::Result<SubjectSyncResult> sync_older_invoices(const SyncRun& run, ksef::SubjectType subject);
util::Result<SubjectSyncResult> process_backward_window(const SyncRun& run, std::string_view start,
                                                        std::string_view end, ksef::SubjectType subject,
                                                        const ChunkDirection& direction);
bool window_error_stops_loop(std::string_view error);

util::Result<std::chrono::system_clock::time_point> validate_rewind_target_date(
    std::string_view text, std::chrono::system_clock::time_point now);
// Moves the forward marker of every subject type of the active company back to the target.
util::Result<std::string> rewind_ksef_sync_impl(app_state::AppState& state, std::string_view target);

enum class Direction : std::uint8_t { Forward, Backward };

std::expected<SubjectResults, SubjectLoopAbort> run_subject_sync_loop(const SyncRun& run, std::uint64_t generation,
                                                                      std::string_view label,
                                                                      const std::vector<ksef::SubjectType>& subjects,
                                                                      Direction direction);

util::Result<ksef_sync::SyncResult> combine_sync_results(std::string_view label, const SubjectResults& pairs);

}  // namespace fakton::ksef_sync
