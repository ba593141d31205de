/*
 * Serves requested syncs and send queues together with the periodic KSeF syncs, one company after
 * another. A pass takes the pending requests out of the shared WorkRequests, runs the requested
 * queues, then visits the companies; what it cannot serve must go back through defer, or the
 * request is lost. A sync or queue run starts under the company's lease, and the environment
 * generation noted before taking it tells whether the environment changed meanwhile. A sync
 * releases its lease before the follow-up queue run, which takes one of its own.
 */
#include "background/auto_sync.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>

#include <spdlog/fmt/fmt.h>
#include <spdlog/fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.hpp"
#include "background/companies.hpp"
#include "background/pending_pass.hpp"
#include "background/recovery_pass.hpp"
#include "core_events/sinks.hpp"
#include "ksef/credential_error.hpp"
#include "util/log.hpp"

namespace fakton::background {
namespace {

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get("app_lib::background::auto_sync"); }

// Doubled braces are literal in fmt, so the ids 3 and 7 come out as "{3, 7}".
std::string id_set(const std::set<std::int64_t>& ids) { return fmt::format("{{{}}}", fmt::join(ids, ", ")); }

std::string optional_id(std::optional<std::int64_t> id) {
    return id ? fmt::format("Some({})", *id) : std::string("None");
}

// The preference's value; none for no row; an error text when the read failed.
util::Result<std::optional<std::string>> read_preference(const db::Pool& pool, const char* sql) {
    try {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(conn.error());
        auto query = (*conn)->prepare(sql);
        // A missing row is a success holding an empty optional, which the callers turn into their
        // default; a failed read takes the error path and gets a different fallback.
        if (!query->executeStep()) return std::optional<std::string>{};
        return std::optional<std::string>{query->getColumn(0).getString()};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Accepts a whole unsigned number with at most one leading plus, which from_chars itself would
// refuse. "+30" gives 30; "++5", "-5", " 5" and "15m" are errors.
util::Result<std::uint32_t> parse_minutes(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-')
        return std::unexpected(std::string("oczekiwano liczby całkowitej bez znaku"));
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // 4294967296 does not fit 32 bits and ends here, with its own message instead of the one for
    // malformed text.
    if (ec == std::errc::result_out_of_range) return std::unexpected(std::string("liczba poza zakresem"));
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::unexpected(std::string("oczekiwano liczby całkowitej bez znaku"));
    return value;
}

// Fractions of a second are cut off, so 899.9 s counts as 899. A time in the future, as after the
// clock was set back, counts as 0 s elapsed, which holds a company back for the full interval or
// back-off.
std::chrono::seconds elapsed_since(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point at) {
    const auto d = std::chrono::duration_cast<std::chrono::seconds>(now - at);
    return d.count() < 0 ? std::chrono::seconds(0) : d;
}

// A failed stamp is logged and nothing more: the sync itself has already run, and its outcome is
// still reported.
void stamp_active(const db::Pool& pool, std::int64_t company_id, std::chrono::system_clock::time_point now) {
    if (auto stamped = stamp_background_sync(pool, company_id, now); !stamped)
        logger()->error("bg sync: failed to update last_background_sync_at for active company {}: {}", company_id,
                        stamped.error());
}

// What a queue someone asked for settles first: the company's invoices an earlier send left in
// 'sending' (KSeF asked what it holds, sent again only when it does not) and in 'pending' (asked
// once each).
void settle_unfinished_on_request(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id,
                                  const BackgroundServices& services) {
    (void)recover_company_on_request(state, sink, company_id, services);
    (void)settle_pending_on_request(state, sink, company_id, services);
}

// The queue step: the explicitly requested queues, in list order.
void run_requested_queues(app_state::AppState& state, core_events::EventSink& sink, WorkRequests& requests,
                          const Scope& scope, const BackgroundServices& services) {
    auto listed = list_background_companies(state.db());
    if (!listed) {
        logger()->error("send-now: {}; request kept for the next pass", listed.error());
        // The requests were already taken out of WorkRequests, so the whole queue scope is put
        // back; the sync half stays empty because the caller handles it separately.
        requests.defer({Scope(), scope});
        return;
    }
    std::vector<std::int64_t> ids;
    for (const auto& company : *listed) ids.push_back(company.id);
    for (auto id : scope.missing_from(ids))
        logger()->warn("send-now: queue of company {} dropped: not on the background list", id);
    std::set<std::int64_t> not_started;
    for (auto id : ids) {
        if (!scope.covers(id)) continue;
        // Invoices an earlier send left without an outcome are settled before anything new goes out.
        settle_unfinished_on_request(state, sink, id, services);
        // Just a run that did not start is kept for later. One that started and failed has
        // reported its failure as an event and is not repeated from here.
        if (!run_queue(state, sink, id, services)) not_started.insert(id);
    }
    if (!not_started.empty()) {
        logger()->info("send-now: queue of {} did not start, kept for the next pass", id_set(not_started));
        requests.defer({Scope(), Scope::companies(not_started)});
    }
}

// Whether the pass goes on to the following company or stops, because the environment or the
// active company changed or the process is ending.
enum class Sweep { next, end };

// Decides whether one company is due, syncs it and reports the result. An id leaves `requested`
// when its sync starts or a run in flight already covers it; on the other early returns it must
// stay in the set, since run_auto_sync_pass defers what is left there.
Sweep visit_company(app_state::AppState& state, core_events::EventSink& sink, WorkRequests& requests,
                    const BackgroundServices& services, const BackgroundCompany& company,
                    std::optional<std::int64_t> active, std::chrono::system_clock::time_point pass_time, bool auto_sync,
                    std::chrono::seconds interval, std::set<std::int64_t>& requested) {
    const std::int64_t id = company.id;
    if (state.syncing_companies.read()->contains(id)) {
        logger()->debug("bg sync: company {} already in flight, skipping", id);
        if (requested.erase(id) > 0) logger()->info("bg sync: sync-now for company {} satisfied by the run in flight", id);
        return Sweep::next;
    }
    // A request bypasses the auto-sync switch, the interval and the error back-off, but not the
    // rate limit or the lease below.
    if (requested.contains(id)) {
        logger()->info("bg sync: company {} requested (sync-now)", id);
    } else {
        if (!auto_sync) return Sweep::next;
        // At an interval of 900 s a stamp 600 s old skips the company and one 900 s old does not.
        // At interval 0 a stamped company is skipped here, while one without a stamp still goes
        // on.
        if (company.last_background_sync_at &&
            (interval.count() == 0 || elapsed_since(pass_time, *company.last_background_sync_at) < interval))
            return Sweep::next;
        // Measured against the clock as it is now, not pass_time, because syncs of earlier
        // companies may have taken long.
        if (is_sync_blocked_by_error(state, id, interval, state.clock().now())) {
            logger()->debug("bg sync: company {} blocked by error backoff, skipping", id);
            return Sweep::next;
        }
    }
    const bool is_active = active && *active == id;
    // The active and the other companies have separate runners, and a process may provide neither.
    // A request stays in the set and is deferred at the end of the pass.
    if (is_active ? !services.run_background_sync : !services.run_background_sync_inactive) {
        logger()->debug("bg sync: company {}: synchronizacja w tle niedostępna w tym procesie", id);
        return Sweep::next;
    }
    if (services.nip_rate_limit_remaining) {
        if (auto secs = services.nip_rate_limit_remaining(state, id, ksef::sync_groups)) {
            logger()->debug("bg sync: company {} rate-limited by KSeF for another {}s, skipping", id, *secs);
            announce_deferral(sink, requests, requested, id, DeferredByRateLimit{*secs});
            return Sweep::next;
        }
    }

    // Read before the lease is taken, so that an environment switch during the acquisition shows
    // up as a changed number.
    const std::uint64_t generation = state.environment_generation.load();
    auto attempt = state.try_acquire_lease(id);
    if (!attempt) {
        logger()->error("bg sync: company {}: {}", id, attempt.error());
        announce_deferral(sink, requests, requested, id, DeferredByLeaseCheck{attempt.error()});
        return Sweep::next;
    }
    if (!attempt->acquired()) {
        logger()->debug("bg sync: company {} leased by another process ({}), skipping", id,
                        attempt->holder().to_string());
        announce_deferral(sink, requests, requested, id, DeferredByLeaseHolder{attempt->holder()});
        return Sweep::next;
    }
    app_state::SyncLease lease = std::move(*attempt).take_lease();
    if (state.environment_generation.load() != generation) {
        logger()->info("bg sync: company {}: environment switched while taking the lease — round aborted", id);
        std::move(lease).release();
        // The remaining companies were listed before the switch, so the whole pass ends; a request
        // for this company is still in the set and goes to the next pass.
        return Sweep::end;
    }
    // From here the request counts as served, whatever the outcome. The deferral mark is taken
    // even when there was no request, and the events carry the flag just for a request whose
    // deferral has not been announced.
    const bool was_requested = requested.erase(id) > 0;
    const bool already_told = requests.take_deferral_announced(id);
    const bool flag = was_requested && !already_told;

    if (is_active) {
        logger()->info("bg sync: active company {} due, starting", id);
        emit_started(sink, id);
        // Pool and credential snapshot are taken before the run, so that the stamp and the
        // credential check below refer to the state it started with, even if the environment or
        // the credentials change during it.
        const db::Pool pool = state.db();
        const auto snapshot = ksef::credential_snapshot(pool, id);
        BgSyncOutcome outcome = services.run_background_sync(state, sink, id);
        const auto now_active = state.company_id();
        using O = BgSyncOutcome;
        // A sync the process's end cut short is no sync: the next start does it again.
        const bool ended = state.ending().stop_requested() && !outcome.is<O::Synced>();
        // Without a stamp the company stays due. A rate-limited or failed run is stamped as well,
        // unless the process is ending or the active company changed, so its next automatic
        // attempt waits for the interval.
        if (outcome.is<O::EnvironmentSwitched>() || outcome.is<O::CompanyChanged>() || outcome.is<O::LeaseLost>() ||
            now_active != id || ended) {
            logger()->info("bg sync: tick aborted or active company changed (tick {}, now {}) — skipping stamp", id,
                           optional_id(now_active));
        } else {
            stamp_active(pool, id, state.clock().now());
        }
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, O::EnvironmentSwitched>)
                    logger()->info("Background sync aborted: environment switched");
                else if constexpr (std::is_same_v<T, O::CompanyChanged>)
                    logger()->info("Background sync aborted: active company switched");
                else if constexpr (std::is_same_v<T, O::LeaseLost>)
                    logger()->warn("Background sync aborted: {}", app_state::to_string(v.loss));
                else if constexpr (std::is_same_v<T, O::RateLimited>)
                    logger()->warn("Background sync stopped by KSeF rate limit, retry after {}s", v.seconds);
                else if constexpr (std::is_same_v<T, O::Failed>)
                    logger()->error("Background KSeF sync failed: {}", v.message);
            },
            outcome.value);
        // Released before the events and the queue run below; run_queue_pass acquires the lease
        // anew.
        std::move(lease).release();

        if (auto* done = std::get_if<O::Synced>(&outcome.value)) {
            emit_done(sink, id, done->result, flag);
        } else if (auto* failed = std::get_if<O::Failed>(&outcome.value)) {
            // The order matters: a failure while the process ends is an abort, and the credential
            // check runs just in an unchanged environment, because the snapshot belongs to the one
            // the run began in. A failure it recognises is sent as an abort; the rest become
            // errors.
            if (ended)
                emit_aborted(sink, id, std::string(app_state::kWorkEnded), flag);
            else if (state.environment_generation.load() == generation &&
                ksef::note_credential_failure(pool, sink, id, failed->message, snapshot))
                emit_aborted(sink, id, failed->message, flag);
            else
                emit_error(sink, id, failed->message, flag);
        } else if (auto reason = abort_reason(outcome)) {
            emit_aborted(sink, id, *reason, flag);
        }

        // The order and the active id were fixed at the start of the pass and no longer hold after
        // such a switch. A lost lease or a rate limit concerns this company, so the pass goes on.
        if (outcome.is<O::EnvironmentSwitched>() || outcome.is<O::CompanyChanged>()) return Sweep::end;
        // The follow-up work needs a completed sync. If the queue run does not start here, it is
        // not deferred; an explicit queue request is what gets kept.
        if (outcome.is<O::Synced>()) {
            if (services.schedule_whitelist_pass) services.schedule_whitelist_pass(state, sink);
            (void)run_queue(state, sink, id, services);
        }
        return Sweep::next;
    }

