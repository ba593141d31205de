/*
 * Picks the identifying members out of an event payload for log lines, and records payloads that
 * could not be turned into JSON.
 */
#include "core_events/payload.hpp"

#include <array>

#include <spdlog/spdlog.h>

#include "util/log.hpp"

namespace fakton::core_events {

void detail::log_payload_failure(std::string_view error) {
    util::log::get("app_lib::core_events")->error("Nie udało się zserializować payloadu zdarzenia: {}", error);
}

std::string payload_ids(const nlohmann::json& payload) {
    static constexpr std::array<const char*, 10> keys{
        "invoice_id", "company_id", "invoice_number", "ksef_number", "ksef_reference_number",
        "old_status", "new_status", "step",           "environment", "retry_after_secs"};
    std::string ids;
    if (!payload.is_object()) return ids;
    for (const char* key : keys) {
        auto member = payload.find(key);
        if (member == payload.end() || member->is_null()) continue;
        if (!ids.empty()) ids += ' ';
        ids += key;
        ids += '=';
        // Strings keep their JSON quotes, so {"invoice_id":7,"new_status":"sent"} gives
        // invoice_id=7 new_status="sent". Invalid UTF-8 is replaced, where the default handler
        // would throw.
        ids += member->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return ids;
}

}  // namespace fakton::core_events
