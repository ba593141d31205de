#pragma once

// The notice of one pass of the recovery of sends left in 'sending': emitted as
// "ksef:sending-recovered" and parked in the application state until the window takes it.

#include <cstdint>
#include <string>
#include <vector>

#include "records/json_record.hpp"

namespace fakton::app_state {

struct RecoveredDocument {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
    std::string ksef_status;  // the stored code when the notice was built, or "unknown"
    std::int64_t company_id = 0;
    std::string company_name;
    bool operator==(const RecoveredDocument&) const = default;

    static const records::RecordSpec<RecoveredDocument>& json_spec();
};

struct SendingRecoveredPayload {
    std::vector<RecoveredDocument> resent;
    std::vector<RecoveredDocument> reverted;
    std::vector<RecoveredDocument> stuck;
    bool listing_failed = false;  // the picture is incomplete
    bool operator==(const SendingRecoveredPayload&) const = default;

    static const records::RecordSpec<SendingRecoveredPayload>& json_spec();
};

}  // namespace fakton::app_state
