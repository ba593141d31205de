/*
 * Walks a company's invoice history backwards in three-month windows, from the stored oldest
 * synced date towards the KSeF start date, and separately moves last_sync_at back to a given date.
 * backward_sync_or_fallback wraps sync_older_invoices, which hands its windows to
 * process_backward_window, and that one requests export chunks until nothing more is reported. The
 * stored oldest date is the checkpoint between calls: it moves only while nothing has failed in
 * the current call, so the next call starts again at the first failure. The rewind writes its
 * subjects inside one transaction.
 */
#include <SQLiteCpp/Statement.h>

#include "app_state/app_state.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "db/pool.hpp"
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

auto logger() { return util::log::get("app_lib::ksef::sync::backward"); }

// The note on the window limit in sync_older_invoices spells out "3 miesiące" as plain text, so
// both must change together.
constexpr int window_months = 3;

// A rate limit is recognised from the error text alone and logged as a warning, since it pauses
// the walk rather than breaking it.
void log_window_failure(const std::string& message, std::string_view error) {
    if (ksef::KsefError::rate_limit_retry_after(error))
        logger()->warn("{}", message);
    else logger()->error("{}", message);
}

// Merges counts and failures only. The error, retry time, rate group and floor flag describe the
// whole walk and are set by sync_older_invoices itself.
void add_counts(SubjectSyncResult& into, SubjectSyncResult&& from) {
    into.new_invoices += from.new_invoices;
    into.updated_invoices += from.updated_invoices;
    into.skipped_duplicates += from.skipped_duplicates;
    into.failed_invoices += from.failed_invoices;
    into.failures.insert(into.failures.end(), std::make_move_iterator(from.failures.begin()),
                         std::make_move_iterator(from.failures.end()));
}

// Duplicates and failed invoices count as content: a window with 0 new and 5 skipped is not empty
// and does not end the walk.
bool empty_counts(const SubjectSyncResult& r) {
    return r.new_invoices == 0 && r.updated_invoices == 0 && r.skipped_duplicates == 0 && r.failed_invoices == 0;
}

}  // namespace

// Other errors cost just their own window: the walk goes on to older ones, with the checkpoint
// frozen.
bool window_error_stops_loop(std::string_view error) {
    return ksef::KsefError::rate_limit_retry_after(error).has_value();
}

// Covers one range by repeated exports: `end` stays fixed while the lower edge moves up to each
// chunk's next_from. An error from one chunk fails the whole range, which makes the caller keep
// its checkpoint where it was.
util::Result<SubjectSyncResult> process_backward_window(const SyncRun& run, std::string_view start,
                                                        std::string_view end, ksef::SubjectType subject,
                                                        const ChunkDirection& direction) {
    const std::string name(display(subject));
    SubjectSyncResult result;
    std::string current(start);
    for (int j = 1; j <= backward_chunk_limit; ++j) {
        // Markers stay untouched here because progress of this walk is recorded by the caller,
        // once a whole window is through and not chunk by chunk.
        auto chunk = run_export_chunk(run, ChunkRequest{.subject_type = subject,
                                                        .from = current,
                                                        .to = std::string(end),
                                                        .direction = direction,
                                                        .restrict_to_hwm = false,
                                                        .update_markers = false});
        if (!chunk) return std::unexpected(chunk.error());
        // A range of older invoices is not taken up again by itself: the user asks once more.
        if (chunk->exports_used_up) return std::unexpected(chunk->failures.front().message);
        result.new_invoices += chunk->new_invoices;
        result.updated_invoices += chunk->updated_invoices;
        result.skipped_duplicates += chunk->skipped_duplicates;
        result.failed_invoices += chunk->failed_invoices;
        // Done per chunk, so failures met early are already handed over if a later chunk makes the
        // function return an error.
        hold_failures(run.pool, run.context.company_id, chunk->failures);
        result.failures.insert(result.failures.end(), chunk->failures.begin(), chunk->failures.end());
        if (!chunk->has_more) return result;
        // A chunk that reports more data but the same starting point would repeat the identical
        // export until the limit, so the window is given up at once.
        if (chunk->next_from == current) {
            const std::string error =
                "Backward sync " + name + ": from_date did not advance (stuck at " + current + "), aborting window";
            logger()->error("{}", error);
            return std::unexpected(error);
        }
        current = chunk->next_from;
        logger()->info("KSeF backward sync {}: truncated, advancing from_date to {}, inner loop {}/{}", name, current, j,
                       backward_chunk_limit);
        // Running out of rounds still returns a success, so the caller treats the window as done
        // and may move the checkpoint past it. The note tells the user that invoices may be
        // missing.
        if (j == backward_chunk_limit) {
            logger()->warn("Inner truncation loop limit ({}) reached for backward sync {} window {}–{}",
                           backward_chunk_limit, name, start, end);
            result.failures.push_back(failure::retry_note(
                "Zakres " + polish_date(start) + "–" + polish_date(end) + ": osiągnięto limit iteracji (" +
                std::to_string(backward_chunk_limit) +
                "). Część faktur z tego zakresu może nie zostać pobrana — zakres nie zostanie ponowiony automatycznie."));
        }
    }
    return result;
}

