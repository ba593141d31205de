#pragma once

// What the update service publishes, read as outside input: semantic versions, the update
// manifest (per platform a package address, size and minisign signature), the release list
// and the one-line summary of release notes the window's banner shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::updates {

// A Semantic Versioning 2.0.0 version.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers
    std::vector<std::string> build;  // build identifiers
};

// Strict: three numbers without leading zeros, optional "-pre" and "+build"; the error says why.
util::Result<SemVer> parse_semver(std::string_view text);
// Major, minor, patch, then pre-release precedence, then the build part as a tie-breaker.
int compare(const SemVer& a, const SemVer& b);
std::string to_string(const SemVer& version);

// The reply of `check_for_updates` when an update exists.
struct UpdateInfo {
    std::string version;
    std::optional<std::string> body;
    std::optional<std::string> download_url;

    static const records::RecordSpec<UpdateInfo>& json_spec();
};

struct ReleaseAsset {
    std::string name;
    static const records::RecordSpec<ReleaseAsset>& json_spec();
};

struct ReleaseEntry {
    std::string tag_name;
    std::optional<std::string> body;
    std::vector<ReleaseAsset> assets;
    static const records::RecordSpec<ReleaseEntry>& json_spec();
};

inline const std::vector<std::string>& installer_suffixes() {
    static const std::vector<std::string> suffixes{".deb", ".AppImage", ".rpm"};
    return suffixes;
}

// The release list's body: a JSON array, or the decoding error. Unreadable elements are
// skipped with a warning (see `parse_entries`).
util::Result<std::vector<ReleaseEntry>> read_release_list(std::string_view text);
// The readable elements of a parsed array, in order.
std::vector<ReleaseEntry> parse_entries(const records::JsonDocument& document, const records::JsonNode& array);

// The newest installable release above `current`, offered with `download_page`; none when
// nothing newer exists or the newest has no installer for this system.
std::optional<UpdateInfo> newest_release(const std::vector<ReleaseEntry>& entries, const SemVer& current,
                                         const std::vector<std::string>& suffixes, const std::string& download_page);

// The banner line of the release notes; none when they say nothing beyond "new version X".
std::optional<std::string> summarize_body(const std::optional<std::string>& notes, std::string_view version);

// A store package is updated by the store: every check answers none there.
util::Result<std::optional<UpdateInfo>> store_update_policy(bool packaged,
                                                            util::Result<std::optional<UpdateInfo>> result);

// One platform's package in the manifest.
struct ManifestPackage {
    std::string url;
    std::uint64_t size = 0;
    // The minisign signature file's text.
    std::string signature;
    static const records::RecordSpec<ManifestPackage>& json_spec();
};

// The update manifest ("latest.json"):
//   {"version": "1.5.0", "notes": "…", "platforms": {"linux-x86_64": {"url", "size", "signature"}}}
struct UpdateManifest {
    SemVer version;
    std::string version_text;
    std::optional<std::string> notes;
    // The entry of the platform asked for; none when the manifest has none.
    std::optional<ManifestPackage> package;
};

// The largest package a manifest may announce.
inline constexpr std::uint64_t max_package_bytes = std::uint64_t{1} << 30;

// Reads the manifest and picks `platform`'s entry (an empty `platform` picks none).
util::Result<UpdateManifest> read_manifest(std::string_view text, std::string_view platform);

}  // namespace fakton::updates
