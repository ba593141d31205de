/*
 * Puts together a daemon handler state for tests from a given process state and daemon info.
 */
#include "support/daemon_context.hpp"

#include "background/work.hpp"
#include "daemon/sse.hpp"

namespace fakton::test {

// Each call makes a new token, sink, work queue and pair of stop flags, so stopping one context
// leaves others over the same state running.
std::shared_ptr<daemon::HttpContext> daemon_context(std::shared_ptr<app_state::AppState> state,
                                                    daemon_link::DaemonInfo info) {
    return std::make_shared<daemon::HttpContext>(daemon::HttpContext{
        .token = daemon_link::AuthToken::generate(),
        .info = std::move(info),
        .parent_pid = std::nullopt,
        .state = std::move(state),
        .sink = std::make_shared<daemon::DaemonSink>(),
        .requests = std::make_shared<background::WorkRequests>(),
        .shutting_down = std::make_shared<daemon::StopFlag>(),
        .server_stop = std::make_shared<daemon::StopFlag>(),
    });
}

}  // namespace fakton::test
