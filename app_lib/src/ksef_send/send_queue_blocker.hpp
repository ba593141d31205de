#pragma once

// A company whose send queue is stuck on a defect of its settings, and the event that
// announces every change of that state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/json_record.hpp"
#include "util/error.hpp"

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

// The row of `ksef_send_queue_blockers` without its company.
struct SendQueueBlocker {
    std::string recorded_at;  // database UTC time, "YYYY-MM-DD HH:MM:SS"
    std::string reason;
    bool operator==(const SendQueueBlocker&) const = default;

    static const records::RecordSpec<SendQueueBlocker>& json_spec();
};

// Payload of "ksef:queue-blocker-changed"; a null blocker means it was removed.
struct QueueBlockerChangedPayload {
    std::int64_t company_id = 0;
    std::optional<SendQueueBlocker> blocker;
    bool operator==(const QueueBlockerChangedPayload&) const = default;

    static const records::RecordSpec<QueueBlockerChangedPayload>& json_spec();
};

// What a finished queue pass concluded about the company.
struct QueueRunVerdict {
    enum class Kind : std::uint8_t { Blocked, Clear, Unknown };
    Kind kind = Kind::Unknown;
    std::string reason;  // Blocked
    [[nodiscard]] std::string_view label() const;
    bool operator==(const QueueRunVerdict&) const = default;
};

struct BlockerUnchanged {
    bool operator==(const BlockerUnchanged&) const = default;
};
struct BlockerRemoved {
    bool operator==(const BlockerRemoved&) const = default;
};
using BlockerChange = std::variant<BlockerUnchanged, SendQueueBlocker, BlockerRemoved>;

util::Result<std::optional<SendQueueBlocker>> load_send_queue_blocker(const db::Pool& pool, std::int64_t company_id);

// Blocked by the pass's first company reason; else unknown when the pass stopped early; else
// the company's settings re-checked (clear when they pass).
QueueRunVerdict queue_run_verdict(const db::Pool& pool, std::int64_t company_id,
                                  const std::optional<std::string>& first_company_reason, bool stopped_early);

util::Result<BlockerChange> record_queue_run(const db::Pool& pool, std::int64_t company_id,
                                             const QueueRunVerdict& verdict);

// Applies the verdict unless the environment was switched since `generation`; failures are logged.
void settle_queue_blocker(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id,
                          const QueueRunVerdict& verdict, std::uint64_t generation);

void emit_queue_blocker_changed(core_events::EventSink& sink, std::int64_t company_id, const BlockerChange& change);

}  // namespace fakton::ksef_send
