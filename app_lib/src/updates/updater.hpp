#pragma once

// The update check and install of the desktop program: the signed manifest (primary endpoint,
// then mirrors), the release list for installations the manifest does not serve, and the
// in-place replacement of an AppImage by a downloaded, verified package.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "updates/update_feed.hpp"
#include "util/error.hpp"
#include "util/http_client.hpp"

namespace fakton::usage {
class UsageInfo;
}

namespace fakton::updates {

struct UpdateSettings {
    // The primary endpoint (with its query), then the mirrors, tried in this order.
    std::vector<std::string> manifest_urls;
    std::string releases_url;
    std::string download_page;
    // The Base64 of the minisign public key file the packages are signed for.
    std::string public_key;
    // PEM file of the authorities to trust; empty: the system's.
    std::string ca_bundle;
    // This installation's key in the manifest; empty for an installation the manifest does not
    // serve (a package manager's), which is offered updates from the release list.
    std::string platform;
    // The program file an update replaces.
    std::filesystem::path installed_program;
    std::string current_version;
};

// Names of the settings; each unset one takes the build's default.
inline constexpr const char* update_mirrors_env = "FAKTON_UPDATE_MIRRORS";  // blank-separated manifest URLs
inline constexpr const char* update_releases_env = "FAKTON_UPDATE_RELEASES_URL";
inline constexpr const char* update_key_env = "FAKTON_UPDATE_PUBKEY";
inline constexpr const char* update_ca_bundle_env = "FAKTON_UPDATE_CA_BUNDLE";
inline constexpr const char* download_page_env = "FAKTON_DOWNLOAD_PAGE_URL";

// The settings of this process: FAKTON_UPDATE_* (the primary endpoint is the daemon's
// FAKTON_UPDATE_BASE_URL), the download page, and APPIMAGE for what an install replaces.
UpdateSettings settings_from_environment(std::string_view current_version);

struct UpdaterError {
    enum class Kind {
        no_platform,   // the manifest has no entry for this installation
        cross_device,  // the package could not be moved over the program (another file system)
        io,            // a file-system failure, with its code
        other,
    };
    Kind kind = Kind::other;
    std::string message;
    std::error_code io;
};

struct OfferedUpdate {
    std::string version;
    std::optional<std::string> notes;
    ManifestPackage package;
};

// Bytes received so far and the size the server announced, once per received chunk.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> announced)>;

// Asks the endpoints in order (the next one when a reply is missing or unreadable): an update
// newer than the running version, none, or the reason.
std::expected<std::optional<OfferedUpdate>, UpdaterError> check_manifest(const UpdateSettings& settings,
                                                                         const util::HttpHeaders& headers,
                                                                         const std::stop_token& stop = {});

// Streams the package to a temporary file beside the program, checks its size and signature
// (and that the signed comment names the offered version), and only then renames it over the
// program; on any failure the program is left as it was.
std::expected<void, UpdaterError> download_and_install(const UpdateSettings& settings, const OfferedUpdate& update,
                                                       const DownloadProgress& progress, std::stop_token stop = {});

// "Tej wersji nie da się zainstalować z poziomu aplikacji. Pobierz instalator ze strony …."
std::string not_installable_text(std::string_view download_page);
util::AppError install_error(const UpdaterError& error, bool installing, std::string_view download_page);

// The commands: an `UpdateInfo` or none, or the error text; and an install, or a coded error.
util::Result<std::optional<UpdateInfo>> check_for_updates(const UpdateSettings& settings,
                                                          const usage::UsageInfo* usage);
std::expected<void, util::AppError> install_update(const UpdateSettings& settings);

}  // namespace fakton::updates
