#pragma once

// The application data directory: the per-user data folder under the application
// identifier. It holds the database files, preferences.json and the small state files.

#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace fakton::startup {

inline constexpr std::string_view kAppIdentifier = "pl.quell.fakton";

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share, joined with the
// identifier. Not created here. Fails with "Nie udalo sie okreslic katalogu danych
// aplikacji" when no home directory is known.
Result<std::filesystem::path> app_data_dir();

// $XDG_CACHE_HOME when it is an absolute path, else ~/.cache, joined with the identifier.
// Not created here. Fails with "brak katalogu domowego" when no home directory is known.
Result<std::filesystem::path> app_cache_dir();

}  // namespace fakton::startup
