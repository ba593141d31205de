/*
 * Logs companies in to KSeF and keeps their tokens: the active company's in the access and refresh
 * slots of AppState, another company's in its session_tokens map. ensure_authenticated_for answers
 * from that store, or runs authenticate_company, which logs in through run_auth_flow_core and
 * stores the result. After a 401, reauth_on_401_for tries a token refresh first and a full login
 * second, and renew_after_401 turns its failure into a reason to abort a loop. Functions that
 * touch stored tokens take active_company_id first and hold it while they work, so that
 * switch_active_session cannot move the tokens between slot and map meanwhile. Error texts are
 * data here too: rate limits and outages are recognised from the returned strings.
 */
#include "ksef_send/session_services.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <ctime>
#include <exception>

#include "app_state/app_state.hpp"
#include "core_events/payload.hpp"
#include "core_events/sinks.hpp"
#include "crypto/base64.hpp"
#include "crypto/rsa.hpp"
#include "crypto/secret_bytes.hpp"
#include "crypto/token_crypto.hpp"
#include "crypto/xades.hpp"
#include "ksef/client.hpp"
#include "ksef/credential_error.hpp"
#include "ksef_send/auth.hpp"
#include "ksef_send/sync_401.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::ksef_send {
namespace {

std::shared_ptr<fakton::util::log::Logger> session_services_logger() {
    return util::log::get("app_lib::ksef::orchestration::auth");
}

// Why the login could not start: in Polish, the transport's words left to the log. A rate
// limit keeps its own words, which the send's readers of limits take its wait from.
std::string key_failure_text(const ksef::KsefError& error) { return error.key_fetch_failure("logowania w KSeF"); }

// Text of nothing but whitespace gives an empty string, which lets the login treat a blank token
// column as no token. For " abc\n" first is 1 and last is 3, so 3 - 1 + 1 = 3 characters are
// copied.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The decrypted Base64 column of a certificate row as bytes, or the message of the failing step.
util::Result<crypto::SecretBytes> decrypt_base64(const std::string& stored, const char* decrypt_message,
                                                 const char* base64_message) {
    // Two layers come off in order: the encryption of the column, then the Base64 text inside it.
    // Each has its own message prefix, so the user can tell a failed decryption from a malformed
    // value.
    auto plain = crypto::decrypt_token(stored);
    if (!plain) return std::unexpected(std::string(decrypt_message) + plain.error());
    auto bytes = crypto::base64_decode(*plain);
    if (!bytes) return std::unexpected(std::string(base64_message) + bytes.error());
    return crypto::SecretBytes(std::move(*bytes));
}

// What certificate_login needs to sign: the decoded certificate, which goes into the signature as
// bytes, and the private key already parsed, so a bad key is found before any request is made.
struct LoadedCertificate {
    crypto::SecretBytes certificate;
    crypto::SigningKey key;
};

// The newest active authentication certificate with its key; none when there is no usable row.
util::Result<std::optional<LoadedCertificate>> load_certificate_and_key(db::Connection& conn, std::int64_t company_id) {
    // NULL columns stay disengaged and are later handled like empty ones; `found` is kept apart
    // from them so that a row with missing data can be warned about, while a missing row passes
    // silently.
    std::optional<std::string> certificate;
    std::optional<std::string> key;
    bool found = false;
    try {
        auto query = conn.prepare(
            "SELECT certificate_der_encrypted, private_key_encrypted FROM ksef_certificates WHERE company_id = ? AND "
            "enrollment_status = 'active' AND certificate_type = 'authentication' ORDER BY created_at DESC LIMIT 1");
        query->bind(1, company_id);
        if (query->executeStep()) {
            found = true;
            if (!query->getColumn(0).isNull()) certificate = query->getColumn(0).getString();
            if (!query->getColumn(1).isNull()) key = query->getColumn(1).getString();
        }
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się odczytać certyfikatu", e.what()));
    }
    // An empty optional and an error mean different things to run_auth_flow_core: the first lets
    // it go on to the stored token, the second ends the login. A certificate that is present but
    // cannot be decrypted or parsed is therefore reported and not passed over in favour of the
    // token.
    if (!found) return std::nullopt;
    if (!certificate || certificate->empty() || !key || key->empty()) {
        session_services_logger()->warn(
            "Certificate record for company {} has enrollment_status='active' but missing/empty encrypted data — "
            "certificate auth will be skipped",
            company_id);
        return std::nullopt;
    }
    auto der = decrypt_base64(*certificate, "Nie udało się odszyfrować certyfikatu: ",
                              "Nieprawidłowy format certyfikatu (Base64): ");
    if (!der) return std::unexpected(der.error());
    auto key_der = decrypt_base64(*key, "Nie udało się odszyfrować klucza prywatnego: ",
                                  "Nieprawidłowy format klucza prywatnego (Base64): ");
    if (!key_der) return std::unexpected(key_der.error());
    // The key is parsed from the temporary decoded bytes, and only the parsed form leaves this
    // function.
    auto signing = crypto::parse_signing_key(key_der->bytes());
    if (!signing) return std::unexpected(signing.error());
    return LoadedCertificate{.certificate = std::move(*der), .key = std::move(*signing)};
}

// Builds the sentence for the user from the error, the credential used and the company's context.
// For AuthRejected the log line also carries the error's own text, which the returned sentence is
// not given separately.
std::string failure_message(const ksef::KsefError& error, const ksef::LoginCredential& credential,
                            const ksef::AuthContext& context, records::KsefEnvironment environment) {
    std::string message = ksef::auth_failure_message(error, credential, context, environment);
    if (error.kind == ksef::KsefError::Kind::AuthRejected)
        session_services_logger()->error("{} [KSeF: {}]", message, error.to_string());
    else
        session_services_logger()->error("{}", message);
    return message;
}

// The login challenge; `label` names the login in the log lines ("KSeF auth", "KSeF cert auth").
ksef::KsefResult<ksef::ChallengeResponse> request_challenge(ksef::KsefClient& client, const ksef::AuthContext& context,
                                                            std::string_view label) {
    session_services_logger()->info("{}: requesting challenge for {}", label, context.to_string());
    // The operation defines no request body: an empty POST, not "{}".
    auto challenge = client.post_empty<ksef::ChallengeResponse>("/auth/challenge", std::nullopt);
    if (challenge)
        session_services_logger()->info("{}: got challenge {}, timestampMs={}", label, challenge->challenge,
                                        challenge->timestamp_ms);
    return challenge;
}

// Certificate login in four steps: get a challenge, sign an XML request that contains it, post the
// signed document, then poll until the tokens can be redeemed. The first failing step ends the
// login with its error; signing failures are wrapped as crypto errors so the caller handles a
// single error type.
ksef::KsefResult<ksef::TokenRedeemResponse> certificate_login(ksef::KsefClient& client, const LoadedCertificate& loaded,
                                                              const ksef::AuthContext& context,
                                                              const ksef::PollSettings& poll) {
    auto challenge = request_challenge(client, context, "KSeF cert auth");
    if (!challenge) return std::unexpected(challenge.error());
    // The challenge is part of the signed XML, so a signed document belongs to one challenge and
    // cannot be kept for a later login.
    auto signed_xml = crypto::sign_xades_enveloped(ksef::build_auth_token_request_xml(challenge->challenge, context),
                                                   loaded.key, loaded.certificate.bytes());
    if (!signed_xml) return std::unexpected(ksef::KsefError::crypto("XAdES signing failed: " + signed_xml.error()));
    session_services_logger()->info("KSeF cert auth: signed AuthTokenRequest ({} bytes)", signed_xml->size());
    auto started = client.post_xml<ksef::AuthTokenResponse>("/auth/xades-signature", *signed_xml);
    if (!started) return std::unexpected(started.error());
    session_services_logger()->info("KSeF cert auth: got authentication token, reference: {}",
                                    started->reference_number);
    // The token received so far only identifies this login attempt while it is polled; the access
    // and refresh tokens come out of the redemption.
    auto redeemed =
        ksef::poll_and_redeem(client, started->reference_number, started->authentication_token.token.value, poll);
    if (redeemed) session_services_logger()->info("KSeF cert auth: tokens redeemed successfully");
    return redeemed;
}

// Token login: the same course as the certificate login, but the proof is the company's KSeF token
// encrypted with the given public key. It asks for its own challenge on every call, so calling it
// again with another key is a complete new login.
ksef::KsefResult<ksef::TokenRedeemResponse> token_login(ksef::KsefClient& client, const crypto::RsaPublicKey& key,
                                                        const std::string& token, const ksef::AuthContext& context,
                                                        const ksef::PollSettings& poll) {
    auto challenge = request_challenge(client, context, "KSeF auth");
    if (!challenge) return std::unexpected(challenge.error());
    // Only lengths are logged, not the token. The plaintext length counts the token, one separator
    // byte and the decimal digits of the timestamp: a 40-character token with a 13-digit timestamp
    // gives 40 + 1 + 13 = 54.
    session_services_logger()->info("KSeF auth: encrypting token (token_len={}, plaintext_len={} bytes)", token.size(),
                                    token.size() + 1 + std::to_string(challenge->timestamp_ms).size());
    // The timestamp must be the one that came with this challenge, since it is encrypted together
    // with the token and the challenge is sent beside the result.
    auto encrypted = crypto::encrypt_ksef_token(key, token, challenge->timestamp_ms);
    if (!encrypted) return std::unexpected(ksef::KsefError::crypto("Token encryption failed: " + encrypted.error()));
    auto started = client.post<ksef::AuthTokenResponse>(
        "/auth/ksef-token",
        ksef::AuthTokenRequest{.challenge = challenge->challenge,
                               .context_identifier = context.to_context_identifier(),
                               .encrypted_token = *encrypted},
        std::nullopt);
    if (!started) return std::unexpected(started.error());
    session_services_logger()->info("KSeF auth: got authentication token, reference: {}", started->reference_number);
    auto redeemed =
        ksef::poll_and_redeem(client, started->reference_number, started->authentication_token.token.value, poll);
    if (redeemed) session_services_logger()->info("KSeF auth: tokens redeemed successfully");
    return redeemed;
}

// An empty refresh token becomes nullopt, so that reauth_on_401_for sees that there is none and
// goes straight to a full login instead of sending an empty one.
ksef::SessionTokens tokens_of(const ksef::TokenRedeemResponse& redeemed) {
    return ksef::SessionTokens{.access_token = redeemed.access_token.token.value,
                               .refresh_token = redeemed.refresh_token.token.value.empty()
                                                    ? std::nullopt
                                                    : std::optional<std::string>(redeemed.refresh_token.token.value)};
}

// The settings point at the clock owned by `state`, so they must not outlive it. The stop signal
// lets the end of the process interrupt the polling of a login.
ksef::PollSettings poll_settings_of(const app_state::AppState& state) {
    ksef::PollSettings settings;
    settings.clock = &state.clock();
    settings.stop = state.ending();
    return settings;
}

}  // namespace

