/*
 * Holds the non-template half of the body readers. read_body and read_work_body parse through
 * parse_object_body, work bodies then go through the key check, and the json_spec tables name the
 * JSON key that fills each member when the codec reads the record.
 */
#include "daemon_link/bodies.hpp"

namespace fakton::daemon_link {
namespace {

// The bodies have a handful of keys; the server's size limit bounds them as well.
constexpr std::size_t kMaxBodyValues = 4096;

}  // namespace

util::Result<records::JsonDocument> detail::parse_object_body(std::string_view body) {
    auto document = records::JsonDocument::parse(body, kMaxBodyValues);
    if (!document) return std::unexpected(std::move(document.error()));
    // The kind is tested before the trailing text, so an array followed by stray text is refused
    // for its type.
    if (document->root().kind() != records::JsonKind::object)
        return std::unexpected("invalid type: " + records::describe_found(document->root()) +
                               ", expected a map");
    if (auto trailing = document->check_trailing(); !trailing) return std::unexpected(std::move(trailing.error()));
    return document;
}

// An empty view also gives npos, so a body of no bytes counts as blank. A vertical tab is not in
// the set and goes on to the parser.
bool detail::is_blank_body(std::string_view body) {
    return body.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

bool detail::refuse_unknown_keys(const records::RecordShape& shape, const records::JsonNode& root,
                                 records::JsonReadContext& ctx) {
    return records::refuse_unknown_members(shape, root, ctx);
}

const records::RecordSpec<DataChanged>& DataChanged::json_spec() {
    using records::field;
    // Built on the first call, which the language makes thread-safe, and kept afterwards, so
    // callers may hold the returned reference.
    static const auto spec =
        records::record_spec<DataChanged>("DataChanged", field("environment", &DataChanged::environment));
    return spec;
}

const records::RecordSpec<SyncNowBody>& SyncNowBody::json_spec() {
    using records::field;
    static const auto spec =
        records::record_spec<SyncNowBody>("SyncNowBody", field("company_id", &SyncNowBody::company_id));
    return spec;
}

const records::RecordSpec<SendNowBody>& SendNowBody::json_spec() {
    using records::field;
    static const auto spec =
        records::record_spec<SendNowBody>("SendNowBody", field("invoice_id", &SendNowBody::invoice_id),
                                          field("company_id", &SendNowBody::company_id));
    return spec;
}

}  // namespace fakton::daemon_link
