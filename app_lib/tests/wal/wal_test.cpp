/*
 * Checks how the write-ahead log of a SQLite database is emptied before a pool closes or the
 * program exits, and how lock and full-disk errors are told apart. WalDatabase makes a fresh
 * environment database and fills its log, while OtherProcess holds a transaction open from a
 * forked child. Outcomes are read from the size of the -wal file, the lines of one logger and the
 * time taken. Log capture starts after the setup, just before the call under test, so the exact
 * line counts refer to that call.
 */
#include "db/wal.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "support/full_disk.hpp"
#include "support/forked.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fakton::db {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kWal = "app_lib::db::wal";

// A second process with its own connection to the file: it runs `statements` and keeps
// whatever they leave open (a read transaction, a lock) until the object ends.
class OtherProcess {
public:
    // The constructor returns only after the child has answered, so the child's locks are already
    // in place when the test goes on. Callers check ok() first, since a failed statement ends the
    // child without holding anything.
    OtherProcess(const fs::path& db, std::vector<std::string> statements)
        : child_([db, statements = std::move(statements)](test::ChildLink& link) {
              try {
                  // Opened inside the child, because a SQLite connection must not be carried
                  // across a fork.
                  SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
                  for (const auto& sql : statements) conn.exec(sql);
                  // Sent once all statements have run. The child then blocks with conn still open,
                  // and leaving this block closes conn, which rolls back an unfinished
                  // transaction.
                  link.send("R");
                  (void)link.receive();  // until the parent closes its end
              } catch (...) {
                  link.send("E");
              }
              return 0;
          }) {
        ok_ = child_.receive() == "R";
    }
    [[nodiscard]] bool ok() const { return ok_; }

private:
    test::ForkedChild child_;
    bool ok_ = false;
};

// An environment database (WAL journal, as the migration runner leaves it) with writes
// sitting in the log.
struct WalDatabase {
    // The order of the members matters: make() reads dir, so dir has to be initialised before
    // pool. On destruction the pool goes before the folder that holds its files.
    test::TempDir dir;
    Pool pool = make();
    fs::path path = db_path_for_env(dir.path(), records::KsefEnvironment::test);

    Pool make() {
        auto created = create_pool(dir.path(), records::KsefEnvironment::test);
        EXPECT_TRUE(created) << created.error();
        return *created;
    }
    // Keys run from k<from> on, so write_rows(0, 5) followed by write_rows(5, 20) gives k0 to k4
    // and then k5 to k24 without a clash.
    void write_rows(int from, int count) {
        auto conn = *pool.acquire();
        for (int i = from; i < from + count; ++i) {
            // No transaction is opened here, so each insert commits by itself and adds its pages
            // to the log; 20 rows carry 40,000 bytes of values.
            conn.db().exec("INSERT INTO app_preferences (key, value) VALUES ('k" + std::to_string(i) + "', '" +
                           std::string(2000, 'x') + "')");
        }
    }
    // 0 as well when the last connection to close has removed the log.
    [[nodiscard]] std::uintmax_t wal_size() const {
        std::error_code ec;
        auto size = fs::file_size(fs::path(path.string() + "-wal"), ec);
        // On failure file_size returns the largest uintmax_t, which would pass for a very full
        // log.
        return ec ? 0 : size;
    }
};

std::vector<std::string> messages(const test::LogCapture& capture, spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines(kWal))
        if (line.level == level) out.push_back(line.message);
    return out;
}

TEST(CheckpointTest, AloneOnTheFileEmptiesTheLog) {
    WalDatabase db;
    db.write_rows(0, 20);
    ASSERT_GT(db.wal_size(), 0u);
    test::LogCapture capture;
    checkpoint_before_close(db.pool, "CLI");
    EXPECT_EQ(db.wal_size(), 0u);
    EXPECT_EQ(messages(capture, spdlog::level::debug),
              (std::vector<std::string>{"CLI: checkpoint WAL zakończony, plik -wal pusty"}));
    // Counts the lines of every level, so nothing was logged besides the debug line.
    EXPECT_EQ(capture.lines(kWal).size(), 1u);
    // The caller's pool is untouched and still usable.
    EXPECT_TRUE(db.pool.acquire());
}

