#pragma once

// Request bodies of the daemon's HTTP control API: the daemon reads them, its clients write
// them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/enum_codes.hpp"
#include "records/json_record.hpp"

namespace fakton::daemon_link {

// Body of POST /data-changed and payload of "data:changed": the environment whose data
// another process wrote.
struct DataChanged {
    records::KsefEnvironment environment = records::KsefEnvironment::production;
    bool operator==(const DataChanged&) const = default;

    static const records::RecordSpec<DataChanged>& json_spec();
};

// Body of POST /sync-now: one company, or (absent) every company background work serves.
struct SyncNowBody {
    std::optional<std::int64_t> company_id;
    bool operator==(const SyncNowBody&) const = default;

    static const records::RecordSpec<SyncNowBody>& json_spec();
};

// Body of POST /send-now: one invoice, or the send queue of one company or of all.
struct SendNowBody {
    std::optional<std::int64_t> invoice_id;
    std::optional<std::int64_t> company_id;
    bool operator==(const SendNowBody&) const = default;

    static const records::RecordSpec<SendNowBody>& json_spec();
};

namespace detail {
// The body as one JSON object (an array, a scalar or nothing is refused) with nothing after it.
util::Result<records::JsonDocument> parse_object_body(std::string_view body);
bool is_blank_body(std::string_view body);
// Fails on the first key that `shape` does not name.
bool refuse_unknown_keys(const records::RecordShape& shape, const records::JsonNode& root,
                         records::JsonReadContext& ctx);
// The failure the context holds, in a Polish sentence naming its field.
inline std::string told(records::JsonReadContext& ctx) {
    std::string field = ctx.field();
    return records::polish_read_failure({ctx.take_error(), std::move(field)});
}
}  // namespace detail

// A request body: one JSON object read into the record, a key given twice refused; the
// reader's description of the fault otherwise, as a Polish sentence naming the field.
template <class T>
util::Result<T> read_body(std::string_view body) {
    auto document = detail::parse_object_body(body);
    if (!document) return std::unexpected(records::polish_read_failure({std::move(document.error()), {}}));
    records::JsonReadContext ctx(*document);
    T value{};
    if (!records::JsonCodec<T>::read(value, document->root(), ctx)) return std::unexpected(detail::told(ctx));
    return value;
}

// A work request body: empty or only blanks (space, tab, line feed, form feed, carriage
// return) is the record with every key absent; otherwise one JSON object of the record's
// keys only, each once.
template <class T>
util::Result<T> read_work_body(std::string_view body) {
    if (detail::is_blank_body(body)) return T{};
    auto document = detail::parse_object_body(body);
    if (!document) return std::unexpected(records::polish_read_failure({std::move(document.error()), {}}));
    records::JsonReadContext ctx(*document);
    if (!detail::refuse_unknown_keys(T::json_spec().shape(), document->root(), ctx))
        return std::unexpected(detail::told(ctx));
    T value{};
    if (!records::JsonCodec<T>::read(value, document->root(), ctx)) return std::unexpected(detail::told(ctx));
    return value;
}

}  // namespace fakton::daemon_link
