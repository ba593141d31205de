#pragma once

// Reports of the runs that generate invoices from recurring schedules.

#include <cstdint>
#include <string>
#include <vector>

#include "commands/recurring_schedules.hpp"
#include "db/models/json_record.hpp"

namespace fakton::commands::recurring {

// Payload of "recurring:invoices-generated": one company's run, the results without an error
// and those with one, each in input order.
struct RecurringRunReport {
    std::int64_t company_id = 0;
    std::vector<RecurringGenerationResult> generated;
    std::vector<RecurringGenerationResult> failed;
    bool operator==(const RecurringRunReport&) const = default;

    static const auto& json_spec() {
        using db::models::field;
        using Self = RecurringRunReport;
        static const auto spec = db::models::json_record<Self>(
            "RecurringRunReport", field("company_id", &Self::company_id), field("generated", &Self::generated),
            field("failed", &Self::failed));
        return spec;
    }
};

// Payload of "recurring:processing-error": the due schedules of the company could not be
// listed.
struct RecurringRunError {
    std::int64_t company_id = 0;
    std::string message;  // for the user
    std::string details;  // the technical cause
    bool operator==(const RecurringRunError&) const = default;

    static const auto& json_spec() {
        using db::models::field;
        using Self = RecurringRunError;
        static const auto spec = db::models::json_record<Self>(
            "RecurringRunError", field("company_id", &Self::company_id), field("message", &Self::message),
            field("details", &Self::details));
        return spec;
    }
};

}  // namespace fakton::commands::recurring
