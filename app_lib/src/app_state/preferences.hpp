#pragma once

// The settings file "preferences.json" in the application data directory, shared by every
// program of the system: it records the KSeF environment the desktop program works in.
// A file that cannot be read or parsed is never overwritten: readers fall back to
// production, writers refuse, and a corrupt file's bytes are kept once in a copy beside it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/enums.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::app_state::preferences {

// The parsed content: only the environment code; other keys are ignored and not written back.
struct Preferences {
    std::optional<std::string> environment;

    bool operator==(const Preferences&) const = default;
};

// Why the file cannot be used.
struct PreferencesUnusable {
    std::string reason;
    // Where the bytes of a corrupt file are kept, when a copy exists.
    std::optional<std::filesystem::path> backup_path;
    // True when the file was read but is no valid record; false when it could not be read.
    bool corrupt = false;

    [[nodiscard]] const std::string& display() const { return reason; }
    // Advice for the command line (written without Polish diacritics) and for the window.
    [[nodiscard]] std::string cli_hint() const;
    [[nodiscard]] std::string gui_hint() const;
};

using CheckedPreferences = std::expected<Preferences, PreferencesUnusable>;

// The record, or why the file is unusable. A missing or blank file gives the empty record.
// A corrupt file's bytes are copied to "preferences.json.corrupt-<8 hex digits of its
// SHA-256>" beside it, once per distinct content; a copy made by this read is parked as a
// notice for the window.
CheckedPreferences read_preferences_checked(const std::filesystem::path& data_dir);
// The same read, for callers that must not go on with defaults.
CheckedPreferences read_preferences_for_update(const std::filesystem::path& data_dir);
// Replaces the file with the record's written form; does not read it first.
util::Result<void> write_full_preferences(const std::filesystem::path& data_dir, const Preferences& record);

// The stored environment; production when the file is missing, unusable, without an
// environment or with an unknown one. Never fails.
records::KsefEnvironment read_preferences(const std::filesystem::path& data_dir);
// Stores the environment, keeping nothing else of the file; refuses while the file is unusable.
util::Result<void> write_preferences(const std::filesystem::path& data_dir, records::KsefEnvironment env);

// The copy paths parked by reads of this process, oldest first; the list is left empty.
std::vector<std::string> take_corrupt_preferences_notices();

// The company to work with: the stored "active_company_id" when it names an active company,
// else the lowest active id, else none. Every problem is logged; never fails, writes nothing.
std::optional<std::int64_t> read_active_company_id(const db::Pool& pool);

}  // namespace fakton::app_state::preferences
