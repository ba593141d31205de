#pragma once

// A KSeF session that could not be renewed, as the window learns of it.

#include <array>
#include <cstdint>
#include <string_view>

#include "db/enums.hpp"
#include "records/json_record.hpp"

namespace fakton::ksef_send {

enum class KsefAuthExpiredReason : std::uint8_t { token_expired };

}  // namespace fakton::ksef_send

namespace fakton::records {
template <>
struct EnumSpec<ksef_send::KsefAuthExpiredReason> {
    static constexpr std::string_view name = "KsefAuthExpiredReason";
    static constexpr std::array<std::string_view, 1> codes{"token_expired"};
};
}  // namespace fakton::records

namespace fakton::ksef_send {

// Payload of "ksef:auth-expired"; `environment` is the state's environment when emitted.
struct KsefAuthExpiredPayload {
    records::KsefEnvironment environment = records::KsefEnvironment::production;
    KsefAuthExpiredReason reason = KsefAuthExpiredReason::token_expired;
    bool operator==(const KsefAuthExpiredPayload&) const = default;

    static const records::RecordSpec<KsefAuthExpiredPayload>& json_spec();
};

}  // namespace fakton::ksef_send
