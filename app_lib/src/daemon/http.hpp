#pragma once

// Bodies of the daemon's HTTP control API.

#include "db/enums.hpp"
#include "records/json_record.hpp"

namespace fakton::daemon {

// Body of POST /data-changed and payload of "data:changed": the environment whose data
// another process wrote.
struct DataChanged {
    db::KsefEnvironment environment = db::KsefEnvironment::production;
    bool operator==(const DataChanged&) const = default;

    static const auto& json_spec() {
        using db::models::field;
        static const auto spec =
            db::models::json_record<DataChanged>("DataChanged", field("environment", &DataChanged::environment));
        return spec;
    }
};

}  // namespace fakton::daemon
