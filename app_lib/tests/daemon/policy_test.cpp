// The background mode as its readers see it: parsing, the stored preference and the JSON form
// of the IPC arguments.

#include "daemon/policy.hpp"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "records/json_record.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fakton::daemon::policy {
namespace {

// Checks a background mode on each way it is read or written: plain text through parse, the row in
// app_preferences through the policy's read and write functions, and the JSON form through the
// records helpers. The stored cases work on a real database in a temporary directory, where ModeDb
// sets up and inspects rows with its own SQL, so that the policy's functions are not checked by
// themselves. The ways differ in strictness: text may have blanks around it, JSON may not. This
// constant is the log target the warnings must carry.
constexpr const char* kTarget = "app_lib::daemon::policy";

// The order of the members matters: open() uses dir, so dir has to be built before pool, and on
// destruction the pool goes before its directory.
struct ModeDb {
    test::TempDir dir;
    db::Pool pool = open();

    db::Pool open() {
        auto created = db::create_pool(dir.path(), records::KsefEnvironment::demo);
        EXPECT_TRUE(created) << created.error();
        return *created;
    }
    void exec(const std::string& sql) const { (*pool.acquire())->db().exec(sql); }
    // Returns every matching row, so that comparing with a one-element vector also catches a
    // missing or duplicated row.
    [[nodiscard]] std::vector<std::string> stored() const {
        auto conn = *pool.acquire();
        SQLite::Statement q(conn.db(), "SELECT value FROM app_preferences WHERE key = 'background_mode'");
        std::vector<std::string> values;
        while (q.executeStep()) values.push_back(q.getColumn(0).getString());
        return values;
    }
};

TEST(BackgroundModeParse, TrimsButKeepsTheExactName) {
    // Surrounding blanks, tabs and line breaks are dropped and the rest must match exactly, so "
    // \talways\n" is accepted but "Always" is not. Empty or blank text gives no mode; falling back
    // to with_app is left to the reader of the stored preference.
    const std::vector<std::pair<std::string, std::optional<BackgroundMode>>> cases = {
        {"with_app", BackgroundMode::with_app},
        {"until_logout", BackgroundMode::until_logout},
        {" \talways\n", BackgroundMode::always},
        {"Always", std::nullopt},
        {"ALWAYS", std::nullopt},
        {"until-logout", std::nullopt},
        {"always now", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [text, mode] : cases) {
        SCOPED_TRACE("'" + text + "'");
        EXPECT_EQ(parse(text), mode);
    }
}

// Unknown stored texts read as with_app with a warning of the policy quoting the text as
// stored; the stored text itself stays.
TEST(BackgroundModeStored, ReadsTheRowAndWarnsOnAnUnknownText) {
    struct Case {
        // No value means no row, which is the silent default. An empty string is a stored unknown
        // text and brings a warning.
        std::optional<std::string> stored;
        BackgroundMode read;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {std::nullopt, BackgroundMode::with_app, ""},
        {"until_logout", BackgroundMode::until_logout, ""},
        {"  always\n", BackgroundMode::always, ""},
        {"Always", BackgroundMode::with_app, "Nieznany tryb pracy w tle 'Always' w preferencjach; przyjmuję with_app"},
        {"", BackgroundMode::with_app, "Nieznany tryb pracy w tle '' w preferencjach; przyjmuję with_app"},
        {" zawsze ", BackgroundMode::with_app,
         "Nieznany tryb pracy w tle ' zawsze ' w preferencjach; przyjmuję with_app"},
    };
    ModeDb db;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<no row>"));
        // Clears the row of the previous case, since all cases share one database.
        db.exec("DELETE FROM app_preferences");
        if (c.stored) {
            ASSERT_TRUE(db::set_pref_string(db.pool, "background_mode", *c.stored));
        }
        // Created after the row is written, so that it holds just what the read logs.
        test::LogCapture capture;
        EXPECT_EQ(try_read_background_mode(db.pool), c.read);
        std::vector<std::string> warned;
        for (const auto& line : capture.lines()) warned.push_back(line.target + ": " + line.message);
        if (c.warning.empty())
            EXPECT_TRUE(warned.empty()) << warned.front();
        else
            EXPECT_EQ(warned, std::vector<std::string>{std::string(kTarget) + ": " + c.warning});
        // Reading must not repair the row: the text is compared as stored, blanks included.
        if (c.stored) {
            EXPECT_EQ(db.stored(), std::vector<std::string>{*c.stored});
        }
    }
}

TEST(BackgroundModeStored, WriteReplacesTheOneRowAndAFailedStatementIsItsText) {
    ModeDb db;
    ASSERT_TRUE(write_background_mode(db.pool, BackgroundMode::always));
    ASSERT_TRUE(write_background_mode(db.pool, BackgroundMode::until_logout));
    // Writing the mode already stored must succeed as well and leave a single row.
    ASSERT_TRUE(write_background_mode(db.pool, BackgroundMode::until_logout));
    EXPECT_EQ(db.stored(), std::vector<std::string>{"until_logout"});
    EXPECT_EQ(try_read_background_mode(db.pool), BackgroundMode::until_logout);

    // The trigger fires on updates, so it relies on the row written above: the next write has to
    // replace that row and fails with the trigger's own text.
    db.exec("CREATE TRIGGER refuse BEFORE UPDATE ON app_preferences BEGIN SELECT RAISE(ABORT, 'odmowa'); END");
    test::LogCapture capture;
    auto written = write_background_mode(db.pool, BackgroundMode::with_app);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "odmowa");
    EXPECT_TRUE(capture.contains("app_lib::db", "Failed to save preference 'background_mode': odmowa"));
    // ABORT undoes the failed statement, so the earlier mode is still there.
    EXPECT_EQ(db.stored(), std::vector<std::string>{"until_logout"});

