/*
 * Loads and saves a small JSON settings file in the data directory and, separately, picks the
 * active company from the database. The file reads go through one checked read that tells usable
 * settings (a missing or blank file counts as defaults) from an unusable file. Plain readers turn
 * the unusable case into a fallback environment, while the environment switch stops there and
 * leaves the file as it is. Content that does not parse is copied beside the original, and the
 * path of each new copy waits in a mutex-guarded list shared by the process until someone takes
 * it. The company lookup uses neither the file nor that list.
 */
#include "app_state/preferences.hpp"

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <SQLiteCpp/Exception.h>

#include "records/json_record.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::app_state::preferences {

namespace {

constexpr const char* kTarget = "app_lib::preferences";
// The file store's own lines (reading, the corrupt-file copy).
constexpr const char* kStoreTarget = "app_lib::preferences::store";
constexpr const char* kFileName = "preferences.json";

// The file's JSON form: {"environment": <code or null>}.
struct PreferencesJson {
    // Kept as text, not as the enum, so a file with an unknown code still parses; the code is only
    // judged in read_preferences.
    std::optional<std::string> environment;

    static const auto& json_spec() {
        // Built on the first call and kept until the program ends, so the returned reference stays
        // valid.
        static const auto spec = records::json_record<PreferencesJson>(
            "Preferences", records::field("environment", &PreferencesJson::environment));
        return spec;
    }
};

// Guards corrupt_notices, which reads on different threads may fill while another thread empties
// it.
std::mutex notices_mutex;
std::vector<std::string> corrupt_notices;

// The whole file, or the operating system's error.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor from leaking into programs this process starts.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    std::string bytes;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data arrived; trying again loses nothing.
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            std::error_code ec(errno, std::system_category());
            ::close(fd);
            return std::unexpected(ec);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// An empty input is blank too, since find_first_not_of then also returns npos. Other bytes, such
// as NUL, are not blank and go on to the JSON parser.
bool is_blank(std::string_view bytes) {
    return bytes.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

// The first four bytes of the content's SHA-256, as eight lower-case hex digits.
std::string fingerprint(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // The high half of each byte comes first: 0xa7 becomes "a7". The digest has 32 bytes, so four
    // are always there.
    for (int i = 0; i < 4; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0f]);
    }
    return out;
}

}  // namespace

// backup_path only matters once corrupt is set; an unreadable file gets the advice about locks and
// permissions. The user is told to delete the original only where a copy exists, or after making
// one by hand.
std::string PreferencesUnusable::cli_hint() const {
    if (!corrupt)
        return "Sprawdź, czy plik nie jest zablokowany przez inny program i czy masz do niego uprawnienia";
    if (backup_path) {
        return "Plik jest uszkodzony, oryginał został zachowany jako " + backup_path->string() +
               ". Żeby zacząć od nowa, usuń preferences.json";
    }
    return "Plik jest uszkodzony, a kopii nie udało się zapisać. Skopiuj preferences.json w bezpieczne miejsce, potem "
           "usuń oryginał";
}

// The same three cases as cli_hint, but as full sentences with a closing stop, because
// write_preferences appends this text to its own message.
std::string PreferencesUnusable::gui_hint() const {
    if (!corrupt)
        return "Sprawdź, czy plik nie jest zablokowany przez inny program i czy masz do niego uprawnienia.";
    if (backup_path) {
        return "Plik jest uszkodzony, a jego oryginał leży obok jako " + backup_path->string() +
               ". Żeby zacząć od nowa, zamknij aplikację i usuń preferences.json.";
    }
    return "Plik jest uszkodzony, a aplikacja nie mogła zapisać jego kopii. Skopiuj preferences.json w bezpieczne "
           "miejsce, potem zamknij aplikację i usuń oryginał.";
}