util::Result<std::shared_ptr<ksef::KsefClient>> ensure_ksef_client(app_state::AppState& state,
                                                                   records::KsefEnvironment environment) {
    // The shared client is reused only while it belongs to the requested environment; after a
    // switch the first caller replaces it. Work that still holds the old shared_ptr keeps its
    // client alive and goes on talking to the environment it started with.
    if (auto current = state.ksef_client.get(); current && current->environment() == environment) return current;
    // The process's end cuts the client's requests off: its work is what the end leaves for the
    // next start, and nothing the end itself does talks to KSeF.
    auto made = ksef::KsefClient::create(environment, state.ending());
    if (!made) return std::unexpected(util::log_and_err("Nie udało się utworzyć klienta HTTP", made.error().to_string()));
    state.ksef_client.set(*made);
    return *made;
}

util::Result<std::shared_ptr<ksef::KsefClient>> ensure_ksef_client(app_state::AppState& state) {
    return ensure_ksef_client(state, state.environment.get());
}

util::Result<std::string> ensure_authenticated(app_state::AppState& state) {
    auto company = state.require_company_id();
    if (!company) return std::unexpected(company.error());
    return ensure_authenticated_for(state, *company);
}

util::Result<std::string> ensure_authenticated_for(app_state::AppState& state, std::int64_t company_id) {
    // For the active company this reads the slot, for another one the map. The cached token is
    // returned without asking KSeF whether it is still accepted; an expired one shows itself as a
    // 401 on use, which reauth_on_401_for handles.
    if (auto cached = session_access_token(state, company_id)) return *cached;
    session_services_logger()->info("KSeF: brak sesji firmy {} — uwierzytelnianie", company_id);
    return authenticate_company(state, company_id);
}

