/*
 * Runs one background sync of the active company and reduces its possible endings to a
 * BgSyncOutcome. The context is prepared from the application state, not from the given company
 * id, so the code checks afterwards that environment and company are still the ones it was called
 * for. Then come the rate-limit check, the subject lookup, the forward sync of the subjects and
 * the combining of their results. Most errors are compared with the generation noted at the start,
 * so that a failure caused by an environment switch is returned as a switch.
 */
#include "background/background_sync.hpp"

#include <spdlog/spdlog.h>

#include "app_state/app_state.hpp"
#include "core_events/sinks.hpp"
#include "ksef/error.hpp"
#include "ksef_send/rate_limit.hpp"
#include "ksef_send/session_services.hpp"
#include "ksef_sync/failures.hpp"
#include "ksef_sync/passes.hpp"
#include "ksef_sync/types.hpp"
#include "util/log.hpp"

namespace fakton::background {
namespace {

namespace sync = ksef_sync;
namespace orch = ksef_send;

std::shared_ptr<util::log::Logger> background_sync_logger() {
    return util::log::get("app_lib::ksef::orchestration::background_sync");
}

constexpr std::string_view label = "KSeF background sync";

std::string id_or_none(std::optional<std::int64_t> id) { return id ? std::to_string(*id) : std::string("None"); }

// Sends the event and returns the outcome together, so both carry the same number of seconds.
BgSyncOutcome rate_limited(core_events::EventSink& sink, std::uint64_t seconds, ksef::RateGroup group) {
    orch::emit_rate_limited(sink, seconds, group);
    return {BgSyncOutcome::RateLimited{seconds}};
}

// Sorts a failed context preparation: a rate limit first, because it must be recorded even if the
// company changed, then an environment switch, then a company change. Just an error with the same
// environment and company is returned as Failed.
BgSyncOutcome context_failure(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id,
                              std::uint64_t generation, const std::string& error) {
    const auto active = state.company_id();
    if (ksef::KsefError::rate_limit_retry_after(error)) {
        std::int64_t charged = company_id;
        if (active) {
            // The context is built for whichever company is active, so the back-off belongs to
            // that one: called for 3 while 5 is now active, it is charged to 5.
            charged = *active;
        } else {
            background_sync_logger()->error(
                "KSeF sync context failed with no active company — attributing the failure to company {}", company_id);
        }
        if (active && *active != company_id)
            background_sync_logger()->warn(
                "bg sync: active company changed from {} to {} during context preparation — any 429 "
                "back-off is charged to {}",
                company_id, *active, *active);
        auto outcome = orch::record_context_rate_limit(state, error, charged, generation);
        // If the limit cannot be recorded, the original error is returned, not the recording's.
        if (!outcome) return {BgSyncOutcome::Failed{error}};
        if (const auto* blocked = std::get_if<orch::Blocked>(&*outcome))
            return rate_limited(sink, blocked->block.retry_after_secs, blocked->block.group);
        return {BgSyncOutcome::EnvironmentSwitched{}};
    }
    // Must precede the company check, since an environment switch may change the active company
    // too.
    if (!orch::generation_is_current(state, generation)) {
        background_sync_logger()->info(
            "bg sync: context failure for company {} landed after an environment switch — aborting "
            "instead of reporting it: {}",
            company_id, error);
        return {BgSyncOutcome::EnvironmentSwitched{}};
    }
    if (active && *active == company_id) return {BgSyncOutcome::Failed{error}};
    background_sync_logger()->info(
        "bg sync: context failure for company {} landed after a company switch — aborting instead of "
        "reporting it: {}",
        company_id, error);
    return {BgSyncOutcome::CompanyChanged{}};
}

}  // namespace

BgSyncOutcome run_background_sync(const std::shared_ptr<app_state::AppState>& state,
                                  const std::shared_ptr<core_events::EventSink>& sink, std::int64_t company_id) {
    const std::uint64_t generation = state->environment_generation.load();
    auto context = sync::prepare_sync_context(*state);
    if (!context) return context_failure(*state, *sink, company_id, generation, context.error());
    if (!orch::generation_is_current(*state, generation)) {
        background_sync_logger()->info("Environment switched during background sync context preparation — aborting");
        return {BgSyncOutcome::EnvironmentSwitched{}};
    }
    const auto active = state->company_id();
    // Both are compared: the context may have been built for another company, or the active one
    // may have changed after it was built.
    if (context->company_id != company_id || !active || *active != company_id) {
        background_sync_logger()->info(
            "bg sync: active company changed from {} to {} during context preparation — aborting, the "
            "next poll re-enumerates",
            company_id, id_or_none(active));
        return {BgSyncOutcome::CompanyChanged{}};
    }
    if (auto block = orch::nip_rate_limit_block(*state, company_id, ksef::sync_groups)) {
        // Rounded up, so 0.2 s left is reported as 1 s and not as 0.
        const auto seconds = static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(block->left).count());
        background_sync_logger()->info("bg sync: company {} blocked by KSeF 429 — skipping this tick", company_id);
        return rate_limited(*sink, seconds, block->group);
    }
    const db::Pool pool = state->db();
    auto subjects = sync::sync_subjects_for_company(pool, company_id);
    if (!subjects) {
        if (!orch::generation_is_current(*state, generation)) {
            background_sync_logger()->info("Environment switched during background sync subject lookup — aborting");
            return {BgSyncOutcome::EnvironmentSwitched{}};
        }
        return {BgSyncOutcome::Failed{subjects.error()}};
    }
    // The context is moved into the run and must not be used after this line.
    const sync::SyncRun run{.state = state, .context = std::move(*context), .pool = pool, .sink = sink};
    auto pairs = sync::run_subject_sync_loop(run, generation, label, *subjects, sync::Direction::Forward);
    if (!pairs) {
        return std::visit(
            [&](const auto& v) -> BgSyncOutcome {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, sync::SubjectLoopAbort::EnvironmentChanged>)
                    return {BgSyncOutcome::EnvironmentSwitched{}};
                else if constexpr (std::is_same_v<T, sync::SubjectLoopAbort::LeaseLost>)
                    return {BgSyncOutcome::LeaseLost{v.loss}};
                else if constexpr (std::is_same_v<T, sync::SubjectLoopAbort::RateLimit>)
                    return rate_limited(*sink, v.block.retry_after_secs, v.block.group);
                else
                    return {BgSyncOutcome::Failed{v.message}};
            },
            pairs.error().reason);
    }
    // Works on the separate subject results, so it comes before combining, which may turn them
    // into a single error.
    orch::track_ksef_sync_availability(*pairs, *state, *sink);
    auto result = sync::combine_sync_results(label, *pairs);
    if (!result) {
        // Errors after a switch may merely reflect the old environment's work being cut off, so
        // they are not reported as a failed sync.
        if (!orch::generation_is_current(*state, generation)) {
            background_sync_logger()->info("Environment switched during background sync — aborting");
            return {BgSyncOutcome::EnvironmentSwitched{}};
        }
        return {BgSyncOutcome::Failed{result.error()}};
    }
    // Uses the pool taken before the loop, so the failures are stored where the sync did its work;
    // the result is moved out afterwards.
    sync::record_last_sync_failures(pool, company_id, result->failures);
    return {BgSyncOutcome::Synced{std::move(*result)}};
}

}  // namespace fakton::background