CheckedPreferences read_preferences_checked(const std::filesystem::path& data_dir) {
    const auto path = data_dir / kFileName;
    auto store_log = util::log::get(kStoreTarget);

    auto bytes = read_file(path);
    if (!bytes) {
        // Only a file that does not exist means defaults. Any other failure, such as denied
        // permission, must stay an error, or a writer would take the settings for empty and
        // replace them.
        if (bytes.error() == std::errc::no_such_file_or_directory) return Preferences{};
        const auto error = bytes.error().message();
        store_log->warn("Failed to read preferences from '{}': {}. Unusable: read-only callers use defaults, writers stop.",
                        path.string(), error);
        return std::unexpected(PreferencesUnusable{.reason = "nie udało się odczytać pliku: " + error});
    }
    if (is_blank(*bytes)) {
        store_log->debug("Preferences file '{}' is empty. Using defaults.", path.string());
        return Preferences{};
    }
    auto parsed = records::read_json_text<PreferencesJson>(*bytes);
    if (parsed) return Preferences{.environment = std::move(parsed->environment)};

    // Corrupt: keep the bytes beside it, once per distinct content. The file itself is
    // never touched, so the user can still repair it by hand.
    const auto& parse_error = parsed.error();
    // The name depends on the content, for example preferences.json.corrupt-1a2b3c4d, so reading
    // the same broken file again finds the earlier copy.
    const auto copy = path.parent_path() / (std::string(kFileName) + ".corrupt-" + fingerprint(*bytes));
    std::error_code exists_error;
    // This overload reports through the error code and does not throw. If the check itself fails
    // it returns false, and the copy is attempted.
    const bool already_kept = std::filesystem::exists(copy, exists_error);
    bool kept_now = false;
    if (!already_kept) {
        if (auto written = util::write_atomic(copy, *bytes, false); written) {
            kept_now = true;
        } else {
            store_log->error("Failed to back up corrupt preferences '{}' to '{}': {}", path.string(), copy.string(),
                             written.error().message());
        }
    }
    // Only the read that made the copy logs an error and queues a notice. Later reads of the same
    // content log at debug level, so frequent reads do not repeat the alarm.
    if (kept_now) {
        store_log->error("Failed to parse preferences from '{}': {}. Unusable: read-only callers use defaults, writers "
                         "stop. Original file kept as '{}'.",
                         path.string(), parse_error, copy.string());
        std::lock_guard lock(notices_mutex);
        corrupt_notices.push_back(copy.string());
    } else if (already_kept) {
        store_log->debug("Failed to parse preferences from '{}': {}. Unusable: read-only callers use defaults, writers "
                         "stop. Original file already kept as '{}'.",
                         path.string(), parse_error, copy.string());
    } else {
        store_log->error("Failed to parse preferences from '{}': {}. Unusable: read-only callers use defaults, writers "
                         "stop. Backup failed.",
                         path.string(), parse_error);
    }
    PreferencesUnusable unusable{.reason = "plik nie jest poprawnym JSON: " + parse_error, .corrupt = true};
    // Set for an old copy as well as a new one; without it the hints say that no copy could be
    // saved.
    if (kept_now || already_kept) unusable.backup_path = copy;
    return std::unexpected(std::move(unusable));
}

// A missing or blank file gives an empty record, so a first write can start from it. On an error
// the caller has no record to write back.
CheckedPreferences read_preferences_for_update(const std::filesystem::path& data_dir) {
    return read_preferences_checked(data_dir);
}

// Replaces the whole file without looking at what is there, so the record should come from a
// successful checked read, as in write_preferences.
util::Result<void> write_full_preferences(const std::filesystem::path& data_dir, const Preferences& record) {
    std::string text;
    try {
        text = records::write_json_indented(PreferencesJson{.environment = record.environment});
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Nie udało się serializować preferencji: ") + e.what());
    }
    const auto path = data_dir / kFileName;
    if (auto written = util::write_atomic(path, text, false); !written) {
        auto message = "Nie udało się zapisać preferencji do '" + path.string() + "': " + written.error().message();
        util::log::get(kTarget)->error("{}", message);
        return std::unexpected(std::move(message));
    }
    return {};
}

