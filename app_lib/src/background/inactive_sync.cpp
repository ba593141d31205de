/*
 * Runs one background sync tick for a company and settles its error state and stamp. The outer
 * function claims the company in the shared syncing set, then the tick prepares a session context,
 * passes over the subjects and retries those that met a 401. The environment generation read at
 * the start is compared again after the slow steps, and a tick that outlived its environment is
 * dropped without recording an error or a stamp. A 429, a lost lease or the end of the process
 * also stops the tick before its bookkeeping.
 */
#include "background/inactive_sync.hpp"

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.hpp"
#include "background/companies.hpp"
#include "ksef/client.hpp"
#include "ksef/credential_error.hpp"
#include "ksef_send/rate_limit.hpp"
#include "ksef_send/session_services.hpp"
#include "ksef_sync/failures.hpp"
#include "ksef_sync/passes.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::background {
namespace {

std::shared_ptr<fakton::util::log::Logger> inactive_sync_logger() {
    return util::log::get("app_lib::background::inactive_sync");
}

namespace sync = ksef_sync;
namespace orch = ksef_send;

using Tick = util::Result<ksef_sync::SyncResult>;

constexpr std::string_view persistent_401_text = "KSeF: persistent 401 after re-auth — token may be revoked";

// Recognises a 401 by the wording of the error text, so it depends on the passes keeping "HTTP
// error 401" in their messages. A result without an error does not count.
bool has_401(const sync::SubjectSyncResult& result) {
    return result.error && result.error->find("HTTP error 401") != std::string::npos;
}

std::string lease_text(app_state::LeaseLoss loss) {
    return std::string(sync::lease_lost_message(loss));
}

// The text doubles as a marker: callers of pass_rate_limit compare the error with
// environment_switched_text to tell a switch from a 429 block.
Tick switched() { return std::unexpected(std::string(environment_switched_text)); }

// The 429 of a pass: its block text, the environment switch that discarded it, or nothing.
std::optional<Tick> pass_rate_limit(app_state::AppState& state, const sync::SubjectSyncResult& result,
                                    std::int64_t company_id, std::uint64_t generation) {
    // No outcome means that the pass met no limit and the caller goes on. When something is
    // returned it holds an error, never a SyncResult, which is why callers read error() without a
    // check.
    auto outcome = orch::handle_rate_limit(state, result.retry_after_secs, result.rate_group, company_id, generation);
    if (!outcome) return std::nullopt;
    if (const auto* blocked = std::get_if<orch::Blocked>(&*outcome)) return Tick(std::unexpected(blocked->block.message));
    return switched();
}

// The retries ran to their end, though single results may still hold errors. The flag is set only
// by a 401 that came soon after a renewal.
struct RetryCompleted {
    bool persistent_401 = false;
};
struct RetryRateLimited {
    std::string text;
};
struct RetryEnvironmentSwitched {};
struct RetryReauthFailed {
    std::string text;
    // True when an earlier renewal in the same tick had worked, so some subjects may already have
    // been retried with success.
    bool second_renewal = false;
};
using RetryOutcome = std::variant<RetryCompleted, RetryRateLimited, RetryEnvironmentSwitched, RetryReauthFailed>;

// Retries only the subjects whose result holds a 401 and writes each new result over the old one
// in `results`. One renewed session serves several subjects until it is more than 60 seconds old;
// then the next 401 subject gets a new one.
RetryOutcome retry_inactive_after_401(const std::shared_ptr<app_state::AppState>& state,
                                      const std::shared_ptr<core_events::EventSink>& sink, const db::Pool& pool,
                                      std::int64_t company_id, std::uint64_t generation,
                                      sync::SubjectResults& results) {
    std::optional<sync::SyncContext> renewed;
    std::chrono::system_clock::time_point renewed_at{};
    bool persistent = false;
    const auto stale = [&](std::chrono::system_clock::time_point now) {
        // Strictly more than 60 seconds: a session renewed at 12:00:00 is still used at 12:01:00
        // and renewed again at 12:01:01.
        return now - renewed_at > std::chrono::seconds(60);
    };
    for (auto& [subject, result] : results) {
        if (!has_401(result)) continue;
        if (!renewed || stale(state->clock().now())) {
            // Checked before clear_session, so that a tick left over from the old environment does
            // not drop a session that belongs to the new one.
            if (!orch::generation_is_current(*state, generation)) return RetryEnvironmentSwitched{};
            const bool second = renewed.has_value();
            if (second)
                inactive_sync_logger()->info(
                    "bg sync (inactive {}): session renewed over a minute ago — renewing again before "
                    "retrying {}",
                    company_id, sync::short_label(subject));
            // The session must go before the context is prepared, since the aim is a new login and
            // not the token that just drew the 401.
            orch::clear_session(*state, company_id);
            auto fresh = prepare_sync_context_for_company(*state, company_id);
            if (!fresh) {
                // A persistent 401 already found on an earlier subject outranks the failed renewal
                // and is reported instead of it.
                if (persistent) return RetryCompleted{true};
                return RetryReauthFailed{fresh.error(), second};
            }
            // The preparation reads the environment current at that moment, so after a switch this
            // context would belong to another environment than the results gathered so far.
            if (!orch::generation_is_current(*state, generation)) return RetryEnvironmentSwitched{};
            renewed = std::move(*fresh);
            // Taken after the preparation, so the time spent logging in does not count towards the
            // 60 seconds.
            renewed_at = state->clock().now();
        }
        const sync::SyncRun run{.state = state, .context = *renewed, .pool = pool, .sink = sink};
        auto again = sync::sync_or_fallback(run, subject);
        // A limit leaves the function before `result` is overwritten, and the remaining subjects
        // are not tried.
        if (auto limited = pass_rate_limit(*state, again, company_id, generation)) {
            if (limited->error() == environment_switched_text) return RetryEnvironmentSwitched{};
            inactive_sync_logger()->warn("bg sync (inactive {}): KSeF 429 on the 401 retry — stopping", company_id);
            return RetryRateLimited{limited->error()};
        }
        result = std::move(again);
        if (has_401(result)) {
            // The age is measured again because the pass itself may have taken long. With a
            // renewal at 12:00:00, a 401 at 12:00:20 counts as persistent, while one at 12:03:00
            // may just be an expired session and stays an ordinary failure of this subject.
            if (stale(state->clock().now()))
                inactive_sync_logger()->warn(
                    "bg sync (inactive {}): 401 again on {} long after the re-auth — not judging the "
                    "token, the next cycle retries",
                    company_id, sync::short_label(subject));
            else
                persistent = true;
        }
    }
    return RetryCompleted{persistent};
}

// The failure of a context preparation or a subject lookup: a 429 block, an environment
// switch, or the company's failure.
Tick early_failure(app_state::AppState& state, const db::Pool& pool, core_events::EventSink& sink,
                   std::int64_t company_id, std::uint64_t generation, const std::optional<std::string>& fingerprint,
                   const std::string& error, bool may_be_rate_limit) {
    // Only the context preparation asks for this check. The order below matters: a limit or an
    // environment switch must return before record_inactive_failure, or it would be recorded as
    // the company's own failure.
    if (may_be_rate_limit) {
        if (auto outcome = orch::record_context_rate_limit(state, error, company_id, generation)) {
            if (const auto* blocked = std::get_if<orch::Blocked>(&*outcome))
                return std::unexpected(blocked->block.message);
            return switched();
        }
    }
    if (abort_if_env_switched(state, generation, company_id, error)) return switched();
    record_inactive_failure(state, pool, sink, error, company_id, fingerprint);
    return std::unexpected(error);
}

}  // namespace

