#pragma once

// What a person needs when the program cannot open its database at start: why, which file,
// and which backup archives of the program lie where the window saves them.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakton::startup {

// Why SQLite cannot use the file as a database, as a Polish phrase ("plik bazy danych jest
// uszkodzony"); none when it reads the file and finds nothing wrong (or the file is absent).
// Opens the file read-only and changes nothing.
std::optional<std::string> database_file_fault(const std::filesystem::path& db_path);

struct BackupArchive {
    std::filesystem::path path;
    std::filesystem::file_time_type modified;
};

// The program's backup archives ("fakton-….tgz", the name the window proposes) directly in
// the folders, newest first; a folder that cannot be read adds nothing.
std::vector<BackupArchive> find_backup_archives(const std::vector<std::filesystem::path>& folders);

// The text of the start-up window under its heading "Nie udało się otworzyć bazy danych":
// `reason` (the phrase of database_file_fault, or the start's
// own error), the file, the backups or the folders searched, what to do, and the start's error
// as the detail.
std::string unopenable_database_text(std::string_view reason, std::string_view start_error,
                                     const std::filesystem::path& db_path, const std::vector<BackupArchive>& backups,
                                     const std::vector<std::filesystem::path>& searched);

}  // namespace fakton::startup