// Logs in without looking at stored tokens, so a caller that can do with an existing session
// should use ensure_authenticated_for. Nothing is stored when the login fails.
util::Result<std::string> authenticate_company(app_state::AppState& state, std::int64_t company_id) {
    const db::Pool pool = state.db();
    auto client = ensure_ksef_client(state, state.environment.get());
    if (!client) return std::unexpected(client.error());
    auto tokens = run_auth_flow_core(pool, *client, company_id, poll_settings_of(state));
    if (!tokens) return std::unexpected(tokens.error());
    // Which place the tokens go to is decided now, not when the login began: if the user switched
    // company during the requests, they land in the map under their own company.
    store_session(state, company_id, *tokens);
    return tokens->access_token;
}

// Performs the login and returns the tokens without storing them; it takes a pool and a client
// instead of AppState. The order of credentials is fixed: a usable authentication certificate
// wins, and the stored token is read only when there is none. Errors come back as sentences fit
// for the user.
util::Result<ksef::SessionTokens> run_auth_flow_core(const db::Pool& pool,
                                                     const std::shared_ptr<ksef::KsefClient>& client,
                                                     std::int64_t company_id, const ksef::PollSettings& poll) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err("Nie udało się odczytać danych firmy", conn.error()));
    std::string nip;
    std::optional<std::string> stored_token;
    std::optional<std::string> idwew;
    try {
        auto row = (*conn)->prepare("SELECT nip, ksef_token_encrypted, auth_context_idwew FROM company_config WHERE id = ?");
        row->bind(1, company_id);
        if (!row->executeStep()) {
            session_services_logger()->error("KSeF auth: brak wiersza company_config dla company_id={}", company_id);
            return std::unexpected("Aktywna firma nie istnieje");
        }
        nip = row->getColumn(0).isNull() ? "" : row->getColumn(0).getString();
        if (!row->getColumn(1).isNull()) stored_token = row->getColumn(1).getString();
        if (!row->getColumn(2).isNull()) idwew = row->getColumn(2).getString();
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err("Nie udało się odczytać danych firmy", e.what()));
    }
    // The identity is checked before any credential is decrypted or request sent, so a company
    // with an invalid NIP or internal identifier fails here. A NULL NIP arrives as an empty
    // string.
    auto context = ksef::AuthContext::from_company(nip, idwew);
    if (!context) {
        session_services_logger()->error("KSeF auth: invalid stored auth context for company {}: {}", company_id,
                                         context.error());
        return std::unexpected(context.error());
    }

    auto certificate = load_certificate_and_key(**conn, company_id);
    if (!certificate) return std::unexpected(certificate.error());

    // The result type needs some value at declaration. Both branches below either assign it or
    // return, so this empty error does not reach the check after them.
    ksef::KsefResult<ksef::TokenRedeemResponse> redeemed = std::unexpected(ksef::KsefError::other(""));
    ksef::LoginCredential credential;
    if (const auto& held = *certificate) {
        session_services_logger()->info("KSeF auth: using certificate for {} (company {})", context->to_string(),
                                        company_id);
        credential.kind = ksef::LoginCredential::Kind::Certificate;
        credential.subject = ksef::cert_subject(held->certificate.bytes());
        // The subject read from the certificate serves the wording of a later failure message. Not
        // being able to read it is worth a warning but does not prevent the login.
        if (!credential.subject)
            session_services_logger()->warn(
                "KSeF auth: nie udało się odczytać identyfikatora podmiotu (PESEL/NIP) z certyfikatu firmy {}",
                company_id);
        redeemed = certificate_login(*client, *held, *context, poll);
    } else {
        const std::string stored = trimmed(stored_token.value_or(""));
        if (stored.empty()) {
            // With neither credential the login fails in any case; this query only picks the
            // message. A user who uploaded an offline certificate is told why it does not help,
            // instead of being told that there is no certificate at all.
            bool offline = false;
            try {
                auto exists = (*conn)->prepare(
                    "SELECT EXISTS(SELECT 1 FROM ksef_certificates WHERE company_id = ? AND enrollment_status = "
                    "'active' AND certificate_type = 'offline')");
                exists->bind(1, company_id);
                // SELECT EXISTS yields exactly one row holding 0 or 1, so the step needs no check
                // for a missing row.
                exists->executeStep();
                offline = exists->getColumn(0).getInt() != 0;
            } catch (const std::exception& e) {
                return std::unexpected(util::log_and_err("Nie udało się sprawdzić certyfikatów offline", e.what()));
            }
            if (offline) {
                session_services_logger()->warn("KSeF auth: company {} has only an offline certificate and no token",
                                                company_id);
                return std::unexpected(
                    "Brak certyfikatu uwierzytelniającego ani tokenu KSeF. Wgraj certyfikat typu \"Uwierzytelnianie\" "
                    "lub zapisz token w ustawieniach (certyfikat typu \"Offline\" służy tylko do podpisywania faktur "
                    "w trybie offline24).");
            }
            session_services_logger()->warn("KSeF auth: company {} has neither token nor any active certificate",
                                            company_id);
            return std::unexpected("Brak tokenu i certyfikatu KSeF. Wgraj certyfikat lub zapisz token w ustawieniach.");
        }
        auto token = crypto::decrypt_token(stored);
        if (!token) return std::unexpected("Nie udało się odszyfrować tokenu KSeF: " + token.error());
        if (!crypto::is_encrypted(stored)) {
            // A token of an older version kept in plain text is stored encrypted from now on.
            try {
                auto update = (*conn)->prepare(
                    "UPDATE company_config SET ksef_token_encrypted = ?, updated_at = datetime('now') WHERE id = ?");
                update->bind(1, crypto::encrypt_token(*token));
                update->bind(2, company_id);
                update->exec();
            } catch (const std::exception& e) {
                session_services_logger()->error(
                    "Failed to re-encrypt KSeF token for company {}: {}. Token remains stored in plaintext.",
                    company_id, e.what());
            }
        }
        session_services_logger()->info("KSeF auth: using token for {} (company {})", context->to_string(), company_id);
        // The key is fetched only on the token path; signing with a certificate does not need it.
        auto key = client->fetch_mf_token_key();
        if (!key) {
            session_services_logger()->error("KSeF auth: the Ministry's public key of company {}: {}", company_id,
                                             key.error().to_string());
            return std::unexpected(key_failure_text(key.error()));
        }
        redeemed = token_login(*client, *key, *token, *context, poll);
        // A key KSeF no longer knows: its list is read again once and the login made again.
        if (!redeemed && redeemed.error().refuses_key()) {
            session_services_logger()->warn("KSeF auth: KSeF does not know the token's key ({}), fetching its keys again",
                                            redeemed.error().to_string());
            // The remembered keys have to be dropped before the next fetch, so that it does not
            // hand back the key that was just refused.
            client->forget_mf_keys();
            auto fresh = client->fetch_mf_token_key();
            if (!fresh) {
                session_services_logger()->error("KSeF auth: the Ministry's keys fetched again: {}",
                                                 fresh.error().to_string());
                return std::unexpected(key_failure_text(fresh.error()));
            }
            redeemed = token_login(*client, *fresh, *token, *context, poll);
            // A second refusal of the key ends in a fixed sentence and no third attempt. Any other
            // failure of the repeated login falls through to the common handling below, as does a
            // first failure that has nothing to do with the key.
            if (!redeemed && redeemed.error().refuses_key()) {
                const std::string sentence = ksef::KsefError::key_still_refused().message;
                session_services_logger()->error("{} [KSeF: {}]", sentence, redeemed.error().to_string());
                return std::unexpected(sentence);
            }
        }
    }
    if (!redeemed) return std::unexpected(failure_message(redeemed.error(), credential, *context, client->environment()));

    // A successful login proves the credentials good, so a recorded credential error is lifted. If
    // that fails, the tokens are still returned; losing a valid session over it would be worse
    // than a leftover record.
    if (auto cleared = ksef::clear_credential_error(pool, company_id); !cleared)
        session_services_logger()->error("KSeF auth: nie udało się zdjąć blokady danych logowania firmy {}: {}",
                                         company_id, cleared.error());
    return tokens_of(*redeemed);
}

