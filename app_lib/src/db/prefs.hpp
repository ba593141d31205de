#pragma once

// Key-value preferences of one environment's database (table `app_preferences`): the four
// general operations, and the reading and writing rules of every key the system stores.
// A missing row means "not set"; a stored text a reader does not know never fails a read:
// the reader logs a warning and uses the key's default.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/enums.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::db {

class Connection;
class Pool;

namespace pref_keys {
inline constexpr std::string_view active_company_id = "active_company_id";
inline constexpr std::string_view init_sequence_periods_done = "init_sequence_periods_done";
inline constexpr std::string_view auto_sync = "auto_sync";
inline constexpr std::string_view sync_interval_minutes = "sync_interval_minutes";
inline constexpr std::string_view attachments_dir = "attachments_dir";
inline constexpr std::string_view webhook_new_invoice_url = "webhook_new_invoice_url";
inline constexpr std::string_view event_log_enabled = "event_log_enabled";
inline constexpr std::string_view event_log_path = "event_log_path";
inline constexpr std::string_view split_profiles_by_name = "split_profiles_by_name";
inline constexpr std::string_view background_mode = "background_mode";
inline constexpr std::string_view daemon_disabled = "daemon_disabled";
inline constexpr std::string_view background_close_notice_shown = "background_close_notice_shown";
inline constexpr std::string_view background_prompt_shown = "background_prompt_shown";
inline constexpr std::string_view allowed_currencies = "allowed_currencies";
inline constexpr std::string_view invoice_month_date = "invoice_month_date";
inline constexpr std::string_view due_date_reminder_dismissed = "due_date_reminder_dismissed";
inline constexpr std::string_view auto_exchange_rate = "auto_exchange_rate";
inline constexpr std::string_view mcp_production_writes_enabled = "mcp_production_writes_enabled";
inline constexpr std::string_view max_template_payment_days = "max_template_payment_days";
inline constexpr std::string_view tray_icon = "tray_icon";
}  // namespace pref_keys

// ---------------------------------------------------------------- general operations

// The stored text, or no value when the key has no row. A database error is logged
// ("Failed to read preference '<key>': <error>") and its text returned.
util::Result<std::optional<std::string>> get_pref_string(const Pool& pool, std::string_view key);
// Inserts the row or replaces its value.
util::Result<void> set_pref_string(const Pool& pool, std::string_view key, std::string_view value);
// Exactly "true" or "false"; no row gives the default silently, any other text gives it
// with a warning. A failed read stays an error: the default is not applied to it.
util::Result<bool> get_pref_bool(const Pool& pool, std::string_view key, bool default_value);
util::Result<void> set_pref_bool(const Pool& pool, std::string_view key, bool value);
// Removes the row; used where a blank value means "not configured".
util::Result<void> delete_pref(const Pool& pool, std::string_view key);

// A key read with `get_pref_bool`, with its default.
struct BoolPref {
    std::string_view key;
    bool default_value;
};
namespace bool_prefs {
inline constexpr BoolPref daemon_disabled{pref_keys::daemon_disabled, false};
inline constexpr BoolPref background_close_notice_shown{pref_keys::background_close_notice_shown, false};
inline constexpr BoolPref due_date_reminder_dismissed{pref_keys::due_date_reminder_dismissed, false};
inline constexpr BoolPref auto_exchange_rate{pref_keys::auto_exchange_rate, true};
}  // namespace bool_prefs
util::Result<bool> get_pref_bool(const Pool& pool, BoolPref pref);

// ---------------------------------------------------------------- the catalogue

// "active_company_id": stored on the caller's connection, so that creating a company and
// making it active can share one transaction. Read through `preferences::read_active_company_id`.
util::Result<void> store_active_company_id(Connection& conn, std::int64_t company_id);

// "auto_sync" and "sync_interval_minutes". A failed read is logged at error level and
// returned: the window command reports it, the sync loop counts it as off (or 0).
struct SyncPreferences {
    bool auto_sync = true;
    std::uint32_t sync_interval_minutes = 15;
    bool operator==(const SyncPreferences&) const = default;
};
// 0 stays 0 (no periodic runs), 1 to 15 become 15 (the shortest period KSeF exports
// allow), larger values stay.
std::uint32_t apply_interval_rule(std::uint32_t minutes);
util::Result<bool> read_auto_sync(const Pool& pool);
util::Result<std::uint32_t> read_sync_interval_minutes(const Pool& pool);
util::Result<SyncPreferences> read_sync_preferences(const Pool& pool);
// Both keys in one immediate transaction; the interval goes through the interval rule.
util::Result<void> store_sync_preferences(const Pool& pool, bool auto_sync, std::uint32_t interval_minutes);