    logger()->info("bg sync: inactive company {} due, starting", id);
    emit_started(sink, id);
    auto result = services.run_background_sync_inactive(state, sink, id);
    // Given back before the result is examined, so that every path below is without the lease and
    // the queue run can take it.
    std::move(lease).release();
    if (result) {
        logger()->info("bg sync: inactive company {} done", id);
        emit_done(sink, id, *result, flag);
        (void)run_queue(state, sink, id, services);
        return Sweep::next;
    }
    // This runner returns its errors as text, and the switch is recognised by this exact phrase.
    // If the wording changes on one side, a switch would be reported as an ordinary error and the
    // pass would continue.
    if (result.error().find("environment switched") != std::string::npos) {
        logger()->info("bg sync: inactive company {} aborted (env switched)", id);
        emit_aborted(sink, id, texts::environment_switched, flag);
        return Sweep::end;
    }
    if (state.ending().stop_requested()) {
        logger()->info("bg sync: inactive company {} stopped: the process ends", id);
        emit_aborted(sink, id, std::string(app_state::kWorkEnded), flag);
        return Sweep::end;
    }
    logger()->warn("bg sync: inactive company {} failed: {}", id, result.error());
    emit_error(sink, id, result.error(), flag);
    return Sweep::next;
}

}  // namespace