// For the active company the slot alone decides: when it is empty the result is nullopt, without a
// look into the map. With no active company the comparison is false and the map is searched.
std::optional<std::string> session_access_token(app_state::AppState& state, std::int64_t company_id) {
    auto active = state.active_company_id.read();
    if (*active == company_id) return state.access_token.get();
    auto sessions = state.session_tokens.read();
    const auto found = sessions->find(company_id);
    if (found == sessions->end()) return std::nullopt;
    return found->second.access_token;
}

// For the active company both slots are overwritten, so a login that brought no refresh token also
// removes the previous one and the pair stays from one login.
void store_session(app_state::AppState& state, std::int64_t company_id, const ksef::SessionTokens& tokens) {
    auto active = state.active_company_id.read();
    if (*active == company_id) {
        state.access_token.set(tokens.access_token);
        state.refresh_token.set(tokens.refresh_token);
        return;
    }
    (*state.session_tokens.write())[company_id] = tokens;
}

// Forgets the access and refresh token of one company and leaves the others' sessions alone.
// Erasing a company that has no entry does nothing.
void clear_session(app_state::AppState& state, std::int64_t company_id) {
    auto active = state.active_company_id.read();
    if (*active == company_id) {
        state.access_token.set(std::nullopt);
        state.refresh_token.set(std::nullopt);
        return;
    }
    state.session_tokens.write()->erase(company_id);
}

