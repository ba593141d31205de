#pragma once

// The daemon's handler state around a process state, as the daemon builds it at its start:
// its own sink, work requests of its own, both stop flags down.

#include <memory>

#include "app_state/app_state.hpp"
#include "daemon/http.hpp"

namespace fakton::test {

std::shared_ptr<daemon::HttpContext> daemon_context(std::shared_ptr<app_state::AppState> state,
                                                    daemon_link::DaemonInfo info);

}  // namespace fakton::test
