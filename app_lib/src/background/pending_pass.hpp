#pragma once

// Invoices whose send ended 'pending' (KSeF still processed the document when the status polls
// ran out) are asked about again in the background, without the user's "Ponów wysyłanie":
// company by company, each only under the company's lease, one status question per invoice and
// pass, in the session and by the document written down before it left. KSeF's answer is stored
// as a retry stores it (accepted with its number and UPO, rejected with KSeF's reason, still
// processing: left 'pending' for the next pass); nothing goes out again while KSeF may hold the
// document. The pass runs after each recovery of interrupted sends, so one invoice is asked at
// most once per recovery interval.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "background/services.hpp"
#include "background/work.hpp"

namespace fakton::background {

struct PendingReport {
    std::vector<std::pair<std::int64_t, std::string>> settled;  // invoice, the status KSeF's answer gave
    std::vector<std::int64_t> waiting;  // asked and still unsettled, or not asked (a blocker, the lease)
    bool listing_failed = false;
};

// One pass over the issued invoices in 'pending' that hold a session and a document hash. Never
// fails: failures end up in the report and the log.
PendingReport settle_pending_sends(app_state::AppState& state, core_events::EventSink& sink, const Stop& stop,
                                   const BackgroundServices& services);

// The company's invoices in 'pending', each asked about once, for someone who asked for the
// company's sends (a company outside background work as well): what a send command runs before
// anything new goes out.
PendingReport settle_pending_on_request(app_state::AppState& state, core_events::EventSink& sink,
                                        std::int64_t company_id, const BackgroundServices& services);

}  // namespace fakton::background