// Makes another company active and moves the tokens with it, returning the company that was active
// before. With company 1 active on token A and B cached for company 2, switching to 2 leaves B in
// the slots and A in the map under 1. All four locks are held to the end, so no reader sees the
// new company with the old tokens.
std::optional<std::int64_t> switch_active_session(app_state::AppState& state, std::int64_t new_company_id) {
    auto active = state.active_company_id.write();
    auto access = state.access_token.write();
    auto refresh = state.refresh_token.write();
    auto sessions = state.session_tokens.write();
    const std::optional<std::int64_t> previous = *active;
    // Switching to the company already active must change nothing: going on would only move its
    // tokens out and back in.
    if (previous == new_company_id) return previous;
    // The slots are emptied first, so a new company without cached tokens starts with none and
    // cannot inherit the old company's. A refresh token without an access token, or tokens held
    // while no company was active, are not kept.
    std::optional<std::string> old_access = std::exchange(*access, std::nullopt);
    std::optional<std::string> old_refresh = std::exchange(*refresh, std::nullopt);
    if (previous && old_access) {
        session_services_logger()->info("switch_company: demoting tokens of company {} to inactive cache", *previous);
        (*sessions)[*previous] =
            ksef::SessionTokens{.access_token = std::move(*old_access), .refresh_token = std::move(old_refresh)};
    }
    if (auto cached = sessions->find(new_company_id); cached != sessions->end()) {
        session_services_logger()->info("switch_company: promoting cached tokens for company {} to active slot",
                                        new_company_id);
        *access = std::move(cached->second.access_token);
        *refresh = std::move(cached->second.refresh_token);
        // The entry's strings have been moved from, and the slots now own the session. Erasing it
        // keeps each company's tokens in one place.
        sessions->erase(cached);
    }
    *active = new_company_id;
    return previous;
}

