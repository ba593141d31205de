#pragma once

// ksef_send/ holds the send pipeline: sending invoices to KSeF with their stored outcomes, the
// authentication that precedes it, rate limits, the ready-to-send queue and its blocker.
//
// The steps of sending one invoice to KSeF, as the window follows them.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "db/enums.hpp"
#include "db/models/json_record.hpp"

namespace fakton::ksef::orchestration {

enum class KsefSendStep : std::uint8_t {
    waiting_for_lease,
    opening_session,
    sending_xml,
    closing_session,
    polling_status,
    fetching_upo
};

}  // namespace fakton::ksef::orchestration

namespace fakton::db {
template <>
struct EnumSpec<ksef::orchestration::KsefSendStep> {
    static constexpr std::string_view name = "KsefSendStep";
    static constexpr std::array<std::string_view, 6> codes{"waiting_for_lease", "opening_session", "sending_xml",
                                                           "closing_session",   "polling_status",  "fetching_upo"};
};
}  // namespace fakton::db

namespace fakton::ksef::orchestration {

// Payload of "ksef:send-progress"; `attempt` (1 to 30) only with polling_status, else null.
struct KsefSendProgressPayload {
    std::int64_t invoice_id = 0;
    KsefSendStep step = KsefSendStep::waiting_for_lease;
    std::optional<std::uint32_t> attempt;
    bool operator==(const KsefSendProgressPayload&) const = default;

    static const auto& json_spec() {
        using db::models::field;
        using Self = KsefSendProgressPayload;
        static const auto spec = db::models::json_record<Self>(
            "KsefSendProgressPayload", field("invoice_id", &Self::invoice_id), field("step", &Self::step),
            field("attempt", &Self::attempt));
        return spec;
    }
};

}  // namespace fakton::ksef::orchestration
