#pragma once

// The KSeF login steps after the credential was submitted (status polling, token redemption),
// closing an online session, the login context of a company, the unsigned token request
// document of the certificate login, and the Polish sentence for a failed login.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "db/enums.hpp"
#include "ksef/error.hpp"
#include "ksef/types.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace fakton::ksef {

class KsefClient;

// Whose context the login is for: the company's NIP or an internal unit identifier (IDWew).
struct AuthContext {
    enum class Kind : std::uint8_t { Nip, InternalId };
    Kind kind = Kind::Nip;
    std::string value;

    // From the company's NIP and its optional IDWew setting; a Polish sentence when the IDWew
    // is malformed or belongs to another NIP.
    static util::Result<AuthContext> from_company(std::string_view nip, std::optional<std::string_view> idwew);
    [[nodiscard]] ContextIdentifier to_context_identifier() const;
    // "NIP {value}" or "IDWew {value}"
    [[nodiscard]] std::string to_string() const;
    bool operator==(const AuthContext&) const = default;
};

// The unsigned AuthTokenRequest document (one line) that the certificate login signs.
std::string build_auth_token_request_xml(std::string_view challenge, const AuthContext& context);

struct PollSettings {
    std::chrono::milliseconds interval{2000};
    int attempts = 30;
    // The clock the waits between polls go through; the real one when none.
    const util::Clock* clock = nullptr;
    // Ends the waits between polls when no stop is given to the call (the process's end).
    std::stop_token stop;
};

// Polls "/auth/{reference}" until KSeF confirms the login, then redeems the authentication
// token for the access and refresh tokens. Five failed polls in a row end it with the last
// error; a status other than 100 and 200 ends it with `AuthRejected`. A stop request ends the
// wait with `Other`.
KsefResult<TokenRedeemResponse> poll_and_redeem(KsefClient& client, std::string_view reference_number,
                                                std::string_view authentication_token, const PollSettings& settings = {},
                                                const std::stop_token& stop = {});

// Closes an online session; any status outside 2xx is `Http` with the body.
KsefResult<void> close_session(KsefClient& client, std::string_view reference_number, std::string_view access_token);

// Who a certificate names: a person by PESEL or an entity by NIP.
struct CertSubject {
    enum class Kind : std::uint8_t { Pesel, Nip };
    Kind kind = Kind::Pesel;
    std::string value;
    bool operator==(const CertSubject&) const = default;
};

// From the subject's serialNumber or organizationIdentifier ("PNOPL-…", "VATPL-…", "TINPL-…"),
// the first that matches in subject order.
std::optional<CertSubject> cert_subject(std::span<const std::uint8_t> certificate_der);

// What the failed login used.
struct LoginCredential {
    enum class Kind : std::uint8_t { Token, Certificate };
    Kind kind = Kind::Token;
    std::optional<CertSubject> subject;  // for a certificate
};

std::string auth_failure_message(const KsefError& error, const LoginCredential& credential, const AuthContext& context,
                                 records::KsefEnvironment environment);

}  // namespace fakton::ksef
