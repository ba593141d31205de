#pragma once

// Moving the running desktop program to another KSeF environment without a restart: the other
// environment's database opened and migrated, the old file checkpointed, preferences.json
// rewritten, the start-up queue check run on the new file, then the state replaced in one
// locked step. Work that noted the environment generation before sees it moved and stops.

#include "db/enums.hpp"
#include "util/error.hpp"

namespace fakton {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}

namespace fakton::app_shell {

// The environment in force afterwards, or the failing step's sentence with the program left in
// the old environment. Switching to the current environment touches nothing. Switches run one
// at a time.
Result<db::KsefEnvironment> switch_environment(AppState& state, core_events::EventSink& sink,
                                               db::KsefEnvironment target);

}  // namespace fakton::app_shell
