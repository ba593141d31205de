/*
 * Ties each JSON key of a sync result to the struct member behind it, in a single table.
 */
#include "ksef_sync/sync_result.hpp"

namespace fakton::ksef_sync {

const records::RecordSpec<SyncResult>& SyncResult::json_spec() {
    using records::field;
    using Self = SyncResult;
    // Built on the first call and then shared by reference; C++ guarantees that concurrent first
    // calls initialise it once.
    static const auto spec = records::record_spec<Self>(
        "SyncResult", field("new_invoices", &Self::new_invoices),
        field("updated_invoices", &Self::updated_invoices), field("skipped_duplicates", &Self::skipped_duplicates),
        field("failed_invoices", &Self::failed_invoices), field("warnings", &Self::warnings),
        field("failures", &Self::failures), field("ksef_floor_reached", &Self::ksef_floor_reached),
        field("authenticated", &Self::authenticated));
    return spec;
}

}  // namespace fakton::ksef_sync
