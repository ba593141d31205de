#pragma once

// KSeF rate limits (HTTP 429) as the window learns of them.

#include <cstdint>

#include "db/models/json_record.hpp"

namespace fakton::ksef::orchestration {

// Payload of "ksef:rate-limited": how long the blocked company must wait.
struct RateLimitedPayload {
    std::uint64_t retry_after_secs = 0;
    bool operator==(const RateLimitedPayload&) const = default;

    static const auto& json_spec() {
        using db::models::field;
        static const auto spec = db::models::json_record<RateLimitedPayload>(
            "RateLimitedPayload", field("retry_after_secs", &RateLimitedPayload::retry_after_secs));
        return spec;
    }
};

}  // namespace fakton::ksef::orchestration