bool read_auto_sync(const db::Pool& pool) {
    auto value = read_preference(pool, "SELECT value FROM app_preferences WHERE key = 'auto_sync'");
    if (!value) {
        logger()->error("Failed to read auto_sync preference: {}", value.error());
        return false;
    }
    const std::optional<std::string>& text = *value;
    // The comparison is exact: "True" or "1" falls through to the warning and turns auto-sync off.
    if (!text || *text == "true") return true;
    if (*text == "false") return false;
    logger()->warn("Unexpected auto_sync value: '{}', defaulting to false", *text);
    return false;
}

std::chrono::seconds read_sync_interval(const db::Pool& pool) {
    auto value = read_preference(pool, "SELECT value FROM app_preferences WHERE key = 'sync_interval_minutes'");
    if (!value) {
        logger()->error("Failed to read sync_interval_minutes preference: {}", value.error());
        // An unreadable setting stops repeated syncs instead of using the 900 s default, which is
        // kept for a missing row.
        return std::chrono::seconds(0);
    }
    const std::optional<std::string>& text = *value;
    if (!text) return default_sync_interval;
    auto minutes = parse_minutes(*text);
    if (!minutes) {
        logger()->warn("Unexpected sync_interval_minutes value: '{}' ({}), defaulting to 0", *text, minutes.error());
        return std::chrono::seconds(0);
    }
    if (*minutes == 0) return std::chrono::seconds(0);
    // 5 minutes become 15, giving 900 s; 30 give 1800 s. Widening to 64 bits before multiplying
    // keeps large values from wrapping, since the setting may use the full 32-bit range.
    return std::chrono::seconds(static_cast<std::int64_t>(std::max<std::uint32_t>(*minutes, 15)) * 60);
}