TEST(CheckpointTest, ReaderInAnotherProcessMakesItPartialWithoutWaiting) {
    WalDatabase db;
    db.write_rows(0, 5);
    // BEGIN alone takes no lock. The SELECT is what starts the read snapshot, and the open
    // transaction keeps it.
    OtherProcess reader(db.path, {"BEGIN", "SELECT COUNT(*) FROM app_preferences"});
    ASSERT_TRUE(reader.ok());
    // The checkpoint cannot move pages past the reader's snapshot, which is why fewer pages are
    // checkpointed than the log holds.
    db.write_rows(5, 20);  // pages the reader's snapshot does not include

    auto one_shot = one_shot_pool(db.pool, 0ms);
    ASSERT_TRUE(one_shot) << one_shot.error();
    // Called directly to see the page counts as numbers; checkpoint_before_close below shows them
    // only inside its log line.
    auto outcome = checkpoint_truncate(*one_shot);
    ASSERT_TRUE(std::holds_alternative<CheckpointBusy>(outcome));
    const auto busy = std::get<CheckpointBusy>(outcome);
    EXPECT_GT(busy.log, 0);
    EXPECT_LT(busy.checkpointed, busy.log);
    EXPECT_EQ(one_shot->open_connections(), 0u) << "the one-shot pool is closed afterwards";

    test::LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    checkpoint_before_close(db.pool, "demon, wyjście");
    // Well under the pool's 10 s busy time-out: the checkpoint gives up at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    auto info = messages(capture, spdlog::level::info);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_TRUE(info[0].starts_with("demon, wyjście: checkpoint WAL częściowy, inny proces trzyma bazę ("));
    EXPECT_TRUE(info[0].ends_with(" stron przeniesionych); dokończy go proces zamykany jako ostatni")) << info[0];
    EXPECT_GT(db.wal_size(), 0u);
}

TEST(CheckpointTest, WriterInAnotherProcessIsNotWaitedFor) {
    WalDatabase db;
    db.write_rows(0, 10);
    // BEGIN IMMEDIATE takes the write lock at once, and the insert stays uncommitted while the
    // child waits.
    OtherProcess writer(db.path, {"BEGIN IMMEDIATE", "INSERT INTO app_preferences (key, value) VALUES ('held', 'x')"});
    ASSERT_TRUE(writer.ok());

    test::LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    checkpoint_before_close(db.pool, "CLI");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    auto info = messages(capture, spdlog::level::info);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_TRUE(info[0].starts_with("CLI: checkpoint WAL częściowy, inny proces trzyma bazę (")) << info[0];
    // A busy database is an expected outcome, reported as information and not as a warning.
    EXPECT_TRUE(messages(capture, spdlog::level::warn).empty());
}

TEST(CheckpointTest, DatabaseInAnotherJournalModeIsOnlyNoted) {
    test::TempDir dir;
    const auto path = dir / "rollback.db";
    {
        // Built with a plain connection because a WalDatabase would already be in WAL mode. The
        // inner block closes it before the pool opens the file.
        SQLite::Database raw(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        raw.exec("PRAGMA journal_mode = DELETE; CREATE TABLE t (x); INSERT INTO t VALUES (1)");
    }
    auto pool = Pool::open(ConnectionSettings{.path = path});
    ASSERT_TRUE(pool) << pool.error();
    auto one_shot = one_shot_pool(*pool, 0ms);
    ASSERT_TRUE(one_shot);
    EXPECT_TRUE(std::holds_alternative<CheckpointNotWal>(checkpoint_truncate(*one_shot)));

    test::LogCapture capture;
    checkpoint_before_close(*pool, "CLI");
    auto lines = capture.lines(kWal);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::debug);
    EXPECT_EQ(lines[0].message, "CLI: baza nie jest w trybie WAL, checkpoint pominięty");
}

