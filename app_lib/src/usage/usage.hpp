#pragma once

// usage/ holds the install tag: an anonymous random id kept in usage.json in the application
// data directory with the version that started last, from which each start of the desktop
// program is classed as "install", "upgrade" or "launch". Only the desktop program writes
// the file; the daemon reads the tag.

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace fakton::usage {

inline constexpr std::string_view kUsageFile = "usage.json";

struct StoredUsage {
    std::string install_tag;
    std::string last_version;
    bool operator==(const StoredUsage&) const = default;
};

using VersionTriple = std::array<std::uint64_t, 3>;

// The desktop program's record of this start; shared by the command handlers.
class UsageInfo {
public:
    UsageInfo(std::string event, std::string install_tag) : event_(std::move(event)), tag_(std::move(install_tag)) {}
    UsageInfo(UsageInfo&& other) noexcept : event_(other.event_), tag_(other.install_tag()) {}
    // "install", "upgrade" or "launch"; fixed for the process.
    [[nodiscard]] const std::string& event() const { return event_; }
    [[nodiscard]] std::string install_tag() const;
    void replace_tag(std::string tag);

private:
    const std::string event_;
    mutable std::mutex mutex_;
    std::string tag_;
};

// A random version 4 UUID, lower-case, 36 characters.
std::string new_install_tag();

// Major, minor and patch of the text before the first "-" or "+"; none unless all three are
// plain decimal runs that fit 64 bits.
std::optional<VersionTriple> parse_version(std::string_view text);

// The record, or none for a missing, unreadable or corrupt file (the last two with a warning).
std::optional<StoredUsage> read_stored(const std::filesystem::path& file);
// Pretty-printed, the two members in order, no final newline, replaced atomically.
util::Result<void> write_stored_checked(const std::filesystem::path& file, const StoredUsage& record);

// Classes this start, keeps or creates the tag and writes the file; never fails.
UsageInfo init(const std::filesystem::path& data_dir, std::string_view current_version);
// A new tag, written first and only then taken into `info`; the old one stays on failure.
util::Result<std::string> reset(const std::filesystem::path& data_dir, std::string_view current_version,
                                UsageInfo& info);
// The stored tag, if any and not empty; never creates the file.
std::optional<std::string> read_install_tag(const std::filesystem::path& data_dir);

// The update service's scheme and host (its manifest is "/latest.json" under it), from
// FAKTON_UPDATE_BASE_URL without a trailing slash; none while unset or blank.
inline constexpr const char* update_base_address_env = "FAKTON_UPDATE_BASE_URL";
std::optional<std::string> update_base_address();

}  // namespace fakton::usage
