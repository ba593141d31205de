#include "startup/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace fakton::startup {

namespace {

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    return {};
}

}  // namespace

Result<std::filesystem::path> app_data_dir() {
    std::filesystem::path base;
    // A relative value is ignored, as the base-directory convention asks.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const std::filesystem::path home = home_dir();
        if (home.empty()) return std::unexpected("Nie udalo sie okreslic katalogu danych aplikacji");
        base = home / ".local" / "share";
    }
    return base / kAppIdentifier;
}

}  // namespace fakton::startup
