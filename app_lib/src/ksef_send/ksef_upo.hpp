#pragma once

// Fetching the UPO of an accepted invoice that has none (an invoice issued elsewhere, or a
// download after sending that failed), and its user messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_record.hpp"
#include "ksef/error.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}

namespace fakton::ksef_send {

struct FetchMissingUpoResult {
    std::string upo_timestamp;
    std::optional<std::string> warning;  // the UPO was stored but no verification link was built
    bool operator==(const FetchMissingUpoResult&) const = default;

    static const records::RecordSpec<FetchMissingUpoResult>& json_spec();
};

util::Result<FetchMissingUpoResult> ksef_fetch_missing_upo(app_state::AppState& state, core_events::EventSink& sink,
                                                           std::int64_t invoice_id);

std::string failure_message(const ksef::KsefError& error);
std::string not_found_message(std::uint64_t examined, bool budget_exhausted);
std::string unavailable_message(std::string_view session_reference, std::uint16_t status);

}  // namespace fakton::ksef_send
