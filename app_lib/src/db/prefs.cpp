/*
 * Keeps application settings as text rows in the app_preferences table, one row per key, and turns
 * that text into typed values and back. Reads borrow a pooled connection for a single SELECT, then
 * interpret the text: a missing row gives a default, an unrecognised value gives a fallback, and a
 * database failure is normally returned as an error. Several writers check or normalise their
 * input first, so the stored form is one the matching reader accepts. Storing the synchronisation
 * settings differs from the other writes here: it puts two rows into one transaction on one
 * borrowed connection.
 */
#include "db/prefs.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include <SQLiteCpp/Exception.h>

#include "db/pool.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"

namespace fakton::db {

namespace {

constexpr const char* kTarget = "app_lib::db";
constexpr const char* kIntegrationsTarget = "app_lib::integrations";
// The background mode is the daemon policy's setting; its log lines go there.
constexpr const char* kPolicyTarget = "app_lib::daemon::policy";

constexpr std::string_view kSelect = "SELECT value FROM app_preferences WHERE key = ?";
// ON CONFLICT(key) needs a primary key or unique index on the key column; SQLite refuses to
// compile the statement without one. Writing an existing key changes its value in place.
constexpr std::string_view kUpsert =
    "INSERT INTO app_preferences (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view kDelete = "DELETE FROM app_preferences WHERE key = ?";

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get(kTarget); }

// One statement on a borrowed connection; library exceptions become the error's text.
template <class Fn>
auto with_connection(const Pool& pool, Fn&& fn) -> util::Result<decltype(fn(std::declval<Connection&>()))> {
    // This may block until a connection is free or the pool's acquire timeout passes. A callback
    // should use only the connection it is given: calling a function here that takes the pool
    // would borrow a second one, and on a pool of one connection it would wait for itself until
    // the time-out.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        // A callback without a result needs its own branch, because a Result<void> cannot be built
        // from a void expression.
        if constexpr (std::is_void_v<decltype(fn(**conn))>) {
            fn(**conn);
            return {};
        } else {
            // Statements prepared inside the callback end before conn does, so they are back in
            // the connection's cache by the time the connection returns to the pool.
            return fn(**conn);
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The stored text of a key without any log line; callers log in their own words. A value
// that other tools stored as a blob is taken byte for byte.
util::Result<std::optional<std::string>> fetch(const Pool& pool, std::string_view key) {
    // The result has three outcomes that callers must keep apart: an error when the database
    // failed, nullopt when the key has no row, and otherwise the text, which may be empty. The
    // spelled-out return type lets the lambda return both nullopt and a string.
    return with_connection(pool, [&](Connection& conn) -> std::optional<std::string> {
        auto stmt = conn.prepare(kSelect);
        // The string made here is a temporary; SQLiteCpp's bind copies it, so it need not live
        // until the step.
        stmt->bind(1, std::string(key));
        if (!stmt->executeStep()) return std::nullopt;
        return stmt->getColumn(0).getString();
    });
}

// Throws on failure, so the caller needs a try block or with_connection around it. Taking a
// Connection rather than a Pool lets it run inside a transaction the caller has already begun.
void upsert(Connection& conn, std::string_view key, std::string_view value) {
    auto stmt = conn.prepare(kUpsert);
    stmt->bind(1, std::string(key));
    stmt->bind(2, std::string(value));
    stmt->exec();
}

// Reads a whole decimal number strictly: an optional plus, a minus only if allow_minus is set,
// then digits to the end. "+15" gives 15, while " 15", "15 " and "1.5" are refused, so callers
// that tolerate surrounding spaces must trim first.
template <class Int>
util::Result<Int> parse_integer(std::string_view text, bool allow_minus) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    bool negative = false;
    // With allow_minus false a leading minus stays in digits and fails the digit check below, so
    // parse_u32("-1") reports an invalid digit rather than a range error.
    if (digits.front() == '+' || (allow_minus && digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
        if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    }
    // This check also stops a second sign. For "+-5" the plus is removed and "-5" remains, which
    // from_chars would otherwise read as minus five for a signed type.
    for (char c : digits)
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    // from_chars takes the minus itself, so the negative range is read whole.
    std::string buffer = negative ? "-" + std::string(digits) : std::string(digits);
    Int value{};
    auto [end, ec] = std::from_chars(buffer.data(), buffer.data() + buffer.size(), value);
    // Only well-formed numbers get this far, so a range error means the value does not fit Int:
    // "4294967296" is too large for parse_u32, and "-2147483649" too small for parse_i32.
    if (ec == std::errc::result_out_of_range)
        return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                    : "number too large to fit in target type"));
    if (ec != std::errc{} || end != buffer.data() + buffer.size())
        return std::unexpected(std::string("invalid digit found in string"));
    return value;
}

}  // namespace

