/*
 * Moves a company's logo between a picked file, the logo folder and the name column in
 * company_config, and reads it back as a data URL. The kind chooses the column through
 * `logo_column`; ids and file names are bound as parameters. An upload stores the file first and
 * updates the row second, so a failed update is undone by deleting the new file, and the previous
 * file goes last, once the row no longer names it. Removal deletes the file and then empties the
 * column. Both end by telling the windows, and a failed notification is logged without failing the
 * call.
 */
#include "commands/logos.hpp"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "core_events/sinks.hpp"
#include "crypto/base64.hpp"
#include "db/pool.hpp"
#include "app_state/app_state.hpp"
#include "invoice_pdf/logo.hpp"
#include "util/log.hpp"

namespace fakton::commands {

namespace {

namespace fs = std::filesystem;

// Log lines from here carry the companies target, so a filter on a logos target would not find
// them.
constexpr const char* kLogTarget = "app_lib::commands::companies";

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get(kLogTarget); }

// One message serves an unknown id and an inactive profile, because `is_active_profile` answers
// false for both.
std::string not_a_profile(std::int64_t company_id) {
    return "Firma o ID " + std::to_string(company_id) + " nie istnieje lub jest nieaktywna";
}

// Whether the id names an active profile; the page may pass any number.
util::Result<bool> is_active_profile(const db::Pool& pool, std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare("SELECT 1 FROM company_config WHERE id = ? AND is_active = 1");
        st->bind(1, company_id);
        // The query selects a constant, so the presence of a row is the whole answer.
        return st->executeStep();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// "UPDATE company_config SET <slot column> = …" with the column from the fixed pair.
util::Result<int> set_slot(const db::Pool& pool, std::int64_t company_id, LogoKind kind,
                           const std::optional<std::string>& name) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        // A column name cannot be a bound parameter, so it is joined into the text; `logo_column`
        // returns one of two literals, never caller input.
        auto st = (*conn)->prepare("UPDATE company_config SET " + std::string(logo_column(kind)) +
                                   " = ?, updated_at = datetime('now') WHERE id = ?");
        // Binding an index without a value stores NULL, which is how the slot is emptied.
        if (name)
            st->bind(1, *name);
        else
            st->bind(1);
        st->bind(2, company_id);
        // Gives the number of rows changed. Zero is not an error here: it means no row has this
        // id, and the upload checks for it.
        return st->exec();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Called once the row is written, so a failed emit is only logged; returning an error would report
// a stored change as failed.
void notify_page(core_events::WindowEmitter& app, std::int64_t company_id) {
    if (auto sent = app.emit_to_all(kPersonalizationUpdated, nlohmann::json(company_id)); !sent)
        logger()->warn("Failed to emit company:personalization-updated: {}", sent.error());
}

// The name of an error condition as log lines show its kind.
std::string error_kind(const std::error_code& ec) {
    // Comparing with std::errc goes through the error category, so a platform code such as EACCES
    // on Linux matches permission_denied.
    if (ec == std::errc::permission_denied) return "PermissionDenied";
    if (ec == std::errc::is_a_directory) return "IsADirectory";
    if (ec == std::errc::no_such_file_or_directory) return "NotFound";
    return "Other";
}

}  // namespace

std::string_view logo_column(LogoKind kind) {
    return kind == LogoKind::invoice ? "logo_filename" : "sidebar_logo_filename";
}

std::string_view logo_label(LogoKind kind) {
    return kind == LogoKind::invoice ? "logo na fakturze" : "logo w menu bocznym";
}

util::Result<std::optional<std::string>> fetch_logo_filename(const db::Pool& pool, std::int64_t company_id,
                                                             LogoKind kind) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare("SELECT " + std::string(logo_column(kind)) + " FROM company_config WHERE id = ?");
        st->bind(1, company_id);
        // A missing row and a NULL column look the same to the caller: both mean there is no logo.
        if (!st->executeStep() || st->getColumn(0).isNull()) return std::optional<std::string>{};
        return std::optional<std::string>(st->getColumn(0).getString());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::string, util::AppError> upload_logo_impl(core_events::WindowEmitter& app,
                                                            const app_state::AppState& state, std::int64_t company_id,
                                                            std::string_view source_path, LogoKind kind) {
    const fs::path source{std::string(source_path)};
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined gives false
    // and gets the same message as a missing file.
    if (!fs::exists(source, ec))
        return std::unexpected(util::AppError("Plik nie istnieje: " + std::string(source_path)));

    const db::Pool pool = state.db();
    // Checked before anything is stored, so a wrong id leaves no file behind.
    auto profile = is_active_profile(pool, company_id);
    if (!profile) return std::unexpected(util::AppError(std::move(profile.error())));
    if (!*profile) return std::unexpected(util::AppError(not_a_profile(company_id)));

    // Read before the update overwrites it. The old name decides whether a rollback may delete the
    // new file and which file is cleaned up at the end.
    auto fetched = fetch_logo_filename(pool, company_id, kind);
    if (!fetched) return std::unexpected(util::AppError(std::move(fetched.error())));
    const std::optional<std::string>& previous = *fetched;

    auto stored = invoice_pdf::logo::store_logo(state.data_dir(), company_id, kind == LogoKind::sidebar, source);
    if (!stored) return std::unexpected(util::AppError(stored.error().message()));
    const std::string& name = *stored;

    auto updated = set_slot(pool, company_id, kind, name);
    // Zero changed rows counts as failure too: the row can disappear between the check above and
    // this statement, and the stored file would then belong to no profile.
    if (!updated || *updated == 0) {
        const std::string error = updated ? not_a_profile(company_id) : updated.error();
        // The same name as before is the file the profile already uses.
        if (previous != name) {
            // An empty slot also gets here, since an optional without a value differs from any
            // name. The rollback may itself fail; the log then holds both errors, while the caller
            // gets the database one.
            if (auto removed = invoice_pdf::logo::delete_logo_file(state.data_dir(), name); !removed)
                logger()->error("DB update failed AND {} rollback failed: company={} filename='{}' err='{}' fs_err='{}'",
                                logo_label(kind), company_id, name, error, removed.error());
        }
        return std::unexpected(util::AppError(error));
    }

    // Runs only after the row names the new file. Going from "a.png" to "b.png" deletes "a.png";
    // storing under "a.png" again deletes nothing, as that would remove the file just written.
    if (previous && *previous != name) {
        if (auto removed = invoice_pdf::logo::delete_logo_file(state.data_dir(), *previous); !removed)
            logger()->warn("Failed to remove previous {} '{}': {}", logo_label(kind), *previous, removed.error());
    }
    notify_page(app, company_id);
    return name;
}

std::expected<void, util::AppError> remove_logo_impl(core_events::WindowEmitter& app, const app_state::AppState& state,
                                                     std::int64_t company_id, LogoKind kind) {
    const db::Pool pool = state.db();
    auto current = fetch_logo_filename(pool, company_id, kind);
    if (!current) return std::unexpected(util::AppError(std::move(current.error())));
    // An empty slot has no file to delete, yet the update and the notification below still run.
    if (const auto& name = *current) {
        if (auto removed = invoice_pdf::logo::delete_logo_file(state.data_dir(), *name); !removed)
            logger()->warn("Failed to remove {} file '{}': {}", logo_label(kind), *name, removed.error());
    }
    if (auto cleared = set_slot(pool, company_id, kind, std::nullopt); !cleared)
        return std::unexpected(util::AppError("Nie udało się usunąć " + std::string(logo_label(kind)) + " dla firmy " +
                                              std::to_string(company_id) + ": " + cleared.error()));
    notify_page(app, company_id);
    return {};
}

util::Result<std::optional<std::string>> get_logo_data_url_impl(const app_state::AppState& state,
                                                                std::int64_t company_id, LogoKind kind) {
    auto stored = fetch_logo_filename(state.db(), company_id, kind);
    if (!stored) return std::unexpected(std::move(stored.error()));
    const auto& found = *stored;
    if (!found) return std::optional<std::string>{};
    const std::string& name = *found;

    // A stored name may come from a restored backup: it must not lead out of the folder.
    if (!invoice_pdf::logo::is_plain_file_name(name)) {
        logger()->warn("Company {} has {}='{}' which is not a plain file name", company_id, logo_column(kind), name);
        return std::optional<std::string>{};
    }
    // The format is judged by the extension in the stored name, not by the content, and it later
    // sets the media type of the URL.
    const auto format = invoice_pdf::logo::format_from_filename(name);
    if (!format) {
        logger()->warn("Company {} has {}='{}' with unrecognized extension", company_id, logo_column(kind), name);
        return std::optional<std::string>{};
    }

    const fs::path path = state.data_dir() / "logos" / name;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A missing file can appear as an error code or as a not_found status, so both are tested. It
    // is logged as a warning, apart from the read errors below.
    if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(status))) {
        logger()->warn("Company {} has {}='{}' but file is missing from disk", company_id, logo_column(kind), name);
        return std::optional<std::string>{};
    }
    std::ifstream in;
    // On Linux a directory can be opened like a file and fails only when read, so it is turned
    // into an error before the open.
    if (!ec && fs::is_directory(status)) ec = std::make_error_code(std::errc::is_a_directory);
    // From here `ec` holds the first problem, and later steps run only while it is clear, so a
    // single log line below covers status, open and read.
    if (!ec) {
        in.open(path, std::ios::binary);
        if (!in) ec = std::error_code(errno, std::generic_category());
    }
    std::string bytes;
    if (!ec) {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) ec = std::make_error_code(std::errc::io_error);
    }
    if (ec) {
        logger()->error("Company {} {} '{}' could not be read ({}: {})", company_id, logo_label(kind), name,
                        error_kind(ec), ec.message());
        return std::optional<std::string>{};
    }
    // The whole file is held in memory and again as base64, which is about a third longer: 3000
    // bytes become 4000 characters.
    return std::optional<std::string>("data:" + std::string(invoice_pdf::logo::media_type_of(*format)) + ";base64," +
                                      crypto::base64_encode(bytes));
}

}  // namespace fakton::commands
