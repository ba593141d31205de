/*
 * Runs one synchronisation pass per subject, in the order given, and folds the outcomes into a
 * single result. The loop collects a (subject, result) pair for each finished pass, hands the
 * whole set to a 401 retry, and returns it for combine_sync_results to sum up. Process end, an
 * environment switch, a rate limit, a refused key or a lost lease ends the loop with a
 * SubjectLoopAbort, and the pairs gathered so far are dropped. Any other error of a pass stays
 * inside its pair, so the remaining subjects still run.
 */
#include "app_state/app_state.hpp"
#include "ksef/error.hpp"
#include "ksef_sync/sync_result.hpp"
#include "ksef_send/session_services.hpp"
#include "ksef_send/sync_401.hpp"
#include "ksef_sync/failures.hpp"
#include "ksef_sync/passes.hpp"
#include "util/log.hpp"

namespace fakton::ksef_sync {
namespace {

auto subject_loop_logger() { return util::log::get("app_lib::ksef::orchestration::subject_sync"); }

// Compares for inequality with the number the caller passed in, so any change of the counter since
// then counts as a switch.
bool generation_moved(const app_state::AppState& state, std::uint64_t generation) {
    return state.environment_generation.load() != generation;
}

// The block recorded for a rate-limited pass, the environment switch that discarded it, or
// nothing to record.
std::optional<SubjectLoopAbort> rate_limit_abort(const SyncRun& run, const SubjectSyncResult& result,
                                                 std::uint64_t generation) {
    // Called for every pass, rate-limited or not: an empty outcome is the normal case and lets the
    // loop go on.
    auto outcome =
        ksef_send::handle_rate_limit(*run.state, result.retry_after_secs, result.rate_group,
                                                run.context.company_id, generation);
    if (!outcome) return std::nullopt;
    if (const auto* blocked = std::get_if<ksef_send::Blocked>(&*outcome))
        return SubjectLoopAbort{SubjectLoopAbort::RateLimit{blocked->block}};
    // Whatever is not Blocked is reported as an environment switch, so a further alternative in
    // the outcome would need its own branch here.
    return SubjectLoopAbort{SubjectLoopAbort::EnvironmentChanged{}};
}

// The send pipeline's abort in the loop's own terms (it has no lease loss).
SubjectLoopAbort from_orchestration(ksef_send::SubjectLoopAbort abort) {
    // The visitor takes the abort as an rvalue, so the block or the message is moved out and the
    // argument must not be read afterwards. The last branch catches every remaining alternative
    // and needs a `message` member; an added alternative that has one would turn into Failed
    // without a compile error.
    return std::visit(
        [](auto&& reason) -> SubjectLoopAbort {
            using R = std::decay_t<decltype(reason)>;
            if constexpr (std::is_same_v<R, ksef_send::SubjectLoopAbort::EnvironmentChanged>)
                return SubjectLoopAbort{SubjectLoopAbort::EnvironmentChanged{}};
            else if constexpr (std::is_same_v<R, ksef_send::SubjectLoopAbort::RateLimit>)
                return SubjectLoopAbort{SubjectLoopAbort::RateLimit{std::move(reason.block)}};
            else
                return SubjectLoopAbort{SubjectLoopAbort::Failed{std::move(reason.message)}};
        },
        std::move(abort.value));
}

// Renews the session once and runs the passes that met a 401 again.
std::expected<SubjectResults, SubjectLoopAbort> retry_on_401(const SyncRun& run, SubjectResults pairs,
                                                             Direction direction, std::string_view label,
                                                             std::uint64_t generation) {
    // The pairs are moved in and come back through the returned variant, so `pairs` holds nothing
    // usable after this call. The first callback must pick the same direction as the loop did, or
    // a repeated pass would cover the other range.
    auto retried = ksef_send::maybe_retry_on_401(
        std::move(pairs), label, *run.sink, run.context.company_id, generation, *run.state,
        // Each export order takes the session's current token, so a pass run again uses the renewed one.
        [&](ksef::SubjectType subject) {
            return direction == Direction::Forward ? sync_or_fallback(run, subject)
                                                   : backward_sync_or_fallback(run, subject);
        },
        [](ksef::SubjectType subject) { return short_label(subject); });
    if (auto* abort = std::get_if<ksef_send::SubjectLoopAbort>(&retried))
        return std::unexpected(from_orchestration(std::move(*abort)));
    return std::get<SubjectResults>(std::move(retried));
}

}  // namespace

std::expected<SubjectResults, SubjectLoopAbort> run_subject_sync_loop(const SyncRun& run, std::uint64_t generation,
                                                                      std::string_view label,
                                                                      const std::vector<ksef::SubjectType>& subjects,
                                                                      Direction direction) {
    const std::int64_t company_id = run.context.company_id;
    SubjectResults pairs;
    pairs.reserve(subjects.size());
    for (ksef::SubjectType subject : subjects) {
        // Checked before each pass so that no new exchange starts once the process is ending.
        if (run.state->ending().stop_requested()) {
            subject_loop_logger()->info("{}: the process ends before the {} phase — stopping", label,
                                        short_label(subject));
            return std::unexpected(SubjectLoopAbort{SubjectLoopAbort::Failed{std::string(app_state::kWorkEnded)}});
        }
        SubjectSyncResult result =
            direction == Direction::Forward ? sync_or_fallback(run, subject) : backward_sync_or_fallback(run, subject);
        // The end cut the phase short (a reply in flight, a wait): its failure is no failure of
        // KSeF's, and the next start does the phase again.
        if (run.state->ending().stop_requested()) {
            subject_loop_logger()->info("{}: the process ends during the {} phase — stopping", label,
                                        short_label(subject));
            return std::unexpected(SubjectLoopAbort{SubjectLoopAbort::Failed{std::string(app_state::kWorkEnded)}});
        }
        // Comes after the check for the process end, so a pass cut short records no block, and
        // before the pair is stored, so a rate-limited pass leaves the loop instead of reaching
        // the 401 retry.
        if (auto abort = rate_limit_abort(run, result, generation)) {
            if (std::holds_alternative<SubjectLoopAbort::RateLimit>(abort->reason))
                subject_loop_logger()->warn("{}: KSeF 429 on {} — stopping the subject loop", label,
                                            short_label(subject));
            return std::unexpected(std::move(*abort));
        }
        // A key KSeF refused again after its list was read anew would refuse the next
        // subject's export the same way: the loop stops once, with that sentence.
        if (result.error && ksef::KsefError::is_key_refusal_message(*result.error)) {
            subject_loop_logger()->warn("{}: KSeF refuses the Ministry's key on {} — stopping the subject loop", label,
                                        short_label(subject));
            return std::unexpected(SubjectLoopAbort{SubjectLoopAbort::Failed{*result.error}});
        }
        // Moves the result away: every check that reads `result` has to stay above this line.
        pairs.emplace_back(subject, std::move(result));
        // Looked at after each pass, since the environment can change while one runs; the results
        // gathered under the earlier generation are then discarded. It precedes the lease check,
        // so when both hold the switch is what gets reported.
        if (generation_moved(*run.state, generation)) {
            subject_loop_logger()->info("{}: environment switched after the {} phase — aborting", label,
                                        short_label(subject));
            return std::unexpected(SubjectLoopAbort{SubjectLoopAbort::EnvironmentChanged{}});
        }
        if (auto loss = sync_lease_loss(*run.state, company_id)) {
            subject_loop_logger()->error("{}: sync lease of company {}: {} after the {} phase — aborting", label,
                                         company_id, app_state::to_string(*loss), short_label(subject));
            return std::unexpected(SubjectLoopAbort{SubjectLoopAbort::LeaseLost{*loss}});
        }
    }
    // Runs once after all subjects, also when no pass failed or the subject list was empty.
    auto retried = retry_on_401(run, std::move(pairs), direction, label, generation);
    if (!retried) return std::unexpected(std::move(retried.error()));
    pairs = std::move(*retried);
    // The retry may run passes again, so the generation and the lease are checked anew before the
    // pairs are returned.
    if (generation_moved(*run.state, generation)) {
        subject_loop_logger()->info("{}: environment switched during the 401 retry phase — aborting", label);
        return std::unexpected(SubjectLoopAbort{SubjectLoopAbort::EnvironmentChanged{}});
    }
    if (auto loss = sync_lease_loss(*run.state, company_id)) {
        subject_loop_logger()->error("{}: sync lease of company {}: {} during the 401 retry phase — aborting", label,
                                     company_id, app_state::to_string(*loss));
        return std::unexpected(SubjectLoopAbort{SubjectLoopAbort::LeaseLost{*loss}});
    }
    return pairs;
}

// Fails only when every pass failed. With two subjects and one error the result is a success that
// carries the error among its failures and warnings; with two errors it is an error with both
// texts.
util::Result<ksef_sync::SyncResult> combine_sync_results(std::string_view label, const SubjectResults& pairs) {
    // The emptiness test is needed because std::all_of is true for an empty range: no passes would
    // otherwise count as all failed, with an empty message.
    const bool all_failed = !pairs.empty() && std::all_of(pairs.begin(), pairs.end(), [](const auto& pair) {
        return pair.second.error.has_value();
    });
    if (all_failed) {
        // Joins the errors in pass order, as in "A: first; B: second" for subjects labelled A and
        // B.
        std::string text;
        for (const auto& [subject, result] : pairs) {
            if (!text.empty()) text += "; ";
            // NOLINTNEXTLINE(bugprone-unchecked-optional-access): all_failed: each has its error
            text += std::string(short_label(subject)) + ": " + *result.error;
        }
        return std::unexpected(text);
    }
    auto result = ksef_sync::SyncResult::from_subject_results(pairs);
    subject_loop_logger()->info("{} complete: {} new, {} updated, {} skipped, {} failed, {} warnings, floor_reached={}",
                                label, result.new_invoices, result.updated_invoices, result.skipped_duplicates,
                                result.failed_invoices, result.warnings.size(), result.ksef_floor_reached);
    return result;
}

}  // namespace fakton::ksef_sync