// The wait doubles with the retry count, starting from the interval but from no less than 60 s,
// and stops growing at 14400 s. With an interval of 900 s, 2 retries give 3600 s, 4 give 14400 s,
// and 5 would give 28800 s but are capped.
bool is_sync_blocked_by_error(const app_state::AppState& state, std::int64_t company_id, std::chrono::seconds interval,
                              std::chrono::system_clock::time_point now) {
    std::optional<app_state::SyncError> error;
    {
        // The entry is copied so that the read lock is held just for the lookup.
        auto errors = state.sync_errors.read();
        if (auto entry = errors->find(company_id); entry != errors->end()) error = entry->second;
    }
    if (!error) return false;
    const std::uint64_t base = static_cast<std::uint64_t>(std::max(interval, std::chrono::seconds(error_backoff_floor)).count());
    // Shifting a 64-bit value by 64 or more is undefined, so from 32 retries on the multiplier is
    // a fixed maximum.
    const std::uint64_t multiplier =
        error->retries >= 32 ? std::numeric_limits<std::uint32_t>::max()
                             : std::min<std::uint64_t>(std::uint64_t{1} << error->retries,
                                                       std::numeric_limits<std::uint32_t>::max());
    const std::uint64_t ceiling = static_cast<std::uint64_t>(error_backoff_ceiling.count());
    // The division tests for overflow before multiplying; a product that would wrap could
    // otherwise come out as a short wait.
    const std::uint64_t backoff =
        multiplier != 0 && base > std::numeric_limits<std::uint64_t>::max() / multiplier ? ceiling : base * multiplier;
    const auto limit = std::chrono::seconds(static_cast<std::int64_t>(std::min(backoff, ceiling)));
    return elapsed_since(now, error->at) < limit;
}