util::Result<std::uint32_t> parse_u32(std::string_view text) { return parse_integer<std::uint32_t>(text, false); }
util::Result<std::int32_t> parse_i32(std::string_view text) { return parse_integer<std::int32_t>(text, true); }
util::Result<std::int64_t> parse_i64(std::string_view text) { return parse_integer<std::int64_t>(text, true); }

// ---------------------------------------------------------------- general operations

util::Result<std::optional<std::string>> get_pref_string(const Pool& pool, std::string_view key) {
    // Adds the log line that fetch leaves out. Callers of this function pass a database error on
    // without logging it again; those that want their own wording call fetch directly.
    auto value = fetch(pool, key);
    if (!value) logger()->error("Failed to read preference '{}': {}", key, value.error());
    return value;
}

// Stores the text exactly as given and replaces any earlier value. Trimming and validation are up
// to the caller.
util::Result<void> set_pref_string(const Pool& pool, std::string_view key, std::string_view value) {
    auto done = with_connection(pool, [&](Connection& conn) { upsert(conn, key, value); });
    if (!done) logger()->error("Failed to save preference '{}': {}", key, done.error());
    return done;
}

// The comparison is exact: "TRUE", "1" or " true" count as unexpected and give default_value with
// a warning. A missing row gives the same default silently, but a database failure is an error and
// never the default.
util::Result<bool> get_pref_bool(const Pool& pool, std::string_view key, bool default_value) {
    auto stored = get_pref_string(pool, key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto& value = *stored;
    if (!value) return default_value;
    if (*value == "true") return true;
    if (*value == "false") return false;
    logger()->warn("Unexpected value for preference '{}': '{}', defaulting to {}", key, *value, default_value);
    return default_value;
}

util::Result<bool> get_pref_bool(const Pool& pool, BoolPref pref) {
    return get_pref_bool(pool, pref.key, pref.default_value);
}

util::Result<void> set_pref_bool(const Pool& pool, std::string_view key, bool value) {
    return set_pref_string(pool, key, value ? "true" : "false");
}

// Deleting a key that has no row succeeds, since the number of rows removed is not looked at.
// Afterwards readers see the key as never set and use their default.
util::Result<void> delete_pref(const Pool& pool, std::string_view key) {
    auto done = with_connection(pool, [&](Connection& conn) {
        auto stmt = conn.prepare(kDelete);
        stmt->bind(1, std::string(key));
        stmt->exec();
    });
    if (!done) logger()->error("Failed to delete preference '{}': {}", key, done.error());
    return done;
}

// ---------------------------------------------------------------- active company

util::Result<void> store_active_company_id(Connection& conn, std::int64_t company_id) {
    // Runs on the caller's connection, so the change belongs to whatever transaction is open there
    // and is committed or rolled back with it. A failure is returned as text without a log line,
    // and ending the transaction is left to the caller.
    try {
        auto stmt = conn.prepare("INSERT OR REPLACE INTO app_preferences (key, value) VALUES ('active_company_id', ?)");
        stmt->bind(1, std::to_string(company_id));
        stmt->exec();
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// ---------------------------------------------------------------- synchronisation

std::uint32_t apply_interval_rule(std::uint32_t minutes) {
    // Zero is kept as a value of its own and is not raised to the minimum. Intervals from 1 to 14
    // become 15, and larger ones stay: 7 gives 15, 60 gives 60.
    if (minutes == 0) return 0;
    return minutes < 15 ? 15 : minutes;
}

util::Result<bool> read_auto_sync(const Pool& pool) {
    auto stored = fetch(pool, pref_keys::auto_sync);
    if (!stored) {
        logger()->error("Failed to read auto_sync preference: {}", stored.error());
        return std::unexpected(std::move(stored.error()));
    }
    auto& value = *stored;
    // The two fallbacks differ: with no row synchronisation is on, but a row holding anything
    // other than "true" turns it off, with a warning unless it is "false".
    if (!value) return true;
    if (*value == "true") return true;
    if (*value != "false") logger()->warn("Unexpected auto_sync value: '{}', defaulting to false", *value);
    return false;
}

util::Result<std::uint32_t> read_sync_interval_minutes(const Pool& pool) {
    auto stored = fetch(pool, pref_keys::sync_interval_minutes);
    if (!stored) {
        logger()->error("Failed to read sync_interval_minutes preference: {}", stored.error());
        return std::unexpected(std::move(stored.error()));
    }
    auto& value = *stored;
    // A missing row means 15 minutes, while text that is not a plain number means 0. There is no
    // trimming, so " 30" also reads as 0.
    if (!value) return 15u;
    auto minutes = parse_u32(*value);
    if (!minutes) {
        logger()->warn("Unexpected sync_interval_minutes value: '{}' ({}), defaulting to 0", *value,
                       minutes.error());
        return 0u;
    }
    // The minimum is applied on reading too, so a row holding "5", however it got there, still
    // comes out as 15.
    return apply_interval_rule(*minutes);
}

util::Result<SyncPreferences> read_sync_preferences(const Pool& pool) {
    auto auto_sync = read_auto_sync(pool);
    if (!auto_sync) return std::unexpected(std::move(auto_sync.error()));
    auto interval = read_sync_interval_minutes(pool);
    if (!interval) return std::unexpected(std::move(interval.error()));
    return SyncPreferences{.auto_sync = *auto_sync, .sync_interval_minutes = *interval};
}

util::Result<void> store_sync_preferences(const Pool& pool, bool auto_sync, std::uint32_t interval_minutes) {
    // The rule runs before anything is written, so the row holds the effective interval. A request
    // for 7 is stored as 15, and the caller still gets success; only the log line tells of the
    // change.
    const auto stored_interval = apply_interval_rule(interval_minutes);
    if (stored_interval != interval_minutes) {
        logger()->info("set_sync_preferences: żądany interwał {} min podniesiony do minimum {} min (limit eksportów KSeF)",
                       interval_minutes, stored_interval);
    }
    // The connection is declared before the transaction so that it outlives it: on an early return
    // the rollback runs first, while the connection is still borrowed.
    auto conn = pool.acquire();
    if (!conn) {
        logger()->error("Failed to begin transaction for set_sync_preferences: {}", conn.error());
        return std::unexpected(std::move(conn.error()));
    }
    // IMMEDIATE takes the write lock here, so a competing writer causes a wait or a failure before
    // either row is touched.
    auto tx = Transaction::immediate(**conn);
    if (!tx) {
        logger()->error("Failed to begin transaction for set_sync_preferences: {}", tx.error());
        return std::unexpected(std::move(tx.error()));
    }
    // A failed step returns before commit: the transaction rolls back as it ends.
    try {
        // Both writes use upsert on this connection. set_pref_string would borrow another
        // connection, whose write would fall outside this transaction and contend with the lock it
        // holds. The separate try blocks let the log name the setting that failed.
        upsert(**conn, pref_keys::auto_sync, auto_sync ? "true" : "false");
    } catch (const std::exception& e) {
        logger()->error("Failed to upsert auto_sync preference: {}", e.what());
        return std::unexpected(std::string(e.what()));
    }
    try {
        upsert(**conn, pref_keys::sync_interval_minutes, std::to_string(stored_interval));
    } catch (const std::exception& e) {
        logger()->error("Failed to upsert sync_interval_minutes preference: {}", e.what());
        return std::unexpected(std::string(e.what()));
    }
    if (auto committed = tx->commit(); !committed) {
        logger()->error("Failed to commit sync preferences transaction: {}", committed.error());
        return std::unexpected(std::move(committed.error()));
    }
    return {};
}

// ---------------------------------------------------------------- attachments

util::Result<std::filesystem::path> read_attachments_dir(const Pool& pool, const std::filesystem::path& data_dir) {
    auto stored = get_pref_string(pool, pref_keys::attachments_dir);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto& value = *stored;
    // Without a row the folder is "attachments" under data_dir. A stored path is returned as it
    // stands; whether the folder exists is not checked, and it is not created.
    if (!value) return data_dir / "attachments";
    return std::filesystem::path(*value);
}

// ---------------------------------------------------------------- integrations

namespace {
// "context: cause" for the integration settings; the cause is the database's own text.
template <class T>
util::Result<T> in_context(util::Result<T> result, std::string_view context) {
    // A failure reads, for example, "read webhook URL: database is locked". The inner call has
    // already logged the cause under its preference key; the context is added only to the returned
    // text. Successful results pass through untouched.
    if (!result) return std::unexpected(std::string(context) + ": " + result.error());
    return result;
}
}  // namespace

util::Result<std::optional<std::string>> read_webhook_url(const Pool& pool) {
    auto stored = in_context(get_pref_string(pool, pref_keys::webhook_new_invoice_url), "read webhook URL");
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto& value = *stored;
    if (!value) return std::optional<std::string>{};
    auto url = util::text_util::trim(*value);
    // A blank row and a missing row both come back as nullopt, so a caller sees one "not
    // configured" state; only the blank row leaves a warning.
    if (url.empty()) {
        util::log::get(kIntegrationsTarget)
            ->warn("integrations: webhook URL row exists but is empty/whitespace; skipping dispatch");
        return std::optional<std::string>{};
    }
    return std::optional<std::string>(std::string(url));
}

util::Result<void> write_webhook_url(const Pool& pool, std::string_view url) {
    auto trimmed = util::text_util::trim(url);
    // Blank input removes the row instead of storing an empty value, so the next read takes the
    // quiet missing-row path. The form of the address is not checked here.
    if (trimmed.empty()) return in_context(delete_pref(pool, pref_keys::webhook_new_invoice_url), "delete webhook URL");
    return in_context(set_pref_string(pool, pref_keys::webhook_new_invoice_url, trimmed), "write webhook URL");
}

util::Result<EventLogConfig> read_event_log_config_full(const Pool& pool) {
    EventLogConfig config;
    auto path = in_context(get_pref_string(pool, pref_keys::event_log_path), "read event log path");
    if (!path) return std::unexpected(std::move(path.error()));
    // A missing or blank path leaves config.path as EventLogConfig initialises it. The path and
    // the switch are read independently, so enabled can be true with no path set, and users of the
    // result have to consider both.
    if (const auto& text = *path) {
        auto trimmed = util::text_util::trim(*text);
        if (!trimmed.empty()) config.path = std::string(trimmed);
    }
    auto enabled = in_context(get_pref_string(pool, pref_keys::event_log_enabled), "read event log enabled");
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    const auto& flag = *enabled;
    // This switch is stored as "1" or "0", unlike the "true" and "false" of the other flags, and
    // is compared without trimming. A row holding "true" is therefore reported and leaves the log
    // disabled.
    if (flag && *flag == "1") {
        config.enabled = true;
    } else if (flag && *flag != "0") {
        util::log::get(kIntegrationsTarget)
            ->warn(
                "integrations: unexpected event_log_enabled preference value {} (expected \"0\" or \"1\"); treating "
                "as disabled",
                records::quote_text(*flag));
    }
    return config;
}

util::Result<void> write_event_log_config(const Pool& pool, std::string_view path, bool enabled) {
    auto trimmed = util::text_util::trim(path);
    auto stored = trimmed.empty()
                      ? in_context(delete_pref(pool, pref_keys::event_log_path), "delete event log path")
                      : in_context(set_pref_string(pool, pref_keys::event_log_path, trimmed), "write event log path");
    // The path goes first, and its failure leaves the switch untouched. Each write commits on its
    // own, so if the second one fails the new path stays stored.
    if (!stored) return stored;
    return in_context(set_pref_string(pool, pref_keys::event_log_enabled, enabled ? "1" : "0"),
                      "write event log enabled");
}

// ---------------------------------------------------------------- switches

bool read_split_profiles_by_name(const Pool& pool) {
    // The plain bool result has no room for an error: a database failure gives false, the same as
    // a missing row, and shows only in the log.
    const auto key = pref_keys::split_profiles_by_name;
    auto stored = fetch(pool, key);
    if (!stored) {
        logger()->error("Failed to read {} preference: {}", key, stored.error());
        return false;
    }
    auto& value = *stored;
    if (!value) return false;
    if (*value == "true") return true;
    if (*value != "false") logger()->warn("Unexpected {} value: '{}', defaulting to false", key, *value);
    return false;
}

// Surrounding spaces are ignored and an unknown code gives nullopt, leaving the choice of fallback
// to the caller.
std::optional<BackgroundMode> parse_background_mode(std::string_view text) {
    return records::from_code<BackgroundMode>(util::text_util::trim(text));
}

util::Result<BackgroundMode> read_background_mode(const Pool& pool) {
    auto stored = get_pref_string(pool, pref_keys::background_mode);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto& value = *stored;
    if (!value) return BackgroundMode::with_app;
    if (auto mode = parse_background_mode(*value)) return *mode;
    util::log::get(kPolicyTarget)->warn("Nieznany tryb pracy w tle '{}' w preferencjach; przyjmuję with_app", *value);
    return BackgroundMode::with_app;
}

util::Result<void> store_background_mode(const Pool& pool, BackgroundMode mode) {
    return set_pref_string(pool, pref_keys::background_mode, records::to_code(mode));
}

// Maps the row to three states: no row is not_shown, "dismissed" is dismissed_once, and "true" is
// done. Unknown text also counts as done, so a damaged value is taken as a prompt closed for good
// rather than one still to be shown.
util::Result<BackgroundPromptState> read_background_prompt_shown(const Pool& pool) {
    const auto key = pref_keys::background_prompt_shown;
    auto stored = get_pref_string(pool, key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto& value = *stored;
    if (!value) return BackgroundPromptState::not_shown;
    if (*value == "dismissed") return BackgroundPromptState::dismissed_once;
    if (*value != "true") {
        logger()->warn("Nieznana wartość preferencji {}: '{}'; okno pracy w tle uznane za zamknięte na stałe", key,
                       *value);
    }
    return BackgroundPromptState::done;
}

util::Result<void> record_background_prompt_outcome(const Pool& pool, bool dismissed) {
    const auto key = pref_keys::background_prompt_shown;
    // The first record keeps how the prompt was left; any later one closes it for good.
    auto done = with_connection(pool, [&](Connection& conn) {
        // The insert uses the second parameter and the update the third, so SQLite picks the case
        // in one step without a read beforehand. A first call with dismissed set stores
        // "dismissed"; a second call stores "true", whatever its argument. A first call without it
        // stores "true" at once.
        auto stmt = conn.prepare(
            "INSERT INTO app_preferences (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = ?");
        stmt->bind(1, std::string(key));
        stmt->bind(2, dismissed ? "dismissed" : "true");
        stmt->bind(3, "true");
        stmt->exec();
    });
    if (!done) logger()->error("Failed to save preference '{}': {}", key, done.error());
    return done;
}

// ---------------------------------------------------------------- currencies

util::Result<std::string> read_allowed_currencies(const Pool& pool) {
    auto stored = get_pref_string(pool, pref_keys::allowed_currencies);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto& value = *stored;
    // The default applies only when there is no row. A stored list is returned as it stands, since
    // normalising happens when it is stored.
    if (!value) return std::string(default_allowed_currencies);
    return std::move(*value);
}

// Trims and upper-cases each code, skips empty pieces and keeps the first of any duplicates in the
// order given: " pln, EUR,,PLN" becomes "PLN,EUR". One malformed code refuses the whole list.
util::Result<std::string> normalise_currency_list(std::string_view list) {
    std::vector<std::string> codes;
    std::size_t start = 0;
    while (start <= list.size()) {
        // Without a further comma the piece runs to the end of the list, and start then becomes
        // size + 1, which ends the loop. For "PLN" that is comma 3 and start 4. After a trailing
        // comma start equals the size, where substr is still valid and gives an empty piece.
        auto comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        auto code = util::text_util::to_upper_ascii(util::text_util::trim(list.substr(start, comma - start)));
        if (!code.empty() && std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
        start = comma + 1;
    }
    if (codes.empty()) return std::unexpected(std::string("Lista walut nie może być pusta"));
    std::string joined;
    for (const auto& code : codes) {
        // Only the shape is checked: three letters A to Z. "EU1" and "EURO" are refused, but "XYZ"
        // passes even if no such currency exists. Bytes of accented letters fall outside the range
        // and are refused too.
        const bool letters =
            code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        if (!letters) {
            return std::unexpected("Nieprawidłowy kod waluty: '" + code +
                                   "'. Kod musi składać się z 3 liter (np. PLN, EUR).");
        }
        if (!joined.empty()) joined += ',';
        joined += code;
    }
    return joined;
}

util::Result<void> store_allowed_currencies(const Pool& pool, std::string_view list) {
    // Invalid input is returned as an error before the database is touched, so the earlier list
    // stays in force.
    auto normalised = normalise_currency_list(list);
    if (!normalised) return std::unexpected(std::move(normalised.error()));
    return set_pref_string(pool, pref_keys::allowed_currencies, *normalised);
}

// ---------------------------------------------------------------- invoices

util::Result<records::MonthDateMode> read_invoice_month_date(const Pool& pool) {
    auto stored = get_pref_string(pool, pref_keys::invoice_month_date);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto& value = *stored;
    if (!value) return records::MonthDateMode::issue;
    // The stored text is matched without trimming here, and an unknown code falls back to issue
    // with a warning.
    if (auto mode = records::from_code<records::MonthDateMode>(*value)) return *mode;
    logger()->warn("Unexpected invoice_month_date value: '{}', defaulting to 'issue'", *value);
    return records::MonthDateMode::issue;
}

util::Result<void> store_invoice_month_date(const Pool& pool, std::string_view mode) {
    // The row receives the code of the parsed mode, not the caller's text, and a mode that does
    // not parse leaves the row unchanged.
    auto parsed = records::parse_enum<records::MonthDateMode>(mode);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return set_pref_string(pool, pref_keys::invoice_month_date, records::to_code(*parsed));
}

util::Result<bool> read_mcp_production_writes_enabled(const Pool& pool) {
    auto stored = get_pref_string(pool, pref_keys::mcp_production_writes_enabled);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto& value = *stored;
    // Writes count as enabled only when the trimmed text is exactly "true". A missing row or any
    // other text gives false without a warning, while a database failure is returned as an error.
    return value && util::text_util::trim(*value) == "true";
}

util::Result<std::int32_t> read_max_template_payment_days(const Pool& pool) {
    const auto key = pref_keys::max_template_payment_days;
    auto stored = get_pref_string(pool, key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto& value = *stored;
    if (!value) return default_max_template_payment_days;
    // parse_i32 refuses spaces, hence the trim: " 14 " gives 14. Text that is no number and values
    // below 1, such as "0", give the default with a warning. There is no upper limit besides the
    // range of int32.
    auto days = parse_i32(util::text_util::trim(*value));
    if (days && *days >= 1) return *days;
    logger()->warn("Nieprawidłowe ustawienie {}: '{}', używam {}", key, *value, default_max_template_payment_days);
    return default_max_template_payment_days;
}

util::Result<void> store_max_template_payment_days(const Pool& pool, std::int32_t days) {
    // The same lower bound as in the reader, so a value accepted here is never replaced by the
    // default when read back.
    if (days < 1) {
        return std::unexpected("Maksymalny termin płatności w szablonie musi wynosić co najmniej 1 dzień, podano: " +
                               std::to_string(days));
    }
    return set_pref_string(pool, pref_keys::max_template_payment_days, std::to_string(days));
}

// ---------------------------------------------------------------- tray

bool tray_enabled(const std::optional<std::string>& stored) {
    // Works on text already fetched, so a caller holding the stored value needs no pool. Only
    // "off", after trimming, disables the icon; a missing row or unknown text leaves it enabled,
    // the latter with a warning.
    if (!stored) return true;
    const auto value = util::text_util::trim(*stored);
    if (value == "off") return false;
    if (value != "on") logger()->warn("Nieznana wartość {} '{}'; przyjmuję włączone", pref_keys::tray_icon, value);
    return true;
}

util::Result<bool> read_tray_icon(const Pool& pool) {
    auto stored = get_pref_string(pool, pref_keys::tray_icon);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return tray_enabled(*stored);
}

const records::RecordSpec<EventLogConfig>& EventLogConfig::json_spec() {
    using records::field;
    // Built on the first call, which C++ makes safe between threads, and kept until the program
    // ends, so the returned reference stays valid for callers.
    static const auto spec =
        records::record_spec<EventLogConfig>("EventLogConfig", records::field("path", &EventLogConfig::path),
                                             field("enabled", &EventLogConfig::enabled));
    return spec;
}

}  // namespace fakton::db