    // A failing query is an error, unlike a missing row, which would read as with_app.
    db.exec("DROP TABLE app_preferences");
    auto read = try_read_background_mode(db.pool);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("app_preferences"), std::string::npos) << read.error();
}

// The IPC form: a name, or a one-key object naming it with a null value; anything else is
// refused with the three names.
TEST(BackgroundModeJson, AcceptsTheNameOrItsUnitObject) {
    using nlohmann::json;
    // Nothing is trimmed here, so " always" is refused although parse would take it. An object
    // needs exactly one known key with a null value: an empty one, one with two keys, or
    // {"always": 1} is refused.
    const std::vector<std::pair<json, std::optional<BackgroundMode>>> cases = {
        {"always", BackgroundMode::always},
        {"with_app", BackgroundMode::with_app},
        {{{"always", nullptr}}, BackgroundMode::always},
        {{{"until_logout", nullptr}}, BackgroundMode::until_logout},
        {"Always", std::nullopt},
        {" always", std::nullopt},
        {{{"forever", nullptr}}, std::nullopt},
        {{{"always", 1}}, std::nullopt},
        {{{"always", nullptr}, {"with_app", nullptr}}, std::nullopt},
        {json::object(), std::nullopt},
        {2, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& [value, mode] : cases) {
        SCOPED_TRACE(value.dump());
        auto read = records::read_json_value<BackgroundMode>(value);
        if (mode) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, *mode);
            // Both accepted forms are written back as the plain name, so the object form does not
            // survive a round trip.
            EXPECT_EQ(records::to_json_value(*read), json(std::string(records::to_code(*mode))));
        } else {
            EXPECT_FALSE(read);
        }
    }
    auto unknown = records::read_json_value<BackgroundMode>(json("forever"));
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().find("expected one of `with_app`, `until_logout`, `always`"), std::string::npos)
        << unknown.error();
}

}  // namespace
}  // namespace fakton::daemon::policy
