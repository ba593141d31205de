#pragma once

// Invoices taken out of the send queue and returned to draft, and the payload of the event
// that reports them. Plain records: the application state parks them until the window takes
// them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json_record.hpp"

namespace fakton::ksef {

// One document sent back from the send queue to draft; `reason` is also stored as its
// `ksef_send_error`.
struct ReturnedToDraft {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
    std::string reason;
    bool operator==(const ReturnedToDraft&) const = default;

    static const records::RecordSpec<ReturnedToDraft>& json_spec();
};

// Payload of "ksef:queue-returned-to-draft". Without a company both company keys are left out.
struct QueueReturnedToDraftPayload {
    std::vector<ReturnedToDraft> documents;
    std::optional<std::int64_t> company_id;
    std::optional<std::string> company_name;
    bool operator==(const QueueReturnedToDraftPayload&) const = default;

    static const records::RecordSpec<QueueReturnedToDraftPayload>& json_spec();
};

}  // namespace fakton::ksef