namespace fakton::ksef_sync {

// Two walks over the pairs put the pass-level errors ahead of the failures recorded within the
// passes.
SyncResult SyncResult::from_subject_results(const fakton::ksef_sync::SubjectResults& pairs) {
    using namespace fakton::ksef_sync;
    SyncResult out;
    for (const auto& [subject, result] : pairs) {
        if (!result.error) continue;
        // The first match wins: a retry delay means a rate limit even if the outage flag is set
        // too, and the error text is classified only when neither is present.
        const RetryCause cause = result.retry_after_secs ? RetryCause::RateLimit
                                 : result.ksef_outage    ? RetryCause::KsefOutage
                                                         : retry_cause_of_error(*result.error);
        out.failures.push_back(failure::technical(
            "Synchronizacja " + std::string(range_label(subject)) + " nie powiodła się.", cause, *result.error));
    }
    // Failed passes are summed too, so what they stored before the error still counts: 3 new from
    // one pass and 2 from a failed one give 5.
    for (const auto& [subject, result] : pairs) {
        out.failures.insert(out.failures.end(), result.failures.begin(), result.failures.end());
        out.new_invoices += result.new_invoices;
        out.updated_invoices += result.updated_invoices;
        out.skipped_duplicates += result.skipped_duplicates;
        out.failed_invoices += result.failed_invoices;
    }
    // One warning per failure in the same order, so this has to follow both walks.
    for (const auto& failure : out.failures) out.warnings.push_back(summary_line(failure));
    // A single pass short of the floor keeps the flag false, and so does an empty set of pairs.
    out.ksef_floor_reached = !pairs.empty() && std::all_of(pairs.begin(), pairs.end(), [](const auto& pair) {
        return pair.second.floor_reached;
    });
    out.authenticated = true;
    return out;
}

}  // namespace fakton::ksef_sync