// Yields a refresh token for the active company only. For another company the answer is nullopt
// even if the map holds one, which sends its renewal to a full login.
std::optional<std::string> active_refresh_token(app_state::AppState& state, std::int64_t company_id) {
    auto active = state.active_company_id.read();
    if (*active != company_id) return std::nullopt;
    return state.refresh_token.get();
}

// Replaces the access token alone, so the refresh token it was obtained with stays in use. The
// company may have been switched away during the request; its session is then in the map and is
// updated there.
void store_refreshed_access(app_state::AppState& state, std::int64_t company_id, std::string access_token) {
    auto active = state.active_company_id.read();
    if (*active == company_id) {
        state.access_token.set(std::move(access_token));
        return;
    }
    // Only an existing entry is updated. If the session was cleared in the meantime, none is
    // created from an access token alone.
    auto sessions = state.session_tokens.write();
    if (auto found = sessions->find(company_id); found != sessions->end())
        found->second.access_token = std::move(access_token);
}

// Counts whole calendar days and ignores the time of day: "2025-03-01T23:00:00Z" seen on
// 2025-02-27 gives 2, the same day gives 0 and a date already past gives a negative number. Text
// in neither accepted form gives nullopt.
std::optional<std::int64_t> days_until(std::string_view valid_to, std::chrono::year_month_day today) {
    std::string text(valid_to);
    while (!text.empty() && text.back() == 'Z') text.pop_back();
    std::tm tm{};
    const auto reads = [&](const char* pattern) {
        // A failed attempt may leave some fields filled, so each pattern starts from a cleared
        // structure. The text must also end where the pattern does: trailing characters such as
        // fractional seconds or an offset make it unreadable.
        tm = {};
        const char* end = strptime(text.c_str(), pattern, &tm);
        return end != nullptr && *end == '\0';
    };
    if (!reads("%Y-%m-%d %H:%M:%S") && !reads("%Y-%m-%dT%H:%M:%S")) {
        session_services_logger()->warn("Could not parse certificate valid_to '{}': {}", valid_to,
                                        "oczekiwano postaci YYYY-MM-DDTHH:MM:SS");
        return std::nullopt;
    }
    // std::tm counts years from 1900 and months from 0, so March 2025 is held as 125 and 2.
    const std::chrono::year_month_day date{std::chrono::year(tm.tm_year + 1900),
                                           std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                           std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
    // strptime accepts any day from 1 to 31 whatever the month, so "2025-02-30 00:00:00" gets this
    // far and is turned away here.
    if (!date.ok()) return std::nullopt;
    return (std::chrono::sys_days(date) - std::chrono::sys_days(today)).count();
}

// Takes today's date from the local time zone. localtime_r fills the caller's own structure, where
// localtime would use one shared by all threads.
std::optional<std::int64_t> days_until(std::string_view valid_to) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return days_until(valid_to, std::chrono::year_month_day{std::chrono::year(local.tm_year + 1900),
                                                            std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                                            std::chrono::day(static_cast<unsigned>(local.tm_mday))});
}

