#pragma once

// POST /sync-now and POST /send-now: a sync handed to background work (202 at once); one
// invoice sent by the daemon itself under the company's lease and answered with the outcome of
// that send; a send queue's pass started (or joined) on a task of its own and answered at once
// with its number (202), its end announced on the event stream.

#include <chrono>
#include <string_view>

#include "daemon/http.hpp"

namespace fakton::daemon {

// The longest the send of one invoice waits for its company's lease, and a queue for that
// lease or for another pass of this process.
inline constexpr std::chrono::seconds kSendLeaseWait{60};

Reply sync_now(HttpContext& ctx, std::string_view body);
Reply send_now(HttpContext& ctx, std::string_view body);

}  // namespace fakton::daemon