// An error return means no window was tried. Once the loop has begun, problems are reported inside
// the result, next to the counts gathered so far.
util::Result<SubjectSyncResult> sync_older_invoices(const SyncRun& run, ksef::SubjectType subject) {
    const std::int64_t company_id = run.context.company_id;
    const std::string name(display(subject));
    auto stored = read_oldest_synced_date(run.pool, company_id, subject);
    if (!stored) return std::unexpected(stored.error());
    const std::optional<std::string>& oldest = *stored;
    if (!oldest) return std::unexpected("Brak daty najstarszej synchronizacji. Wykonaj najpierw zwykłą synchronizację.");
    auto parsed = parse_rfc3339(*oldest);
    if (!parsed) {
        return std::unexpected(
            util::log_and_err("Nieprawidłowy format oldest_synced_date '" + *oldest + "'", parsed.error()));
    }
    // The upper edge of what is still to be visited. It moves down after failed windows too,
    // unlike the stored date.
    TimePoint cursor = *parsed;
    auto direction = chunk_direction_for(run.pool, company_id, subject);
    if (!direction) return std::unexpected(direction.error());

    const TimePoint start = ksef_start_date();
    const std::string start_day = date_text(start);
    SubjectSyncResult result;
    // Never set back to true within a call. If window 1 succeeds, 2 fails and 3 succeeds, the
    // stored date stays at the start of window 1, so the next call repeats 2 and 3; moving it
    // after 3 would leave 2 behind for good.
    bool sequential_success = true;
    bool window_limit_reached = false;
    auto stop_on = [&](const std::string& error) {
        result.retry_after_secs = ksef::KsefError::rate_limit_retry_after(error);
        result.rate_group = ksef::KsefError::rate_limit_group(error);
        result.error = error;
    };
    for (int i = 1; i <= backward_window_limit; ++i) {
        // This check and the next can hold only in the first round, for the stored date: later
        // cursors are clamped to the start date, and a window that reaches it leaves the loop.
        if (cursor == start) {
            result.floor_reached = true;
            break;
        }
        if (cursor < start) {
            logger()->warn("KSeF backward sync {}: oldest_synced_date ({}) jest poniżej daty startu KSeF ({}) — możliwa "
                           "niespójność bazy",
                           name, date_text(cursor), start_day);
            result.failures.push_back(failure::retry_note(
                "Najstarsza zsynchronizowana data (" + date_text(cursor) + ") jest wcześniejsza niż data startu KSeF (" +
                start_day + "). Możliwa niespójność w bazie danych."));
            break;
        }
        // Near the start date the lower edge is clamped but the window keeps its full length. With
        // the cursor one month after the start, the window runs from the start to three months
        // after it, overlapping two months already covered.
        const TimePoint from_point = std::max(add_months(cursor, -window_months), start);
        const bool at_start = from_point == start;
        const TimePoint to_point = add_months(from_point, window_months);
        const std::string from = marker_text(from_point);
        const std::string to = marker_text(to_point);
        logger()->info("KSeF backward sync {}: window {}/{}: from={}, to={}", name, i, backward_window_limit, from, to);
        // The sink is optional; without one the walk runs silently. The window index sent counts
        // from 1.
        if (run.sink) {
            ksef::SyncProgressPayload progress{ksef::SyncProgressPayload::WindowStart{
                .window_index = static_cast<std::uint32_t>(i), .subject_type = subject}};
            run.sink->emit(records::Event::KsefSyncProgress, core_events::to_payload(progress));
        }
        // Going back three months and forward again need not return to the same day: 31 May goes
        // back to 28 February, which leads forward to 28 May, leaving 28–31 May uncovered. That
        // remainder is fetched first, since the checkpoint written after the main window lies
        // below it.
        if (to_point < cursor) {
            const std::string gap_end = marker_text(cursor);
            logger()->info("KSeF backward sync {}: window {} gap [{}–{}] (month-end clamping)", name, i, to, gap_end);
            auto gap = process_backward_window(run, to, gap_end, subject, *direction);
            if (gap) {
                add_counts(result, std::move(*gap));
            } else {
                log_window_failure("KSeF backward sync " + name + ": window " + std::to_string(i) +
                                       " gap failed: " + gap.error(),
                                   gap.error());
                // The main window is still tried after an ordinary gap failure, but its success
                // can no longer move the checkpoint over the gap.
                sequential_success = false;
                result.failures.push_back(failure::range_failed(to, gap_end, gap.error()));
                if (window_error_stops_loop(gap.error())) {
                    stop_on(gap.error());
                    break;
                }
            }
        }
        auto window = process_backward_window(run, from, to, subject, *direction);
        if (!window) {
            log_window_failure("KSeF backward sync " + name + ": window " + std::to_string(i) + " failed: " + window.error(),
                               window.error());
            sequential_success = false;
            result.failures.push_back(failure::range_failed(from, to, window.error()));
            if (window_error_stops_loop(window.error())) {
                stop_on(window.error());
                break;
            }
            // Steps past the failed window to try older ones. If it was the one at the start date,
            // the walk ends with floor_reached still false, so a later call can try it again.
            cursor = from_point;
            if (at_start) break;
            if (i == backward_window_limit) window_limit_reached = true;
            continue;
        }
        // Judged on the main window alone: invoices found in the gap do not keep the walk going.
        const bool empty = empty_counts(*window);
        add_counts(result, std::move(*window));
        if (sequential_success) {
            // Written only after the whole window is through. A failed write does not stop the
            // walk but freezes the checkpoint, so the next call begins at the last date that was
            // stored.
            if (auto moved = update_oldest_synced_date(run.pool, run.context.company_id, subject, from); !moved) {
                logger()->error("KSeF backward sync {} (company {}): window {} — nie udało się zaktualizować "
                                "oldest_synced_date ({}): {}. Następne kliknięcie ponowi synchronizację od poprzedniego "
                                "punktu.",
                                name, company_id, i, from, moved.error());
                sequential_success = false;
                result.failures.push_back(failure::checkpoint_failed(from, to, moved.error()));
            }
        }
        // An empty window is taken as the end of the history, though floor_reached is set only if
        // it also touches the start date. Otherwise the next call goes on from the checkpoint just
        // written.
        if (empty) {
            if (sequential_success) {
                logger()->info("KSeF backward sync {}: window {} empty — reached end of KSeF history", name, i);
                result.floor_reached = at_start;
            } else {
                logger()->info("KSeF backward sync {}: window {} main window empty — cannot confirm end of history "
                               "(prior window failure or checkpoint write error)",
                               name, i);
            }
            break;
        }
        cursor = from_point;
        if (at_start) {
            if (sequential_success) {
                result.floor_reached = true;
            } else {
                logger()->warn("KSeF backward sync {}: floor window succeeded but sequential_success=false (gap or "
                               "checkpoint failure) — ksef_floor_reached left false, allowing retry from {}",
                               name, start_day);
            }
            break;
        }
        // Set only when the rounds run out with older dates still left; the exits by break do not
        // come here.
        if (i == backward_window_limit) window_limit_reached = true;
    }
    if (result.floor_reached) logger()->info("KSeF backward sync {}: osiągnięto datę startu KSeF ({})", name, start_day);
    if (window_limit_reached) {
        logger()->warn("KSeF backward sync {}: osiągnięto limit okien ({})", name, backward_window_limit);
        result.failures.push_back(failure::retry_note("Osiągnięto limit okien synchronizacji (" +
                                                      std::to_string(backward_window_limit) +
                                                      " × 3 miesiące). Kliknij ponownie, aby pobrać starsze faktury."));
    }
    return result;
}