// Builds what a pass needs in a fixed order: the client for the current environment, the company's
// access token, then the Ministry's key fetched through that client. The first failure ends it and
// comes back as text, which callers examine for a rate limit or a credential error.
util::Result<sync::SyncContext> prepare_sync_context_for_company(app_state::AppState& state, std::int64_t company_id) {
    const records::KsefEnvironment environment = state.environment.get();
    auto client = orch::ensure_ksef_client(state, environment);
    if (!client) return std::unexpected(client.error());
    auto token = orch::ensure_authenticated_for(state, company_id);
    if (!token) return std::unexpected(token.error());
    auto key = (*client)->fetch_mf_session_key();
    if (!key) {
        inactive_sync_logger()->error("bg sync (inactive {}): the Ministry's public key: {}", company_id,
                                      key.error().to_string());
        return std::unexpected(key.error().key_fetch_failure(sync::kKeyNeededFor));
    }
    return sync::SyncContext{
        .company_id = company_id, .access_token = *token, .client = *client, .mf_public_key = *key};
}

// Expects the company to be claimed already by run_background_sync_inactive. Returns early on each
// condition that makes the results unusable, and reaches the bookkeeping at the end only when none
// applied.
Tick run_background_sync_inactive_inner(const std::shared_ptr<app_state::AppState>& state,
                                        const std::shared_ptr<core_events::EventSink>& sink, std::int64_t company_id) {
    // Must be read before any other work, as a switch during the preparation would otherwise go
    // unnoticed.
    const std::uint64_t generation = state->environment_generation.load();
    const db::Pool pool = state->db();
    // Taken before the login, so that a credential failure is tied to the login data this tick
    // began with, even if the user changes it meanwhile.
    const auto fingerprint = ksef::credential_snapshot(pool, company_id);

    auto context = prepare_sync_context_for_company(*state, company_id);
    if (!context) return early_failure(*state, pool, *sink, company_id, generation, fingerprint, context.error(), true);
    if (!orch::generation_is_current(*state, generation)) {
        inactive_sync_logger()->info("bg sync (inactive {}): env switched during context preparation — aborting",
                                     company_id);
        return switched();
    }
    auto subjects = sync::sync_subjects_for_company(pool, company_id);
    if (!subjects)
        return early_failure(*state, pool, *sink, company_id, generation, fingerprint, subjects.error(), false);

    sync::SubjectResults results;
    const sync::SyncRun run{.state = state, .context = std::move(*context), .pool = pool, .sink = sink};
    for (const ksef::SubjectType subject : *subjects) {
        // At the process's end nothing of the tick is kept: the next start syncs it whole.
        if (state->ending().stop_requested()) {
            inactive_sync_logger()->info("bg sync (inactive {}): the process ends before the {} phase — stopping",
                                         company_id, sync::short_label(subject));
            return std::unexpected(std::string(app_state::kWorkEnded));
        }
        auto result = sync::sync_or_fallback(run, subject);
        if (auto limited = pass_rate_limit(*state, result, company_id, generation)) {
            if (limited->error() != environment_switched_text)
                inactive_sync_logger()->warn("bg sync (inactive {}): KSeF 429 on {} — stopping this tick", company_id,
                                             sync::short_label(subject));
            // Ends the whole tick, not just this subject. Results gathered so far are dropped and
            // the stamp stays as it was.
            return *limited;
        }
        results.emplace_back(subject, std::move(result));
        if (!orch::generation_is_current(*state, generation)) {
            inactive_sync_logger()->info("bg sync (inactive {}): env switched after {} phase — aborting", company_id,
                                         sync::short_label(subject));
            return switched();
        }
        // A pass can outlast the lease, so it is checked after each one, before another pass
        // starts without it.
        if (auto loss = state->sync_lease_loss(company_id)) {
            inactive_sync_logger()->error("bg sync (inactive {}): sync lease: {} after {} phase — aborting", company_id,
                                          app_state::to_string(*loss), sync::short_label(subject));
            return std::unexpected(lease_text(*loss));
        }
    }

    // Looked for only after all subjects had their first pass, so one retry round handles every
    // 401 of the tick.
    const auto first_401 = std::find_if(results.begin(), results.end(), [](const auto& p) { return has_401(p.second); });
    if (first_401 != results.end()) {
        inactive_sync_logger()->warn("bg sync (inactive {}): 401 detected — clearing session, full re-auth",
                                     company_id);
        // Copied now because the retry overwrites the results in place, and the first error is
        // still needed for the message if the login fails.
        const std::string original = first_401->second.error.value_or("(401 detail unavailable)");
        auto outcome = retry_inactive_after_401(state, sink, pool, company_id, generation, results);
        if (const auto* done = std::get_if<RetryCompleted>(&outcome); done && done->persistent_401) {
            const std::string message(persistent_401_text);
            // The switch is ruled out first: a 401 caused by changing environments must not be
            // recorded against the company's login data.
            if (abort_if_env_switched(*state, generation, company_id, message)) return switched();
            inactive_sync_logger()->error("bg sync (inactive {}): {}", company_id, message);
            record_inactive_failure(*state, pool, *sink, message, company_id, fingerprint);
            return std::unexpected(message);
        }
        if (const auto* limited = std::get_if<RetryRateLimited>(&outcome)) return std::unexpected(limited->text);
        if (std::holds_alternative<RetryEnvironmentSwitched>(outcome)) return switched();
        if (const auto* failed = std::get_if<RetryReauthFailed>(&outcome)) {
            // The renewed login makes requests of its own, so its failure may be a 429 and is
            // tested for that before it is judged as an authentication error.
            if (auto block = orch::record_context_rate_limit(*state, failed->text, company_id, generation)) {
                if (const auto* blocked = std::get_if<orch::Blocked>(&*block))
                    return std::unexpected(blocked->block.message);
                return switched();
            }
            if (abort_if_env_switched(*state, generation, company_id, failed->text)) return switched();
            // A later renewal that failed for a reason other than credentials is only logged, and
            // the tick goes on to its bookkeeping with the results it has. The subject that was
            // not retried keeps its 401, so a failure is still recorded below.
            if (failed->second_renewal && !ksef::classify_credential_error(failed->text)) {
                inactive_sync_logger()->warn(
                    "bg sync (inactive {}): renewing the session again failed: {} — the next cycle retries", company_id,
                    failed->text);
            } else {
                const std::string message =
                    fmt::format("KSeF: 401 on sync, re-auth also failed: {} (original: {})", failed->text, original);
                record_inactive_failure(*state, pool, *sink, message, company_id, fingerprint);
                return std::unexpected(message);
            }
        }
    }

    // Asked again because the 401 retries run further passes without checking the lease.
    if (auto loss = state->sync_lease_loss(company_id)) {
        inactive_sync_logger()->error("bg sync (inactive {}): sync lease: {} — aborting before bookkeeping", company_id,
                                      app_state::to_string(*loss));
        return std::unexpected(lease_text(*loss));
    }

    if (state->ending().stop_requested()) {
        inactive_sync_logger()->info("bg sync (inactive {}): the process ends — the tick is not recorded", company_id);
        return std::unexpected(std::string(app_state::kWorkEnded));
    }

    // Settle the company's sync error from this tick, unless the environment moved on.
    const auto first_failed = std::find_if(results.begin(), results.end(), [](const auto& p) { return p.second.error; });
    // The first failed subject in pass order speaks for the company. If the second and third both
    // failed, only the second one's text is recorded.
    const std::optional<std::string> failure =
        first_failed == results.end() ? std::nullopt : first_failed->second.error;
    if (!orch::generation_is_current(*state, generation)) {
        inactive_sync_logger()->info(
            "bg sync (inactive {}): tick landed after an environment switch — discarding it instead of "
            "touching sync_errors: {}",
            company_id, failure.value_or("(no subject error — the clear was discarded too)"));
        return switched();
    }
    // One failed subject is enough to record an error; the old one is cleared only when every
    // subject succeeded.
    if (failure)
        record_inactive_failure(*state, pool, *sink, *failure, company_id, fingerprint);
    else
        state->clear_sync_error(company_id);

    // Stamped even when subjects failed, so the time marks a tick that ran to its end and not a
    // full success. A failed write is only logged, as the synced data is already there.
    if (auto stamped = stamp_background_sync(pool, company_id, state->clock().now()); !stamped)
        inactive_sync_logger()->error("bg sync (inactive {}): failed to update last_background_sync_at: {}", company_id,
                                      stamped.error());

    auto combined = sync::combine_sync_results("KSeF bg sync (inactive)", results);
    // On this return the list of last failures is not written, while the sync error and the stamp
    // above stay.
    if (!combined) return combined;
    sync::record_last_sync_failures(pool, company_id, combined->failures);
    return combined;
}

