#pragma once

// Request bodies of the daemon's HTTP control API: the daemon reads them, its clients write
// them.

#include <string_view>

#include "records/enum_codes.hpp"
#include "records/json_record.hpp"

namespace fakton::daemon_link {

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

namespace detail {
// The body as one JSON object (an array, a scalar or nothing is refused) with nothing after it.
Result<db::models::JsonDocument> parse_object_body(std::string_view body);
}  // namespace detail

// A request body: one JSON object read into the record, a key given twice refused; the
// reader's description of the fault otherwise.
template <class T>
Result<T> read_body(std::string_view body) {
    auto document = detail::parse_object_body(body);
    if (!document) return std::unexpected(std::move(document.error()));
    db::models::JsonReadContext ctx(*document);
    T value{};
    if (!db::models::JsonCodec<T>::read(value, document->root(), ctx)) return std::unexpected(ctx.take_error());
    return value;
}

}  // namespace fakton::daemon_link