// Gives the caller a result in every case: an error from before the first window becomes a failed
// pass, while window errors already sit inside a normal result.
SubjectSyncResult backward_sync_or_fallback(const SyncRun& run, ksef::SubjectType subject) {
    auto result = sync_older_invoices(run, subject);
    if (result) return std::move(*result);
    const std::string& e = result.error();
    if (ksef::KsefError::rate_limit_retry_after(e))
        logger()->warn("Backward sync {} paused by the KSeF rate limit: {}", range_label(subject), e);
    else logger()->error("Backward sync {} failed: {}", range_label(subject), e);
    return failed_pass(e);
}

// Both bounds are inclusive: the start date itself and exactly `now` are accepted.
util::Result<TimePoint> validate_rewind_target_date(std::string_view text, TimePoint now) {
    auto parsed = parse_rfc3339(text);
    if (!parsed) {
        return std::unexpected("Nieprawidłowy format daty '" + std::string(text) +
                               "' (oczekiwano RFC 3339): " + parsed.error());
    }
    if (*parsed < ksef_start_date()) {
        return std::unexpected("Data " + std::string(text) + " jest wcześniejsza niż obowiązkowy start KSeF (" +
                               date_text(ksef_start_date()) + "). Wybierz późniejszą datę.");
    }
    if (*parsed > now)
        return std::unexpected("Data " + std::string(text) + " jest w przyszłości. Wybierz datę nie późniejszą niż teraz.");
    return *parsed;
}

