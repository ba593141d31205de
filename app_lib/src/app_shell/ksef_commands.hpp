#pragma once

// The page's KSeF settings and state: the stored token, the sessions held in memory, the
// company's certificates, how far its synchronisation reached, rate-limit blocks and an
// assumed outage. None of these talks to KSeF; the token never leaves in any form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class WindowEmitter;
}

namespace fakton::app_shell::ksef_commands {

struct TokenStatus {
    bool has_token = false;
    std::string environment;
    bool operator==(const TokenStatus&) const = default;

    static const records::RecordSpec<TokenStatus>& json_spec();
};

struct AuthStatus {
    bool authenticated = false;
    std::string environment;
    bool operator==(const AuthStatus&) const = default;

    static const records::RecordSpec<AuthStatus>& json_spec();
};

struct CertificateStatus {
    bool has_certificate = false;
    std::string certificate_type;
    std::optional<std::string> enrollment_status;
    std::optional<std::string> valid_from;
    std::optional<std::string> valid_to;
    std::optional<std::int64_t> days_until_expiry;
    std::optional<std::string> serial_number;
    bool operator==(const CertificateStatus&) const = default;

    static const records::RecordSpec<CertificateStatus>& json_spec();
};

struct SyncStateInfo {
    std::optional<std::string> issued_oldest_date;
    std::optional<std::string> issued_hwm_date;
    std::optional<std::string> received_oldest_date;
    std::optional<std::string> received_hwm_date;
    bool operator==(const SyncStateInfo&) const = default;

    static const records::RecordSpec<SyncStateInfo>& json_spec();
};

// Trims, encrypts and stores the active company's token with the current environment.
util::Result<void> save_token(const app_state::AppState& state, std::string_view token);
util::Result<TokenStatus> token_status(const app_state::AppState& state);
// Forgets every KSeF session this process holds, with the background-sync bookkeeping.
void logout(app_state::AppState& state);
AuthStatus check_auth(const app_state::AppState& state);

// The current certificate of the type ("authentication" when none is given).
std::expected<CertificateStatus, util::AppError> certificate_status(const app_state::AppState& state,
                                                                    const std::optional<std::string>& type);
// Deletes the current certificate of the type and tells every window.
util::Result<void> delete_certificate(const app_state::AppState& state, core_events::WindowEmitter& windows,
                                      const std::optional<std::string>& type);

// Logs the active company in to KSeF anew (certificate before token) and caches the session.
util::Result<AuthStatus> authenticate(app_state::AppState& state);

struct CertificateUpload {
    std::string certificate_pem;
    std::string private_key_pem;
    std::string key_password;  // wiped with the upload
    std::optional<std::string> certificate_type;
};
// Checks the pair, stores it encrypted as the company's active certificate of the type in
// place of the earlier one, and tells every window.
util::Result<CertificateStatus> upload_certificate(const app_state::AppState& state,
                                                   core_events::WindowEmitter& windows, CertificateUpload upload);

util::Result<SyncStateInfo> sync_state(const app_state::AppState& state);
// Whole seconds left of the block that stops a synchronisation of the company's NIP; none with
// no active company.
std::optional<std::uint64_t> rate_limit_remaining(app_state::AppState& state);

}  // namespace fakton::app_shell::ksef_commands
