/*
 * Downloads the invoices of one subject type that are new since the last sync and moves the stored
 * markers as far as the result allows. sync_or_fallback runs forward_pass and turns its error into
 * a failed result. The pass derives a time range from the stored marker, splits it into windows of
 * at most three months and orders export chunks in each until nothing is left. Retry failures that
 * name a file, an aborted loop and KSeF's completeness mark each limit how far last_sync_at may
 * move, so the markers are written after the chunks they cover.
 */
#include <algorithm>

#include "app_state/app_state.hpp"
#include "ksef/error.hpp"
#include "ksef_sync/failures.hpp"
#include "ksef_sync/held_failures.hpp"
#include "ksef_sync/markers.hpp"
#include "ksef_sync/passes.hpp"
#include "ksef_sync/time_text.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::ksef_sync {
namespace {

auto logger() { return util::log::get("app_lib::ksef::sync::forward"); }

// The range ends 300 seconds before now and starts 300 seconds before the stored marker, so
// successive ranges overlap. With a marker of 12:00 and a clock at 13:00 the pass covers 11:55 to
// 12:55, and the next one starts at 12:50.
constexpr auto end_lag = std::chrono::seconds(300);
constexpr auto overlap = std::chrono::seconds(300);
// Used twice: as the reach of a first sync and as the longest window of a long gap.
constexpr int full_window_months = 3;

// Failures that must keep the forward marker where it was: documents a later sync can take
// over. Those only a newer version can read are kept apart instead.
std::uint32_t holding_failures(const std::vector<ksef::SyncFailure>& failures) {
    // Both conditions matter. Notes and technical failures are also of kind retry but name no
    // file, so they do not count as documents that still have to be fetched.
    return static_cast<std::uint32_t>(std::count_if(failures.begin(), failures.end(), [](const ksef::SyncFailure& f) {
        return f.kind == ksef::SyncFailureKind::retry && f.file_name.has_value();
    }));
}

SubjectSyncResult fallback(ksef::SubjectType subject, const std::string& error) {
    // A rate limit is logged as a warning and anything else as an error; the returned result is
    // built the same way for both.
    if (ksef::KsefError::rate_limit_retry_after(error)) {
        logger()->warn("Synchronizacja {} wstrzymana przez limit KSeF: {}", range_label(subject), error);
    } else {
        logger()->error("Synchronizacja {} nie powiodła się: {}", range_label(subject), error);
    }
    return failed_pass(error);
}

// For log lines: a marker that cannot be read and one that is not set both show as NULL.
std::string or_null(const util::Result<std::optional<std::string>>& value) {
    return value ? value->value_or("NULL") : std::string("NULL");
}

util::Result<SubjectSyncResult> forward_pass(const SyncRun& run, ksef::SubjectType subject) {
    const std::int64_t company_id = run.context.company_id;
    const std::string name(display(subject));
    // The clock is read once, so the floor and the end of the range belong to the same instant.
    const auto now = run.state->clock().now();
    const auto to_point = now - end_lag;
    const std::string to = marker_text(to_point);
    const auto floor = add_months(now, -full_window_months);

    // 1. The range.
    std::optional<std::string> previous;
    // This start stays in force when the marker cannot be read, is not set or does not parse, so
    // each of those cases covers the full three months.
    TimePoint from_point = floor;
    auto stored = read_last_sync_at(run.pool, company_id, subject);
    if (!stored) {
        logger()->error("KSeF sync {}: nie udało się odczytać last_sync_at: {}. Cofam do pełnego okna {} miesięcy.",
                        name, stored.error(), full_window_months);
    } else if (!*stored) {
        logger()->info("KSeF sync {}: first sync, last {} months (from={}, to={})", name, full_window_months,
                       marker_text(floor), to);
    } else {
        previous = **stored;
        auto parsed = parse_rfc3339(**stored);
        if (!parsed) {
            logger()->error("KSeF sync {}: nieprawidłowy format last_sync_at '{}': {}. Cofam do pełnego okna {} miesięcy.",
                            name, **stored, parsed.error(), full_window_months);
        } else {
            const auto candidate = *parsed - overlap;
            // With a clock at 10 October 2026 the floor is 10 July. A marker of 1 May keeps its
            // own start, while one from December 2025 is raised to ksef_start_date, 1 February
            // 2026. While the floor itself is still before that date, the start is the floor.
            if (candidate < floor) {
                // An old marker is not capped: the gap since it is downloaded window by window,
                // so nothing between the last sync and the last three months is skipped.
                from_point = std::max(candidate, std::min(floor, ksef_start_date()));
                logger()->warn("KSeF sync {}: last sync ({}) older than {} months — downloading the gap from {} in "
                               "windows of at most {} months (to={})",
                               name, **stored, full_window_months, marker_text(from_point), full_window_months, to);
            } else {
                from_point = candidate;
                logger()->info("KSeF sync {}: incremental (last_sync={}), from={}, to={}", name, **stored,
                               marker_text(candidate), to);
            }
        }
    }
    // A pass cut short (its hour's exports used up, its chunk limit reached) stored every chunk it
    // finished: the next one goes on from the last cut package instead of ordering it all again.
    if (auto cut = read_cut_point(run.pool, company_id, subject); cut && *cut) {
        // The cut point counts only strictly inside the range. One at or before the start would
        // repeat work, and one at or past the end would leave nothing to download. A value that
        // does not parse is passed over.
        if (auto at = parse_rfc3339(**cut); at && *at > from_point && *at < to_point) {
            logger()->info("KSeF sync {}: the last pass stopped inside a cut package, going on from {}", name, **cut);
            from_point = *at;
        }
    }
    const std::string from = marker_text(from_point);
    const std::string previous_text = previous.value_or("brak — pełne okno 3 miesięcy");
    logger()->info("KSeF sync {} (company {}): state_before={{ oldest={}, last_sync={} }}", name, company_id,
                   or_null(read_oldest_synced_date(run.pool, company_id, subject)), previous.value_or("NULL"));

    // 2. The chunks, window by window (one window unless the gap is longer than three months).
    auto direction = chunk_direction_for(run.pool, company_id, subject);
    if (!direction) return std::unexpected(direction.error());
    SubjectSyncResult result;
    std::uint32_t holding = 0;
    // Counted over the whole pass and not per window, so a long gap shares one limit among its
    // windows.
    int chunks = 0;
    bool aborted = false;
    // The earliest completeness mark KSeF gave: the forward marker never passes it, so the
    // next pass asks again for what KSeF may still add below the end of this range.
    std::optional<TimePoint> complete_limit;
    // With an end of 12:55 and a limit of 12:40 the result is 12:40; with no limit, or one at
    // 12:55 or later, the end text comes back unchanged. The capture is by reference, so each call
    // sees the limit as the chunks so far have left it.
    auto settled = [&complete_limit](TimePoint end_point, const std::string& end_text) {
        return complete_limit && *complete_limit < end_point ? marker_text(*complete_limit) : end_text;
    };
    TimePoint window_start = from_point;
    while (!aborted) {
        // A range from 1 February to 10 August gives windows ending on 1 May, 1 August and 10
        // August.
        const TimePoint window_end_point = std::min(add_months(window_start, full_window_months), to_point);
        // The exact text matters, because complete_until is compared with window_end as a string
        // below.
        const std::string window_end = window_end_point == to_point ? to : marker_text(window_end_point);
        std::string current_from = window_start == from_point ? from : marker_text(window_start);
        for (;;) {
            // The counter rises before the test, so exactly forward_chunk_limit chunks can run and
            // the next round stops the pass.
            if (++chunks > forward_chunk_limit) {
                logger()->warn("Sync loop limit ({}) reached for {}, stopping", forward_chunk_limit, name);
                result.failures.push_back(failure::retry_note(
                    "Osiągnięto limit pętli synchronizacji (" + std::to_string(forward_chunk_limit) +
                    "). Pozostałe faktury zostaną pobrane przy następnej synchronizacji."));
                aborted = true;
                break;
            }
            auto chunk = run_export_chunk(run, ChunkRequest{.subject_type = subject,
                                                            .from = current_from,
                                                            .to = window_end,
                                                            .direction = *direction,
                                                            .restrict_to_hwm = false,
                                                            .update_markers = true});
            // Leaving here drops the counts and failures gathered so far, but checkpoints saved
            // after earlier windows remain.
            if (!chunk) return std::unexpected(chunk.error());
            // Just the failures are taken over from such a chunk. Setting aborted keeps
            // last_sync_at from moving to the end of the range.
            if (chunk->exports_used_up) {
                result.failures.insert(result.failures.end(), chunk->failures.begin(), chunk->failures.end());
                aborted = true;
                break;
            }
            result.new_invoices += chunk->new_invoices;
            result.updated_invoices += chunk->updated_invoices;
            result.skipped_duplicates += chunk->skipped_duplicates;
            result.failed_invoices += chunk->failed_invoices;
            // A chunk complete only up to a mark before its end (the window's end) holds the marker there.
            if (chunk->complete_until != window_end) {
                // The smallest mark over the chunks wins, since the marker must not pass a gap in
                // any of them. A mark that does not parse leaves the limit as it was.
                if (auto until = parse_rfc3339(chunk->complete_until);
                    until && (!complete_limit || *until < *complete_limit))
                    complete_limit = *until;
            }
            // The sum is never reset between windows. One failed document in the first window
            // blocks every later checkpoint and the final marker, which would otherwise move past
            // it.
            holding += holding_failures(chunk->failures);
            hold_failures(run.pool, company_id, chunk->failures);
            result.failures.insert(result.failures.end(), chunk->failures.begin(), chunk->failures.end());
            if (!chunk->has_more) break;
            // Without this test a start that stays the same would order the same export again and
            // again until the chunk limit.
            if (chunk->next_from == current_from) {
                logger()->error("Forward sync {}: current_from did not advance (stuck at {}), aborting", name,
                                current_from);
                result.failures.push_back(failure::retry_note("Synchronizacja utknęła — data nie postępowała (" +
                                                              current_from + "). Spróbuj ponownie."));
                aborted = true;
                break;
            }
            current_from = chunk->next_from;
        }
        if (aborted || window_end_point >= to_point) break;
        // A clean window of a long gap is a checkpoint: the next pass starts after it.
        if (holding == 0) {
            // The checkpoint may lie before the window's end if KSeF's data is not complete up to
            // there. A failed write is only logged, since it costs the next pass a longer range
            // but loses no invoice.
            const std::string checkpoint = settled(window_end_point, window_end);
            if (auto saved = update_last_sync_at(run.pool, company_id, subject, checkpoint); !saved) {
                logger()->error("KSeF sync {} (company {}): checkpoint of last_sync_at ({}) failed: {}", name,
                                company_id, checkpoint, saved.error());
            }
        }
        // The next window starts at the very point where this one ended, so no gap opens between
        // them.
        window_start = window_end_point;
    }

    // 3. Markers.
    if (aborted)
        logger()->warn("Forward sync {}: updating oldest_synced_date to {} after aborted sync (partial data possible)",
                       name, from);
    // Runs after an aborted pass too. It comes before the final write of last_sync_at, so an error
    // here leaves that marker at its old value or at the last checkpoint.
    if (auto moved = update_oldest_synced_date(run.pool, company_id, subject, from); !moved)
        return std::unexpected(moved.error());
    if (holding == 0 && !aborted) {
        const std::string reached = settled(to_point, to);
        if (reached != to)
            logger()->info("KSeF sync {} (company {}): KSeF data complete only up to {} — last_sync_at stops there",
                           name, company_id, reached);
        // The invoices are already stored, so a failed write does not fail the pass; the next one
        // starts from the earlier marker and asks for the same range again.
        if (auto saved = update_last_sync_at(run.pool, company_id, subject, reached); !saved) {
            logger()->error("KSeF sync {} (company {}): faktury pobrane pomyślnie, ale nie udało się zaktualizować "
                            "last_sync_at ({}) — następna synchronizacja powróci do poprzedniego punktu startowego "
                            "({}): {}",
                            name, company_id, reached, previous_text, saved.error());
        }
    } else if (holding != 0) {
        logger()->warn("KSeF sync {} (company {}): {} faktur nie zapisało się do bazy — last_sync_at pozostaje na "
                       "poprzedniej wartości ({}). Następna synchronizacja ponowi próbę pobrania tych faktur. Jeśli "
                       "błąd powtarza się, użyj \"Odzyskiwanie synchronizacji\" w ustawieniach KSeF.",
                       name, company_id, holding, previous_text);
    }

    // 4. Diagnostics.
    logger()->info("KSeF sync {} (company {}): state_after={{ oldest={}, last_sync={}, new={}, updated={}, skipped={}, "
                   "failed={}, aborted={} }}",
                   name, company_id, or_null(read_oldest_synced_date(run.pool, company_id, subject)),
                   or_null(read_last_sync_at(run.pool, company_id, subject)), result.new_invoices,
                   result.updated_invoices, result.skipped_duplicates, result.failed_invoices, aborted);
    // An aborted pass also returns a normal result, with the counts of the chunks it finished.
    return result;
}

}  // namespace

std::chrono::system_clock::time_point ksef_start_date() {
    using namespace std::chrono;
    // sys_days makes this midnight UTC.
    return sys_days{year{2026} / 2 / 1};
}

// The caller gets a SubjectSyncResult in both cases and has no error to unwrap; exceptions are not
// caught here.
SubjectSyncResult sync_or_fallback(const SyncRun& run, ksef::SubjectType subject) {
    auto result = forward_pass(run, subject);
    if (!result) return fallback(subject, result.error());
    return std::move(*result);
}

}  // namespace fakton::ksef_sync
