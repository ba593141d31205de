#pragma once

#include <string>

#include "util/error.hpp"

namespace fakton::ksef {
struct ReceivedFromSyncPayload;
}

namespace fakton::integrations {

// The received invoice as the webhook's body and the event log's line: one compact JSON
// object in declaration order; text that is not UTF-8 is replaced, never refused.
util::Result<std::string> payload_text(const ksef::ReceivedFromSyncPayload& payload);

}  // namespace fakton::integrations