util::Result<ksef_sync::SyncResult> run_background_sync_inactive(const std::shared_ptr<app_state::AppState>& state,
                                                                 const std::shared_ptr<core_events::EventSink>& sink,
                                                                 std::int64_t company_id) {
    // The inner tick needs the shared pointers, but the overload below hands out references. The
    // lambda therefore captures the pointers and ignores the references it is given.
    return run_background_sync_inactive(*state, *sink, company_id,
                                        [&](app_state::AppState&, core_events::EventSink&, std::int64_t id) {
                                            return run_background_sync_inactive_inner(state, sink, id);
                                        });
}

// Takes the tick as a parameter and adds only the claim around it, so whatever tick is passed in
// runs at most once at a time per company.
util::Result<ksef_sync::SyncResult> run_background_sync_inactive(app_state::AppState& state,
                                                                 core_events::EventSink& sink, std::int64_t company_id,
                                                                 const InactiveTick& tick) {
    // The insert tests and claims in one step. Looking first and inserting later would let two
    // callers both find the company free.
    const bool inserted = state.syncing_companies.write()->insert(company_id).second;
    if (!inserted) {
        inactive_sync_logger()->debug("bg sync (inactive {}): already in flight, skipping this tick", company_id);
        return std::unexpected(fmt::format("Sync dla firmy {} jest już w toku — pomijam.", company_id));
    }
    // The destructor releases the claim on every way out, exceptions included. It is declared
    // after the early return, so a skipped tick cannot remove the mark of the one still running.
    struct Clear {
        app_state::AppState& state;
        std::int64_t company_id;
        ~Clear() { state.clear_syncing(company_id); }
    } clear{state, company_id};
    return tick(state, sink, company_id);
}

void record_inactive_failure(app_state::AppState& state, const db::Pool& pool, core_events::EventSink& sink,
                             std::string_view message, std::int64_t company_id,
                             const std::optional<std::string>& credential_fingerprint) {
    // A failure taken as a credential error is kept there alone, and the plain sync error is
    // cleared so the company does not show both. Other failures become the sync error.
    if (ksef::note_credential_failure(pool, sink, company_id, message, credential_fingerprint)) {
        state.clear_sync_error(company_id);
        return;
    }
    state.record_sync_error(company_id, message);
}

// True tells the caller to return at once and leave the errors alone; `reason` is only logged, so
// the discarded failure can still be traced.
bool abort_if_env_switched(const app_state::AppState& state, std::uint64_t generation, std::int64_t company_id,
                           std::string_view reason) {
    if (state.environment_generation.load() == generation) return false;
    inactive_sync_logger()->info(
        "bg sync (inactive {}): tick landed after an environment switch — discarding it instead of "
        "touching sync_errors: {}",
        company_id, reason);
    return true;
}

}  // namespace fakton::background
