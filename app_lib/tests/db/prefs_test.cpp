/*
 * Checks stored preferences against a real database: each test opens a fresh migrated one, writes
 * rows through the setters or raw SQL, and compares what the readers return, what text ends up in
 * the table and which log lines appear. The catalogue test drives a table of cases through
 * reader_of, which picks the typed reader for a key, and shown, which turns each result into text
 * so that one table can cover every type. The later tests cover plain get and set, database
 * errors, paired writes, the normalising writers and the integer parsers. Raw SQL also serves to
 * break the database on purpose, by dropping the table or adding triggers and a view. A log
 * capture has to exist before the call whose lines it should see.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fakton::db {
namespace {

// A migrated environment database in a temporary folder.
struct PrefsDb {
    // Must stay declared before pool: members are initialised in declaration order and open() uses
    // dir.path(). Destruction runs in reverse, so the pool goes before the folder does.
    test::TempDir dir;
    Pool pool = open();

    Pool open() {
        auto created = create_pool(dir.path(), records::KsefEnvironment::test);
        EXPECT_TRUE(created) << created.error();
        return *created;
    }
    // Accepts several statements separated by semicolons, which the trigger and view scripts below
    // depend on. The acquired connection is a temporary and is released when the statement ends.
    void exec(const std::string& sql) const { (*pool.acquire())->db().exec(sql); }
    // Reads the stored text with no trimming, parsing or default, so a test can tell what a writer
    // saved from what a reader makes of it. A missing row gives nullopt, while a row holding an
    // empty text gives "".
    [[nodiscard]] std::optional<std::string> raw(std::string_view key) const {
        auto conn = *pool.acquire();
        SQLite::Statement q(conn.db(), "SELECT value FROM app_preferences WHERE key = ?");
        q.bind(1, std::string(key));
        if (!q.executeStep()) return std::nullopt;
        return q.getColumn(0).getString();
    }
    // Tells a removed row from a blank one and reveals duplicates. COUNT(*) yields one row even
    // when nothing matches, so the result of the step needs no check.
    [[nodiscard]] int rows(std::string_view key) const {
        auto conn = *pool.acquire();
        SQLite::Statement q(conn.db(), "SELECT COUNT(*) FROM app_preferences WHERE key = ?");
        q.bind(1, std::string(key));
        q.executeStep();
        return q.getColumn(0).getInt();
    }
};

// Warn lines of the targets the catalogue logs under.
std::vector<std::string> warnings(const test::LogCapture& capture) {
    // Keeps capture order and drops other levels and targets, so unrelated logging cannot upset a
    // comparison with the exact list of expected warnings.
    std::vector<std::string> out;
    for (const auto& line : capture.lines())
        if (line.level == spdlog::level::warn &&
            (line.target == "app_lib::db" || line.target == "app_lib::integrations" ||
             line.target == "app_lib::daemon::policy"))
            out.push_back(line.message);
    return out;
}

// Renders a reader's result as the text used in the case table. Errors get the prefix "error: ",
// so a failed read does not look like a value.
template <class T>
std::string shown(const util::Result<T>& value) {
    if (!value) return "error: " + value.error();
    // The order of the branches matters. bool has to come before the final to_string, which would
    // print 1 or 0, and BackgroundPromptState before the general enum branch, which goes through
    // records::to_code.
    if constexpr (std::is_same_v<T, bool>) return *value ? "true" : "false";
    else if constexpr (std::is_same_v<T, std::string>) return *value;
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) return value->value_or("<none>");
    else if constexpr (std::is_same_v<T, std::filesystem::path>) return value->string();
    else if constexpr (std::is_same_v<T, BackgroundPromptState>)
        return *value == BackgroundPromptState::not_shown ? "not_shown"
               : *value == BackgroundPromptState::dismissed_once ? "dismissed_once"
                                                                 : "done";
    else if constexpr (std::is_enum_v<T>)
        return std::string(records::to_code(*value));
    else return std::to_string(*value);
}

using Reader = std::function<std::string(const PrefsDb&)>;

// Pairs a key with the typed function that reads it, so the table exercises the public readers
// instead of a generic lookup. A key added to the catalogue test needs a branch here.
Reader reader_of(std::string_view key) {
    using namespace pref_keys;
    if (key == auto_sync) return [](const PrefsDb& db) { return shown(read_auto_sync(db.pool)); };
    if (key == sync_interval_minutes) return [](const PrefsDb& db) { return shown(read_sync_interval_minutes(db.pool)); };
    // The folder passed here is the base of the default: without a row the expected result is
    // /data/attachments, while a stored path is returned as it stands.
    if (key == attachments_dir)
        return [](const PrefsDb& db) { return shown(read_attachments_dir(db.pool, "/data")); };
    if (key == webhook_new_invoice_url)
        return [](const PrefsDb& db) { return shown(read_webhook_url(db.pool)); };
    if (key == event_log_enabled)
        return [](const PrefsDb& db) {
            // Both event-log keys come from one call that reads the pair, so each of the two
            // readers picks its own field and wraps it in a Result to reuse shown.
            auto config = read_event_log_config_full(db.pool);
            return config ? shown(util::Result<bool>(config->enabled)) : config.error();
        };
    if (key == event_log_path)
        return [](const PrefsDb& db) {
            auto config = read_event_log_config_full(db.pool);
            return config ? shown(util::Result<std::optional<std::string>>(config->path)) : config.error();
        };
    // This reader returns a plain bool with no error channel, hence no shown here.
    if (key == split_profiles_by_name)
        return [](const PrefsDb& db) { return std::string(read_split_profiles_by_name(db.pool) ? "true" : "false"); };
    if (key == background_mode) return [](const PrefsDb& db) { return shown(read_background_mode(db.pool)); };
    if (key == background_prompt_shown)
        return [](const PrefsDb& db) { return shown(read_background_prompt_shown(db.pool)); };
    if (key == allowed_currencies) return [](const PrefsDb& db) { return shown(read_allowed_currencies(db.pool)); };
    if (key == invoice_month_date) return [](const PrefsDb& db) { return shown(read_invoice_month_date(db.pool)); };
    if (key == mcp_production_writes_enabled)
        return [](const PrefsDb& db) { return shown(read_mcp_production_writes_enabled(db.pool)); };
    if (key == max_template_payment_days)
        return [](const PrefsDb& db) { return shown(read_max_template_payment_days(db.pool)); };
    if (key == tray_icon) return [](const PrefsDb& db) { return shown(read_tray_icon(db.pool)); };
    // These four share the generic bool reader, each with the key and default held in its own
    // descriptor. The lambda copies pref because it runs after the loop variable is gone.
    for (auto pref : {bool_prefs::daemon_disabled, bool_prefs::background_close_notice_shown,
                      bool_prefs::due_date_reminder_dismissed, bool_prefs::auto_exchange_rate})
        if (key == pref.key) return [pref](const PrefsDb& db) { return shown(get_pref_bool(db.pool, pref)); };
    // Marks the test as failed and returns an empty function. Calling that throws
    // std::bad_function_call, so a key without a reader cannot pass unnoticed.
    ADD_FAILURE() << "no reader for " << key;
    return {};
}

// One row of the table: a key, the text in the database, the rendered result and the expected
// warning.
struct CatalogueCase {
    std::string_view key;
    // An empty text is a stored row and differs from no value: for sync_interval_minutes no row
    // reads as 15, whereas "" reads as 0 with a warning.
    std::optional<std::string> stored;  // no value: no row
    std::string read;
    std::string warning;  // the one warn line expected, or empty for none
};

// Pins down that a missing row and an unusable text are separate cases with separate results.
// auto_sync reads true without a row but false for 'TRUE'; auto_exchange_rate reads true in both
// situations, and only the unusable text warns.
TEST(PreferenceCatalogueTest, EachKeyReadsItsStoredTextsWithTheirDefaultsAndWarnings) {
    // Trimming and strictness differ per key. tray_icon trims, so " off " is false, yet it is
    // case-sensitive, so " Off " warns and falls back to true; daemon_disabled does not trim, so "
    // true" is refused. For sync_interval_minutes, 5 is lifted to 15 while 0 stays 0, and
    // 4294967296, one more than 32 unsigned bits hold, gives 0 with a warning.
    // mcp_production_writes_enabled turns 'TRUE' into false without a warning.
    const CatalogueCase cases[] = {
        {"auto_sync", std::nullopt, "true", ""},
        {"auto_sync", "false", "false", ""},
        {"auto_sync", "TRUE", "false", "Unexpected auto_sync value: 'TRUE', defaulting to false"},
        {"auto_sync", "1", "false", "Unexpected auto_sync value: '1', defaulting to false"},
        {"sync_interval_minutes", std::nullopt, "15", ""},
        {"sync_interval_minutes", "5", "15", ""},
        {"sync_interval_minutes", "0", "0", ""},
        {"sync_interval_minutes", "240", "240", ""},
        {"sync_interval_minutes", "+30", "30", ""},
        {"sync_interval_minutes", "abc", "0",
         "Unexpected sync_interval_minutes value: 'abc' (invalid digit found in string), defaulting to 0"},
        {"sync_interval_minutes", "-5", "0",
         "Unexpected sync_interval_minutes value: '-5' (invalid digit found in string), defaulting to 0"},
        {"sync_interval_minutes", "4294967296", "0",
         "Unexpected sync_interval_minutes value: '4294967296' (number too large to fit in target type), defaulting to "
         "0"},
        {"sync_interval_minutes", "", "0",
         "Unexpected sync_interval_minutes value: '' (cannot parse integer from empty string), defaulting to 0"},
        {"attachments_dir", std::nullopt, "/data/attachments", ""},
        {"attachments_dir", "/srv/załączniki", "/srv/załączniki", ""},
        {"webhook_new_invoice_url", std::nullopt, "<none>", ""},
        {"webhook_new_invoice_url", "  https://hooks.example/n \n", "https://hooks.example/n", ""},
        {"webhook_new_invoice_url", " \t ", "<none>",
         "integrations: webhook URL row exists but is empty/whitespace; skipping dispatch"},
        {"event_log_enabled", std::nullopt, "false", ""},
        {"event_log_enabled", "1", "true", ""},
        {"event_log_enabled", "0", "false", ""},
        {"event_log_enabled", "tak \"1\"", "false",
         "integrations: unexpected event_log_enabled preference value \"tak \\\"1\\\"\" (expected \"0\" or \"1\"); "
         "treating as disabled"},
        {"event_log_path", " /var/log/faktury.jsonl ", "/var/log/faktury.jsonl", ""},
        {"event_log_path", "   ", "<none>", ""},
        {"split_profiles_by_name", std::nullopt, "false", ""},
        {"split_profiles_by_name", "true", "true", ""},
        {"split_profiles_by_name", "True", "false", "Unexpected split_profiles_by_name value: 'True', defaulting to false"},
        {"background_mode", std::nullopt, "with_app", ""},
        {"background_mode", " until_logout\n", "until_logout", ""},
        {"background_mode", "forever", "with_app", "Nieznany tryb pracy w tle 'forever' w preferencjach; przyjmuję with_app"},
        {"background_prompt_shown", std::nullopt, "not_shown", ""},
        {"background_prompt_shown", "dismissed", "dismissed_once", ""},
        {"background_prompt_shown", "true", "done", ""},
        {"background_prompt_shown", "tak", "done",
         "Nieznana wartość preferencji background_prompt_shown: 'tak'; okno pracy w tle uznane za zamknięte na stałe"},
        {"allowed_currencies", std::nullopt, "PLN,EUR,USD,GBP", ""},
        {"allowed_currencies", "eur, x", "eur, x", ""},
        {"invoice_month_date", std::nullopt, "issue", ""},
        {"invoice_month_date", "sale", "sale", ""},
        {"invoice_month_date", "Sale", "issue", "Unexpected invoice_month_date value: 'Sale', defaulting to 'issue'"},
        {"mcp_production_writes_enabled", std::nullopt, "false", ""},
        {"mcp_production_writes_enabled", " true\n", "true", ""},
        {"mcp_production_writes_enabled", "TRUE", "false", ""},
        {"mcp_production_writes_enabled", "1", "false", ""},
        {"max_template_payment_days", std::nullopt, "120", ""},
        {"max_template_payment_days", " 30 ", "30", ""},
        {"max_template_payment_days", "0", "120", "Nieprawidłowe ustawienie max_template_payment_days: '0', używam 120"},
        {"max_template_payment_days", "-5", "120", "Nieprawidłowe ustawienie max_template_payment_days: '-5', używam 120"},
        {"max_template_payment_days", "trzy", "120",
         "Nieprawidłowe ustawienie max_template_payment_days: 'trzy', używam 120"},
        {"tray_icon", std::nullopt, "true", ""},
        {"tray_icon", " off ", "false", ""},
        {"tray_icon", "wył", "true", "Nieznana wartość tray_icon 'wył'; przyjmuję włączone"},
        {"tray_icon", " Off ", "true", "Nieznana wartość tray_icon 'Off'; przyjmuję włączone"},
        {"tray_icon", "", "true", "Nieznana wartość tray_icon ''; przyjmuję włączone"},
        {"tray_icon", "on\n", "true", ""},
        {"daemon_disabled", std::nullopt, "false", ""},
        {"daemon_disabled", "true", "true", ""},
        {"daemon_disabled", "TRUE", "false", "Unexpected value for preference 'daemon_disabled': 'TRUE', defaulting to false"},
        {"daemon_disabled", " true", "false",
         "Unexpected value for preference 'daemon_disabled': ' true', defaulting to false"},
        {"background_close_notice_shown", "1", "false",
         "Unexpected value for preference 'background_close_notice_shown': '1', defaulting to false"},
        {"due_date_reminder_dismissed", "yes", "false",
         "Unexpected value for preference 'due_date_reminder_dismissed': 'yes', defaulting to false"},
        {"auto_exchange_rate", std::nullopt, "true", ""},
        {"auto_exchange_rate", "false", "false", ""},
        {"auto_exchange_rate", "yes", "true", "Unexpected value for preference 'auto_exchange_rate': 'yes', defaulting to true"},
    };
    // One database serves all cases, which spares a migration per row; the DELETE at the start of
    // each round is what keeps them independent.
    PrefsDb db;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored.value_or("<no row>"));
        db.exec("DELETE FROM app_preferences");
        if (c.stored) {
            // The generic setter stores the text as given, without the trimming or checks of the
            // dedicated writers, so malformed values can reach the readers.
            ASSERT_TRUE(set_pref_string(db.pool, c.key, *c.stored));
        }
        // Created after the write, so that the lines compared below belong to the read.
        test::LogCapture capture;
        EXPECT_EQ(reader_of(c.key)(db), c.read);
        auto logged = warnings(capture);
        // The streamed front() is evaluated only if the expectation fails, that is when the list
        // has an element. The other branch compares the whole list, so a second warning fails the
        // case too.
        if (c.warning.empty())
            EXPECT_TRUE(logged.empty()) << logged.front();
        else
            EXPECT_EQ(logged, std::vector<std::string>{c.warning});
    }
}

// Uses keys outside the catalogue to show that the generic functions need no registered name.
TEST(PreferenceOperationsTest, BoolWithoutRowGivesTheDefaultSilentlyAndWrittenValuesWin) {
    PrefsDb db;
    // Both defaults are tried because a reader that ignored its argument would still match one of
    // them.
    for (bool fallback : {false, true}) {
        test::LogCapture capture;
        EXPECT_EQ(get_pref_bool(db.pool, "nowy", fallback), fallback);
        // Checks lines of every level, not just warnings: an absent preference is a normal state
        // and leaves no trace in the log.
        EXPECT_TRUE(capture.lines().empty());
    }
    for (bool written : {false, true}) {
        ASSERT_TRUE(set_pref_bool(db.pool, "flaga", written));
        EXPECT_EQ(db.raw("flaga"), written ? "true" : "false");
        // The combination that matters is a stored value opposite to the default: "false" with a
        // default of true must still read false.
        for (bool fallback : {false, true}) EXPECT_EQ(get_pref_bool(db.pool, "flaga", fallback), written);
    }
}

// A second set on the same key has to update the row. The count is checked as well as the value,
// since a duplicate row could hide behind a lookup that returns the newer one.
TEST(PreferenceOperationsTest, SetReplacesTheValueInOneRow) {
    PrefsDb db;
    ASSERT_TRUE(set_pref_string(db.pool, "klucz", "a"));
    ASSERT_TRUE(set_pref_string(db.pool, "klucz", "b"));
    EXPECT_EQ(db.rows("klucz"), 1);
    EXPECT_EQ(*get_pref_string(db.pool, "klucz"), std::optional<std::string>("b"));
    // The result has two layers: the outer one reports whether the query worked, the inner one
    // whether a row exists. A missing key is therefore a success holding nullopt.
    EXPECT_EQ(*get_pref_string(db.pool, "brak"), std::nullopt);
}

TEST(PreferenceOperationsTest, DatabaseErrorIsAnErrorNotTheDefault) {
    PrefsDb db;
    // With the table gone, every read and write below fails in SQLite itself, which separates a
    // database error from a missing row.
    db.exec("DROP TABLE app_preferences");
    test::LogCapture capture;

    // Passes true as the default so that an error swallowed into the default would show up as a
    // successful true.
    auto flag = get_pref_bool(db.pool, "auto_exchange_rate", true);
    ASSERT_FALSE(flag);
    EXPECT_EQ(flag.error(), "no such table: app_preferences");
    EXPECT_TRUE(capture.contains("app_lib::db",
                                 "Failed to read preference 'auto_exchange_rate': no such table: app_preferences"));

    auto saved = set_pref_string(db.pool, "k", "v");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(capture.contains("app_lib::db", "Failed to save preference 'k': no such table: app_preferences"));

    // The window command reports the failure; the sync loop counts it as off.
    auto sync = read_auto_sync(db.pool);
    ASSERT_FALSE(sync);
    EXPECT_TRUE(capture.contains("app_lib::db", "Failed to read auto_sync preference: no such table: app_preferences"));
    // The plain bool cannot carry the failure, so false is returned and the log line is the sole
    // sign of it.
    EXPECT_FALSE(read_split_profiles_by_name(db.pool));
    EXPECT_TRUE(capture.contains("app_lib::db",
                                 "Failed to read split_profiles_by_name preference: no such table: app_preferences"));
}

// Each integration setting's failure names the step, and the event-log path is handled before
// its switch: a failing path leaves the switch as it was.
TEST(PreferenceOperationsTest, IntegrationSettingFailuresSayWhatFailed) {
    // A read fails on a key whose stored value the database cannot produce; a write fails on a
    // trigger for the key.
    const auto unreadable = [](const char* keys) {
        // Puts a view with the table's old name over the renamed table. CASE reaches json('x')
        // just for the listed keys, where SQLite raises "malformed JSON"; other keys stay
        // readable. The argument is a ready SQL list with its quotes. Such a view cannot be
        // written to, so this suits read cases alone.
        return std::string("ALTER TABLE app_preferences RENAME TO prefs_data; CREATE VIEW app_preferences AS SELECT "
                           "key, CASE WHEN key IN (") +
               keys + ") THEN json('x') ELSE value END AS value FROM prefs_data";
    };
    // Builds one BEFORE trigger for each operation named in the second argument, which abort the
    // statement with the message 'odmowa'. Operation and key are both part of the trigger name, so
    // scripts for two keys can be joined without a clash.
    const auto refused = [](const char* key, const char* operations) {
        std::string sql;
        for (const std::string op : {"INSERT", "UPDATE", "DELETE"}) {
            if (std::string(operations).find(op) == std::string::npos) continue;
            // A DELETE trigger sees OLD and an INSERT trigger sees NEW, so the row reference
            // depends on the operation. The closing semicolon lets the next trigger follow
            // directly.
            sql += "CREATE TRIGGER refuse_" + op + "_" + key + " BEFORE " + op + " ON app_preferences WHEN " +
                   (op == "DELETE" ? "OLD" : "NEW") + ".key = '" + key +
                   "' BEGIN SELECT RAISE(ABORT, 'odmowa'); END;";
        }
        return sql;
    };
    // Generic because the calls return Results of different value types. The error text is passed
    // on without a prefix, to be compared with the expected message exactly.
    const auto outcome = [](const auto& result) { return result ? std::string("ok") : result.error(); };
    // The sql breaks the database, call runs the operation and error is the full message. Its
    // first word also decides below whether the switch is checked.
    struct Case {
        std::string sql;
        std::function<std::string(const Pool&)> call;
        std::string error;
    };
    // Where both event-log keys are broken, the expected message names the path, which proves that
    // the path comes first in reading and writing alike. A blank webhook URL or an empty path
    // takes the delete route, so those cases refuse DELETE instead of INSERT and UPDATE.
    const Case cases[] = {
        {unreadable("'webhook_new_invoice_url'"), [&](const Pool& p) { return outcome(read_webhook_url(p)); },
         "read webhook URL: malformed JSON"},
        {refused("webhook_new_invoice_url", "INSERT UPDATE"),
         [&](const Pool& p) { return outcome(write_webhook_url(p, "https://hooks.example/b")); },
         "write webhook URL: odmowa"},
        {refused("webhook_new_invoice_url", "DELETE"), [&](const Pool& p) { return outcome(write_webhook_url(p, " ")); },
         "delete webhook URL: odmowa"},
        {unreadable("'event_log_path', 'event_log_enabled'"),
         [&](const Pool& p) { return outcome(read_event_log_config_full(p)); },
         "read event log path: malformed JSON"},
        {unreadable("'event_log_enabled'"), [&](const Pool& p) { return outcome(read_event_log_config_full(p)); },
         "read event log enabled: malformed JSON"},
        {refused("event_log_path", "INSERT UPDATE") + refused("event_log_enabled", "INSERT UPDATE"),
         [&](const Pool& p) { return outcome(write_event_log_config(p, "/tmp/nowy.jsonl", true)); },
         "write event log path: odmowa"},
        {refused("event_log_path", "DELETE") + refused("event_log_enabled", "INSERT UPDATE"),
         [&](const Pool& p) { return outcome(write_event_log_config(p, "", true)); },
         "delete event log path: odmowa"},
        {refused("event_log_enabled", "INSERT UPDATE"),
         [&](const Pool& p) { return outcome(write_event_log_config(p, "/tmp/nowy.jsonl", true)); },
         "write event log enabled: odmowa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // A fresh database per case, because the scripts change the schema and deleting rows would
        // not undo that.
        PrefsDb db;
        // These writes must come before c.sql, which would block them. They also give the DELETE
        // triggers a row to fire on: a row trigger does nothing when no row matches.
        ASSERT_TRUE(write_webhook_url(db.pool, "https://hooks.example/a"));
        ASSERT_TRUE(write_event_log_config(db.pool, "/tmp/stary.jsonl", false));
        db.exec(c.sql);
        EXPECT_EQ(c.call(db.pool), c.error);
        // The event-log writes ask for true while "0" was stored, so an unchanged "0" proves that
        // the switch was not touched. Read cases are skipped because raw() would run into the
        // unreadable value itself.
        if (!c.error.starts_with("read ")) {
            EXPECT_EQ(db.raw("event_log_enabled"), "0");
        }
    }
}

// A new database leaves the active company unset instead of holding a placeholder row. Storing 7
// and then 9 leaves a single row with "9".
TEST(PreferenceOperationsTest, NewDatabaseHasNoActiveCompanyRow) {
    PrefsDb db;
    EXPECT_EQ(db.rows(pref_keys::active_company_id), 0);
    // The store function takes a connection, not the pool. This one stays held while raw() and
    // rows() acquire their own.
    auto conn = *db.pool.acquire();
    ASSERT_TRUE(store_active_company_id(*conn, 7));
    ASSERT_TRUE(store_active_company_id(*conn, 9));
    EXPECT_EQ(db.raw(pref_keys::active_company_id), "9");
    EXPECT_EQ(db.rows(pref_keys::active_company_id), 1);
}

// The rule has a floor of 15 minutes with 0 exempt: 5 is stored as 15 and reported, 15 sits on the
// limit and passes silently, 0 is stored as 0.
TEST(SyncPreferencesTest, StoredIntervalFollowsTheIntervalRule) {
    struct Case {
        bool auto_sync;
        std::uint32_t requested;
        std::string stored;
        bool raised;
    };
    const Case cases[] = {{true, 5, "15", true}, {true, 15, "15", false}, {true, 0, "0", false},
                          {true, 240, "240", false}, {false, 60, "60", false}};
    PrefsDb db;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        test::LogCapture capture;
        ASSERT_TRUE(store_sync_preferences(db.pool, c.auto_sync, c.requested));
        EXPECT_EQ(db.raw("auto_sync"), c.auto_sync ? "true" : "false");
        EXPECT_EQ(db.raw("sync_interval_minutes"), c.stored);
        // The message holds the requested number 5, so it can match just the first case; for the
        // rest the check says that this line is absent.
        EXPECT_EQ(capture.contains("app_lib::db", "set_sync_preferences: żądany interwał 5 min podniesiony do minimum 15 "
                                                  "min (limit eksportów KSeF)"),
                  c.raised);
        // Reading back confirms that the pair returns the adjusted interval, not the requested
        // one: a request of 5 comes back as 15.
        auto read = read_sync_preferences(db.pool);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, (SyncPreferences{c.auto_sync, static_cast<std::uint32_t>(std::stoul(c.stored))}));
    }
}

// Changing the two settings is one unit: if the interval cannot be saved, the switch keeps its
// former value as well.
TEST(SyncPreferencesTest, BothKeysChangeTogetherOrNotAtAll) {
    PrefsDb db;
    // Both rows have to exist first, since the trigger fires on UPDATE and a plain insert would
    // slip past it.
    ASSERT_TRUE(store_sync_preferences(db.pool, true, 30));
    db.exec("CREATE TRIGGER no_interval BEFORE UPDATE ON app_preferences WHEN NEW.key = 'sync_interval_minutes' "
            "BEGIN SELECT RAISE(ABORT, 'interval refused'); END");
    test::LogCapture capture;
    auto stored = store_sync_preferences(db.pool, false, 60);
    ASSERT_FALSE(stored);
    // The caller gets the bare database message, while the log line adds which key failed.
    EXPECT_EQ(stored.error(), "interval refused");
    EXPECT_TRUE(capture.contains("app_lib::db", "Failed to upsert sync_interval_minutes preference: interval refused"));
    // Without a shared transaction the switch could already be "false" here, next to the old
    // interval of 30.
    EXPECT_EQ(db.raw("auto_sync"), "true");
    EXPECT_EQ(db.raw("sync_interval_minutes"), "30");
}

// Follows the states across calls: true with no row stores "dismissed", a second true moves on to
// "true", and false stores "true" at once. The catalogue reads these texts as dismissed_once and
// done.
TEST(PreferenceWritersTest, BackgroundPromptKeepsTheFirstDismissalOnlyOnce) {
    PrefsDb db;
    ASSERT_TRUE(record_background_prompt_outcome(db.pool, true));
    EXPECT_EQ(db.raw("background_prompt_shown"), "dismissed");
    ASSERT_TRUE(record_background_prompt_outcome(db.pool, true));
    EXPECT_EQ(db.raw("background_prompt_shown"), "true");

    // Returns to the state without a row; otherwise the "true" left from above would satisfy the
    // next check even if the call wrote nothing.
    db.exec("DELETE FROM app_preferences");
    ASSERT_TRUE(record_background_prompt_outcome(db.pool, false));
    EXPECT_EQ(db.raw("background_prompt_shown"), "true");
}

// These writers trim before saving and treat a blank text as a request to remove the row.
TEST(PreferenceWritersTest, BlankWebhookAndEventLogPathRemoveTheirRows) {
    PrefsDb db;
    ASSERT_TRUE(write_webhook_url(db.pool, "  https://hooks.example/a  "));
    EXPECT_EQ(db.raw("webhook_new_invoice_url"), "https://hooks.example/a");
    ASSERT_TRUE(write_webhook_url(db.pool, " \t"));
    EXPECT_EQ(db.rows("webhook_new_invoice_url"), 0);
    // Removing the row matters for the reader too: a missing URL reads as none in silence, whereas
    // a stored blank one would log a warning on reading.
    test::LogCapture capture;
    EXPECT_EQ(*read_webhook_url(db.pool), std::nullopt);
    EXPECT_TRUE(warnings(capture).empty());

    ASSERT_TRUE(write_event_log_config(db.pool, " /tmp/zdarzenia.jsonl ", true));
    EXPECT_EQ(db.raw("event_log_enabled"), "1");
    EXPECT_EQ(db.raw("event_log_path"), "/tmp/zdarzenia.jsonl");
    // An empty path deletes the path row, yet the switch is still written, as "0". This key uses
    // "1" and "0", unlike the other bool preferences with "true" and "false".
    ASSERT_TRUE(write_event_log_config(db.pool, "", false));
    EXPECT_EQ(db.raw("event_log_enabled"), "0");
    EXPECT_EQ(db.rows("event_log_path"), 0);
}

// Validation has to finish before anything is written. The seeds differ from the defaults (issue
// and 120, for instance), so a reset to the default would be noticed as well as an overwrite.
TEST(PreferenceWritersTest, RefusedValuesChangeNothing) {
    PrefsDb db;
    ASSERT_TRUE(store_allowed_currencies(db.pool, "PLN"));
    ASSERT_TRUE(store_invoice_month_date(db.pool, "sale"));
    ASSERT_TRUE(store_max_template_payment_days(db.pool, 30));

    struct Case {
        std::function<util::Result<void>(const Pool&)> store;
        std::string refusal;
    };
    // " , ," has separators but no entry left after trimming, so it counts as empty. "pln, euro"
    // is refused whole although its first code is valid, and the message shows EURO because
    // upper-casing precedes the check. U5D has the right length but contains a digit.
    const Case cases[] = {
        {[](const Pool& p) { return store_allowed_currencies(p, ""); }, "Lista walut nie może być pusta"},
        {[](const Pool& p) { return store_allowed_currencies(p, " , ,"); }, "Lista walut nie może być pusta"},
        {[](const Pool& p) { return store_allowed_currencies(p, "pln, euro"); },
         "Nieprawidłowy kod waluty: 'EURO'. Kod musi składać się z 3 liter (np. PLN, EUR)."},
        {[](const Pool& p) { return store_allowed_currencies(p, "PLN,u5d"); },
         "Nieprawidłowy kod waluty: 'U5D'. Kod musi składać się z 3 liter (np. PLN, EUR)."},
        {[](const Pool& p) { return store_invoice_month_date(p, "Sale"); },
         "Nieprawidłowa wartość trybu daty: 'Sale'. Dozwolone: issue, sale"},
        {[](const Pool& p) { return store_max_template_payment_days(p, 0); },
         "Maksymalny termin płatności w szablonie musi wynosić co najmniej 1 dzień, podano: 0"},
    };
    for (const auto& c : cases) {
        auto refused = c.store(db.pool);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.refusal);
    }
    // Checked once after the loop: no case stores anything, so a write by any of them would still
    // be visible here.
    EXPECT_EQ(db.raw("allowed_currencies"), "PLN");
    EXPECT_EQ(db.raw("invoice_month_date"), "sale");
    EXPECT_EQ(db.raw("max_template_payment_days"), "30");
}

// Traced: " eur , pln,,EUR, usd " gives EUR and PLN, the empty entry is dropped, the second EUR is
// a repeat, and USD comes last, hence "EUR,PLN,USD".
TEST(PreferenceWritersTest, CurrencyListIsStoredUpperCaseOnceInFirstSeenOrder) {
    PrefsDb db;
    ASSERT_TRUE(store_allowed_currencies(db.pool, " eur , pln,,EUR, usd "));
    EXPECT_EQ(db.raw("allowed_currencies"), "EUR,PLN,USD");
    // Normalising belongs to the writer. The reader hands back the stored text, as the catalogue
    // case "eur, x" shows.
    EXPECT_EQ(*read_allowed_currencies(db.pool), "EUR,PLN,USD");
}

// Checks the limits of each width from both sides: the smallest 64-bit value parses, while one
// above the largest, and one below the 32-bit minimum, give distinct messages.
TEST(PreferenceParsersTest, IntegersTakeOneSignAndDigitsOnly) {
    EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_i64("+7"), 7);
    EXPECT_EQ(parse_i64("9223372036854775808").error(), "number too large to fit in target type");
    EXPECT_EQ(parse_i32("-2147483649").error(), "number too small to fit in target type");
    EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
    // Blanks are refused too, so a reader that accepts " 30 ", such as the one for
    // max_template_payment_days, has to trim before parsing.
    for (auto bad : {"+", "-", "+-1", "1 ", " 1", "1e3", "0x10"}) EXPECT_FALSE(parse_i64(bad)) << bad;
    // For the unsigned parser a minus sign is an invalid character in itself, even where the value
    // would be zero.
    EXPECT_FALSE(parse_u32("-0"));
}

}  // namespace
}  // namespace fakton::db
