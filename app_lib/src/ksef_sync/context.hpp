#pragma once

// What a synchronisation needs besides its company: the session, the client of the
// environment it started in and the Ministry's key for wrapping symmetric keys; the probe of
// the company's sync lease; the company's cached session token.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/rsa.hpp"
#include "db/pool.hpp"
#include "ksef_sync/types.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}
namespace fakton::ksef {
class KsefClient;
}

namespace fakton::ksef_sync {

// What a synchronisation needs the Ministry's key for, in the sentence of its failure.
inline constexpr std::string_view kKeyNeededFor = "synchronizacji faktur z KSeF";

struct SyncContext {
    std::int64_t company_id = 0;
    std::string access_token;
    std::shared_ptr<ksef::KsefClient> client;
    crypto::RsaPublicKey mf_public_key;
};

// Everything a pass works with, borrowed for its duration.
struct SyncRun {
    std::shared_ptr<app_state::AppState> state;
    SyncContext context;
    db::Pool pool;
    std::shared_ptr<core_events::EventSink> sink;
};

// The context of the active company (its own session, also while another company's session
// is cached), built in this order: company, environment, access token,
// client, the Ministry's key; the first failing step gives its error text.
util::Result<SyncContext> prepare_sync_context(app_state::AppState& state);

// None while this process still holds the company's sync lease.
std::optional<LeaseLost> sync_lease_loss(app_state::AppState& state, std::int64_t company_id);

// A new access token for the company after a 401, whether it is the active company or not.
util::Result<std::string> renew_session_for(app_state::AppState& state, std::int64_t company_id);

}  // namespace fakton::ksef_sync