// Renews a session KSeF answered with 401 and returns the new access token. A known rate limit
// stops it before any request; otherwise a refresh is tried where a refresh token is at hand, and
// every refresh failure except a rate limit leads on to a full login.
util::Result<std::string> reauth_on_401_for(app_state::AppState& state, std::int64_t company_id) {
    session_services_logger()->warn("KSeF: 401 dla firmy {} — sesja wygasła, odnawianie", company_id);
    // A renewal KSeF limited waits out its Retry-After, whoever asks for it next.
    const std::uint64_t generation = state.environment_generation.load();
    if (auto block = nip_rate_limit_block(state, company_id, ksef::RateGroups::ungrouped())) {
        // Rounded up so that the stated wait is not shorter than the real one: 1.2 s left is
        // reported as 2 s.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(block->left).count();
        session_services_logger()->warn("KSeF: renewal of company {} held back by a rate limit for {}s more",
                                        company_id, seconds);
        // The text has the form of a real rate limit error, so callers that read limits out of
        // error strings treat this held-back renewal the same way.
        return std::unexpected(ksef::KsefError::rate_limited(static_cast<std::uint64_t>(seconds)).to_string());
    }
    if (auto refresh = active_refresh_token(state, company_id)) {
        auto client = ensure_ksef_client(state, state.environment.get());
        if (!client) {
            session_services_logger()->warn(
                "KSeF: could not create client for token refresh ({}), falling back to full re-auth", client.error());
        } else {
            session_services_logger()->info("KSeF auth: refreshing access token");
            auto renewed = (*client)->post_empty<ksef::TokenRefreshResponse>("/auth/token/refresh", *refresh);
            if (renewed) {
                session_services_logger()->info("KSeF: token refresh succeeded");
                std::string access = renewed->access_token.token.value;
                store_refreshed_access(state, company_id, access);
                return access;
            }
            // A full login would send several more requests to a service that has just asked for a
            // pause, so the limit is recorded and the renewal ends here.
            if (renewed.error().kind == ksef::KsefError::Kind::RateLimited) {
                session_services_logger()->warn("KSeF: token refresh rate limited ({}) — not falling back",
                                                renewed.error().to_string());
                record_rate_limit_block_guarded(state, company_id, renewed.error().rate_group,
                                                renewed.error().retry_after_secs, generation);
                return std::unexpected(renewed.error().to_string());
            }
            session_services_logger()->warn("KSeF: token refresh failed ({}), falling back to full re-auth",
                                            renewed.error().to_string());
        }
    }
    session_services_logger()->info("KSeF: performing full re-authentication of company {}", company_id);
    // Has to come before the next call: ensure_authenticated_for returns a stored token when it
    // finds one, and would hand back the very token that was refused.
    clear_session(state, company_id);
    auto token = ensure_authenticated_for(state, company_id);
    if (token)
        session_services_logger()->info("KSeF: full re-authentication after 401 succeeded");
    else
        record_context_rate_limit(state, token.error(), company_id, generation);
    return token;
}

