#pragma once

// KSeF rate limits (HTTP 429) and outages. A 429 blocks the operation group it came from, for
// every profile with the same NIP in every process: the block is kept in this process's memory
// and in `ksef_rate_limits`, which every process reads. Each piece of work asks only about the
// groups it calls (`ksef::send_groups`, `ksef::sync_groups`, …). Consecutive failures that show KSeF unreachable are counted; the third one
// declares an outage and the first success ends it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "records/json_record.hpp"
#include "ksef/error.hpp"
#include "ksef/rate_group.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}
namespace fakton::db {
class Pool;
}

namespace fakton::ksef_send {

// Payload of "ksef:rate-limited": how long the blocked company must wait and, for a block of
// one operation group, the work that waits (in Polish; null when all work waits).
struct RateLimitedPayload {
    std::uint64_t retry_after_secs = 0;
    std::optional<std::string> work;
    bool operator==(const RateLimitedPayload&) const = default;

    static const records::RecordSpec<RateLimitedPayload>& json_spec();
};

// A recorded block: the refusal sentence and the seconds the caller must wait.
struct RateLimitBlock {
    std::string message;
    std::uint64_t retry_after_secs = 0;
    ksef::RateGroup group = ksef::RateGroup::All;
    bool operator==(const RateLimitBlock&) const = default;
};

struct Blocked {
    RateLimitBlock block;
    bool operator==(const Blocked&) const = default;
};
// The 429 belonged to an environment switched away meanwhile; nothing was recorded.
struct Discarded {
    bool operator==(const Discarded&) const = default;
};
using RateLimitOutcome = std::variant<Blocked, Discarded>;

// Why a sync loop stopped before returning results.
struct SubjectLoopAbort {
    struct EnvironmentChanged {
        bool operator==(const EnvironmentChanged&) const = default;
    };
    struct RateLimit {
        RateLimitBlock block;
        bool operator==(const RateLimit&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    std::variant<EnvironmentChanged, RateLimit, Failed> value;
    bool operator==(const SubjectLoopAbort&) const = default;
};

// "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. {minutes} min.", the
// minutes rounded up and at least 1. With a group the sentence names the work that waits:
// "KSeF ograniczył liczbę zapytań (wysyłka faktur). Kolejna próba możliwa za ok. {minutes} min."
std::string rate_limit_user_message(std::uint64_t seconds);
std::string rate_limit_user_message(std::uint64_t seconds, ksef::RateGroup group);

// A block in force: its group and what is left of it.
struct GroupBlock {
    ksef::RateGroup group = ksef::RateGroup::All;
    std::chrono::system_clock::duration left{};
    bool operator==(const GroupBlock&) const = default;
};

[[nodiscard]] bool generation_is_current(const app_state::AppState& state, std::uint64_t generation);

// A network failure or a 5xx answer, by its text.
[[nodiscard]] bool is_outage_error_string(std::string_view text);

// The longest block still running that stops `needs`, among the companies of `company_ids`,
// read from the table.
std::optional<GroupBlock> persisted_rate_limit_remaining(const db::Pool& pool,
                                                         const std::vector<std::int64_t>& company_ids,
                                                         ksef::RateGroups needs,
                                                         std::chrono::system_clock::time_point now);

// The longest remaining block that stops `needs`, of the company and of every company with the
// same NIP.
std::optional<GroupBlock> nip_rate_limit_block(app_state::AppState& state, std::int64_t company_id,
                                               ksef::RateGroups needs);
std::optional<std::chrono::system_clock::duration> nip_rate_limit_remaining(app_state::AppState& state,
                                                                            std::int64_t company_id,
                                                                            ksef::RateGroups needs);

// The in-memory block alone (no guard, no database).
RateLimitBlock record_rate_limit_block(app_state::AppState& state, std::int64_t company_id, ksef::RateGroup group,
                                       std::uint64_t seconds);

RateLimitOutcome record_rate_limit_block_guarded(app_state::AppState& state, std::int64_t company_id,
                                                 ksef::RateGroup group, std::uint64_t seconds,
                                                 std::uint64_t generation);

// None without seconds.
std::optional<RateLimitOutcome> handle_rate_limit(app_state::AppState& state, std::optional<std::uint64_t> seconds,
                                                  ksef::RateGroup group, std::int64_t company_id,
                                                  std::uint64_t generation);

// None when the text carries no rate limit ("KSeF rate limited (429), retry after {n}s"); the
// block is recorded for the group the text names.
std::optional<RateLimitOutcome> record_context_rate_limit(app_state::AppState& state, std::string_view error_text,
                                                          std::int64_t company_id, std::uint64_t generation);

// `record_context_rate_limit`, and "ksef:rate-limited" when a block was recorded for the active
// company.
std::optional<RateLimitOutcome> record_and_announce_rate_limit(app_state::AppState& state, core_events::EventSink& sink,
                                                               std::string_view error_text, std::int64_t company_id,
                                                               std::uint64_t generation);

// The refusal text while a block stops `needs` for the company (or a company with its NIP).
std::optional<std::string> rate_limit_block_message(app_state::AppState& state, std::int64_t company_id,
                                                    ksef::RateGroups needs);

// The company a failure without a prepared context is recorded against: the active company,
// else the given one.
std::int64_t rate_limit_attribution_company(app_state::AppState& state, std::int64_t company_id);

void emit_rate_limited(core_events::EventSink& sink, std::uint64_t seconds,
                       ksef::RateGroup group = ksef::RateGroup::All);

// Whether a send or sync outcome shows KSeF unreachable: a network error, a 5xx answer, or an
// `Other` error whose text says so (a renewal that failed for an outage).
[[nodiscard]] bool is_outage_failure(const ksef::KsefError& error);

// Outage bookkeeping after one send flow: true when "ksef:outage-resolved" was emitted.
bool track_ksef_outage(bool outage_failure, app_state::AppState& state, core_events::EventSink& sink);

// Outage bookkeeping after one sync, from its subject results (each with `ksef_outage` and
// `error`): any outage is a failure, else any result without error a success.
template <class Pairs>
bool track_ksef_sync_availability(const Pairs& results, app_state::AppState& state, core_events::EventSink& sink) {
    bool outage = false;
    bool success = false;
    for (const auto& [subject, result] : results) {
        if (result.ksef_outage) outage = true;
        if (!result.error) success = true;
    }
    if (!outage && !success) return false;
    return track_ksef_outage(outage, state, sink);
}

}  // namespace fakton::ksef_send
