#pragma once

// The result of one automatic whitelist pass.

#include <cstdint>

#include "db/models/json_record.hpp"

namespace fakton::whitelist::pass {

// Payload of "whitelist:checks-done". Only the three counts are sent; the flags steer the
// pass's own follow-up (the quota event, the log).
struct PassReport {
    std::uint32_t checked = 0;          // distinct (NIP, NRB) pairs answered in this pass
    std::uint32_t not_listed_new = 0;   // invoices newly in the not-listed state
    std::uint32_t errors = 0;           // pairs newly in the failed state
    bool stopped_by_limit = false;      // the day's budget was spent or the Ministry refused
    bool queried = false;               // at least one query unit was taken
    bool aborted = false;               // the company or the environment changed
    bool operator==(const PassReport&) const = default;

    static const auto& json_spec() {
        using db::models::field;
        using Self = PassReport;
        constexpr auto never_sent = [](const bool&) { return true; };
        static const auto spec = db::models::json_record<Self>(
            "PassReport", field("checked", &Self::checked), field("not_listed_new", &Self::not_listed_new),
            field("errors", &Self::errors), field("stopped_by_limit", &Self::stopped_by_limit).skip_if(never_sent),
            field("queried", &Self::queried).skip_if(never_sent), field("aborted", &Self::aborted).skip_if(never_sent));
        return spec;
    }
};

}  // namespace fakton::whitelist::pass
