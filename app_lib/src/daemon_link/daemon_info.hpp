#pragma once

// What every program knows of a running daemon: the discovery file `daemon.json` in the
// application data directory, with the daemon's process id, version, start time and, once
// the daemon serves, its loopback port and the bearer token of this run.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "records/json_record.hpp"

namespace fakton::daemon_link {

inline constexpr std::string_view kInfoFile = "daemon.json";
// The running daemon holds an exclusive flock on this file of the data directory.
inline constexpr std::string_view kLockFile = "daemon.lock";

// The bearer token of one daemon run: 64 lowercase hexadecimal characters from the secure
// generator. Kept in a type of its own so that it is never formatted into a log line by
// accident; on disk it is a plain JSON string.
class AuthToken {
public:
    AuthToken() = default;
    explicit AuthToken(std::string text) : text_(std::move(text)) {}
    static AuthToken generate();

    [[nodiscard]] const std::string& reveal() const { return text_; }
    bool operator==(const AuthToken&) const = default;

private:
    std::string text_;
};

}  // namespace fakton::daemon_link

namespace fakton::records {
// RFC 3339 text; written in UTC with "Z" and 0, 3, 6 or 9 fraction digits.
template <>
struct JsonCodec<std::chrono::system_clock::time_point> {
    static bool read(std::chrono::system_clock::time_point& out, const records::JsonNode& node,
                     records::JsonReadContext& ctx);
    static void write(std::chrono::system_clock::time_point value, nlohmann::json& out);
    static void write(std::chrono::system_clock::time_point value, nlohmann::ordered_json& out);
};
template <>
struct JsonCodec<daemon_link::AuthToken> {
    static bool read(daemon_link::AuthToken& out, const records::JsonNode& node, records::JsonReadContext& ctx);
    static void write(const daemon_link::AuthToken& value, nlohmann::json& out);
    static void write(const daemon_link::AuthToken& value, nlohmann::ordered_json& out);
};
}  // namespace fakton::records

namespace fakton::daemon_link {

// The content of `daemon.json`. "port" and "token" are written only once the daemon has
// published its endpoint (never as null); a reader takes a missing key or null as not set.
struct DaemonInfo {
    std::uint32_t pid = 0;
    std::string version;
    std::chrono::system_clock::time_point started_at;
    std::optional<std::uint16_t> port;
    std::optional<AuthToken> token;
    bool operator==(const DaemonInfo&) const = default;

    static const records::RecordSpec<DaemonInfo>& json_spec();
};

std::filesystem::path info_path(const std::filesystem::path& data_dir);

// The file's text: indented by two spaces, one key a line, no final line break.
std::string format_info(const DaemonInfo& info);
// The reader of the file's text: "pid", "version" and "started_at" required (any offset,
// converted to UTC), a key given twice refused, unknown keys ignored.
util::Result<DaemonInfo> parse_info(std::string_view text);

// Replaces `daemon.json` atomically with a file only its owner can read (it holds the token).
std::expected<void, std::error_code> write_info(const std::filesystem::path& path, const DaemonInfo& info);
// The daemon's file in `data_dir`, or none when it is missing, too large or unreadable.
std::optional<DaemonInfo> read_info(const std::filesystem::path& data_dir);

}  // namespace fakton::daemon_link

