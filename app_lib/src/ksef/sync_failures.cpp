/*
 * Binds the members of SyncFailure to their JSON keys in one record spec, built on the first call
 * and handed out by reference afterwards; the key strings are the wire contract.
 */
#include "ksef/sync_failures.hpp"

namespace fakton::ksef {

const records::RecordSpec<SyncFailure>& SyncFailure::json_spec() {
    using records::field;
    using Self = SyncFailure;
    static const auto spec = records::record_spec<Self>(
        "SyncFailure", field("kind", &Self::kind), field("ksef_number", &Self::ksef_number),
        field("file_name", &Self::file_name), field("invoice_number", &Self::invoice_number),
        field("counterparty_name", &Self::counterparty_name), field("message", &Self::message),
        field("details", &Self::details));
    return spec;
}

}  // namespace fakton::ksef
