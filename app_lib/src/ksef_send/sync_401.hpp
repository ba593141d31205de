#pragma once

// The 401 phase of a sync cycle: a pass that met an expired session does not renew it in the
// middle; after the last subject the session is renewed once, the failed passes run again, and
// a 401 that persists right after a renewal is taken for a revoked credential.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <spdlog/spdlog.h>

#include "app_state/app_state.hpp"
#include "ksef_send/rate_limit.hpp"
#include "ksef_send/session_services.hpp"
#include "util/log.hpp"

namespace fakton::ksef_send {

inline constexpr std::string_view kPersistent401Reason = "persistent 401 after re-authentication — token may be revoked";
inline constexpr std::string_view kPersistent401Message =
    "Autoryzacja KSeF nie powiodła się po ponownym uwierzytelnieniu. Token może być unieważniony — wygeneruj nowy "
    "token w ustawieniach.";

// Whether the error text of a subject result shows an expired session.
[[nodiscard]] bool has_401_error(const std::optional<std::string>& error);

// More than 60 s since the renewal (exactly 60 s is not stale).
[[nodiscard]] bool renewal_is_stale(std::chrono::system_clock::time_point renewed_at,
                                    std::chrono::system_clock::time_point now);

// `results`: (subject type, result) pairs of the cycle in subject order; each result has
// `error` (optional text), `retry_after_secs` (optional seconds) and `rate_group` (the group those
// seconds block). `run_pass(subject)` runs the subject's pass again in the cycle's direction;
// `subject_label(subject)` names it in logs.
template <class Results, class RunPass, class SubjectLabel>
std::variant<Results, SubjectLoopAbort> maybe_retry_on_401(Results results, std::string_view label,
                                                           core_events::EventSink& sink, std::int64_t company_id,
                                                           std::uint64_t generation, app_state::AppState& state,
                                                           RunPass&& run_pass, SubjectLabel&& subject_label) {
    bool any = false;
    for (const auto& entry : results) any = any || has_401_error(entry.second.error);
    if (!any) return results;
    auto logger = util::log::get("app_lib::ksef::orchestration::auth");
    auto renewed = renew_after_401(label, sink, company_id, generation, state);
    if (auto* abort = std::get_if<SubjectLoopAbort>(&renewed)) return std::move(*abort);
    auto renewed_at = state.clock().now();
    bool persistent = false;
    for (auto& [subject, result] : results) {
        if (!has_401_error(result.error)) continue;
        const std::string name(subject_label(subject));
        if (const auto now = state.clock().now(); renewal_is_stale(renewed_at, now)) {
            logger->info("{}: session renewed {} s ago — renewing again before retrying {}", label,
                         std::chrono::duration_cast<std::chrono::seconds>(now - renewed_at).count(), name);
            auto again = renew_after_401(label, sink, company_id, generation, state);
            if (auto* abort = std::get_if<SubjectLoopAbort>(&again)) return std::move(*abort);
            renewed_at = state.clock().now();
        }
        logger->info("{}: retrying {} after 401 re-authentication", label, name);
        result = run_pass(subject);
        if (has_401_error(result.error)) {
            const auto now = state.clock().now();
            if (!renewal_is_stale(renewed_at, now))
                persistent = true;
            else
                logger->warn(
                    "{}: 401 again while retrying {}, but the session was renewed {} s earlier — not judging the "
                    "token, the next cycle retries",
                    label, name, std::chrono::duration_cast<std::chrono::seconds>(now - renewed_at).count());
        }
        if (auto outcome = handle_rate_limit(state, result.retry_after_secs, result.rate_group, company_id, generation)) {
            if (const auto* blocked = std::get_if<Blocked>(&*outcome)) {
                logger->warn("{}: KSeF 429 while retrying {} after 401 — stopping", label, name);
                return SubjectLoopAbort{SubjectLoopAbort::RateLimit{blocked->block}};
            }
            return SubjectLoopAbort{SubjectLoopAbort::EnvironmentChanged{}};
        }
    }
    if (persistent)
        return auth_expired_abort(label, kPersistent401Reason, kPersistent401Message, sink, generation, state);
    return results;
}

}  // namespace fakton::ksef_send
