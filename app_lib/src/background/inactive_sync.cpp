#include "background/inactive_sync.hpp"

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.hpp"
#include "ksef/credential_error.hpp"
#include "util/log.hpp"

namespace fakton::background {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("app_lib::background::inactive_sync"); }

}  // namespace

Result<commands::ksef::SyncResult> run_background_sync_inactive(AppState& state, core_events::EventSink& sink,
                                                                std::int64_t company_id, const InactiveTick& tick) {
    const bool inserted = state.syncing_companies.write()->insert(company_id).second;
    if (!inserted) {
        logger()->debug("bg sync (inactive {}): already in flight, skipping this tick", company_id);
        return std::unexpected(fmt::format("Sync dla firmy {} jest już w toku — pomijam.", company_id));
    }
    struct Clear {
        AppState& state;
        std::int64_t company_id;
        ~Clear() { state.clear_syncing(company_id); }
    } clear{state, company_id};
    return tick(state, sink, company_id);
}

void record_inactive_failure(AppState& state, const db::Pool& pool, core_events::EventSink& sink,
                             std::string_view message, std::int64_t company_id,
                             const std::optional<std::string>& credential_fingerprint) {
    if (ksef::note_credential_failure(pool, sink, company_id, message, credential_fingerprint)) {
        state.clear_sync_error(company_id);
        return;
    }
    state.record_sync_error(company_id, message);
}

bool abort_if_env_switched(const AppState& state, std::uint64_t generation, std::int64_t company_id,
                           std::string_view reason) {
    if (state.environment_generation.load() == generation) return false;
    logger()->info("bg sync (inactive {}): tick landed after an environment switch — discarding it instead of "
                   "touching sync_errors: {}",
                   company_id, reason);
    return true;
}

}  // namespace fakton::background
