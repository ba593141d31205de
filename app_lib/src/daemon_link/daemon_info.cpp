/*
 * Turns a `DaemonInfo` into the text of `daemon.json` and back, and carries that text to and from
 * disk. Both directions go through the one record spec at the end, with codecs here for the two
 * field types that need their own JSON form, the time point and the token. Writing hands back its
 * error code, while `read_info` folds every failure into an empty optional; a caller that needs
 * the reason has to call `parse_info` on the text itself.
 */
#include "daemon_link/daemon_info.hpp"

#include "util/rfc3339.hpp"
#include "util/util.hpp"

namespace fakton::daemon_link {
namespace {

// A real file is about 200 bytes; anything far larger is not ours.
constexpr std::size_t kMaxInfoBytes = std::size_t{64} * 1024;
// The record has five keys, so this leaves ample room for unknown ones that a reader ignores.
constexpr std::size_t kMaxInfoValues = 64;

}  // namespace

AuthToken AuthToken::generate() { return AuthToken(util::random_token()); }

std::filesystem::path info_path(const std::filesystem::path& data_dir) { return data_dir / kInfoFile; }

std::string format_info(const DaemonInfo& info) { return records::write_json_indented(info); }

util::Result<DaemonInfo> parse_info(std::string_view text) {
    return records::read_json_text<DaemonInfo>(text, kMaxInfoValues);
}

std::expected<void, std::error_code> write_info(const std::filesystem::path& path, const DaemonInfo& info) {
    return util::write_atomic(path, format_info(info), /*owner_only=*/true);
}

std::optional<DaemonInfo> read_info(const std::filesystem::path& data_dir) {
    // The byte cap is applied here, at the file; `parse_info` is given only the cap on values.
    auto text = util::read_user_file(info_path(data_dir), kMaxInfoBytes);
    if (!text) return std::nullopt;
    auto info = parse_info(*text);
    if (!info) return std::nullopt;
    return std::move(*info);
}

}  // namespace fakton::daemon_link

namespace fakton::records {

bool JsonCodec<std::chrono::system_clock::time_point>::read(std::chrono::system_clock::time_point& out,
                                                            const records::JsonNode& node,
                                                            records::JsonReadContext& ctx) {
    if (node.kind() != records::JsonKind::string) return ctx.invalid_type(node, "an RFC 3339 date-time");
    auto parsed = util::parse_rfc3339(node.string());
    // Both refusals return before `out` is assigned, so the caller's time point keeps its old
    // value.
    if (!parsed) return ctx.invalid_value(node, records::describe_found(node), "an RFC 3339 date-time");
    out = *parsed;
    return true;
}

void JsonCodec<std::chrono::system_clock::time_point>::write(std::chrono::system_clock::time_point value,
                                                             nlohmann::json& out) {
    out = util::format_rfc3339_utc(value);
}

// `ordered_json` is a type of its own that keeps keys in insertion order, where plain `json` sorts
// them, so each codec needs both overloads.
void JsonCodec<std::chrono::system_clock::time_point>::write(std::chrono::system_clock::time_point value,
                                                             nlohmann::ordered_json& out) {
    out = util::format_rfc3339_utc(value);
}

bool JsonCodec<daemon_link::AuthToken>::read(daemon_link::AuthToken& out, const records::JsonNode& node,
                                             records::JsonReadContext& ctx) {
    if (node.kind() != records::JsonKind::string) return ctx.invalid_type(node, "a string");
    out = daemon_link::AuthToken(node.string());
    return true;
}

// `reveal` is called explicitly because the token has no conversion to a string; these two writers
// are where it leaves its wrapper.
void JsonCodec<daemon_link::AuthToken>::write(const daemon_link::AuthToken& value, nlohmann::json& out) {
    out = value.reveal();
}

void JsonCodec<daemon_link::AuthToken>::write(const daemon_link::AuthToken& value, nlohmann::ordered_json& out) {
    out = value.reveal();
}

}  // namespace fakton::records

namespace fakton::daemon_link {

const records::RecordSpec<DaemonInfo>& DaemonInfo::json_spec() {
    using records::field;
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid. The skip tests ask whether a value is present, not what it is: before the
    // endpoint is published the file has just "pid", "version" and "started_at".
    static const auto spec = records::record_spec<DaemonInfo>(
        "DaemonInfo", records::field("pid", &DaemonInfo::pid), records::field("version", &DaemonInfo::version),
        records::field("started_at", &DaemonInfo::started_at),
        records::field("port", &DaemonInfo::port).skip_if([](const std::optional<std::uint16_t>& v) { return !v; }),
        records::field("token", &DaemonInfo::token).skip_if([](const std::optional<AuthToken>& v) { return !v; }));
    return spec;
}

}  // namespace fakton::daemon_link
