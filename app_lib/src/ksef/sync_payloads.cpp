/*
 * Binds the two sync event payloads to their JSON keys; each spec is a function-local static,
 * built once on first use, also when threads race for it.
 */
#include "ksef/sync_payloads.hpp"

namespace fakton::ksef {

const records::RecordSpec<ReceivedFromSyncPayload>& ReceivedFromSyncPayload::json_spec() {
    using records::field;
    using Self = ReceivedFromSyncPayload;
    // Receivers of the event read these strings, so renaming a member must leave its key as it is.
    static const auto spec = records::record_spec<Self>(
        "ReceivedFromSyncPayload", field("invoice_id", &Self::invoice_id),
        field("ksef_reference_number", &Self::ksef_reference_number),
        field("sync_timestamp", &Self::sync_timestamp), field("xml_content", &Self::xml_content));
    return spec;
}

const records::RecordSpec<IssuedSyncedPayload>& IssuedSyncedPayload::json_spec() {
    using records::field;
    using Self = IssuedSyncedPayload;
    static const auto spec = records::record_spec<Self>(
        "IssuedSyncedPayload", field("invoice_id", &Self::invoice_id), field("company_id", &Self::company_id),
        field("invoice_number", &Self::invoice_number),
        field("ksef_reference_number", &Self::ksef_reference_number));
    return spec;
}

}  // namespace fakton::ksef
