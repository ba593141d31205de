/*
 * Maps the two notice structs to and from named record fields; the payload's three lists hold
 * RecoveredDocument, so its spec builds on the other one.
 */
#include "app_state/recovery_notice.hpp"

namespace fakton::app_state {

const records::RecordSpec<RecoveredDocument>& RecoveredDocument::json_spec() {
    using records::field;
    using Self = RecoveredDocument;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; C++ makes this first initialisation thread-safe.
    static const auto spec = records::record_spec<Self>(
        "RecoveredDocument", field("invoice_id", &Self::invoice_id), field("invoice_number", &Self::invoice_number),
        field("ksef_status", &Self::ksef_status), field("company_id", &Self::company_id),
        field("company_name", &Self::company_name));
    return spec;
}

const records::RecordSpec<SendingRecoveredPayload>& SendingRecoveredPayload::json_spec() {
    using records::field;
    using Self = SendingRecoveredPayload;
    static const auto spec = records::record_spec<Self>(
        "SendingRecoveredPayload", field("resent", &Self::resent), field("reverted", &Self::reverted),
        field("stuck", &Self::stuck), field("listing_failed", &Self::listing_failed));
    return spec;
}

}  // namespace fakton::app_state
