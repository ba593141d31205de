#pragma once

// What storing a synchronised invoice announces: a received invoice (with its XML, for the
// window, the webhook and the event log) or an issued one (whose number is then claimed).

#include <cstdint>
#include <string>

#include "records/json_record.hpp"

namespace fakton::ksef {

// Payload of "invoice:received-from-sync".
struct ReceivedFromSyncPayload {
    std::int64_t invoice_id = 0;
    std::string ksef_reference_number;  // the document's KSeF number
    std::string sync_timestamp;         // RFC 3339 in UTC with the suffix "Z"
    std::string xml_content;
    bool operator==(const ReceivedFromSyncPayload&) const = default;

    static const records::RecordSpec<ReceivedFromSyncPayload>& json_spec();
};

// Payload of "invoice:issued-synced".
struct IssuedSyncedPayload {
    std::int64_t invoice_id = 0;
    std::int64_t company_id = 0;  // the profile the invoice went to
    std::string invoice_number;
    std::string ksef_reference_number;
    bool operator==(const IssuedSyncedPayload&) const = default;

    static const records::RecordSpec<IssuedSyncedPayload>& json_spec();
};

}  // namespace fakton::ksef
