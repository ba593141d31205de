#pragma once

// POST /sync-now and POST /send-now: a sync or a send queue handed to background work (202 at
// once, the outcome announced later on the event stream); one invoice sent by the daemon itself
// under the company's lease and answered with the outcome of that send.

#include <chrono>
#include <string_view>

#include "daemon/http.hpp"

namespace fakton::daemon {

// The longest the send of one invoice waits for its company's lease.
inline constexpr std::chrono::seconds kSendLeaseWait{60};

Reply sync_now(HttpContext& ctx, std::string_view body);
Reply send_now(HttpContext& ctx, std::string_view body);

}  // namespace fakton::daemon
