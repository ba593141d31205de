/*
 * Runs the migration runner, the JST/GV column repair and the whole opening through `create_pool`
 * against real SQLite files, each test in a temporary directory of its own. The list and repair
 * tests use `runner_pool`, which holds one connection, and then read the outcome back through
 * `recorded` and `table_exists`. Those helpers borrow that same connection, so a test has to hand
 * its own back before it calls them or the runner. The `create_pool` tests cover damaged, current,
 * outdated and read-only files, and use child processes where several openers or another user are
 * needed.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "support/forked.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fakton::db {
namespace {

// A limit of one makes the code under test and the checks share a connection, so a borrow that is
// never returned shows up as a timeout. Foreign keys are off so that a script can insert rows
// without a parent, which the orphan test needs.
Pool runner_pool(const std::filesystem::path& path) {
    PoolOptions options;
    options.max_connections = 1;
    auto pool = Pool::open(ConnectionSettings{.path = path, .foreign_keys = false}, options);
    EXPECT_TRUE(pool) << pool.error();
    return *pool;
}

// Ordering by rowid gives the order in which the rows were inserted, not the order of the names: a
// file seeded with 999 and 002 that then gets 001 and 003 reads back as 999, 002, 001, 003.
std::vector<std::string> recorded(const Pool& pool) {
    std::vector<std::string> names;
    auto c = *pool.acquire();
    SQLite::Statement q(c.db(), "SELECT name FROM _migrations ORDER BY rowid");
    while (q.executeStep()) names.push_back(q.getColumn(0).getString());
    return names;
}

bool table_exists(const Pool& pool, const std::string& table) {
    auto c = *pool.acquire();
    SQLite::Statement q(c.db(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    q.bind(1, table);
    return q.executeStep();
}

std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Script 002_b creates its table before its INSERT fails, so the absence of `b` afterwards proves
// that the script is undone as a whole. 003_c must not be tried once 002_b has failed, while 001_a
// stays applied and recorded.
TEST(MigrationListTest, FailingScriptLeavesNothingAndIsRetriedNextTime) {
    test::TempDir dir;
    auto pool = runner_pool(dir / "f.db");
    const Migration first[] = {{"001_a", "CREATE TABLE a (id INTEGER PRIMARY KEY)"},
                               {"002_b", "CREATE TABLE b (id INTEGER); INSERT INTO missing VALUES (1)"},
                               {"003_c", "CREATE TABLE c (id INTEGER)"}};
    test::LogCapture capture;
    auto result = run_migration_list(pool, first);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Nie udało się uruchomić migracji 002_b: no such table: missing");
    EXPECT_TRUE(capture.contains("app_lib::db::migrations", "Nie udało się uruchomić migracji 002_b"));
    EXPECT_EQ(recorded(pool), (std::vector<std::string>{"001_a"}));
    EXPECT_FALSE(table_exists(pool, "b"));
    EXPECT_FALSE(table_exists(pool, "c"));

    // The second run would fail on "table already exists" if 001_a were run again or if `b` had
    // survived the first run. Entries are matched by name, so 002_b can carry different SQL the
    // second time.
    const Migration fixed[] = {first[0], {"002_b", "CREATE TABLE b (id INTEGER)"}, first[2]};
    ASSERT_TRUE(run_migration_list(pool, fixed));
    EXPECT_EQ(recorded(pool), (std::vector<std::string>{"001_a", "002_b", "003_c"}));
}

// Parents 7, 8 and 9 do not exist, so `zeta` contributes two orphans and `alpha` one, three in
// total. The message lists `alpha` first although `zeta` is created and filled first. The second
// run succeeds with the same orphans still in the file.
TEST(MigrationListTest, OrphanedRowsFailTheRunThatMadeThemOnly) {
    test::TempDir dir;
    auto pool = runner_pool(dir / "f.db");
    const Migration list[] = {
        {"001_parents", "CREATE TABLE parent (id INTEGER PRIMARY KEY)"},
        {"002_children",
         "CREATE TABLE zeta (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id));"
         "CREATE TABLE alpha (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id));"
         "INSERT INTO zeta (parent_id) VALUES (7), (8); INSERT INTO alpha (parent_id) VALUES (9)"}};
    auto first = run_migration_list(pool, list);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(),
              "Migracje: foreign_key_check wykrył 3 osieroconych wierszy po migracjach (tabele: alpha, zeta)");
    // The applied migrations stay; the next start applies nothing and skips the check.
    EXPECT_EQ(recorded(pool).size(), 2u);
    EXPECT_TRUE(run_migration_list(pool, list));
}

// The text of 002_flag_shared is not valid SQL, so the run can succeed only if a recorded name
// keeps its script from being executed. 001_a still runs although a later name is already present:
// each name is looked up by itself, with no "last applied" mark.
TEST(MigrationListTest, NamesAlreadyPresentCountAsAppliedAndForeignNamesAreIgnored) {
    test::TempDir dir;
    auto pool = runner_pool(dir / "f.db");
    {
        // The inner scope hands the pool's only connection back before the runner asks for it.
        auto c = *pool.acquire();
        c.db().exec("CREATE TABLE _migrations (name TEXT PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (datetime('now')));"
                    "INSERT INTO _migrations (name) VALUES ('999_from_a_newer_release'), ('002_flag_shared')");
    }
    const Migration list[] = {{"001_a", "CREATE TABLE a (id INTEGER)"},
                              {"002_flag_shared", "THIS IS NOT SQL"},
                              {"003_c", "CREATE TABLE c (id INTEGER)"}};
    ASSERT_TRUE(run_migration_list(pool, list));
    EXPECT_EQ(recorded(pool),
              (std::vector<std::string>{"999_from_a_newer_release", "002_flag_shared", "001_a", "003_c"}));
}

// The repair of the six JST/GV columns, on files at different stages.
TEST(RepairJstGvColumnsTest, AddsColumnsOnlyWhereTheirMigrationIsRecorded) {
    // These tables lack the JST/GV columns, so whether a repair is due depends on what
    // `_migrations` records.
    const std::string old_tables =
        "CREATE TABLE contractors (id INTEGER PRIMARY KEY, name TEXT);"
        "CREATE TABLE invoices (id INTEGER PRIMARY KEY);"
        "CREATE TABLE invoice_templates (id INTEGER PRIMARY KEY);";
    // `flag_written` says whether the 039 row exists after the repair, also when the setup put it
    // there. `columns_added` is the number of columns the repair reports in the log.
    struct Case {
        const char* name;
        std::string setup;
        bool flag_written;
        int columns_added;
    };
    // With 037 pending the flag must stay unwritten, so the repair is still due once 037 has been
    // recorded. In the last case the columns are missing yet none is added, because the recorded
    // flag alone ends the work.
    const Case cases[] = {
        {"fresh file", "", true, 0},
        {"037 recorded, columns missing", old_tables + "INSERT INTO _migrations (name) VALUES ('037_additional_subjects')",
         true, 6},
        {"037 pending, tables of an older release", old_tables, false, 0},
        {"already repaired", old_tables + "INSERT INTO _migrations (name) VALUES ('039_repair_jst_gv_columns')", true,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto pool = runner_pool(dir / "f.db");
        {
            auto conn = *pool.acquire();
            // The setups insert into this table, so it has to exist before they run.
            conn.db().exec("CREATE TABLE _migrations (name TEXT PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (datetime('now')))");
            if (!c.setup.empty()) conn.db().exec(c.setup);
        }
        test::LogCapture capture;
        ASSERT_TRUE(repair_missing_jst_gv_columns(pool));
        auto names = recorded(pool);
        EXPECT_EQ(std::count(names.begin(), names.end(), "039_repair_jst_gv_columns"), c.flag_written ? 1 : 0);
        int added = 0;
        for (auto& line : capture.lines("app_lib::db::maintenance"))
            if (line.message.starts_with("Repair 039: dodano brakującą kolumnę")) ++added;
        EXPECT_EQ(added, c.columns_added);
        if (c.columns_added > 0) {
            EXPECT_TRUE(capture.contains("app_lib::db::maintenance",
                                         "Repair 039: naprawiono 6 brakujących kolumn z migracji 037"));
            // The log only says what was done, so the schema is asked as well: two of the six
            // columns belong to `invoices`.
            auto conn = *pool.acquire();
            EXPECT_EQ(conn.db().execAndGet("SELECT COUNT(*) FROM pragma_table_info('invoices') WHERE name IN "
                                           "('contractor_is_jst', 'contractor_is_gv')")
                          .getInt(),
                      2);
        }
    }
}

// The file lacks the header a SQLite database starts with. The opening must report that and leave
// the bytes alone, not put a new database in their place.
TEST(RunMigrationsAtPathTest, FileThatIsNotADatabaseFailsUntouched) {
    test::TempDir dir;
    auto path = db_path_for_env(dir.path(), records::KsefEnvironment::demo);
    const std::string garbage(4096, 'x');
    { std::ofstream(path, std::ios::binary) << garbage; }
    auto pool = create_pool(dir.path(), records::KsefEnvironment::demo);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error(), "Nie udało się utworzyć tabeli migracji: Plik bazy danych " + path.string() +
                                " jest uszkodzony albo nie jest bazą danych Fakton. Przywróć go z kopii zapasowej.");
    EXPECT_EQ(read_bytes(path), garbage);
}

TEST(RunMigrationsAtPathTest, ProcessesStartingTogetherOnANewFileAllSucceed) {
    test::TempDir dir;
    std::vector<std::unique_ptr<test::ForkedChild>> children;
    children.reserve(4);
    // All four children are started before the first `wait`; waiting inside this loop would run
    // them one after another and there would be no race. Each child reports through its exit code,
    // 0 when its pool opened.
    for (int i = 0; i < 4; ++i)
        children.push_back(std::make_unique<test::ForkedChild>(
            [&](test::ChildLink&) { return create_pool(dir.path(), records::KsefEnvironment::test) ? 0 : 1; }));
    for (auto& child : children) EXPECT_EQ(child->wait(), 0);
    auto pool = create_pool(dir.path(), records::KsefEnvironment::test);
    ASSERT_TRUE(pool) << pool.error();
    auto c = *pool->acquire();
    // One row for each migration plus one for the repair's own flag, so a list of 40 would give
    // 41.
    EXPECT_EQ(c.db().execAndGet("SELECT COUNT(*) FROM _migrations").getInt(),
              static_cast<int>(migration_list().size()) + 1);
}

// An up-to-date file opens on one query; whatever the runner would still do (a migration or the
// repair unrecorded, a journal other than WAL) sends the opening the long way, which does it.
TEST(RunMigrationsAtPathTest, UpToDateMeansEveryMigrationTheRepairAndWal) {
    // Only the record goes; what the migration did to the schema stays.
    const std::string last = "DELETE FROM _migrations WHERE name = '" + std::string(migration_list().back().name) + "'";
    // `long_way_completes` is false where scripts would run again on a schema that already has
    // their changes. The loop ends early for those cases and does not check what a new opening
    // does.
    struct Case {
        const char* name;
        std::string change;
        bool up_to_date;
        bool long_way_completes;
    };
    const Case cases[] = {
        {"just migrated", "", true, true},
        {"the repair unrecorded", "DELETE FROM _migrations WHERE name = '039_repair_jst_gv_columns'", false, true},
        {"rollback journal", "PRAGMA journal_mode = DELETE", false, true},
        {"a migration unrecorded", last, false, false},
        {"no migration table", "DROP TABLE _migrations", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        {
            auto pool = create_pool(dir.path(), records::KsefEnvironment::test);
            ASSERT_TRUE(pool) << pool.error();
            // The borrowed connection is a temporary that goes back at the end of this statement,
            // before the check below. The scope then closes the pool, so the next opening starts
            // from the file alone.
            if (!c.change.empty()) (*pool->acquire()).db().exec(c.change);
            EXPECT_EQ(migrations_up_to_date(*pool), c.up_to_date);
        }
        if (!c.long_way_completes) continue;
        auto again = create_pool(dir.path(), records::KsefEnvironment::test);
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(migrations_up_to_date(*again));
    }
}

// The user's own file, made read-only (mode 0444) in a directory the user owns.
TEST(RunMigrationsAtPathTest, ReadOnlyFileOpensWhenCurrentAndFailsWithPendingMigrations) {
    // Root is not held back by mode bits, so the read-only file has to be opened by another user,
    // and only root can give files away and change to that user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    const passwd* nobody = ::getpwnam("nobody");  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
    ASSERT_NE(nobody, nullptr);
    test::TempDir dir;
    ASSERT_TRUE(create_pool(dir.path(), records::KsefEnvironment::test));
    auto path = db_path_for_env(dir.path(), records::KsefEnvironment::test);
    // Takes in whatever files lie beside the database too. It has to run again after the file is
    // recreated, because the new one belongs to root and is writable.
    auto make_read_only = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            ASSERT_EQ(::chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        ASSERT_EQ(::chown(dir.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    };
    make_read_only();

    // Runs in a child because giving up root cannot be undone. The group is changed first, since
    // `setgid` would be refused once the user has changed. The exit code tells where it stopped:
    // 90 for the switch, 1 for the opening, 2 for the borrow, 3 for an empty table.
    auto open_as_nobody = [&]() -> int {
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) return 90;
        auto pool = create_pool(dir.path(), records::KsefEnvironment::test);
        if (!pool) {
            std::fprintf(stderr, "%s\n", pool.error().c_str());
            return 1;
        }
        auto c = pool->acquire();
        if (!c) return 2;
        return c->db().execAndGet("SELECT COUNT(*) FROM _migrations").getInt() > 0 ? 0 : 3;
    };
    EXPECT_EQ(test::run_in_child(open_as_nobody), 0);

    // The same file one migration behind.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    std::filesystem::remove(path);
    {
        // Applying all but the last entry leaves exactly one script pending, the one whose name
        // the error must carry.
        auto pool = runner_pool(path);
        auto all = migration_list();
        ASSERT_TRUE(run_migration_list(pool, all.first(all.size() - 1)));
    }
    make_read_only();
    // Here an opening that succeeds is the failure (1), and 4 means that it failed with a
    // different sentence. The text goes to stderr so that a mismatch can be read from the child's
    // output.
    auto pending_as_nobody = [&]() -> int {
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) return 90;
        auto pool = create_pool(dir.path(), records::KsefEnvironment::test);
        if (pool) return 1;
        std::fprintf(stderr, "%s\n", pool.error().c_str());
        auto expected = "Nie udało się uruchomić migracji " + std::string(migration_list().back().name) +
                        ": Baza danych " + path.string() + " jest tylko do odczytu: folder " +
                        path.parent_path().string() + ", plik albo system plików nie pozwala na zapis. Sprawdź " +
                        "uprawnienia.";
        return pool.error() == expected ? 0 : 4;
    };
    EXPECT_EQ(test::run_in_child(pending_as_nobody), 0);
}

}  // namespace
}  // namespace fakton::db
