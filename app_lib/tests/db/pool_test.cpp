/*
 * Tests the connection pool and what its connections offer, on real files in temporary
 * directories. A borrowed connection, statement, transaction or sync guard is given up when its
 * handle leaves scope, so the inner braces in these tests decide what is being tested and must not
 * be flattened. The first tests cover limits, waiting and reuse; later ones cover error sentences,
 * deferred syncing, statement caches and connection age. The `CreatePoolTest` cases look at the
 * database files themselves: their access rights and the locks other processes see.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <SQLiteCpp/Exception.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/pool.hpp"
#include "support/full_disk.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fakton::db {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The connection limit stays at its default, which the tests below rely on being five. With the
// default of 30 seconds a waiter does not time out during a normal test; a test about timeouts
// passes a short one.
Pool open_pool(const test::TempDir& dir, std::chrono::milliseconds acquire_timeout = 30s) {
    PoolOptions options;
    options.acquire_timeout = acquire_timeout;
    auto pool = Pool::open(ConnectionSettings{.path = dir / "pool.db"}, options);
    EXPECT_TRUE(pool) << pool.error();
    return *pool;
}

// Five connections stay borrowed in `held`, so the sixth request can only end by timing out.
TEST(PoolTest, SixthBorrowerWaitsThenTimesOut) {
    test::TempDir dir;
    auto pool = open_pool(dir, 300ms);
    std::vector<PooledConnection> held;
    for (int i = 0; i < 5; ++i) {
        auto c = pool.acquire();
        ASSERT_TRUE(c) << c.error();
        held.push_back(std::move(*c));
    }
    EXPECT_EQ(pool.open_connections(), 5u);
    auto start = std::chrono::steady_clock::now();
    auto sixth = pool.acquire();
    EXPECT_FALSE(sixth);
    // Only a lower bound is checked, as a busy machine may wake the waiter late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_NE(sixth.error().find("Przekroczono czas oczekiwania"), std::string::npos);
    // A borrower that gave up must not have opened a connection beyond the limit.
    EXPECT_EQ(pool.open_connections(), 5u);
}

TEST(PoolTest, WaitersAreServedInArrivalOrder) {
    test::TempDir dir;
    auto pool = open_pool(dir);
    std::vector<PooledConnection> held;
    held.reserve(5);
    for (int i = 0; i < 5; ++i) held.push_back(std::move(*pool.acquire()));

    // Guards `served` and `kept`, which the waiter threads write.
    std::mutex m;
    std::vector<int> served;
    std::vector<PooledConnection> kept;  // waiters keep what they got, so only the test frees slots
    // Declared after the mutex and both vectors, so that if the test ends early the threads are
    // joined before what they use is destroyed.
    std::vector<std::jthread> waiters;
    // The next thread starts only when the pool counts the previous one as waiting, which makes
    // the arrival order certain: 0, 1, 2.
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            auto c = pool.acquire();
            ASSERT_TRUE(c);
            std::lock_guard lock(m);
            served.push_back(i);
            kept.push_back(std::move(*c));
        });
        while (pool.waiting() != static_cast<std::size_t>(i) + 1) std::this_thread::yield();
    }
    // One slot is freed at a time, and the next only after somebody was served. With two slots
    // freed together, two woken threads could reach the mutex in either order and the record would
    // prove nothing.
    for (std::size_t i = 0; i < 3; ++i) {
        held.pop_back();
        for (;;) {
            std::lock_guard lock(m);
            if (served.size() >= i + 1) break;
        }
    }
    // Joins the threads, so `served` can be read below without the lock.
    waiters.clear();
    kept.clear();
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
    EXPECT_LE(pool.open_connections(), 5u);
}

// SQLite keeps the foreign key setting per connection, not in the file. Holding all five at once
// makes sure that five different connections are tried, and no parent 42 exists, so each insert
// must throw.
TEST(PoolTest, ForeignKeysAreEnforcedOnEveryPooledConnection) {
    test::TempDir dir;
    auto pool = open_pool(dir);
    {
        auto c = pool.acquire();
        c->db().exec("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                     "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES parent(id))");
    }
    std::vector<PooledConnection> held;
    held.reserve(5);
    for (int i = 0; i < 5; ++i) held.push_back(std::move(*pool.acquire()));
    for (auto& c : held) {
        EXPECT_THROW(c.db().exec("INSERT INTO child (parent_id) VALUES (42)"), SQLite::Exception);
    }
}

TEST(PoolTest, ConnectionLeftInsideATransactionIsRolledBackBeforeReuse) {
    test::TempDir dir;
    PoolOptions options;
    // With one connection the second borrow cannot be served by another one that never saw the
    // open transaction.
    options.max_connections = 1;
    auto pool = *Pool::open(ConnectionSettings{.path = dir / "pool.db"}, options);
    {
        auto c = pool.acquire();
        c->db().exec("CREATE TABLE t (v INTEGER)");
        // The CREATE above was committed on its own, so after the rollback the table is there and
        // empty.
        c->db().exec("BEGIN; INSERT INTO t VALUES (1)");
    }
    auto c = pool.acquire();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->db().execAndGet("SELECT COUNT(*) FROM t").getInt(), 0);
    c->db().exec("BEGIN IMMEDIATE; COMMIT");  // no transaction is still open
}

TEST(PoolTest, AConnectionFailingItsCheckDoesNotRestartTheBorrowersDeadline) {
    test::TempDir dir;
    PoolOptions options;
    // A single slot makes both borrowers below queue for the connection that is going to fail its
    // check.
    options.max_connections = 1;
    options.acquire_timeout = 1000ms;
    auto pool = *Pool::open(ConnectionSettings{.path = dir / "pool.db"}, options);
    // A connection that cannot roll back its open transaction fails the check on its return.
    auto broken = pool.acquire();
    ASSERT_TRUE(broken);
    // The callback refuses only the ROLLBACK of a transaction, so BEGIN still works and the pool's
    // clean-up on return does not. `what` can be null for other actions and is tested before the
    // comparison.
    sqlite3_set_authorizer(
        broken->db().getHandle(),
        [](void*, int action, const char* what, const char*, const char*, const char*) {
            return action == SQLITE_TRANSACTION && what != nullptr && std::string_view(what) == "ROLLBACK" ? SQLITE_DENY
                                                                                                        : SQLITE_OK;
        },
        nullptr);
    broken->db().exec("BEGIN");

    // Written by the first thread and read only after `join`.
    std::chrono::steady_clock::duration waited{};
    std::jthread first([&] {
        const auto start = std::chrono::steady_clock::now();
        auto c = pool.acquire();
        waited = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(c);
    });
    while (pool.waiting() != 1) std::this_thread::yield();
    // The second borrower gets the slot the broken connection frees, and keeps it.
    std::optional<PooledConnection> kept;
    std::jthread second([&] { kept.emplace(std::move(*pool.acquire())); });
    while (pool.waiting() != 2) std::this_thread::yield();
    // Shorter than the 1000 ms limit, so the broken connection comes back while the first borrower
    // is still waiting. A deadline restarted at that moment would end at about 700 + 1000 = 1700
    // ms, beyond the 1500 ms allowed below; the original one ends at about 1000 ms.
    std::this_thread::sleep_for(700ms);
    { PooledConnection returned = std::move(*broken); }
    first.join();
    second.join();
    // Once it waited another full second from the hand-over.
    EXPECT_LT(waited, 1500ms);
    // The failed hand-over must not cut the wait short either.
    EXPECT_GE(waited, 1000ms);
}

// A failure of the file itself reaches the user as a sentence naming the file, with SQLite's
// own text in the log only.
TEST(PoolTest, FailuresOfTheFileAreNamedWithTheFile) {
    test::TempDir dir;
    const auto file = dir / "pool.db";
    {
        auto pool = open_pool(dir);
        (*pool.acquire())->db().exec("CREATE TABLE t (v INTEGER)");
    }
    // `sentence` is the whole text the caller gets, and `raw` is SQLite's own wording, which has
    // to appear in the log.
    struct Case {
        const char* name;
        bool read_only;
        bool damaged;
        bool full;
        std::string sentence;
        const char* raw;
    };
    const Case cases[] = {
        {"read-only", true, false, false,
         "Baza danych " + file.string() + " jest tylko do odczytu: folder " + dir.path().string() +
             ", plik albo system plików nie pozwala na zapis. Sprawdź uprawnienia.",
         "attempt to write a readonly database"},
        {"full disk", false, false, true,
         "Brak miejsca na dysku: nie udało się zapisać bazy danych " + file.string() +
             ". Zwolnij miejsce i spróbuj ponownie.",
         "database or disk is full"},
        {"damaged", false, true, false,
         "Plik bazy danych " + file.string() +
             " jest uszkodzony albo nie jest bazą danych Fakton. Przywróć go z kopii zapasowej.",
         "file is not a database"},
    };
    // The cases share one file and their order matters: the damaged case overwrites it, so it has
    // to stay last.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.damaged) {
            std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
            // A log left over from the intact database could still supply good pages in place of
            // the overwritten ones.
            fs::remove(dir / "pool.db-wal");
            fs::remove(dir / "pool.db-shm");
        }
        // Declared before the pool, so it outlives the connections opened below.
        std::optional<test::FullDisk> disk;
        if (c.full) disk.emplace();
        auto pool = Pool::open(ConnectionSettings{.path = file, .read_only = c.read_only});
        // Opening and borrowing are expected to succeed even for the damaged file; the failure
        // shows only when the connection is used.
        ASSERT_TRUE(pool) << pool.error();
        auto conn = pool->acquire();
        ASSERT_TRUE(conn) << conn.error();
        test::LogCapture logs;
        util::Result<void> outcome;
        // A failure may come from the start of the transaction, the INSERT or the commit. All
        // three end up in `outcome`, so the checks after the block are the same for each case.
        auto tx = Transaction::immediate(**conn);
        if (!tx) {
            outcome = std::unexpected(tx.error());
        } else {
            try {
                (*conn)->db().exec("INSERT INTO t VALUES (1)");
                // The disk is full only around the commit: the INSERT still gets through, and
                // whatever follows has room again.
                if (disk) disk->fill(true);
                outcome = tx->commit();
                if (disk) disk->fill(false);
            } catch (const SQLite::Exception& e) {
                // A statement's own failure, as a caller that writes turns it into its answer.
                outcome = std::unexpected(failure_text(**conn, e));
            }
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.sentence);
        EXPECT_TRUE(logs.contains("app_lib::db::pool", c.raw));
    }
}

// What a handler made of the library's exception ("its words: " + what()) reads in Polish,
// wherever in the text the cause sits; the raw text is logged.
TEST(PoolTest, ACauseAHandlerQuotedIsSaidInPolish) {
    // The test creates no such file; the path only supplies the names that appear in the
    // sentences.
    const fs::path file = "/dane/fakton-test.db";
    const std::string read_only = "Baza danych /dane/fakton-test.db jest tylko do odczytu: folder /dane, plik albo "
                                  "system plików nie pozwala na zapis. Sprawdź uprawnienia.";
    const std::string damaged = "Plik bazy danych /dane/fakton-test.db jest uszkodzony albo nie jest bazą danych "
                                "Fakton. Przywróć go z kopii zapasowej.";
    struct Case {
        std::string text;
        std::string expected;
    };
    // Only the words of the cause are replaced, and the text before them stays. In a JSON error
    // the `message` value changes while `code` is kept. A sentence that is already translated
    // comes back unchanged, so passing a text through twice does not nest one sentence in another.
    const Case cases[] = {
        {"Nie udało się zapisać tokenu KSeF: attempt to write a readonly database",
         "Nie udało się zapisać tokenu KSeF: " + read_only},
        {"Błąd bazy danych: database disk image is malformed", "Błąd bazy danych: " + damaged},
        {"file is not a database", damaged},
        {"Nie udało się zapisać: database or disk is full",
         "Nie udało się zapisać: Brak miejsca na dysku: nie udało się zapisać bazy danych /dane/fakton-test.db. "
         "Zwolnij miejsce i spróbuj ponownie."},
        {"Nie udało się zapisać pliku: Read-only file system",
         "Nie udało się zapisać pliku: system plików jest tylko do odczytu (zamontowany bez prawa zapisu)"},
        {"Nie udało się utworzyć katalogu: No space left on device",
         "Nie udało się utworzyć katalogu: brak miejsca na dysku"},
        {R"({"code":"DB","message":"Nie udało się: file is not a database"})",
         nlohmann::json{{"code", "DB"}, {"message", "Nie udało się: " + damaged}}.dump()},
        // Texts that name no such cause stay as they are.
        {"Faktura nie istnieje", "Faktura nie istnieje"},
        {damaged, damaged},
        {R"({"code":"NOT_FOUND","message":"Brak"})", R"({"code":"NOT_FOUND","message":"Brak"})"},
    };
    for (const Case& c : cases) {
        test::LogCapture logs;
        EXPECT_EQ(readable_failure(c.text, file), c.expected) << c.text;
        // The cause is logged exactly when the text was changed, so an ordinary message such as a
        // missing invoice leaves no such line.
        EXPECT_EQ(logs.contains("app_lib::db::pool", "(przyczyna: "), c.text != c.expected) << c.text;
    }
}

// The first transaction ends without a commit and the second with one, so the table must hold "2"
// and not "1,2".
TEST(PoolTest, TransactionRollsBackUnlessCommitted) {
    test::TempDir dir;
    auto pool = open_pool(dir);
    auto c = *pool.acquire();
    c.db().exec("CREATE TABLE t (v INTEGER)");
    {
        auto tx = Transaction::immediate(*c);
        ASSERT_TRUE(tx);
        c.db().exec("INSERT INTO t VALUES (1)");
    }
    {
        auto tx = Transaction::immediate(*c);
        c.db().exec("INSERT INTO t VALUES (2)");
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(c.db().execAndGet("SELECT group_concat(v) FROM t").getString(), "2");
}

// One statement rewriting ~10 MB of a unique index inside a transaction needs a statement journal
// far past any in-memory size: it must spill and succeed, not fail as a full disk.
TEST(PoolTest, ALargeStatementInsideATransactionSucceeds) {
    test::TempDir dir;
    auto pool = open_pool(dir);
    auto c = *pool.acquire();
    c.db().exec("CREATE TABLE t (id INTEGER PRIMARY KEY, b TEXT UNIQUE)");
    auto tx = Transaction::immediate(*c);
    ASSERT_TRUE(tx);
    // 40 random bytes give 80 hex characters, so 100000 rows hold about 8 MB of text before the
    // index's own overhead. The values are random, which keeps the UNIQUE column free of
    // duplicates.
    c.db().exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                "INSERT INTO t (b) SELECT hex(randomblob(40)) FROM n");
    // A single statement on purpose: SQLite must be able to undo it alone inside the transaction
    // if the unique index refuses a row midway, and that needs the journal.
    EXPECT_NO_THROW(c.db().exec("UPDATE t SET b = b || 'x'"));
    ASSERT_TRUE(tx->commit());
    // Hex digits contain no x, so a match can only come from the UPDATE.
    EXPECT_EQ(c.db().execAndGet("SELECT count(*) FROM t WHERE b LIKE '%x'").getInt(), 100000);
}

// A deferred commit is seen by others at once, and the connection waits for the disk again as
// soon as the guard ends; an inner guard, or one inside a transaction, changes nothing.
TEST(PoolTest, DeferredSyncHoldsForItsScopeOnly) {
    test::TempDir dir;
    auto pool = open_pool(dir);
    auto c = *pool.acquire();
    c.db().exec("PRAGMA journal_mode = WAL");
    c.db().exec("CREATE TABLE t (v INTEGER)");
    // SQLite reports 2 for FULL, where a commit in WAL mode waits for the disk, and 1 for NORMAL,
    // where it does not.
    const auto level = [&] { return c.db().execAndGet("PRAGMA synchronous").getInt(); };
    ASSERT_EQ(level(), 2);
    {
        const DeferredSync outer(*c);
        EXPECT_EQ(level(), 1);
        { const DeferredSync inner(*c); }
        // The end of the inner guard must not bring back level 2 while the outer one is still in
        // force.
        EXPECT_EQ(level(), 1);
        EXPECT_TRUE(c->sync_deferred());
        c.db().exec("INSERT INTO t VALUES (1)");
    }
    EXPECT_EQ(level(), 2);
    EXPECT_FALSE(c->sync_deferred());
    {
        auto tx = Transaction::immediate(*c);
        ASSERT_TRUE(tx);
        // SQLite does not change the synchronous level inside a transaction, so this guard must
        // not claim to have deferred anything.
        const DeferredSync inside(*c);
        EXPECT_FALSE(c->sync_deferred());
        c.db().exec("INSERT INTO t VALUES (2)");
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(level(), 2);
    auto flushed = sync_deferred_commits(*c);
    EXPECT_TRUE(flushed) << flushed.error();
    // The handle is const and its `get` runs twice when the check fails, neither of which a plain
    // `std::future` allows.
    const auto in_background = sync_deferred_commits_async(*c);
    c.db().exec("INSERT INTO t VALUES (3)");  // the connection stays usable meanwhile
    EXPECT_TRUE(in_background.get()) << in_background.get().error();
    // `c` is still borrowed, so this is a second connection, and it sees only what was committed.
    auto other = *pool.acquire();
    EXPECT_EQ(other.db().execAndGet("SELECT group_concat(v) FROM t").getString(), "1,2,3");
}

TEST(PoolTest, CachedStatementIsReusedAndANestedUseGetsItsOwn) {
    test::TempDir dir;
    auto pool = open_pool(dir);
    auto c = *pool.acquire();
    c.db().exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2)");
    // Kept past the life of the handle only to compare addresses, which shows whether the same
    // statement came back.
    SQLite::Statement* first = nullptr;
    {
        auto outer = c->prepare("SELECT v FROM t WHERE v >= ? ORDER BY v");
        first = &*outer;
        // The outer query walks rows 1 and 2. The inner one, bound to 2, reads row 2 in between,
        // and the outer must still move on from 1 to 2. A shared statement would have been rebound
        // and reset under it.
        outer->bind(1, 1);
        ASSERT_TRUE(outer->executeStep());
        // The same text while the outer statement is mid-iteration.
        auto inner = c->prepare("SELECT v FROM t WHERE v >= ? ORDER BY v");
        EXPECT_NE(&*inner, first);
        inner->bind(1, 2);
        ASSERT_TRUE(inner->executeStep());
        EXPECT_EQ(inner->getColumn(0).getInt(), 2);
        ASSERT_TRUE(outer->executeStep());
        EXPECT_EQ(outer->getColumn(0).getInt(), 2);
    }
    // The first use ended in the middle of its rows, and its statement must be handed out again
    // all the same.
    auto again = c->prepare("SELECT v FROM t WHERE v >= ? ORDER BY v");
    EXPECT_EQ(&*again, first);
    again->bind(1, 1);  // reset and unbound when handed out again
    ASSERT_TRUE(again->executeStep());
    EXPECT_EQ(again->getColumn(0).getInt(), 1);
}

TEST(PoolTest, RawStatementIsReusedUnboundAndLetsGoOfItsReadWhenHandedBack) {
    test::TempDir dir;
    auto pool = open_pool(dir);
    auto c = *pool.acquire();
    // In WAL mode a reader does not block a writer, but it can hold up a checkpoint, which is how
    // an unfinished read would be noticed below.
    c.db().exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)");
    const std::string sql = "SELECT v FROM t WHERE v >= ? ORDER BY v";
    sqlite3_stmt* first = nullptr;
    {
        auto outer = c->prepare_raw(sql);
        ASSERT_TRUE(outer) << outer.error();
        first = outer->get();
        // Bound to 2, the outer statement has rows 2 and 3 to give. It stops on row 3 without
        // reaching SQLITE_DONE, so its read ends only if handing it back resets it.
        ASSERT_EQ(sqlite3_bind_int(first, 1, 2), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(first), SQLITE_ROW);
        // The same text while the outer one is mid-iteration: a copy of its own.
        auto inner = c->prepare_raw(sql);
        ASSERT_TRUE(inner) << inner.error();
        EXPECT_NE(inner->get(), first);
        ASSERT_EQ(sqlite3_bind_int(inner->get(), 1, 3), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(inner->get()), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(inner->get(), 0), 3);
        ASSERT_EQ(sqlite3_step(first), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(first, 0), 3);
        // Handed back mid-iteration: another connection's checkpoint is not held up by it.
    }
    {
        // `c` is still held, so the pool has to give another connection here.
        auto writer = *pool.acquire();
        writer.db().exec("INSERT INTO t VALUES (4)");
        SQLite::Statement checkpoint(writer.db(), "PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_TRUE(checkpoint.executeStep());
        EXPECT_EQ(checkpoint.getColumn(0).getInt(), 0) << "the checkpoint was blocked by a reader";
    }
    auto again = c->prepare_raw(sql);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->get(), first);
    // Unbound: the parameter reads as NULL, so no row passes `v >= NULL`.
    EXPECT_EQ(sqlite3_step(again->get()), SQLITE_DONE);
}

TEST(PoolTest, RawStatementsPastTheCacheStillWorkAndABadTextSaysWhy) {
    test::TempDir dir;
    auto pool = open_pool(dir);
    auto c = *pool.acquire();
    // The second round asks for all twenty texts again, including any that were pushed out in the
    // meantime. Each query returns its own number, so a statement handed out for the wrong text
    // would show as a wrong value.
    for (int round = 0; round < 2; ++round)
        for (int n = 0; n < 20; ++n) {
            auto statement = c->prepare_raw("SELECT " + std::to_string(n));
            ASSERT_TRUE(statement) << statement.error();
            ASSERT_EQ(sqlite3_step(statement->get()), SQLITE_ROW);
            EXPECT_EQ(sqlite3_column_int(statement->get(), 0), n);
        }
    auto bad = c->prepare_raw("SELEC 1");
    ASSERT_FALSE(bad);
    // The error has to carry SQLite's own explanation, not just say that preparing failed.
    EXPECT_NE(bad.error().find("syntax error"), std::string::npos) << bad.error();
}

TEST(PoolTest, ConnectionsPastTheirAgeAreRetired) {
    test::TempDir dir;
    PoolOptions options;
    options.max_lifetime = 50ms;
    auto pool = *Pool::open(ConnectionSettings{.path = dir / "pool.db"}, options);
    const Connection* before = nullptr;
    {
        auto c = *pool.acquire();
        before = &*c;
    }
    // 80 ms is past the 50 ms lifetime, so the idle connection is too old at the next borrow. Were
    // it reused, its age below would be at least 80 ms.
    std::this_thread::sleep_for(80ms);
    auto c = *pool.acquire();
    EXPECT_LT(std::chrono::steady_clock::now() - c->opened_at(), 50ms);
    (void)before;
    // The old connection is replaced and gives up its slot; a second open one would mean that it
    // was only set aside.
    EXPECT_EQ(pool.open_connections(), 1u);
}

TEST(CreatePoolTest, NewDatabaseFilesAreReadableByTheOwnerOnly) {
    test::TempDir dir;
    auto pool = create_pool(dir.path(), records::KsefEnvironment::production);
    ASSERT_TRUE(pool) << pool.error();
    {
        auto c = *pool->acquire();
        // The write puts content into the `-wal` file. The pool stays open for the checks, because
        // SQLite normally deletes that file when the last connection closes.
        c.db().exec("INSERT INTO app_preferences (key, value) VALUES ('k', 'v')");
    }
    for (const char* name : {"fakton-production.db", "fakton-production.db-wal"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
        // The mask drops the file type bits, leaving the permissions: read and write for the
        // owner, nothing for group and others.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST(CreatePoolTest, AnExistingDatabaseFileOpenToOthersIsNarrowedAndLogged) {
    test::TempDir dir;
    { ASSERT_TRUE(create_pool(dir.path(), records::KsefEnvironment::demo)); }
    const auto path = dir / "fakton-demo.db";
    // Stands for a file that already exists with wider rights. The second opening must narrow them
    // and name the old mode, 664, in the log.
    ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
    test::LogCapture log;
    auto pool = create_pool(dir.path(), records::KsefEnvironment::demo);
    ASSERT_TRUE(pool) << pool.error();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.contains("app_lib::db::pool", "miał uprawnienia 664; zawężono je do 600"));
}

// Whether another process finds a lock of this one on `length` bytes at `offset` of `file`
// (a process never sees its own locks, so a child looks).
bool locked_for_others(const std::filesystem::path& file, off_t offset, off_t length) {
    // POSIX record locks are not inherited through `fork`, so the child meets the parent's locks
    // as any other process would. It leaves with `_exit`, which skips the exit handlers and
    // buffers copied from the test process.
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        struct flock probe {};
        // A write lock conflicts with shared locks as well as exclusive ones, so asking for it
        // finds both.
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = offset;
        probe.l_len = length;
        // `F_GETLK` takes no lock. It sets the type to `F_UNLCK` when the request could be granted
        // and otherwise describes the lock in the way. The exit code is 0 for free, 1 for locked
        // and 2 for a probe that did not work.
        if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(2);
        ::_exit(probe.l_type == F_UNLCK ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A probe that was killed or failed is reported here, so the false returned below is not
    // silently taken for "not locked".
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the probe failed";
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// Opening the same database again in a process whose connections hold SQLite's POSIX locks on
// it must leave those locks alone: were they dropped, another process would take the write-ahead
// log's index for its own and rebuild it under the connections still using it.
TEST(CreatePoolTest, OpeningAnOpenDatabaseAgainKeepsTheLocksOfItsConnections) {
    test::TempDir dir;
    auto first = create_pool(dir.path(), records::KsefEnvironment::test);
    ASSERT_TRUE(first) << first.error();
    // Kept to the end of the test: the locks being checked belong to this live connection.
    auto held = first->acquire();
    ASSERT_TRUE(held) << held.error();
    (*held)->db().exec("INSERT INTO app_preferences (key, value) VALUES ('k', 'v')");
    const auto shm = dir / "fakton-test.db-shm";
    // The byte every connection of the file keeps a shared lock on while it uses the index.
    constexpr off_t kDeadManSwitch = 128;
    // Shows that the lock is there to begin with; without this the check after the second opening
    // could not tell a lost lock from one never taken.
    ASSERT_TRUE(locked_for_others(shm, kDeadManSwitch, 1));
    // The wider rights give the second opening something to narrow while the connection is live. A
    // process loses its POSIX locks on a file when it closes any descriptor of that file, so
    // touching an open database's files this way needs care.
    ASSERT_EQ(::chmod((dir / "fakton-test.db").c_str(), 0644), 0);

    auto second = create_pool(dir.path(), records::KsefEnvironment::test);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(locked_for_others(shm, kDeadManSwitch, 1));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "fakton-test.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the rights are still narrowed";
}

// The names are written out in full because they decide which data is found: under a changed name
// `create_pool` would look for a different file and not see the existing one.
TEST(PoolTest, EnvironmentsLiveInSeparateFiles) {
    test::TempDir dir;
    EXPECT_EQ(db_path_for_env(dir.path(), records::KsefEnvironment::test), dir / "fakton-test.db");
    EXPECT_EQ(db_path_for_env(dir.path(), records::KsefEnvironment::demo), dir / "fakton-demo.db");
    EXPECT_EQ(db_path_for_env(dir.path(), records::KsefEnvironment::production), dir / "fakton-production.db");
}

}  // namespace
}  // namespace fakton::db