util::Result<std::string> reauth_on_401(app_state::AppState& state) {
    auto company = state.require_company_id();
    if (!company) return std::unexpected(company.error());
    return reauth_on_401_for(state, *company);
}

// Gives a running loop either a new access token or the reason to stop. Failures are sorted in
// order: outage, rate limit, and only what is neither counts as an expired login and may raise the
// event that tells the user.
std::variant<std::string, SubjectLoopAbort> renew_after_401(std::string_view label, core_events::EventSink& sink,
                                                            std::int64_t company_id, std::uint64_t generation,
                                                            app_state::AppState& state) {
    // A 401 that belongs to the previous environment must not cause a login in the new one.
    if (!generation_is_current(state, generation)) {
        session_services_logger()->info("{}: environment switched — not renewing the session", label);
        return SubjectLoopAbort{SubjectLoopAbort::EnvironmentChanged{}};
    }
    auto token = reauth_on_401_for(state, company_id);
    if (token) return std::move(*token);
    const std::string& error = token.error();
    if (is_outage_error_string(error)) {
        session_services_logger()->warn("{}: re-authentication failed, KSeF unreachable: {}", label, error);
        return SubjectLoopAbort{SubjectLoopAbort::Failed{"Nie udało się odnowić sesji KSeF: " + error}};
    }
    // An empty outcome means the error was no rate limit. An outcome without a block is reported
    // as a changed environment, since no wait applies to the current one.
    if (auto outcome = record_context_rate_limit(state, error, company_id, generation)) {
        if (const auto* blocked = std::get_if<Blocked>(&*outcome)) {
            session_services_logger()->warn("{}: re-authentication rate limited — backing off for {}s", label,
                                            blocked->block.retry_after_secs);
            return SubjectLoopAbort{SubjectLoopAbort::RateLimit{blocked->block}};
        }
        return SubjectLoopAbort{SubjectLoopAbort::EnvironmentChanged{}};
    }
    return auth_expired_abort(label, "re-authentication failed: " + error,
                              "Ponowne uwierzytelnienie KSeF nie powiodło się: " + error, sink, generation, state);
}

// `reason` goes to the log and `message` to the user. The expiry event is sent only if the
// environment is still the one the work began in; otherwise the user would be told that a session
// just opened elsewhere has expired.
SubjectLoopAbort auth_expired_abort(std::string_view label, std::string_view reason, std::string_view message,
                                    core_events::EventSink& sink, std::uint64_t generation,
                                    app_state::AppState& state) {
    if (!generation_is_current(state, generation)) {
        session_services_logger()->info(
            "{}: {} — but after an environment switch, so aborting without ksef:auth-expired (the failure concerns "
            "the previous environment's session)",
            label, reason);
        return SubjectLoopAbort{SubjectLoopAbort::EnvironmentChanged{}};
    }
    session_services_logger()->error("{}: {}", label, reason);
    emit_auth_expired(sink, state.environment.get());
    return SubjectLoopAbort{SubjectLoopAbort::Failed{std::string(message)}};
}

void emit_auth_expired(core_events::EventSink& sink, records::KsefEnvironment environment) {
    sink.emit(records::Event::KsefAuthExpired,
              core_events::to_payload(
                  KsefAuthExpiredPayload{.environment = environment, .reason = KsefAuthExpiredReason::token_expired}));
}

// Failures that say nothing about the credentials are excluded: KSeF out of reach, a rate limit
// with its wait, and work cut off by the end of the process. What remains is taken as a lost
// login.
bool renewal_failure_means_expiry(std::string_view text) {
    return !is_outage_error_string(text) && !ksef::KsefError::rate_limit_retry_after(text) &&
           !ksef::KsefError::is_work_ended_message(text);
}

// Searches the error text, so it depends on the exact words "HTTP error 401"; changing how that
// error is printed would stop it from being recognised. No error gives false.
bool has_401_error(const std::optional<std::string>& error) {
    return error && error->find("HTTP error 401") != std::string::npos;
}

// The limit is strict: exactly 60 seconds is not yet stale, anything beyond is. If the system
// clock was set back and `now` lies before `renewed_at`, the difference is negative and the
// renewal counts as fresh.
bool renewal_is_stale(std::chrono::system_clock::time_point renewed_at, std::chrono::system_clock::time_point now) {
    return now - renewed_at > std::chrono::seconds(60);
}

}  // namespace fakton::ksef_send
