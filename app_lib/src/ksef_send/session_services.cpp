#include "ksef_send/session_services.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.hpp"
#include "crypto/rsa.hpp"
#include "crypto/token_crypto.hpp"
#include "ksef/auth.hpp"
#include "ksef/client.hpp"
#include "ksef/credential_error.hpp"
#include "util/log.hpp"

namespace fakton::ksef::orchestration {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("app_lib::ksef::orchestration::auth"); }

std::string block_text(std::uint64_t seconds) {
    const std::uint64_t minutes = (seconds + 59) / 60;
    return "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. " + std::to_string(minutes) + " min.";
}

struct LoginData {
    std::string nip;
    std::optional<std::string> idwew;
    std::string stored_token;
};

Result<LoginData> login_data(const db::Pool& pool, std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    try {
        auto query = (*conn)->prepare(
            "SELECT nip, auth_context_idwew, ksef_token_encrypted FROM company_config WHERE id = ?");
        query->bind(1, company_id);
        if (!query->executeStep()) return std::unexpected("Firma nie istnieje");
        LoginData data;
        data.nip = query->getColumn(0).isNull() ? "" : query->getColumn(0).getString();
        if (!query->getColumn(1).isNull()) data.idwew = query->getColumn(1).getString();
        data.stored_token = query->getColumn(2).isNull() ? "" : query->getColumn(2).getString();
        return data;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Result<std::string> token_login(AppState& state, std::int64_t company_id) {
    const db::Pool pool = state.db();
    auto data = login_data(pool, company_id);
    if (!data) return std::unexpected("Nie udało się odczytać danych logowania firmy: " + data.error());
    auto context = AuthContext::from_company(data->nip, data->idwew);
    if (!context) return std::unexpected(context.error());
    if (data->stored_token.empty()) return std::unexpected("Brak tokenu KSeF w ustawieniach firmy.");
    auto token = crypto::decrypt_token(data->stored_token);
    if (!token) return std::unexpected("Nie udało się odszyfrować tokenu KSeF: " + token.error());
    auto client = ensure_ksef_client(state);
    if (!client) return std::unexpected(client.error());
    const db::KsefEnvironment environment = state.environment.get();
    auto fail = [&](const KsefError& error) {
        return std::unexpected(
            auth_failure_message(error, LoginCredential{LoginCredential::Kind::Token, std::nullopt}, *context, environment));
    };
    logger()->info("KSeF auth: using token for {} (company {})", context->to_string(), company_id);
    auto challenge = (*client)->post<ChallengeResponse>("/auth/challenge", EmptyRequest{}, std::nullopt);
    if (!challenge) return fail(challenge.error());
    auto key = (*client)->fetch_mf_token_key();
    if (!key) return fail(key.error());
    auto encrypted = crypto::encrypt_ksef_token(*key, *token, challenge->timestamp_ms);
    if (!encrypted) return fail(KsefError::crypto(encrypted.error()));
    auto started = (*client)->post<AuthTokenResponse>(
        "/auth/ksef-token",
        AuthTokenRequest{.challenge = challenge->challenge,
                         .context_identifier = context->to_context_identifier(),
                         .encrypted_token = *encrypted},
        std::nullopt);
    if (!started) return fail(started.error());
    auto redeemed =
        poll_and_redeem(**client, started->reference_number, started->authentication_token.token.value);
    if (!redeemed) return fail(redeemed.error());
    state.access_token.set(redeemed->access_token.token.value);
    state.refresh_token.set(redeemed->refresh_token.token.value);
    if (auto cleared = clear_credential_error(pool, company_id); !cleared) {
        logger()->warn("KSeF auth: could not clear the credential error of company {}: {}", company_id, cleared.error());
    }
    return redeemed->access_token.token.value;
}

}  // namespace

std::optional<std::string> rate_limit_block_message(AppState& state, std::int64_t company_id) {
    const auto remaining = state.rate_limit_remaining(company_id);
    if (!remaining) return std::nullopt;
    return block_text(static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(*remaining).count()));
}

Result<std::shared_ptr<KsefClient>> ensure_ksef_client(AppState& state) {
    auto client = state.ksef_client.write();
    if (*client) return *client;
    auto made = KsefClient::create(state.environment.get());
    if (!made) {
        logger()->error("KSeF client could not be built: {}", made.error().to_string());
        return std::unexpected("Nie udało się utworzyć klienta HTTP");
    }
    *client = *made;
    return *made;
}

Result<std::string> ensure_authenticated(AppState& state) {
    auto company = state.require_company_id();
    if (!company) return std::unexpected(company.error());
    if (auto cached = state.access_token.get()) return *cached;
    return token_login(state, *company);
}

Result<std::string> reauth_on_401(AppState& state) {
    auto company = state.require_company_id();
    if (!company) return std::unexpected(company.error());
    state.access_token.set(std::nullopt);
    if (auto refresh = state.refresh_token.get()) {
        auto client = ensure_ksef_client(state);
        if (!client) return std::unexpected(client.error());
        auto renewed = (*client)->post_empty<TokenRefreshResponse>("/auth/token/refresh", *refresh);
        if (renewed) {
            state.access_token.set(renewed->access_token.token.value);
            return renewed->access_token.token.value;
        }
        logger()->warn("KSeF token refresh failed, logging in again: {}", renewed.error().to_string());
        state.refresh_token.set(std::nullopt);
    }
    return token_login(state, *company);
}

std::int64_t rate_limit_attribution_company(AppState& state, std::optional<std::int64_t> company_id) {
    if (company_id) return *company_id;
    return state.company_id().value_or(0);
}

RateLimitOutcome record_context_rate_limit(AppState& state, std::int64_t company_id, std::string_view error_text,
                                           std::uint64_t generation) {
    const auto seconds = KsefError::rate_limit_retry_after(error_text);
    if (!seconds) return NoBlock{};
    if (state.environment_generation.load() != generation) return EnvironmentSwitched{};
    const std::uint64_t waited = state.record_rate_limit(company_id, *seconds);
    return BlockRecorded{block_text(waited)};
}

}  // namespace fakton::ksef::orchestration
