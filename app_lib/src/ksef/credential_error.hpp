#pragma once

// Credential failures of a company's KSeF login data: their kinds and the event payload that
// tells the window and the daemon's clients about a new one.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "records/json_record.hpp"
#include "db/pool.hpp"
#include "util/error.hpp"

namespace fakton::core_events {
class EventSink;
}

namespace fakton::ksef {

enum class CredentialErrorKind : std::uint8_t { token_rejected, certificate_rejected, no_permission, blocked };

}  // namespace fakton::ksef

namespace fakton::records {
template <>
struct EnumSpec<ksef::CredentialErrorKind> {
    static constexpr std::string_view name = "CredentialErrorKind";
    static constexpr std::array<std::string_view, 4> codes{"token_rejected", "certificate_rejected", "no_permission",
                                                           "blocked"};
};
}  // namespace fakton::records

namespace fakton::ksef {

// Payload of "ksef:credential-error".
struct CredentialErrorPayload {
    std::int64_t company_id = 0;
    std::string company_name;
    CredentialErrorKind kind = CredentialErrorKind::token_rejected;
    std::string message;
    bool operator==(const CredentialErrorPayload&) const = default;

    static const records::RecordSpec<CredentialErrorPayload>& json_spec();
};

// A recorded failure as read back.
struct CredentialError {
    CredentialErrorKind kind = CredentialErrorKind::token_rejected;
    std::string message;
    std::string occurred_at;
    bool operator==(const CredentialError&) const = default;

    static const records::RecordSpec<CredentialError>& json_spec();
};

// The kind of login-data failure an error text reports, if it is one.
std::optional<CredentialErrorKind> classify_credential_error(std::string_view text);

// SHA-256 (lower-case hex) of the stored token text, a line feed, the IDWew, and for each active
// authentication certificate a line feed and "{id}|{serial}|{valid_to}".
std::string fingerprint_of(std::string_view token, std::string_view idwew, const std::vector<std::string>& certificates);
util::Result<std::string> credential_fingerprint(const db::Pool& pool, std::int64_t company_id);
// Taken before KSeF work; nothing when it cannot be read or the token is still stored plain.
std::optional<std::string> credential_snapshot(const db::Pool& pool, std::int64_t company_id);

// Records a login-data failure (true) or leaves an ordinary error alone (false). A new kind
// for the login data emits "ksef:credential-error".
bool note_credential_failure(const db::Pool& pool, core_events::EventSink& sink, std::int64_t company_id,
                             std::string_view error_text, std::optional<std::string> snapshot);

// The failure recorded for the company's current login data, if any.
util::Result<std::optional<CredentialError>> get_credential_error(const db::Pool& pool, std::int64_t company_id);
// Whether a row was deleted.
util::Result<bool> clear_credential_error(const db::Pool& pool, std::int64_t company_id);

// The company's display name; "Firma {id}" when none can be read.
std::string company_name(const db::Pool& pool, std::int64_t company_id);

}  // namespace fakton::ksef
