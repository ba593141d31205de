#include "startup/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace fakton::startup {

std::filesystem::path user_database_home() {
    // getpwuid_r's buffer: start small, double while the entry does not fit, give up at 1 MiB.
    for (std::size_t size = 1024; size <= (std::size_t{1} << 20); size *= 2) {
        std::vector<char> buffer(size);
        passwd entry{};
        passwd* found = nullptr;
        const int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) continue;
        if (error != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return {};
        return found->pw_dir;
    }
    return {};
}

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    return user_database_home();
}

namespace {

// The per-user base folder named by the variable, or the fallback below the home directory;
// empty when neither is known. A relative value is ignored, as the base-directory convention
// asks.
std::filesystem::path base_dir(const char* variable, const std::filesystem::path& below_home) {
    if (const char* xdg = std::getenv(variable); xdg != nullptr && std::filesystem::path(xdg).is_absolute()) return xdg;
    const std::filesystem::path home = home_dir();
    return home.empty() ? home : home / below_home;
}

}  // namespace

util::Result<std::filesystem::path> app_data_dir() {
    const auto base = base_dir("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
    if (base.empty()) return std::unexpected("Nie udało się określić katalogu danych aplikacji");
    return base / kAppIdentifier;
}

util::Result<std::filesystem::path> app_cache_dir() {
    const auto base = base_dir("XDG_CACHE_HOME", ".cache");
    if (base.empty()) return std::unexpected("brak katalogu domowego");
    return base / kAppIdentifier;
}

}  // namespace fakton::startup
