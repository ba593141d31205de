/*
 * Checks how the active company is chosen from the stored preference and the company table. Each
 * case fills both tables of one shared database, reads the id through read_active_company_id and
 * compares the result, the log lines and the stored text afterwards. A stored id wins when it
 * parses and names an active company; otherwise the lowest active id is taken. A separate test
 * makes the preference query itself fail and expects the same fallback.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "app_state/preferences.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fakton::app_state::preferences {
namespace {

struct Company {
    std::int64_t id;
    bool active;
};

// One database content with its expected result. An empty stored value means that the preference
// has no row, and an empty chosen value means that there is no company to work with.
struct Case {
    std::string name;
    std::vector<Company> companies;
    std::optional<std::string> stored;  // "active_company_id"
    std::optional<std::int64_t> chosen;
    std::vector<std::string> lines;  // of app_lib::preferences, in order
};

TEST(ActiveCompanyTest, StoredIdOrTheLowestActiveCompany) {
    // The companies in "no row" are inserted as 3, then 2, and 2 is expected, so the id decides
    // and not the insertion order. In "deactivated" the stored 3 exists but is inactive, so the
    // choice falls to 4, the lower of the active 4 and 5. Parsing is strict about blanks: " 7" is
    // refused although company 7 is active, while "+4" is read as 4.
    const Case cases[] = {
        {"no row", {{3, true}, {2, true}}, std::nullopt, 2, {}},
        {"stored and active", {{2, true}, {3, true}}, "3", 3, {}},
        {"with a sign", {{2, true}, {4, true}}, "+4", 4, {}},
        {"deactivated", {{2, false}, {3, false}, {4, true}, {5, true}}, "3", 4,
         {"Active company 3 not found or inactive, falling back to first active company"}},
        {"unknown id", {{2, true}}, "99", 2,
         {"Active company 99 not found or inactive, falling back to first active company"}},
        {"blank before digits", {{2, true}, {7, true}}, " 7", 2,
         {"Corrupt active_company_id preference ' 7': invalid digit found in string"}},
        {"no company at all", {}, std::nullopt, std::nullopt, {"No active companies found in company_config"}},
        {"only inactive ones", {{2, false}}, "2", std::nullopt,
         {"Active company 2 not found or inactive, falling back to first active company",
          "No active companies found in company_config"}},
    };
    test::TempDir dir;
    auto pool = db::create_pool(dir.path(), records::KsefEnvironment::demo);
    ASSERT_TRUE(pool) << pool.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block gives the connection back before the preference is written and read
            // through the pool.
            auto conn = *pool->acquire();
            // The cases share one database file and reuse ids, so both tables are emptied first.
            conn.db().exec("DELETE FROM app_preferences; DELETE FROM company_config");
            for (const auto& company : c.companies) {
                SQLite::Statement insert(conn.db(),
                                         "INSERT INTO company_config (id, company_name, nip, is_active) VALUES (?, 'F', "
                                         "'1', ?)");
                insert.bind(1, company.id);
                insert.bind(2, company.active ? 1 : 0);
                insert.exec();
            }
        }
        if (c.stored) {
            ASSERT_TRUE(db::set_pref_string(*pool, db::pref_keys::active_company_id, *c.stored));
        }

        // Capturing starts after the setup, so the lines compared come from the read.
        test::LogCapture capture;
        EXPECT_EQ(read_active_company_id(*pool), c.chosen);
        std::vector<std::string> lines;
        for (const auto& line : capture.lines("app_lib::preferences")) lines.push_back(line.message);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(*db::get_pref_string(*pool, db::pref_keys::active_company_id), c.stored) << "never written back";
    }
}

TEST(ActiveCompanyTest, UnreadablePreferenceFallsBackToTheFirstActiveCompany) {
    test::TempDir dir;
    auto pool = db::create_pool(dir.path(), records::KsefEnvironment::demo);
    ASSERT_TRUE(pool) << pool.error();
    {
        auto conn = *pool->acquire();
        // Renaming the table makes the preference query fail while company_config stays usable.
        // The insert leaves is_active to the column's default, which has to count as active for 5
        // to be chosen.
        conn.db().exec("INSERT INTO company_config (id, company_name, nip) VALUES (5, 'F', '1');"
                       "ALTER TABLE app_preferences RENAME TO app_preferences_old");
    }
    test::LogCapture capture;
    EXPECT_EQ(read_active_company_id(*pool), 5);
    EXPECT_TRUE(capture.contains("app_lib::preferences",
                                 "Failed to read active_company_id from database: no such table: app_preferences"));
}

}  // namespace
}  // namespace fakton::app_state::preferences
