#pragma once

// The command-line alias: `fakton` in the user's ~/.local/bin, a link to (or under an AppImage
// a copy of) the `fakton-cli` shipped beside the desktop executable; its status for the
// settings screen, its install, removal and refresh at start, and the version the programs
// report.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::commands::cli {

// Whether the program runs as a store package; never on Linux.
inline bool is_packaged() { return false; }

struct CliStatus {
    std::optional<std::string> bundled_path;
    std::optional<std::string> installed_path;
    std::optional<std::string> external_path;
    std::optional<std::string> version;
    std::optional<std::string> bundled_version;
    bool update_available = false;
    bool packaged = false;

    static const records::RecordSpec<CliStatus>& json_spec();
};

// What the alias code reads of the running process; `current()` is the real one, tests give
// their own folders.
struct CliHost {
    // The running desktop executable; none when it cannot be determined.
    std::optional<std::filesystem::path> executable;
    // The home directory the user database records (not $HOME): one place a program installed
    // by other means is looked for.
    std::filesystem::path user_database_home;
    static CliHost current();
};

inline constexpr std::chrono::seconds version_timeout{5};

std::optional<std::filesystem::path> bundled_cli_path(const CliHost& host);
// ~/.local/bin/fakton, or "Nie można ustalić katalogu domowego ($HOME nie ustawiony)".
util::Result<std::filesystem::path> install_path();
bool cli_present(bool packaged, const std::filesystem::path& path);
util::Result<std::optional<std::string>> detect_installed();
// What the program answers to "--version", without "fakton "; none when it cannot be run,
// fails, or has not ended within `timeout` (it is then killed).
std::optional<std::string> get_cli_version(const std::string& path,
                                           std::chrono::milliseconds timeout = version_timeout);
// Dotted numbers compared position by position; a part that is not a number counts as 0.
bool is_newer(std::string_view a, std::string_view b);
// The path with its folder canonical and its last component as it is.
std::filesystem::path location(const std::filesystem::path& path);
std::optional<std::string> detect_external(const CliHost& host, const std::optional<std::string>& shipped);
util::Result<void> do_install(const std::filesystem::path& source);
util::Result<void> uninstall_at(bool packaged, const std::filesystem::path& path);
// At start: an existing alias older than the shipped CLI is replaced; nothing else happens.
void auto_update_cli(const CliHost& host);

// The three commands of the settings screen.
util::Result<CliStatus> cli_get_status(const CliHost& host);
util::Result<CliStatus> cli_install(const CliHost& host);
util::Result<CliStatus> cli_uninstall(const CliHost& host);

}  // namespace fakton::commands::cli