TEST(CheckpointTest, RemovedDatabaseFileIsAWarningAndNotRecreated) {
    WalDatabase db;
    // The empty suffix stands for the database file itself. An unlinked file stays usable through
    // descriptors already open, so the expected warning shows that the checkpoint opens the path
    // anew instead of using a connection the pool still has.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.path.string() + suffix);

    test::LogCapture capture;
    checkpoint_before_close(db.pool, "MCP test");
    auto warnings = messages(capture, spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(
        "MCP test: checkpoint WAL nie powiódł się: wal_checkpoint: nie udało się otworzyć połączenia z bazą: "))
        << warnings[0];
    // Opening must not create the file, or an empty database would take the place of the removed
    // one.
    EXPECT_FALSE(fs::exists(db.path));
}

TEST(CheckpointTest, CloseWithCheckpointCompletesThenClosesAfterBorrowersReturn) {
    WalDatabase db;
    db.write_rows(0, 10);
    auto borrowed = db.pool.acquire();  // idle in no transaction: does not hold the log
    ASSERT_TRUE(borrowed);
    std::jthread returner([&] {
        std::this_thread::sleep_for(200ms);
        // Assigning an error destroys the connection held in the expected, which is how it goes
        // back to the pool. The thread is declared after borrowed, so it is joined before borrowed
        // goes away.
        borrowed = std::unexpected(std::string("returned"));
    });

    test::LogCapture capture;
    close_with_checkpoint(db.pool, "CLI");
    // The loan lasts about 200 ms into the call, so closing has to cope with a connection that is
    // still out when it begins.
    EXPECT_EQ(db.pool.open_connections(), 0u);
    EXPECT_FALSE(db.pool.acquire()) << "a closed pool hands out nothing";
    EXPECT_EQ(db.wal_size(), 0u);
    EXPECT_EQ(messages(capture, spdlog::level::debug),
              (std::vector<std::string>{"CLI: checkpoint WAL zakończony, plik -wal pusty"}));
}

TEST(CheckpointTest, ActivePoolIsCheckpointedAndLeftOpen) {
    WalDatabase db;
    db.write_rows(0, 10);
    std::shared_timed_mutex holder;
    test::LogCapture capture;
    checkpoint_active_pool(holder, db.pool, "GUI, wyjście");
    EXPECT_EQ(db.wal_size(), 0u);
    EXPECT_EQ(messages(capture, spdlog::level::debug),
              (std::vector<std::string>{"GUI, wyjście: checkpoint WAL zakończony, plik -wal pusty"}));
    EXPECT_TRUE(db.pool.acquire());
    // An exclusive lock can be had only when no shared lock is left. It is released again because
    // a mutex must not be destroyed while held.
    EXPECT_TRUE(holder.try_lock()) << "the read lock was released";
    holder.unlock();
}

TEST(CheckpointTest, ActivePoolBehindAWriteLockIsAbandonedAfterTheLimit) {
    WalDatabase db;
    db.write_rows(0, 10);
    std::shared_timed_mutex holder;
    std::unique_lock<std::shared_timed_mutex> switching(holder);  // an environment switch that never ends
    test::LogCapture capture;
    // Runs on a second thread because this one already owns the mutex, and locking it again from
    // the owner is undefined. The limit of 1s is the "1 s" in the expected warning.
    std::jthread exit_path([&] { checkpoint_active_pool(holder, db.pool, "GUI, wyjście", 1s); });
    exit_path.join();
    EXPECT_EQ(messages(capture, spdlog::level::warn),
              (std::vector<std::string>{"Checkpoint WAL przy wyjściu (GUI, wyjście) nie zakończył się w 1 s; zapisy "
                                        "zostają w pliku -wal i wejdą do bazy przy następnym otwarciu"}));
    // Giving up loses nothing: the rows are still in the log.
    EXPECT_GT(db.wal_size(), 0u);
}

