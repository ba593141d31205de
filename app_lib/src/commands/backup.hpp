#pragma once

// Progress of a backup export or restore, as the window follows it.

#include <cstdint>
#include <string>

#include "records/json_record.hpp"

namespace fakton::commands::backup {

// Payload of "backup:export-progress" and "backup:import-progress".
struct ProgressPayload {
    std::string step;            // the stage reached, e.g. "invoices"
    std::uint64_t current = 0;
    std::uint64_t total = 0;     // the value of `current` that completes the stage
    bool operator==(const ProgressPayload&) const = default;

    static const auto& json_spec() {
        using db::models::field;
        static const auto spec = db::models::json_record<ProgressPayload>(
            "ProgressPayload", field("step", &ProgressPayload::step), field("current", &ProgressPayload::current),
            field("total", &ProgressPayload::total));
        return spec;
    }
};

}  // namespace fakton::commands::backup