// Returns the normalised text that was written, not the caller's spelling of the date. The date is
// checked before the database is touched.
util::Result<std::string> rewind_ksef_sync_impl(app_state::AppState& state, std::string_view target_text) {
    auto target = validate_rewind_target_date(target_text, state.clock().now());
    if (!target) return std::unexpected(target.error());
    std::string normalised = marker_text(*target);
    auto company = state.require_company_id();
    if (!company) return std::unexpected(company.error());
    const db::Pool pool = state.db();
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err("Nie udało się otworzyć transakcji", conn.error()));
    // Opened before the old values are read, so reading and overwriting them belong to one
    // transaction. The error returns below come before the commit, so a partial rewind is not
    // committed.
    auto tx = db::Transaction::immediate(**conn);
    if (!tx) return std::unexpected(util::log_and_err("Nie udało się otworzyć transakcji", tx.error()));
    auto subjects = sync_subjects_for_company(pool, *company);
    if (!subjects) return std::unexpected(subjects.error());
    // Collects the replaced values for the final log line only, joined as "subject=value,
    // subject=value".
    std::string previous;
    for (ksef::SubjectType subject : *subjects) {
        // Stands for both a missing row and a row whose last_sync_at is null.
        std::string value = "NULL";
        try {
            auto st = (*conn)->prepare("SELECT last_sync_at FROM ksef_sync_state WHERE company_id = ? AND subject_type = ?");
            st->bind(1, *company);
            st->bind(2, std::string(display(subject)));
            if (st->executeStep() && !st->getColumn(0).isNull()) value = st->getColumn(0).getString();
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err("Błąd odczytu last_sync_at przed cofnięciem", e.what()));
        }
        if (!previous.empty()) previous += ", ";
        previous += std::string(display(subject)) + "=" + value;
    }
    for (ksef::SubjectType subject : *subjects) {
        try {
            if (auto written = update_last_sync_at(**conn, *company, subject, normalised); !written)
                return std::unexpected(written.error());
        } catch (const std::exception& e) {
            return std::unexpected(util::log_and_err(
                "Nie udało się cofnąć last_sync_at dla subject_type='" + std::string(display(subject)) + "'", e.what()));
        }
    }
    // The rewind is logged only after this succeeds, so the log line never reports one that was
    // not committed.
    if (auto done = tx->commit(); !done)
        return std::unexpected(util::log_and_err("Nie udało się zatwierdzić transakcji cofnięcia", done.error()));
    logger()->info("KSeF rewind (company {}): last_sync_at {} → {}", *company, previous, normalised);
    return normalised;
}

}  // namespace fakton::ksef_sync
