/*
 * Turns the text of a picked configuration file into a typed record. The text is parsed to JSON,
 * its contractor entries are repaired, and only then is the whole read as a record and its version
 * compared.
 */
#include "commands/config_file.hpp"

#include "commands/restore_rows.hpp"

namespace fakton::commands::config {

util::Result<db::models::ConfigExport> read_config_file(std::string_view text, commands::RestoreWarnings& warnings) {
    constexpr std::string_view prefix = "Nieprawidłowy format: ";
    auto parsed = commands::parse_record_text(text);
    if (!parsed) return std::unexpected(std::string(prefix) + parsed.error());
    if (parsed->is_object()) {
        if (auto contractors = parsed->find("contractors"); contractors != parsed->end() && contractors->is_array()) {
            // Changes the parsed tree in place, so the typed read below sees the repaired entries;
            // a missing or non-array list skips this step and is left to that read.
            auto checked =
                commands::sanitize_contractor_values(contractors->get_ref<nlohmann::json::array_t&>(), warnings);
            if (!checked) return std::unexpected(std::move(checked.error()));
        }
    }
    auto file = records::read_json_value<db::models::ConfigExport>(*parsed);
    if (!file) return std::unexpected(std::string(prefix) + file.error());
    if (file->version != db::models::kConfigExportVersion)
        return std::unexpected("Nieobsługiwana wersja formatu: " + file->version +
                               ". Wymagana: " + db::models::kConfigExportVersion);
    return file;
}

}  // namespace fakton::commands::config
