/*
 * Gathers what a sync run needs before its first export, and passes lease checks and session
 * renewal on to the app state and the session services. The context is returned complete or not at
 * all.
 */
#include "ksef_sync/context.hpp"

#include "app_state/app_state.hpp"
#include "ksef/client.hpp"
#include "ksef_send/session_services.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::ksef_sync {

util::Result<SyncContext> prepare_sync_context(app_state::AppState& state) {
    auto company = state.require_company_id();
    if (!company) return std::unexpected(company.error());
    // Read once, before the login, and handed to the client lookup, so a switch of environment
    // during the login does not change which client is asked for.
    const records::KsefEnvironment environment = state.environment.get();
    auto token = ksef_send::ensure_authenticated_for(state, *company);
    if (!token) return std::unexpected(token.error());
    auto client = ksef_send::ensure_ksef_client(state, environment);
    if (!client) return std::unexpected(client.error());
    auto key = (*client)->fetch_mf_session_key();
    if (!key) {
        // The log gets the detailed error, the caller a sentence naming what the key was needed
        // for.
        util::log::get("app_lib::ksef::sync::context")->error("KSeF sync: the Ministry's public key: {}", key.error().to_string());
        return std::unexpected(key.error().key_fetch_failure(kKeyNeededFor));
    }
    return SyncContext{.company_id = *company, .access_token = *token, .client = *client, .mf_public_key = *key};
}

std::optional<LeaseLost> sync_lease_loss(app_state::AppState& state, std::int64_t company_id) {
    return state.sync_lease_loss(company_id);
}

util::Result<std::string> renew_session_for(app_state::AppState& state, std::int64_t company_id) {
    return ksef_send::reauth_on_401_for(state, company_id);
}

}  // namespace fakton::ksef_sync
