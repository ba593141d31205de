#pragma once

// What the page may ask of the window shell itself (its "plugin:" commands): which command
// keys are granted to the window "main" for the embedded page, which files the file-access
// commands may touch, and which URLs may be handed to the desktop's opener. The
// application's own commands are not governed here; the router decides on them.

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace fakton::app_shell {

// The application's own directories the scope patterns name.
struct AppDirs {
    std::filesystem::path config;      // $APPCONFIG
    std::filesystem::path data;        // $APPDATA
    std::filesystem::path local_data;  // $APPLOCALDATA
    std::filesystem::path cache;       // $APPCACHE
    std::filesystem::path log;         // $APPLOG
};

// "plugin:<plugin>|<command>" granted to the calling window with local content; a remote
// page and any other window get nothing.
bool plugin_command_allowed(std::string_view key, std::string_view window_label, bool local_content);

// "*" matches within one path component, "**" across components.
bool glob_match(std::string_view pattern, std::string_view text);

class FileScope {
public:
    explicit FileScope(const AppDirs& dirs);

    // The path the command may use (links resolved, a path not yet there checked by its
    // canonical parent), or the refusal. Deny patterns win over allow patterns and picks.
    [[nodiscard]] util::Result<std::filesystem::path> check(const std::filesystem::path& path) const;

    // A file the user picked in a dialog; a folder adds itself and its direct entries.
    void allow_picked_file(const std::filesystem::path& path);
    void allow_picked_folder(const std::filesystem::path& path);

    // A file the shell has just written for the page.
    void note_written(const std::filesystem::path& path);
    // The path the desktop's viewer may be given for the page: a file the shell wrote for it in
    // this run, or one in the preview folder — never any other path the page names, since the
    // default application of a planted file could be a program. A missing file inside those
    // places passes, so that the opener says it is gone.
    [[nodiscard]] util::Result<std::filesystem::path> viewable(const std::filesystem::path& path) const;

private:
    std::vector<std::string> allow_;
    std::vector<std::string> deny_;
    std::filesystem::path preview_;
    mutable std::mutex mutex_;
    std::set<std::string> picked_files_;
    std::set<std::string> picked_folders_;
    std::set<std::string> written_;
};

// A URL the opener may hand to the desktop: mailto:, tel:, http:// and https:// only.
bool opener_url_allowed(std::string_view url);

}  // namespace fakton::app_shell
