#pragma once

// A sync or send the user starts in the window: handed to the daemon the host supervises when
// it can take it now, otherwise (and whenever the daemon refuses it) done in this process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "daemon_link/client.hpp"
#include "ksef_send/send_core.hpp"
#include "ksef_sync/sync_result.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}

namespace fakton::app_shell {

// The client of a daemon that serves the window now, or none.
using ConnectDaemon = std::function<std::optional<daemon_link::DaemonClient>()>;

inline constexpr std::chrono::seconds kDaemonSyncWait{900};

// The active company's forward sync: through the daemon (its end event awaited up to `wait`),
// locally when none serves or it refuses; its rate limit, error status or a lost stream end
// the command.
util::Result<ksef_sync::SyncResult> sync_invoices(const std::shared_ptr<app_state::AppState>& app,
                                                  const std::shared_ptr<core_events::EventSink>& sink,
                                                  const ConnectDaemon& connect,
                                                  std::chrono::seconds wait = kDaemonSyncWait);

// One document's send: through the daemon, locally only when it refuses the order; a served
// error never falls back. A lease another process kept is the refusal coded `ksef_busy`.
util::CodedResult<ksef_send::SendInvoiceResult> send_invoice(app_state::AppState& app, core_events::EventSink& sink,
                                                        const ConnectDaemon& connect, std::int64_t invoice_id);

}  // namespace fakton::app_shell
