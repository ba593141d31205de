#pragma once

// The outcome of one synchronisation of one company with KSeF: the reply of the sync
// commands, and the body of "ksef:background-sync-done".

#include <cstdint>
#include <string>
#include <vector>

#include "records/json_record.hpp"
#include "ksef/sync_failures.hpp"
#include "ksef_sync/types.hpp"

namespace fakton::ksef_sync {

// The default value is the empty result. Read back, all eight keys are required.
struct SyncResult {
    std::uint32_t new_invoices = 0;
    std::uint32_t updated_invoices = 0;
    std::uint32_t skipped_duplicates = 0;
    std::uint32_t failed_invoices = 0;
    std::vector<std::string> warnings;                 // the summary line of each failure
    std::vector<fakton::ksef::SyncFailure> failures;
    bool ksef_floor_reached = false;
    bool authenticated = false;
    bool operator==(const SyncResult&) const = default;

    // The pass results folded in subject order: a technical failure for each failed subject
    // first, then each subject's own failures; counters summed; `authenticated` set.
    static SyncResult from_subject_results(const fakton::ksef_sync::SubjectResults& pairs);

    static const records::RecordSpec<SyncResult>& json_spec();
};

}  // namespace fakton::ksef_sync
