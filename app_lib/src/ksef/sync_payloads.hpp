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

    static const auto& json_spec() {
        using records::field;
        using Self = ReceivedFromSyncPayload;
        static const auto spec = records::json_record<Self>(
            "ReceivedFromSyncPayload", field("invoice_id", &Self::invoice_id),
            field("ksef_reference_number", &Self::ksef_reference_number),
            field("sync_timestamp", &Self::sync_timestamp), field("xml_content", &Self::xml_content));
        return spec;
    }
};

// Payload of "invoice:issued-synced".
struct IssuedSyncedPayload {
    std::int64_t invoice_id = 0;
    std::int64_t company_id = 0;  // the profile the invoice went to
    std::string invoice_number;
    std::string ksef_reference_number;
    bool operator==(const IssuedSyncedPayload&) const = default;

    static const auto& json_spec() {
        using records::field;
        using Self = IssuedSyncedPayload;
        static const auto spec = records::json_record<Self>(
            "IssuedSyncedPayload", field("invoice_id", &Self::invoice_id), field("company_id", &Self::company_id),
            field("invoice_number", &Self::invoice_number),
            field("ksef_reference_number", &Self::ksef_reference_number));
        return spec;
    }
};

}  // namespace fakton::ksef
