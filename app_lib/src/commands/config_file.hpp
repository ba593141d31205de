#pragma once

// Reading a company configuration file that the user picked: the contractor entries are
// repaired first (with warnings), then the text is read as a `ConfigExport` of version "1.0".
// Nothing here touches the database.

#include <string_view>

#include "commands/backup_warnings.hpp"
#include "db/models/config_export.hpp"
#include "util/error.hpp"

namespace fakton::commands::config {

// "Nieprawidłowy format: {}" for a text that is no JSON or no configuration file, the
// contractor check's own error, or "Nieobsługiwana wersja formatu: {}. Wymagana: 1.0".
util::Result<db::models::ConfigExport> read_config_file(std::string_view text, commands::RestoreWarnings& warnings);

}  // namespace fakton::commands::config
