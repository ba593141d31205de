/*
 * Turns what happened to a company's background sync into Polish sentences and sends it to the
 * event sink as a payload. Completed, aborted and deferred runs all go out under the same done
 * event and are told apart by the payload's fields, not by the event name. Starting and failing
 * have events of their own. The specs at the end fix the JSON keys of the payloads.
 */
#include "background/sync_events.hpp"

#include <spdlog/fmt/fmt.h>

#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"

namespace fakton::background {

std::uint64_t rate_limit_minutes(std::uint64_t seconds) {
    // Rounding up by the remainder, instead of adding 59 first, cannot overflow for huge values.
    // 60 gives 1, 61 gives 1 + 1 = 2.
    const std::uint64_t minutes = seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
    // Only a wait of 0 seconds arrives here as 0; it is told as 1 minute.
    return minutes == 0 ? 1 : minutes;
}

std::string rate_limit_text(std::uint64_t seconds) {
    return fmt::format("KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. {} min.",
                       rate_limit_minutes(seconds));
}

std::string_view lease_loss_text(app_state::LeaseLoss loss) {
    switch (loss) {
        case app_state::LeaseLoss::TakenOver:
            return texts::lease_taken_over;
        case app_state::LeaseLoss::Unconfirmed:
            return texts::lease_unconfirmed;
        case app_state::LeaseLoss::DiskFull:
            return texts::lease_disk_full;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new enumerator lacks a case.
    return texts::lease_taken_over;
}

std::optional<std::string> abort_reason(const BgSyncOutcome& outcome) {
    using O = BgSyncOutcome;
    return std::visit(
        [](const auto& v) -> std::optional<std::string> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, O::EnvironmentSwitched>) return std::string(texts::environment_switched);
            if constexpr (std::is_same_v<T, O::CompanyChanged>) return std::string(texts::company_switched);
            if constexpr (std::is_same_v<T, O::LeaseLost>) return std::string(lease_loss_text(v.loss));
            if constexpr (std::is_same_v<T, O::RateLimited>) return rate_limit_text(v.seconds);
            // Alternatives without a branch end here, so one added to the outcome compiles and
            // gives no reason until it gets its own branch.
            return std::nullopt;
        },
        outcome.value);
}

std::string deferral_text(const DeferralReason& reason) {
    return std::visit(
        [](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            // The final else takes whatever is left, so a new deferral type compiles only if it
            // has a formattable `error`, and would then get the lease-check text.
            if constexpr (std::is_same_v<T, DeferredByRateLimit>)
                return fmt::format("Synchronizacja odłożona; KSeF ograniczył liczbę zapytań. Kolejna synchronizacja "
                                   "możliwa za ok. {} min. Praca w tle uruchomi ją sama po tym czasie.",
                                   rate_limit_minutes(r.seconds));
            else if constexpr (std::is_same_v<T, DeferredByLeaseHolder>)
                return fmt::format("Synchronizacja odłożona; firmę synchronizuje teraz {}. Zlecona synchronizacja "
                                   "ruszy, gdy ten przebieg się skończy.",
                                   r.holder.to_string());
            else
                return fmt::format("Synchronizacja odłożona; nie udało się sprawdzić blokady synchronizacji w bazie "
                                   "danych ({}). Praca w tle spróbuje ponownie w następnym przebiegu.",
                                   r.error);
        },
        reason);
}

void emit_done(core_events::EventSink& sink, std::int64_t company_id, const ksef_sync::SyncResult& result,
               bool requested) {
    sink.emit(records::Event::KsefBackgroundSyncDone,
              core_events::to_payload(BackgroundSyncDone{company_id, result, requested, std::nullopt}));
}

void emit_aborted(core_events::EventSink& sink, std::int64_t company_id, std::string_view reason, bool requested) {
    sink.emit(records::Event::KsefBackgroundSyncDone,
              core_events::to_payload(BackgroundSyncDone{company_id, {}, requested, std::string(reason)}));
}

void emit_deferred(core_events::EventSink& sink, std::int64_t company_id, std::string_view reason) {
    // The values follow the field order: `requested` is fixed to true, since only requested runs
    // are deferred, and the last true sets `deferred`, which emit_aborted leaves at false.
    sink.emit(records::Event::KsefBackgroundSyncDone,
              core_events::to_payload(BackgroundSyncDone{company_id, {}, true, std::string(reason), true}));
}

void emit_started(core_events::EventSink& sink, std::int64_t company_id) {
    sink.emit(records::Event::KsefBackgroundSyncStarted, core_events::to_payload(BackgroundSyncStarted{company_id}));
}

void emit_error(core_events::EventSink& sink, std::int64_t company_id, std::string_view message, bool requested) {
    sink.emit(records::Event::KsefBackgroundSyncError,
              core_events::to_payload(BackgroundSyncError{company_id, std::string(message), requested}));
}

const records::RecordSpec<BackgroundSyncStarted>& BackgroundSyncStarted::json_spec() {
    using records::field;
    // A function-local static is built once, at the first call, even when several threads race for
    // it, so later calls return a reference to the same spec.
    static const auto spec = records::record_spec<BackgroundSyncStarted>(
        "BackgroundSyncStarted", field("company_id", &BackgroundSyncStarted::company_id));
    return spec;
}

const records::RecordSpec<BackgroundSyncDone>& BackgroundSyncDone::json_spec() {
    using records::field;
    using Self = BackgroundSyncDone;
    // `flatten` puts the result's keys beside these, so none of them may be named `company_id`,
    // `requested`, `aborted` or `deferred`. The predicate skips `deferred` while it is false, so
    // the key appears for deferred runs only.
    static const auto spec = records::record_spec<Self>(
        "BackgroundSyncDone", field("company_id", &Self::company_id), records::flatten(&Self::result),
        field("requested", &Self::requested).or_default(), field("aborted", &Self::aborted),
        field("deferred", &Self::deferred).or_default().skip_if([](const bool& deferred) { return !deferred; }));
    return spec;
}

const records::RecordSpec<BackgroundSyncError>& BackgroundSyncError::json_spec() {
    using records::field;
    using Self = BackgroundSyncError;
    static const auto spec = records::record_spec<Self>(
        "BackgroundSyncError", field("company_id", &Self::company_id), field("message", &Self::message),
        field("requested", &Self::requested).or_default());
    return spec;
}

}  // namespace fakton::background
