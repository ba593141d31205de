#pragma once

// The three events with which the automatic sync loop reports each company's run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ksef_sync/sync_result.hpp"
#include "background/outcome.hpp"
#include "app_state/lease.hpp"
#include "records/json_record.hpp"

namespace fakton::core_events {
class EventSink;
}

namespace fakton::background {

// Payload of "ksef:background-sync-started".
struct BackgroundSyncStarted {
    std::int64_t company_id = 0;
    bool operator==(const BackgroundSyncStarted&) const = default;

    static const records::RecordSpec<BackgroundSyncStarted>& json_spec();
};

// Payload of "ksef:background-sync-done": the result's keys stand in the same object.
// `requested` marks the first answer to an explicit request for the company; `aborted`
// says why the run stopped early or did not start, and then the result is empty; `deferred`
// marks a requested run that did not start now but is kept for a later pass.
struct BackgroundSyncDone {
    std::int64_t company_id = 0;
    ksef_sync::SyncResult result;
    bool requested = false;
    std::optional<std::string> aborted;
    bool deferred = false;
    bool operator==(const BackgroundSyncDone&) const = default;

    static const records::RecordSpec<BackgroundSyncDone>& json_spec();
};

// Payload of "ksef:background-sync-error".
struct BackgroundSyncError {
    std::int64_t company_id = 0;
    std::string message;  // one Polish sentence
    bool requested = false;
    bool operator==(const BackgroundSyncError&) const = default;

    static const records::RecordSpec<BackgroundSyncError>& json_spec();
};

namespace texts {
inline constexpr std::string_view environment_switched = "Synchronizacja przerwana — zmieniono środowisko";
inline constexpr std::string_view company_switched = "Synchronizacja przerwana — zmieniono firmę";
inline constexpr std::string_view lease_taken_over = "Synchronizacja przerwana — firmę synchronizuje teraz inny proces";
inline constexpr std::string_view lease_unconfirmed =
    "Synchronizacja przerwana — baza danych jest chwilowo zajęta. Spróbuj ponownie za chwilę.";
inline constexpr std::string_view lease_disk_full =
    "Synchronizacja przerwana — na dysku zabrakło miejsca na zapis bazy danych. Zwolnij miejsce na dysku i spróbuj "
    "ponownie.";
inline constexpr std::string_view not_on_background_list =
    "Firma nie jest już obsługiwana przez pracę w tle (brak danych logowania KSeF, wyłączona praca w tle albo "
    "zapisany błąd danych logowania); synchronizacja nie została wykonana.";
}  // namespace texts

// Whole minutes of a rate-limit wait, rounded up and never below 1.
std::uint64_t rate_limit_minutes(std::uint64_t seconds);
// "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. {} min."
std::string rate_limit_text(std::uint64_t seconds);
// What a lost lease aborted with.
std::string_view lease_loss_text(app_state::LeaseLoss loss);

// Why a run of the active company stopped early; none for a completed or failed run.
std::optional<std::string> abort_reason(const BgSyncOutcome& outcome);

// Why an explicitly requested sync did not start.
struct DeferredByRateLimit {
    std::uint64_t seconds = 0;
};
struct DeferredByLeaseHolder {
    app_state::LeaseHolder holder;
};
struct DeferredByLeaseCheck {
    std::string error;
};
using DeferralReason = std::variant<DeferredByRateLimit, DeferredByLeaseHolder, DeferredByLeaseCheck>;
std::string deferral_text(const DeferralReason& reason);

// "ksef:background-sync-done" for a completed run.
void emit_done(core_events::EventSink& sink, std::int64_t company_id, const ksef_sync::SyncResult& result,
               bool requested);
// "ksef:background-sync-done" with an empty result and the reason in "aborted".
void emit_aborted(core_events::EventSink& sink, std::int64_t company_id, std::string_view reason, bool requested);
// "ksef:background-sync-done" of a requested run kept for a later pass: the reason in "aborted",
// "deferred" true.
void emit_deferred(core_events::EventSink& sink, std::int64_t company_id, std::string_view reason);
void emit_started(core_events::EventSink& sink, std::int64_t company_id);
void emit_error(core_events::EventSink& sink, std::int64_t company_id, std::string_view message, bool requested);

}  // namespace fakton::background