void announce_deferral(core_events::EventSink& sink, WorkRequests& requests, const std::set<std::int64_t>& requested,
                       std::int64_t company_id, const DeferralReason& reason) {
    // Tested first, so that an automatic sync held back leaves no announcement mark. The mark set
    // by the next call keeps later passes from repeating the event for the same request.
    if (!requested.contains(company_id)) return;
    if (!requests.announce_deferral(company_id)) return;
    const std::string text = deferral_text(reason);
    logger()->info("bg sync: sync-now for company {} deferred: {}", company_id, text);
    emit_deferred(sink, company_id, text);
}

// Checks the process-wide flag, the rate limit, the sender service and the lease, in that order.
// NotStarted leaves no event and lets run_requested_queues keep the request; once `ran` is set,
// the pass counts as having run, even if it holds an error.
QueueRun run_queue_pass(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id,
                        const BackgroundServices& services) {
    using NotStarted = QueueRun::NotStarted;
    std::optional<util::Result<QueueCounts>> ran;
    {
        auto claim = app_state::FlagClaim::take(state.queue_processing);
        if (!claim) {
            logger()->info("Queue processing already in progress — skipping");
            return {NotStarted{.reason = "Trwa już wysyłka kolejki; ta zostanie wykonana po niej."}};
        }
        const std::uint64_t generation = state.environment_generation.load();
        std::optional<std::uint64_t> blocked;
        if (services.nip_rate_limit_remaining)
            blocked = services.nip_rate_limit_remaining(state, company_id, ksef::send_groups);
        if (blocked) {
            logger()->info("Queue: firma {} — blokada 429 jej NIP-u jeszcze {} s, przebieg pominięty", company_id,
                           *blocked);
            // Seconds are rounded up to minutes: 60 s give 1, 61 s give 2, and 0 s are still shown
            // as 1.
            return {NotStarted{.reason = fmt::format("KSeF ograniczył liczbę zapytań dla NIP-u tej firmy; kolejka może "
                                                     "ruszyć za ok. {} min.",
                                                     std::max<std::uint64_t>(1, (*blocked + 59) / 60))}};
        }
        if (!services.process_ready_to_send_queue) {
            logger()->debug("Queue: firma {} — wysyłka kolejki niedostępna w tym procesie", company_id);
            return {NotStarted{.reason = "Wysyłka kolejki jest niedostępna w tym procesie."}};
        }
        auto attempt = state.try_acquire_lease(company_id);
        if (!attempt) {
            // A lease check that fails counts as a failed run, not as one that did not start: it
            // is reported as an event below and the request is not kept.
            ran = std::unexpected(attempt.error());
        } else if (!attempt->acquired()) {
            logger()->info("Queue: firma {} — lease trzyma {}, przebieg pominięty", company_id,
                           attempt->holder().to_string());
            return {NotStarted{.reason = "KSeF tej firmy obsługuje teraz " +
                                         attempt->holder().cause(state.clock().now()) + ". Spróbuj ponownie za chwilę."}};
        } else {
            app_state::SyncLease lease = std::move(*attempt).take_lease();
            if (state.environment_generation.load() != generation) {
                logger()->info("Queue: firma {} — przełączono środowisko przy pobraniu lease, przebieg przerwany",
                               company_id);
                // Empty counts end the pass without sending; being a run, it is not deferred by
                // run_requested_queues.
                ran = QueueCounts{};
            } else {
                // The sender gets the generation and the lease, so it works with the same
                // environment number that was just compared.
                ran = services.process_ready_to_send_queue(state, sink, generation, lease);
            }
            std::move(lease).release();
        }
    }  // the flag is cleared here, on every path

    const std::string name = company_name(state.db(), company_id);
    if (*ran) {
        const auto& counts = **ran;
        // A pass that found nothing to do stays silent, so routine runs after each sync do not
        // reach the clients.
        if (counts.sent > 0 || counts.failed > 0 || counts.processing > 0) {
            logger()->info("ReadyToSend queue of company {} processed: {} sent, {} failed, {} still processed by KSeF",
                           company_id, counts.sent, counts.failed, counts.processing);
            sink.emit(records::Event::KsefQueueProcessed, {{"sent", counts.sent},
                                                           {"failed", counts.failed},
                                                           {"processing", counts.processing},
                                                           {"company_id", company_id},
                                                           {"company_name", name}});
        }
        // A pass that ended early failed: its clients hear why.
        if (counts.stopped) {
            logger()->warn("ReadyToSend queue of company {} stopped early: {}", company_id, *counts.stopped);
            sink.emit(records::Event::KsefQueueProcessingFailed,
                      {{"error", *counts.stopped}, {"company_id", company_id}, {"company_name", name}});
        }
    } else {
        logger()->error("ReadyToSend queue of company {} failed: {}", company_id, ran->error());
        sink.emit(records::Event::KsefQueueProcessingFailed,
                  {{"error", ran->error()}, {"company_id", company_id}, {"company_name", name}});
    }
    return {std::move(*ran)};
}

