#pragma once

// Event payloads as JSON values. A payload is the generic value of its record, so its object
// keys come out in ascending order on every channel, like objects built in place.

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/json_record.hpp"

namespace fakton::core_events {

namespace detail {
void log_payload_failure(std::string_view error);
}

// The JSON value of a payload record (or of a bare value such as an invoice id). A record
// that cannot be turned into JSON gives null after one error line, so its event still goes
// out.
template <class T>
nlohmann::json to_payload(const T& payload) {
    try {
        return records::to_json_value(payload);
    } catch (const std::exception& error) {
        detail::log_payload_failure(error.what());
    } catch (...) {
        detail::log_payload_failure("nieznany wyjątek");
    }
    return nullptr;
}

// What an event is about, for log lines: `key=value` for each of a fixed list of
// identifying keys present and not null in an object payload, values as compact JSON, joined
// by blanks; empty for anything else.
std::string payload_ids(const nlohmann::json& payload);

}  // namespace fakton::core_events
