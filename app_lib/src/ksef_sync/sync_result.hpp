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

    static const auto& json_spec() {
        using records::field;
        using Self = SyncResult;
        static const auto spec = records::json_record<Self>(
            "SyncResult", field("new_invoices", &Self::new_invoices),
            field("updated_invoices", &Self::updated_invoices), field("skipped_duplicates", &Self::skipped_duplicates),
            field("failed_invoices", &Self::failed_invoices), field("warnings", &Self::warnings),
            field("failures", &Self::failures), field("ksef_floor_reached", &Self::ksef_floor_reached),
            field("authenticated", &Self::authenticated));
        return spec;
    }
};

}  // namespace fakton::ksef_sync
