/*
 * Runs a synchronisation requested by a user, forward or backward, through one shared sequence.
 * The environment generation is read first and compared again after the lease is taken and after
 * the context is built, so work begun in one environment does not go on in another. The company's
 * lease is held through the subject loop until the failures are recorded. A rate limit met while
 * building the context becomes a recorded block, and later attempts are checked against such
 * blocks before they start.
 */
#include "ksef_sync/manual.hpp"

#include "app_state/app_state.hpp"
#include "ksef/error.hpp"
#include "ksef_send/rate_limit.hpp"
#include "ksef_send/session_services.hpp"
#include "ksef_sync/failures.hpp"
#include "ksef_sync/passes.hpp"
#include "util/log.hpp"
#include "whitelist/pass.hpp"

namespace fakton::ksef_sync {
namespace {

// These lines are logged under the commands' name, not under a ksef_sync one.
auto manual_logger() { return util::log::get("app_lib::commands::ksef"); }

}  // namespace

// Makes a single attempt and does not wait. An error of the attempt itself is passed on unchanged,
// while a lease held elsewhere becomes a message naming the holder.
util::Result<app_state::SyncLease> acquire_manual_lease(app_state::AppState& state, std::string_view label,
                                                        std::int64_t company_id) {
    auto attempt = state.try_acquire_lease(company_id);
    if (!attempt) return std::unexpected(attempt.error());
    if (attempt->acquired()) return std::move(*attempt).take_lease();
    const std::string holder = attempt->holder().to_string();
    manual_logger()->info("{}: pominięty — lease firmy {} trzyma {}", label, company_id, holder);
    return std::unexpected("Trwa synchronizacja w tle (" + holder + ")");
}

// The cause is recognised from the error text, so the text of prepare_sync_context must reach this
// point unaltered. The result is the context, the message of a recorded block, the original error,
// or env_changed_text when the generation no longer matches.
util::Result<SyncContext> prepare_sync_context_or_rate_limit(std::int64_t company_id, std::uint64_t generation,
                                                             app_state::AppState& state) {
    auto context = prepare_sync_context(state);
    if (context) return context;
    const std::string& e = context.error();
    if (ksef::KsefError::rate_limit_retry_after(e)) {
        // The context is prepared without naming a company, so the one to be blocked is looked up
        // instead of assuming company_id.
        const std::int64_t blocked = ksef_send::rate_limit_attribution_company(state, company_id);
        auto outcome = ksef_send::record_context_rate_limit(state, e, blocked, generation);
        // If the block cannot be recorded, the caller still gets the original rate limit error,
        // not the recording error.
        if (!outcome) return std::unexpected(e);
        if (const auto* recorded = std::get_if<ksef_send::Blocked>(&*outcome))
            return std::unexpected(recorded->block.message);
        return std::unexpected(std::string(env_changed_text));
    }
    // A failure counts as an error only while the generation is current. After a switch it
    // concerns the previous environment, so it is logged as information and the user is told about
    // the switch.
    if (ksef_send::generation_is_current(state, generation)) {
        manual_logger()->error("KSeF sync: nie udało się przygotować kontekstu synchronizacji: {}", e);
        return std::unexpected(e);
    }
    manual_logger()->info(
        "KSeF sync: context failure for company {} landed after an environment switch — aborting instead of "
        "reporting it: {}",
        company_id, e);
    return std::unexpected(std::string(env_changed_text));
}

namespace {

util::Result<ksef_sync::SyncResult> sync_locally(const std::shared_ptr<core_events::EventSink>& sink,
                                                 const std::shared_ptr<app_state::AppState>& state,
                                                 Direction direction) {
    const std::string_view label = direction == Direction::Forward ? "KSeF sync" : "KSeF backward sync";
    // Must be read before the company and everything else: if it is 4 here and 5 at a later check,
    // the switch is noticed. Read later, it could already be 5 and hide the switch.
    const std::uint64_t generation = state->environment_generation.load();
    auto company = state->require_company_id();
    if (!company) return std::unexpected(company.error());
    const std::int64_t c = *company;
    // Checked before the lease, so a blocked company costs neither a lease nor a context.
    if (auto blocked = ksef_send::rate_limit_block_message(*state, c, ksef::sync_groups)) {
        manual_logger()->info("KSeF sync: pominięty — trwa blokada 429 dla firmy {}", c);
        return std::unexpected(*blocked);
    }
    auto lease = acquire_manual_lease(*state, label, c);
    if (!lease) return std::unexpected(lease.error());
    if (!ksef_send::generation_is_current(*state, generation)) {
        std::move(*lease).release();
        return std::unexpected(std::string(env_changed_text));
    }
    auto context = prepare_sync_context_or_rate_limit(c, generation, *state);
    if (!context) return std::unexpected(context.error());
    // The lease covers company c only. If the active company changed while the context was being
    // built, going on would synchronise a company whose lease is not held here.
    if (context->company_id != c) {
        manual_logger()->info("KSeF sync: przerwany — aktywna firma zmieniła się z {} na {}", c, context->company_id);
        std::move(*lease).release();
        return std::unexpected("Synchronizacja przerwana — zmieniono firmę");
    }
    if (!ksef_send::generation_is_current(*state, generation)) return std::unexpected(std::string(env_changed_text));
    // Repeated because a block may have been recorded since the first check, while the lease and
    // the context were being obtained.
    if (auto blocked = ksef_send::rate_limit_block_message(*state, c, ksef::sync_groups)) {
        manual_logger()->info("KSeF sync: pominięty — trwa blokada 429 dla firmy {}", c);
        return std::unexpected(*blocked);
    }
    const db::Pool pool = state->db();
    auto subjects = sync_subjects_for_company(pool, c);
    if (!subjects) return std::unexpected(subjects.error());
    // The context is moved into the run, so it must not be read after this line.
    const SyncRun run{.state = state, .context = std::move(*context), .pool = pool, .sink = sink};
    auto pairs = run_subject_sync_loop(run, generation, label, *subjects, direction);
    if (!pairs) return std::unexpected(subject_loop_abort_message(pairs.error()));
    // Comes before the results are combined, because combining may return an error and the
    // availability tracking would then miss this run.
    ksef_send::track_ksef_sync_availability(*pairs, *state, *sink);
    auto result = combine_sync_results(label, *pairs);
    if (!result) return std::unexpected(result.error());
    // Reached only when combining succeeded; after an earlier return this function leaves the last
    // recorded failures as they were.
    record_last_sync_failures(pool, c, result->failures);
    // Released after the failures are written, so another sync that needs this lease cannot record
    // its own in between.
    std::move(*lease).release();
    // The automatic whitelist pass over the received invoices' accounts, about 45 s later.
    if (direction == Direction::Forward) whitelist::pass::schedule_pass(state, sink);
    return result;
}

}  // namespace

util::Result<ksef_sync::SyncResult> sync_invoices_locally(const std::shared_ptr<core_events::EventSink>& sink,
                                                          const std::shared_ptr<app_state::AppState>& state) {
    return sync_locally(sink, state, Direction::Forward);
}

util::Result<ksef_sync::SyncResult> sync_older_invoices_locally(const std::shared_ptr<core_events::EventSink>& sink,
                                                                const std::shared_ptr<app_state::AppState>& state) {
    return sync_locally(sink, state, Direction::Backward);
}

}  // namespace fakton::ksef_sync
