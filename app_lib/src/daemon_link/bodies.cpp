#include "daemon_link/bodies.hpp"

namespace fakton::daemon_link {
namespace {

// The bodies have a handful of keys; the server's size limit bounds them as well.
constexpr std::size_t kMaxBodyValues = 4096;

}  // namespace

Result<db::models::JsonDocument> detail::parse_object_body(std::string_view body) {
    auto document = db::models::JsonDocument::parse(body, kMaxBodyValues);
    if (!document) return std::unexpected(std::move(document.error()));
    if (document->root().kind() != db::models::JsonKind::object)
        return std::unexpected("invalid type: " + db::models::describe_found(document->root()) +
                               ", expected a JSON object");
    if (auto trailing = document->check_trailing(); !trailing) return std::unexpected(std::move(trailing.error()));
    return document;
}

}  // namespace fakton::daemon_link
