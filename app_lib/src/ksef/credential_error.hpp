#pragma once

// Credential failures of a company's KSeF login data: their kinds and the event payload that
// tells the window and the daemon's clients about a new one.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/enums.hpp"
#include "db/models/json_record.hpp"

namespace fakton::ksef {

enum class CredentialErrorKind : std::uint8_t { token_rejected, certificate_rejected, no_permission, blocked };

}  // namespace fakton::ksef

namespace fakton::db {
template <>
struct EnumSpec<ksef::CredentialErrorKind> {
    static constexpr std::string_view name = "CredentialErrorKind";
    static constexpr std::array<std::string_view, 4> codes{"token_rejected", "certificate_rejected", "no_permission",
                                                           "blocked"};
};
}  // namespace fakton::db

namespace fakton::ksef {

// Payload of "ksef:credential-error".
struct CredentialErrorPayload {
    std::int64_t company_id = 0;
    std::string company_name;
    CredentialErrorKind kind = CredentialErrorKind::token_rejected;
    std::string message;
    bool operator==(const CredentialErrorPayload&) const = default;

    static const auto& json_spec() {
        using db::models::field;
        using Self = CredentialErrorPayload;
        static const auto spec = db::models::json_record<Self>(
            "CredentialErrorPayload", field("company_id", &Self::company_id),
            field("company_name", &Self::company_name), field("kind", &Self::kind), field("message", &Self::message));
        return spec;
    }
};

}  // namespace fakton::ksef