bool run_queue(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id,
               const BackgroundServices& services) {
    return run_queue_pass(state, sink, company_id, services).ran();
}

void run_auto_sync_pass(app_state::AppState& state, core_events::EventSink& sink, WorkRequests& requests,
                        const Stop& stop, const BackgroundServices& services) {
    // This empties the pending requests, so each later exit has to serve, drop or defer them.
    auto pending = requests.take_pending();
    if (!pending.queue.is_none()) run_requested_queues(state, sink, requests, pending.queue, services);

    const db::Pool pool = state.db();
    const bool auto_sync = read_auto_sync(pool);
    // With auto-sync off, a pass still goes on for requested syncs; visit_company then skips the
    // companies nobody asked for.
    if (!auto_sync && pending.sync.is_none()) return;
    const auto interval = read_sync_interval(pool);

    auto listed = list_background_companies(pool);
    if (!listed) {
        logger()->error("bg sync: {}", listed.error());
        // The queue half was already dealt with above; putting it back as well would run those
        // queues twice.
        requests.defer({pending.sync, Scope()});
        return;
    }
    std::vector<std::int64_t> ids;
    for (const auto& company : *listed) ids.push_back(company.id);
    for (auto id : pending.sync.missing_from(ids)) {
        logger()->warn("bg sync: sync-now for company {} dropped: not on the background list", id);
        // A request for a company that is not listed can never be served by this pass, so the
        // requester gets an error instead of an endless deferral.
        emit_error(sink, id, texts::not_on_background_list, true);
    }
    std::set<std::int64_t> requested;
    for (auto id : ids)
        if (pending.sync.covers(id)) requested.insert(id);
    // Drops the marks of companies no longer requested; a stale one would silence the deferral
    // notice of a later request.
    requests.retain_deferral_announced(requested);
    if (listed->empty()) {
        logger()->debug("bg sync: no companies for background work, polling");
        return;
    }

    const auto active = state.company_id();
    // One time for the whole pass: a long sync of the first company does not make later ones due
    // halfway through.
    const auto pass_time = state.clock().now();
    std::vector<BackgroundCompany> order = *listed;
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        // false sorts before true, so the active company leads and the rest follow by id: with 7
        // active, 3, 7, 9 become 7, 3, 9. Without an active company the order is by id alone.
        return std::pair{active != a.id, a.id} < std::pair{active != b.id, b.id};
    });
    for (const auto& company : order) {
        // Stop is looked at between companies; a sync under way has to notice the end of the
        // process by itself.
        if (stop.requested()) break;
        if (visit_company(state, sink, requests, services, company, active, pass_time, auto_sync, interval,
                          requested) == Sweep::end)
            break;
    }
    // Holds the requests that were deferred, had no runner, or were not reached because the pass
    // ended early.
    if (!requested.empty()) {
        logger()->info("bg sync: sync-now for {} not served in this pass, kept for the next one", id_set(requested));
        requests.defer({Scope::companies(requested), Scope()});
    }
}

void run_auto_sync_loop(const std::shared_ptr<app_state::AppState>& state, core_events::EventSink& sink,
                        WorkRequests& requests, const Stop& stop, const BackgroundServices& services) {
    logger()->info("Background KSeF auto-sync task started (poll-based, multi-company)");
    // What a process that ended mid-queue left queued goes out in the first pass, not after the
    // company's next sync, which may be a whole interval away.
    requests.request_queue(std::nullopt);
    if (stop.sleep(auto_sync_first_delay)) return;
    while (true) {
        // The wait below also ends on a stop, so this test must come before the next pass.
        if (stop.requested()) {
            logger()->info("Background KSeF auto-sync task stopped");
            return;
        }
        run_auto_sync_pass(*state, sink, requests, stop, services);
        requests.wait(auto_sync_max_wait, stop.token());
    }
}

}  // namespace fakton::background
