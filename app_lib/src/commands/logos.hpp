#pragma once

// The two logo slots of a company profile (the invoice logo and the sidebar logo): upload
// from a file the user picked, removal, and the logo as a data URL for the page. The files
// live in the logo store; the profile keeps their names. After every change the page hears
// "company:personalization-updated" with the company id.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::db {
class Pool;
}
namespace fakton::core_events {
class WindowEmitter;
}

namespace fakton::commands {

enum class LogoKind { invoice, sidebar };

// "logo_filename" or "sidebar_logo_filename".
std::string_view logo_column(LogoKind kind);
// "logo na fakturze" or "logo w menu bocznym".
std::string_view logo_label(LogoKind kind);

inline constexpr std::string_view kPersonalizationUpdated = "company:personalization-updated";

// The slot's stored name; none for an empty slot or a company id without a row (deleted
// profiles are read too).
util::Result<std::optional<std::string>> fetch_logo_filename(const db::Pool& pool, std::int64_t company_id,
                                                             LogoKind kind);

// Stores the file at `source_path` in the slot of an active profile and names it there; the
// file that the slot named before is deleted. A failed upload leaves the slot and its file
// as they were. The company id comes from the page, so it must name an active profile, and
// the source must be a regular file (an SVG without scripts or outside references).
std::expected<std::string, util::AppError> upload_logo_impl(core_events::WindowEmitter& app,
                                                            const app_state::AppState& state, std::int64_t company_id,
                                                            std::string_view source_path, LogoKind kind);

// Deletes the slot's file (a missing file counts as deleted; other failures are only
// logged) and empties the slot.
std::expected<void, util::AppError> remove_logo_impl(core_events::WindowEmitter& app, const app_state::AppState& state,
                                                     std::int64_t company_id, LogoKind kind);

// "data:image/png;base64,…" or "data:image/svg+xml;base64,…"; none for an empty slot and,
// after a log line, for a stored name that is not a plain PNG or SVG file name or whose file
// is missing or unreadable. Only a database failure is an error.
util::Result<std::optional<std::string>> get_logo_data_url_impl(const app_state::AppState& state,
                                                                std::int64_t company_id, LogoKind kind);

}  // namespace fakton::commands
