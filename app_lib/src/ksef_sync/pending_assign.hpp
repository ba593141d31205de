#pragma once

// Assigning a waiting own-party name to a profile: the rule (NIP, name) -> profile is saved,
// then every document parked under that pair goes through the synchronisation's store again.

#include <cstdint>
#include <memory>
#include <string_view>

#include "invoice_xml/profile_routing.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}
namespace fakton::db {
class Pool;
}

namespace fakton::ksef_sync {

// Fails only when the rule cannot be saved (the profile must be a live one of that NIP) or the
// queue cannot be read; each document then succeeds or fails on its own, and a failed one stays
// queued and is listed in the result.
util::Result<invoice_xml::AssignResult> assign_pending_name(const db::Pool& pool,
                                                            const std::shared_ptr<app_state::AppState>& state,
                                                            const std::shared_ptr<core_events::EventSink>& sink,
                                                            std::string_view nip, std::string_view party_name,
                                                            std::int64_t company_id);

}  // namespace fakton::ksef_sync
