#pragma once

// The records a synchronisation works with: subject types with their Polish labels, the
// direction a download gives its invoices, the outcome of one pass, a rate-limit block and
// the reasons a subject loop stops early.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app_state/lease.hpp"
#include "ksef/rate_group.hpp"
#include "ksef/sync_failures.hpp"
#include "ksef/types.hpp"
#include "ksef_send/rate_limit.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::ksef_sync {

// "Subject1", "Subject2", "Subject3".
std::string_view display(ksef::SubjectType subject);
// "wystawione", "otrzymane", "jednostka (Podmiot3)".
std::string_view short_label(ksef::SubjectType subject);
// "faktur wystawionych", "faktur otrzymanych", "faktur jednostki (Podmiot3)".
std::string_view range_label(ksef::SubjectType subject);

// Every invoice of the package has one direction, or (Subject3) each is classed on its own
// against the company's NIP.
struct ChunkDirection {
    struct Fixed {
        bool received = false;
        bool operator==(const Fixed&) const = default;
    };
    struct Subject3 {
        std::string company_nip;
        bool operator==(const Subject3&) const = default;
    };
    std::variant<Fixed, Subject3> value;
    bool operator==(const ChunkDirection&) const = default;
};

// The outcome of one pass for one subject type; a failed pass carries `error`.
struct SubjectSyncResult {
    std::optional<std::uint64_t> retry_after_secs;
    ksef::RateGroup rate_group = ksef::RateGroup::All;  // with `retry_after_secs`: the group KSeF limited
    std::vector<ksef::SyncFailure> failures;
    std::optional<std::string> error;
    std::uint32_t new_invoices = 0;
    std::uint32_t updated_invoices = 0;
    std::uint32_t skipped_duplicates = 0;
    std::uint32_t failed_invoices = 0;
    bool floor_reached = false;
    bool ksef_outage = false;
    bool operator==(const SubjectSyncResult&) const = default;
};

// A pass ended by `error`: no counts or failures, the rate-limit seconds and the outage flag
// read from the error text.
SubjectSyncResult failed_pass(std::string error);

using SubjectResults = std::vector<std::pair<ksef::SubjectType, SubjectSyncResult>>;

// What recording a KSeF 429 gives back: the refusal sentence and the seconds to wait.
using ksef_send::RateLimitBlock;

// Why the company's sync lease is gone: the lease's own reason.
using LeaseLost = app_state::LeaseLoss;

// Why a subject loop stopped before giving results.
struct SubjectLoopAbort {
    struct EnvironmentChanged {
        bool operator==(const EnvironmentChanged&) const = default;
    };
    struct LeaseLost {
        app_state::LeaseLoss loss = app_state::LeaseLoss::TakenOver;
        bool operator==(const LeaseLost&) const = default;
    };
    struct RateLimit {
        RateLimitBlock block;
        bool operator==(const RateLimit&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    std::variant<EnvironmentChanged, LeaseLost, RateLimit, Failed> reason;
    bool operator==(const SubjectLoopAbort&) const = default;
};

inline constexpr std::string_view env_changed_text = "Synchronizacja przerwana — zmieniono środowisko";
inline constexpr std::string_view lease_taken_text = "Synchronizacja przerwana — firmę synchronizuje teraz inny proces";
inline constexpr std::string_view lease_unconfirmed_text =
    "Synchronizacja przerwana — baza danych jest chwilowo zajęta. Spróbuj ponownie za chwilę.";
inline constexpr std::string_view lease_disk_full_text =
    "Synchronizacja przerwana — na dysku zabrakło miejsca na zapis bazy danych. Zwolnij miejsce na dysku i spróbuj "
    "ponownie.";

// The sentence the user sees for an abort.
std::string subject_loop_abort_message(const SubjectLoopAbort& abort);
// The user sentence of a lost lease.
std::string_view lease_lost_message(LeaseLost loss);

// The company's `auth_context_idwew`: none when the company has no row; a database error is
// `util::log_and_err` with `context`.
util::Result<std::optional<std::optional<std::string>>> read_auth_context_idwew(const db::Pool& pool,
                                                                                std::int64_t company_id,
                                                                                std::string_view context);

// [Subject3] for a company working in an IDWew context, else [Subject1, Subject2].
util::Result<std::vector<ksef::SubjectType>> sync_subjects_for_company(const db::Pool& pool, std::int64_t company_id);

}  // namespace fakton::ksef_sync