TEST(CheckpointTest, IsBusyOnlyForLockedErrorsOfTheDatabase) {
    struct Case {
        std::exception_ptr error;
        bool busy;
    };
    // The exceptions are built from text alone, so the wording decides, in any letter case. The
    // runtime_error with the same words is not busy, so the type counts as well.
    const Case cases[] = {
        {std::make_exception_ptr(SQLite::Exception("database is locked")), true},
        {std::make_exception_ptr(SQLite::Exception("database table is locked")), true},
        {std::make_exception_ptr(SQLite::Exception("Database Is LOCKED")), true},
        {std::make_exception_ptr(SQLite::Exception("no such table: x")), false},
        {std::make_exception_ptr(std::runtime_error("database is locked")), false},
    };
    for (const auto& c : cases) {
        try {
            // Rethrowing brings back the original type, which is_busy has to recognise behind the
            // std::exception reference.
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(is_busy(e), c.busy) << e.what();
        }
    }
}

TEST(CheckpointTest, IsDiskFullForSqliteFullAndTheSystemsNoSpace) {
    test::TempDir dir;
    SQLite::Database conn((dir / "a.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    conn.exec("CREATE TABLE t (x)");
    // A statement that unexpectedly succeeds gives a null pointer, which the ASSERT_TRUE in the
    // loop reports under the case's name.
    const auto error_of = [&](const char* sql) -> std::exception_ptr {
        try {
            conn.exec(sql);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    };
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool full;
    };
    // Set after the table exists, as creating it needs pages too. At 4096 bytes a page, three
    // pages hold 12,288 bytes, far less than the blob of 100,000.
    conn.exec("PRAGMA max_page_count = 3");
    const Case cases[] = {
        {"SQLite's full database", error_of("INSERT INTO t SELECT zeroblob(100000)"), true},
        {"another SQLite error", error_of("SELECT * FROM missing"), false},
        {"no space for a file", std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())), true},
        {"over the quota", std::make_exception_ptr(std::system_error(EDQUOT, std::system_category())), true},
        {"no rights", std::make_exception_ptr(std::system_error(EACCES, std::generic_category())), false},
        {"some other failure", std::make_exception_ptr(std::runtime_error("database or disk is full")), false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.error) << c.name;
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            // All errors are made before the first is judged, so the latest failure on conn is the
            // missing table. The full database must therefore be recognised from the exception
            // itself.
            EXPECT_EQ(is_disk_full(e, conn), c.full) << c.name << ": " << e.what();
        }
    }
}

// The other way a full disk shows: an I/O error with ENOSPC beside it, not SQLITE_FULL.
TEST(CheckpointTest, IsDiskFullForAnIoErrorWhoseErrnoIsNoSpace) {
    test::TempDir dir;
    test::FullDisk disk;
    SQLite::Database conn((dir / "a.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    conn.exec("CREATE TABLE t (x)");
    // A cache of two pages spills to the files while the statement still runs.
    conn.exec("PRAGMA cache_size = 2");
    // Inside an open transaction the insert does not commit at its end, so a failing write comes
    // from the spill and not from a commit.
    conn.exec("BEGIN");
    // Switched on only now, so that creating the table succeeds.
    disk.fail_writes_as_io_error(true);
    try {
        // 200 rows of 5000 bytes make about 1 MB, far beyond a cache of two pages.
        conn.exec("INSERT INTO t SELECT zeroblob(5000) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                  "WHERE i < 200) SELECT i FROM n)");
        FAIL() << "nothing was written while the statement ran";
    } catch (const SQLite::Exception& e) {
        // The low byte is the primary code: an extended one such as SQLITE_IOERR_WRITE, 778, gives
        // 778 & 0xff = 10, which is SQLITE_IOERR.
        EXPECT_EQ(e.getErrorCode() & 0xff, SQLITE_IOERR) << e.what();
        // The exception carries no errno. SQLite keeps it on the connection, so conn is passed
        // while this is still its latest failure.
        EXPECT_TRUE(is_disk_full(e, conn)) << e.what();
    }
    // Writes work again before conn is destroyed, which rolls back the open transaction.
    disk.fail_writes_as_io_error(false);
}

}  // namespace
}  // namespace fakton::db
