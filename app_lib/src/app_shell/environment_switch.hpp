#pragma once

// Moving the running desktop program to another KSeF environment without a restart: the other
// environment's database opened and migrated, the old file checkpointed, preferences.json
// rewritten, the start-up queue check run on the new file, then the state replaced in one
// locked step. Work that noted the environment generation before sees it moved and stops.

#include "db/enums.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}

namespace fakton::app_shell {

class DaemonHost;

// The environment in force afterwards, or the failing step's sentence with the program left in
// the old environment. Switching to the current environment touches nothing. Switches run one
// at a time.
// `host`, when the window's background-work host is registered, follows the switch while the
// state's locks are held: its environment and its close notice from the new pool.
util::Result<records::KsefEnvironment> switch_environment(app_state::AppState& state, core_events::EventSink& sink,
                                                          records::KsefEnvironment target, DaemonHost* host = nullptr);

}  // namespace fakton::app_shell
