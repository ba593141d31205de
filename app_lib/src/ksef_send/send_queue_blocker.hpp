#pragma once

// A company whose send queue is stuck on a defect of its settings, and the event that
// announces every change of that state.

#include <cstdint>
#include <optional>
#include <string>

#include "db/models/json_record.hpp"

namespace fakton::ksef {

// The row of `ksef_send_queue_blockers` without its company.
struct SendQueueBlocker {
    std::string recorded_at;  // database UTC time, "YYYY-MM-DD HH:MM:SS"
    std::string reason;
    bool operator==(const SendQueueBlocker&) const = default;

    static const auto& json_spec() {
        using db::models::field;
        static const auto spec = db::models::json_record<SendQueueBlocker>(
            "SendQueueBlocker", field("recorded_at", &SendQueueBlocker::recorded_at),
            field("reason", &SendQueueBlocker::reason));
        return spec;
    }
};

// Payload of "ksef:queue-blocker-changed"; a null blocker means it was removed.
struct QueueBlockerChangedPayload {
    std::int64_t company_id = 0;
    std::optional<SendQueueBlocker> blocker;
    bool operator==(const QueueBlockerChangedPayload&) const = default;

    static const auto& json_spec() {
        using db::models::field;
        using Self = QueueBlockerChangedPayload;
        static const auto spec = db::models::json_record<Self>(
            "QueueBlockerChangedPayload", field("company_id", &Self::company_id), field("blocker", &Self::blocker));
        return spec;
    }
};

}  // namespace fakton::ksef