// "attachments_dir": the stored folder, or "attachments" in the data directory.
util::Result<std::filesystem::path> read_attachments_dir(const Pool& pool, const std::filesystem::path& data_dir);

// "webhook_new_invoice_url": trimmed; no row, or a blank one, means no webhook.
util::Result<std::optional<std::string>> read_webhook_url(const Pool& pool);
// A blank URL removes the row; any other is stored trimmed.
util::Result<void> write_webhook_url(const Pool& pool, std::string_view url);

// The event-log settings: "event_log_path" (trimmed; blank means none) and
// "event_log_enabled" (only "1" is on).
struct EventLogConfig {
    std::optional<std::string> path;
    bool enabled = false;
    bool operator==(const EventLogConfig&) const = default;

    static const records::RecordSpec<EventLogConfig>& json_spec();
};
// The path is read first; its failure ends the read.
util::Result<EventLogConfig> read_event_log_config_full(const Pool& pool);
// The path first (a blank one removes its row), then the switch; a failed path leaves the
// switch as it was.
util::Result<void> write_event_log_config(const Pool& pool, std::string_view path, bool enabled);

// "split_profiles_by_name": only "true" switches routing on; a failed read is logged and
// counts as off.
bool read_split_profiles_by_name(const Pool& pool);

// "background_mode": how long background work outlives the window.
enum class BackgroundMode : std::uint8_t { with_app, until_logout, always };
}  // namespace fakton::db

namespace fakton::records {
template <>
struct EnumSpec<db::BackgroundMode> {
    static constexpr std::string_view name = "BackgroundMode";
    static constexpr std::array<std::string_view, 3> codes{"with_app", "until_logout", "always"};
};
}  // namespace fakton::records

namespace fakton::db {
// Surrounding white space dropped, then one of the three names exactly (letter case
// included); anything else is none.
std::optional<BackgroundMode> parse_background_mode(std::string_view text);
// No row gives `with_app`; so does an unknown text, with a warning under
// "app_lib::daemon::policy" quoting it as stored.
util::Result<BackgroundMode> read_background_mode(const Pool& pool);
util::Result<void> store_background_mode(const Pool& pool, BackgroundMode mode);

// "background_prompt_shown": missing, "dismissed" once, or "true" for good.
enum class BackgroundPromptState : std::uint8_t { not_shown, dismissed_once, done };
util::Result<BackgroundPromptState> read_background_prompt_shown(const Pool& pool);
// A first record stores "dismissed" for a dismissed prompt and "true" for an answered one;
// any later record stores "true".
util::Result<void> record_background_prompt_outcome(const Pool& pool, bool dismissed);

// "allowed_currencies": returned exactly as stored; no row gives "PLN,EUR,USD,GBP".
inline constexpr std::string_view default_allowed_currencies = "PLN,EUR,USD,GBP";
util::Result<std::string> read_allowed_currencies(const Pool& pool);
// The list as stored: pieces trimmed and upper-cased, empty ones and repeats dropped, joined
// by ","; or the refusal of an empty list or of a code that is not three letters A to Z.
util::Result<std::string> normalise_currency_list(std::string_view list);
// `normalise_currency_list`, then stored; a refused list changes nothing.
util::Result<void> store_allowed_currencies(const Pool& pool, std::string_view list);

// "invoice_month_date": exactly "issue" or "sale"; anything else reads as issue.
util::Result<records::MonthDateMode> read_invoice_month_date(const Pool& pool);
// Refuses any text but the two codes before touching the database.
util::Result<void> store_invoice_month_date(const Pool& pool, std::string_view mode);

// "mcp_production_writes_enabled": only the trimmed text "true" enables.
util::Result<bool> read_mcp_production_writes_enabled(const Pool& pool);

// "max_template_payment_days": trimmed whole number of at least 1; otherwise 120.
inline constexpr std::int32_t default_max_template_payment_days = 120;
util::Result<std::int32_t> read_max_template_payment_days(const Pool& pool);
// Refuses values below 1.
util::Result<void> store_max_template_payment_days(const Pool& pool, std::int32_t days);

// "tray_icon": "on" or "off", trimmed and exact; no row or any other text (warned, trimmed)
// means on. Nothing writes it.
bool tray_enabled(const std::optional<std::string>& stored);
util::Result<bool> read_tray_icon(const Pool& pool);

// Decimal integer parsers of stored texts: digits with one optional leading "+" (and "-"
// for the signed one), nothing trimmed. The error names why the text is no such number.
util::Result<std::uint32_t> parse_u32(std::string_view text);
util::Result<std::int32_t> parse_i32(std::string_view text);
util::Result<std::int64_t> parse_i64(std::string_view text);

}  // namespace fakton::db
