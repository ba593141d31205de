#pragma once

// One background synchronisation of the active company: the forward pass of every subject
// type through the shared subject loop (which renews the session after a 401), the 429 blocks and
// the KSeF outage state. Taking the lease, stamping and recording credential errors stay
// with the loop, which reads them from the outcome.

#include <cstdint>
#include <memory>

#include "background/outcome.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}

namespace fakton::background {

BgSyncOutcome run_background_sync(const std::shared_ptr<app_state::AppState>& state,
                                  const std::shared_ptr<core_events::EventSink>& sink, std::int64_t company_id);

}  // namespace fakton::background
