#pragma once

// POST /sync-now and POST /send-now: a sync handed to background work (202 at once); one
// invoice, or a company's send queue, sent by the daemon itself under the company's lease and
// answered with the outcome of that send or of that pass.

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
