/*
 * Serializes a received invoice to one line of JSON through records::to_ordered_json, and turns an
 * exception thrown on the way into the Result's error text.
 */
#include "integrations/payload_text.hpp"

#include <exception>

#include "ksef/sync_payloads.hpp"
#include "records/json_record.hpp"

namespace fakton::integrations {

util::Result<std::string> payload_text(const ksef::ReceivedFromSyncPayload& payload) {
    try {
        return records::to_ordered_json(payload).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace fakton::integrations
