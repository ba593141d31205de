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

// The per-user base folder named by the variable, or the fallback below the home directory;
// empty when neither is known. A relative value is ignored, as the base-directory convention
// asks.
std::filesystem::path base_dir(const char* variable, const std::filesystem::path& below_home) {
    if (const char* xdg = std::getenv(variable); xdg != nullptr && std::filesystem::path(xdg).is_absolute()) return xdg;
    const std::filesystem::path home = home_dir();
    return home.empty() ? home : home / below_home;
}

}  // namespace

Result<std::filesystem::path> app_data_dir() {
    const auto base = base_dir("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
    if (base.empty()) return std::unexpected("Nie udalo sie okreslic katalogu danych aplikacji");
    return base / kAppIdentifier;
}

Result<std::filesystem::path> app_cache_dir() {
    const auto base = base_dir("XDG_CACHE_HOME", ".cache");
    if (base.empty()) return std::unexpected("brak katalogu domowego");
    return base / kAppIdentifier;
}

}  // namespace fakton::startup
