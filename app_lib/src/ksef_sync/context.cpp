#include "ksef_sync/context.hpp"

#include "app_state/app_state.hpp"
#include "ksef/client.hpp"
#include "ksef_send/session_services.hpp"
#include "util/util.hpp"

namespace fakton::ksef::sync {

Result<SyncContext> prepare_sync_context(AppState& state) {
    auto company = state.require_company_id();
    if (!company) return std::unexpected(company.error());
    const db::KsefEnvironment environment = state.environment.get();
    (void)environment;  // the client below is the one of this environment
    auto token = orchestration::ensure_authenticated(state);
    if (!token) return std::unexpected(token.error());
    auto client = orchestration::ensure_ksef_client(state);
    if (!client) return std::unexpected(client.error());
    auto key = (*client)->fetch_mf_session_key();
    if (!key) return std::unexpected(util::log_and_err("Nie udało się pobrać klucza publicznego MF", key.error().to_string()));
    return SyncContext{.company_id = *company, .access_token = *token, .client = *client, .mf_public_key = *key};
}

std::optional<LeaseLost> sync_lease_loss(AppState& state, std::int64_t company_id) {
    const auto loss = state.sync_lease_loss(company_id);
    if (!loss) return std::nullopt;
    return *loss == daemon::LeaseLoss::Unconfirmed ? LeaseLost::Unconfirmed : LeaseLost::TakenOverOrReleased;
}

std::optional<std::string> session_access_token(AppState& state, std::int64_t company_id) {
    if (state.company_id() == company_id) return state.access_token.get();
    const auto sessions = state.session_tokens.read();
    const auto it = sessions->find(company_id);
    if (it == sessions->end()) return std::nullopt;
    return it->second.access_token;
}

Result<std::string> renew_session_for(AppState& state, std::int64_t company_id) {
    if (state.company_id() != company_id)
        return std::unexpected("Nie można odnowić sesji KSeF firmy, która nie jest aktywna");
    return orchestration::reauth_on_401(state);
}

}  // namespace fakton::ksef::sync
