#pragma once

// The application data directory: the per-user data folder under the application
// identifier. It holds the database files, preferences.json and the small state files.

#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace fakton::startup {

inline constexpr std::string_view kAppIdentifier = "pl.quell.fakton";

// The user's home directory: $HOME when set and not empty, else what the system's user
// database records; empty when neither is known.
std::filesystem::path home_dir();
// The home directory the user database records for the current user, whatever $HOME says;
// empty when it has none.
std::filesystem::path user_database_home();

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share, joined with the
// identifier. Not created here. Fails with "Nie udało się określić katalogu danych
// aplikacji" when no home directory is known.
util::Result<std::filesystem::path> app_data_dir();

// $XDG_CACHE_HOME when it is an absolute path, else ~/.cache, joined with the identifier.
// Not created here. Fails with "brak katalogu domowego" when no home directory is known.
util::Result<std::filesystem::path> app_cache_dir();

}  // namespace fakton::startup