// Always yields an environment: an unusable file, an absent value and an unknown code each lead to
// production. The file is not corrected.
records::KsefEnvironment read_preferences(const std::filesystem::path& data_dir) {
    constexpr auto fallback = records::KsefEnvironment::production;
    auto checked = read_preferences_checked(data_dir);
    if (!checked) return fallback;
    const auto& stored = checked->environment;
    if (!stored) return fallback;
    auto env = records::parse_enum<records::KsefEnvironment>(*stored);
    if (env) return *env;
    util::log::get(kTarget)->warn("Invalid environment '{}' in preferences: {}. Falling back to '{}'",
                                  *stored, env.error(), records::to_code(fallback));
    return fallback;
}

// Reads, changes one field and writes back. With a corrupt file it returns an error before
// writing, so the user's content survives.
util::Result<void> write_preferences(const std::filesystem::path& data_dir, records::KsefEnvironment env) {
    auto checked = read_preferences_checked(data_dir);
    if (!checked) {
        util::log::get(kTarget)->error("Not switching the environment, preferences unusable: {}",
                                       checked.error().display());
        return std::unexpected(
            "Nie udało się odczytać pliku ustawień preferences.json. Aplikacja nie zmieniła środowiska. " +
            checked.error().gui_hint());
    }
    Preferences record = std::move(*checked);
    record.environment = std::string(records::to_code(env));
    return write_full_preferences(data_dir, record);
}

std::vector<std::string> take_corrupt_preferences_notices() {
    std::lock_guard lock(notices_mutex);
    // Swaps in an empty list under the lock, so each notice is handed out once.
    return std::exchange(corrupt_notices, {});
}

// Prefers the stored id if that company is still active, otherwise the active company with the
// lowest id. With 7 stored but inactive and 3 and 9 active, the result is 3. The stored preference
// is not updated.
std::optional<std::int64_t> read_active_company_id(const db::Pool& pool) {
    auto logger = util::log::get(kTarget);
    // Each statement borrows a connection of its own; a database error leads to the fallback.
    auto query_id = [&](std::string_view sql,
                        std::optional<std::int64_t> bound) -> util::Result<std::optional<std::int64_t>> {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        try {
            auto stmt = (*conn)->prepare(sql);
            if (bound) stmt->bind(1, *bound);
            // No row is a success with an empty value, which keeps "not found" apart from a
            // database error.
            if (!stmt->executeStep()) return std::optional<std::int64_t>{};
            return std::optional<std::int64_t>(stmt->getColumn(0).getInt64());
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    };

    auto stored = [&]() -> util::Result<std::optional<std::string>> {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        try {
            auto stmt = (*conn)->prepare("SELECT value FROM app_preferences WHERE key = 'active_company_id'");
            if (!stmt->executeStep()) return std::optional<std::string>{};
            return std::optional<std::string>(stmt->getColumn(0).getString());
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }();

    std::optional<std::int64_t> candidate;
    // A failed read, a missing row and an unparsable value all leave candidate empty; the missing
    // row is not logged, as nothing has gone wrong.
    if (!stored) {
        logger->error("Failed to read active_company_id from database: {}", stored.error());
    } else if (const auto& text = *stored) {
        // Nothing is trimmed: " 7" is as corrupt as "seven".
        auto parsed = db::parse_i64(*text);
        if (parsed)
            candidate = *parsed;
        else
            logger->error("Corrupt active_company_id preference '{}': {}", *text, parsed.error());
    }

    if (candidate) {
        auto found = query_id("SELECT id FROM company_config WHERE id = ? AND is_active = 1", candidate);
        // A failed check does not end the lookup; the fallback query below still runs.
        if (!found) {
            logger->error("Failed to validate active company {}: {}", *candidate, found.error());
        } else if (*found) {
            return candidate;
        } else {
            logger->warn("Active company {} not found or inactive, falling back to first active company", *candidate);
        }
    }

    auto first = query_id("SELECT id FROM company_config WHERE is_active = 1 ORDER BY id LIMIT 1", std::nullopt);
    if (!first) {
        logger->error("Failed to query for fallback active company: {}", first.error());
        // Callers get the same empty result as when no company is active; only the log tells the
        // two apart.
        return std::nullopt;
    }
    if (!*first) logger->info("No active companies found in company_config");
    return *first;
}

}  // namespace fakton::app_state::preferences
