/*
 * Exercises the sync lease, a row per company in sync_lease that lets one holder at a time work on
 * that company. Tests that need a database open one in a temporary directory through LeaseDb,
 * acquire through app_state and then read or plant the row with plain SQL to see what was stored.
 * Most use a clock pinned near t0, so stamps can be compared as literal text, while contention and
 * killed holders use real forked processes that talk to the parent over a link. An acquisition has
 * three outcomes: an error, a refusal that names the holder, or a lease.
 */
#include "app_state/lease.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "app_state/app_state.hpp"
#include "db/pool.hpp"
#include "support/forked.hpp"
#include "support/full_disk.hpp"
#include "support/log_capture.hpp"
#include "support/pinned_clock.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/rfc3339.hpp"

namespace fakton::daemon {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using test_support::PinnedClock;

// Logger name under which the tests look up messages of the lease code.
constexpr const char* kLease = "app_lib::daemon::lease";
// 2026-03-05 07:00:00 UTC. Expected stamps are offsets from it: a heartbeat at t0 + 45s is written
// as 07:00:45.000Z and, with the 120 s lifetime, expires at 07:02:45.000Z.
const system_clock::time_point t0 = sys_days{year{2026} / 3 / 5} + 7h;

// dir must stay declared before pool: members are initialised in order, and the initialiser of
// pool calls open(), which reads dir. Destruction runs the other way, so the pool goes before the
// directory object does.
struct LeaseDb {
    test::TempDir dir;
    db::Pool pool = open();

    // Makes a separate pool on the same database at each call. A forked child calls it for
    // connections of its own, because SQLite connections must not be carried across a fork.
    db::Pool open() const {
        auto pool = db::create_pool(dir.path(), records::KsefEnvironment::test);
        EXPECT_TRUE(pool) << pool.error();
        return *pool;
    }
    struct Row {
        std::string owner;
        std::int64_t pid;
        std::string token;
        std::string heartbeat_at;
        std::string expires_at;
    };
    // Gives nullopt when the company has no row, which is how the tests see that a lease was
    // released or never recreated.
    std::optional<Row> row(std::int64_t company) const {
        auto conn = *pool.acquire();
        SQLite::Statement q(conn.db(),
                            "SELECT owner, pid, token, heartbeat_at, expires_at FROM sync_lease WHERE company_id = ?");
        q.bind(1, static_cast<std::int64_t>(company));
        if (!q.executeStep()) return std::nullopt;
        return Row{q.getColumn(0).getString(), q.getColumn(1).getInt64(), q.getColumn(2).getString(),
                   q.getColumn(3).getString(), q.getColumn(4).getString()};
    }
    // Goes around the lease code, so a test can plant rows with chosen stamps or pids, or delete a
    // row under a live lease.
    void exec(const std::string& sql) const { (*pool.acquire()).db().exec(sql); }
};

// getpid() runs at the call, so the same helper used inside a forked child yields the pid of the
// child, not of the parent.
app_state::LeaseOwner me(std::string name = "gui") { return {std::move(name), static_cast<std::uint32_t>(::getpid())}; }

// Shared, so a test can keep its pointer and move the time with set() while a lease goes on
// reading the same clock.
std::shared_ptr<PinnedClock> clock_at(system_clock::time_point at) { return std::make_shared<PinnedClock>(at); }

// Two programs on one database, each taking the lease of company 7 when told to.
TEST(LeaseAcrossProcessesTest, OneOfTwoContendersWinsAndTheOtherNamesIt) {
    LeaseDb db;
    test::ForkedChild child([&](test::ChildLink& link) {
        auto pool = db.open();
        // Distinct exit codes tell the failures apart: 2 for a wrong start message, 3 for an
        // acquisition that ended in an error. The parent expects 0.
        if (link.receive() != "go") return 2;
        auto attempt = app_state::try_acquire(pool, 7, me("daemon"), util::real_clock());
        if (!attempt) return 3;
        // Reports the child's view as text, either "acquired" or "held " followed by the holder's
        // name and PID, for the parent to compare with its own result.
        link.send(attempt->acquired() ? "acquired" : "held " + attempt->holder().to_string());
        (void)link.receive();  // keeps a won lease until the parent is done
        return 0;
    });
    // Sent right before the parent's own attempt, so the two may overlap. The winner is not fixed,
    // and the checks below accept either outcome as long as the loser names the winner.
    child.send("go");
    auto mine = app_state::try_acquire(db.pool, 7, me("gui"), util::real_clock());
    ASSERT_TRUE(mine) << mine.error();
    auto theirs = child.receive();
    ASSERT_TRUE(theirs);

    const std::string child_name = "daemon (PID " + std::to_string(child.pid()) + ")";
    const std::string my_name = "gui (PID " + std::to_string(::getpid()) + ")";
    if (mine->acquired()) {
        EXPECT_EQ(*theirs, "held " + my_name);
        EXPECT_EQ(db.row(7)->pid, ::getpid());
    } else {
        EXPECT_EQ(*theirs, "acquired");
        EXPECT_EQ(mine->holder().to_string(), child_name);
        EXPECT_EQ(mine->holder().pid, static_cast<std::uint32_t>(child.pid()));
    }
    // Asking again from the same process is refused too, naming whoever holds it.
    auto again = app_state::try_acquire(db.pool, 7, me("gui"), util::real_clock());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->acquired());
    EXPECT_EQ(again->holder().to_string(), mine->acquired() ? my_name : child_name);
    // The child is waiting in its second receive(). Closing its input lets it return 0, so this
    // has to come before wait(), which would otherwise wait for a child that is itself waiting.
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
}

// The state letter of /proc/<pid>/stat, after the command name.
char process_state_letter(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the one that ends it. In "42 (a) b) Z 1" the search finds the one before " Z".
    const auto close = stat.rfind(')');
    // Two places past the parenthesis skips the space and lands on the letter. A file that is
    // missing or too short gives '?', which the polling loop below treats as "not a zombie yet".
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Killed and reaped, or killed and left unreaped by its parent (a zombie): either way it holds
// nothing, and its company is not blocked until the row expires.
TEST(LeaseAcrossProcessesTest, AKilledHoldersFreshRowIsTakenAtOnceReapedOrNot) {
    for (const bool reaped : {true, false}) {
        SCOPED_TRACE(reaped ? "reaped" : "zombie");
        LeaseDb db;
        test::ForkedChild child([&](test::ChildLink& link) {
            auto pool = db.open();
            // Pinned at t0, so the row would stay valid until 07:02:00. The parent tries one
            // second after t0, which leaves 119 s of validity: only the death of the holder can
            // explain a takeover.
            auto attempt = app_state::try_acquire(pool, 3, me("daemon"), clock_at(t0));
            link.send(attempt && attempt->acquired() ? "acquired" : "failed");
            (void)link.receive();
            return 0;
        });
        ASSERT_EQ(child.receive(), "acquired");
        // SIGKILL cannot be caught, so no destructor runs in the child and its row stays behind.
        child.kill(SIGKILL);
        if (reaped) {
            EXPECT_EQ(child.wait(), 128 + SIGKILL);
        } else {
            // The signal takes effect some time after kill() returns, so the state is polled for
            // about 5 s (500 times 10 ms). The pid cannot be reused meanwhile, because an unreaped
            // process keeps it.
            for (int i = 0; i < 500 && process_state_letter(child.pid()) != 'Z'; ++i) std::this_thread::sleep_for(10ms);
            ASSERT_EQ(process_state_letter(child.pid()), 'Z');
        }
        // Shows that the row is still there with its original expiry, so the acquisition below
        // really meets a fresh row.
        ASSERT_EQ(db.row(3)->expires_at, "2026-03-05T07:02:00.000Z");

        auto taken = app_state::try_acquire(db.pool, 3, me(), clock_at(t0 + 1s));
        ASSERT_TRUE(taken) << taken.error();
        ASSERT_TRUE(taken->acquired());
        EXPECT_EQ(db.row(3)->pid, ::getpid());
        // The zombie is collected only now, after the takeover was checked. In the reaped case
        // wait() has already been called above.
        if (!reaped) {
            EXPECT_EQ(child.wait(), 128 + SIGKILL);
        }
    }
}

// A running holder that stopped refreshing (hung, or its clock stopped) blocks until its row
// expires.
TEST(LeaseTest, ARunningHoldersRowBlocksUntilItExpires) {
    LeaseDb db;
    // Planted with the pid of the test itself, a process that surely runs, so the expiry time
    // alone decides the two attempts below.
    db.exec("INSERT INTO sync_lease VALUES (3, 'daemon', " + std::to_string(::getpid()) +
            ", 't', '2026-03-05T07:00:00.000Z', '2026-03-05T07:02:00.000Z')");

    // Expiry equal to the newcomer's time is still valid; a millisecond later it is not.
    auto clock = clock_at(t0 + app_state::lease_lifetime);
    auto early = app_state::try_acquire(db.pool, 3, me(), clock);
    ASSERT_TRUE(early) << early.error();
    ASSERT_FALSE(early->acquired());
    EXPECT_EQ(early->holder(), (app_state::LeaseHolder{"daemon", "2026-03-05T07:00:00.000Z", "2026-03-05T07:02:00.000Z",
                                                       static_cast<std::uint32_t>(::getpid())}));

    // The same clock moves from 07:02:00.000, exactly the planted expiry, to 07:02:00.001. The new
    // row then starts at that stamp and runs 120 s, to 07:04:00.001.
    clock->set(t0 + app_state::lease_lifetime + 1ms);
    auto late = app_state::try_acquire(db.pool, 3, me(), clock);
    ASSERT_TRUE(late) << late.error();
    ASSERT_TRUE(late->acquired());
    auto row = db.row(3);
    EXPECT_EQ(row->owner, "gui");
    EXPECT_EQ(row->pid, ::getpid());
    // The planted token 't' must have been replaced by the one of the new lease, since the token
    // ties a row to a single acquisition.
    EXPECT_EQ(row->token, late->lease().token());
    EXPECT_EQ(row->token.size(), 36u);
    EXPECT_EQ(row->heartbeat_at, "2026-03-05T07:02:00.001Z");
    EXPECT_EQ(row->expires_at, "2026-03-05T07:04:00.001Z");
}

TEST(LeaseTest, TakenOverHolderFindsOutAtItsNextCheckAndItsReleaseLeavesTheNewRow) {
    LeaseDb db;
    auto clock = clock_at(t0);
    auto first = app_state::try_acquire(db.pool, 5, me("cli"), clock);
    ASSERT_TRUE(first && first->acquired());
    // Moved out of the attempt because release() further down consumes the lease. The probe is
    // taken from it first, so it can still be asked once the lease is gone.
    app_state::SyncLease paused = std::move(*first).take_lease();
    const app_state::LeaseProbe probe = paused.probe();
    EXPECT_EQ(paused.loss(), std::nullopt);  // a check is a heartbeat
    ASSERT_EQ(db.row(5)->heartbeat_at, "2026-03-05T07:00:00.000Z");

    // A second clock at 07:02:01, one second past the first row's expiry. Both owners share this
    // process's pid, so the row falls to the newcomer by time and not because its holder died.
    auto newcomer_clock = clock_at(t0 + app_state::lease_lifetime + 1s);
    auto second = app_state::try_acquire(db.pool, 5, me("daemon"), newcomer_clock);
    ASSERT_TRUE(second && second->acquired());

    // The first lease still reads its own clock, which stands at t0, so by its own time nothing
    // has expired. It learns of the loss because the row now belongs to another acquisition.
    EXPECT_EQ(paused.loss(), app_state::LeaseLoss::TakenOver);
    EXPECT_FALSE(paused.still_held());
    EXPECT_TRUE(probe.lost->load());
    EXPECT_EQ(to_string(app_state::LeaseLoss::TakenOver), "lease przejęty albo zwolniony");

    test::LogCapture capture;
    // Releasing a lease that was taken over must not delete the row of the new owner. It leaves a
    // log message, and the checks below find the row of "daemon" with its token intact.
    std::move(paused).release();
    EXPECT_TRUE(capture.contains(kLease, "wiersz już nie należał do tego pobrania"));
    EXPECT_FALSE(probe.is_alive());
    EXPECT_EQ(db.row(5)->owner, "daemon");
    EXPECT_EQ(db.row(5)->token, second->lease().token());
}

TEST(LeaseTest, HeartbeatRefreshesTheRowAndStopsWhenTheRowIsGone) {
    LeaseDb db;
    auto clock = clock_at(t0);
    // The 10 ms between heartbeats pass in real time, while the stamps they write come from the
    // pinned clock. That is why the test sleeps and polls, yet can compare exact text.
    auto attempt = app_state::try_acquire_with_heartbeat(db.pool, 9, me(), 10ms, clock);
    ASSERT_TRUE(attempt && attempt->acquired());
    const app_state::LeaseProbe probe = attempt->lease().probe();

    // No call on the lease follows before the polling, so a changed row proves that the background
    // heartbeat wrote it.
    clock->set(t0 + 45s);
    const auto refreshed = [&] { return db.row(9)->heartbeat_at == "2026-03-05T07:00:45.000Z"; };
    for (int i = 0; i < 500 && !refreshed(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(refreshed());
    EXPECT_EQ(db.row(9)->expires_at, "2026-03-05T07:02:45.000Z");

    // Capturing starts before the row is deleted, as the heartbeat may notice and log the loss
    // within milliseconds.
    test::LogCapture capture;
    db.exec("DELETE FROM sync_lease WHERE company_id = 9");
    // Waits up to about 2.5 s for the heartbeat to find its row missing. Reading the flag through
    // the probe, and not calling loss(), makes sure the heartbeat itself set it.
    for (int i = 0; i < 500 && !probe.lost->load(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(probe.lost->load());
    EXPECT_TRUE(capture.contains(kLease, "lease firmy 9 przejęty po braku heartbeatu albo zwolniony"));
    // The flag alone answers; the row is not recreated by a check.
    EXPECT_EQ(attempt->lease().loss(), app_state::LeaseLoss::TakenOver);
    EXPECT_FALSE(db.row(9));
}

TEST(LeaseTest, CheckWhileTheDatabaseIsLockedIsUnconfirmedAndNotALoss) {
    LeaseDb db;
    auto impatient = db::one_shot_pool(db.pool, 50ms);
    ASSERT_TRUE(impatient);
    auto attempt = app_state::try_acquire(*impatient, 4, me(), util::real_clock());
    ASSERT_TRUE(attempt && attempt->acquired());
    // A connection outside the pool plays the other program. Its exclusive transaction keeps the
    // lease check from writing its heartbeat until COMMIT.
    SQLite::Database other(db::db_path_for_env(db.dir.path(), records::KsefEnvironment::test).string(),
                           SQLite::OPEN_READWRITE);
    other.exec("BEGIN EXCLUSIVE");
    // The check could not reach the row, which says nothing about who owns it. Unlike TakenOver
    // this answer does not stick: after COMMIT the same lease is confirmed again.
    EXPECT_EQ(attempt->lease().loss(), app_state::LeaseLoss::Unconfirmed);
    EXPECT_EQ(to_string(app_state::LeaseLoss::Unconfirmed), "lease niepotwierdzony (błąd bazy)");
    other.exec("COMMIT");
    EXPECT_EQ(attempt->lease().loss(), std::nullopt);
}

// A full disk is no busy database: the sync is told to free space, not to wait a moment.
TEST(LeaseTest, ACheckThatCannotWriteForAFullDiskSaysSo) {
    test::FullDisk disk;
    LeaseDb db;
    auto clock = clock_at(t0);
    // Called without a namespace: the compiler finds it through the type of me(), which lives in
    // app_state.
    auto attempt = try_acquire(db.pool, 4, me(), clock);
    ASSERT_TRUE(attempt && attempt->acquired());
    // Each check writes new stamps: SQLite leaves a page that would not change unwritten.
    auto later = t0;
    const auto check = [&] {
        clock->set(later += 1s);
        return attempt->lease().loss();
    };
    test::LogCapture capture;
    disk.fill(true);
    // Reported apart from Unconfirmed, because waiting helps against a lock but not against a full
    // disk.
    EXPECT_EQ(check(), app_state::LeaseLoss::DiskFull);
    EXPECT_TRUE(capture.contains(kLease, "nie udało się potwierdzić lease firmy 4"));
    disk.fill(false);
    // Space again: the lease was never lost.
    EXPECT_EQ(check(), std::nullopt);
    EXPECT_EQ(app_state::to_string(app_state::LeaseLoss::DiskFull), "lease niepotwierdzony (brak miejsca na dysku)");
}

// A sync that cannot start for a full disk says so in words a user acts on.
TEST(LeaseTest, AnAcquisitionThatCannotWriteForAFullDiskSaysSo) {
    test::FullDisk disk;
    LeaseDb db;
    const auto file = db::db_path_for_env(db.dir.path(), records::KsefEnvironment::test);
    test::LogCapture capture;
    disk.fill(true);
    auto attempt = try_acquire(db.pool, 2, me(), clock_at(t0));
    // Space comes back before the assertions, since a failing ASSERT leaves the function at once
    // and would skip this call.
    disk.fill(false);
    // A full disk is an error and not a refusal, so there is no holder to name. The message names
    // the company and the database file instead.
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error(), "Nie udało się rozpocząć synchronizacji firmy 2: Brak miejsca na dysku: nie udało się "
                               "zapisać bazy danych " + file.string() + ". Zwolnij miejsce i spróbuj ponownie.");
    EXPECT_TRUE(capture.contains("app_lib::db::pool", "database or disk is full"));
}

// A holder row that cannot be read must not count as free or as expired: the acquisition ends in
// an error that says which column is wrong.
TEST(LeaseTest, UnreadableHolderRowsFailTheAcquisition) {
    struct Case {
        const char* values;
        const char* error;
    };
    // Each values string supplies owner and pid for the INSERT below. The pids -1 and 4294967296
    // lie just outside the unsigned 32-bit range 0 to 4294967295, while 'abc' and x'00' keep a
    // storage type that does not fit their column.
    const Case cases[] = {
        {"'cli', -1", "Lease syncu firmy 2 ma nieprawidłowy PID -1 w bazie"},
        {"'cli', 4294967296", "Lease syncu firmy 2 ma nieprawidłowy PID 4294967296 w bazie"},
        {"'cli', 'abc'", "Lease syncu firmy 2 ma nieprawidłowy wiersz: kolumna pid ma typ TEXT zamiast INTEGER"},
        {"x'00', 1", "Lease syncu firmy 2 ma nieprawidłowy wiersz: kolumna owner ma typ BLOB zamiast TEXT"},
    };
    for (const auto& c : cases) {
        LeaseDb db;
        db.exec(std::string("INSERT INTO sync_lease VALUES (2, ") + c.values +
                ", 't', '2026-03-05T07:00:00.000Z', '2026-03-05T07:02:00.000Z')");
        auto attempt = app_state::try_acquire(db.pool, 2, me(), clock_at(t0));
        ASSERT_FALSE(attempt) << c.values;
        EXPECT_EQ(attempt.error(), c.error);
    }
    // A pid at the top of the range is a holder like any other.
    LeaseDb db;
    db.exec("INSERT INTO sync_lease VALUES (2, 'mcp', 4294967295, 't', '2026-03-05T07:00:00.000Z', "
            "'2026-03-05T07:02:00.000Z')");
    // At t0 the row has 120 s left, so the attempt is refused. The name shows the full unsigned
    // value, where a signed 32-bit conversion would have printed -1.
    auto attempt = app_state::try_acquire(db.pool, 2, me(), clock_at(t0));
    ASSERT_TRUE(attempt && !attempt->acquired());
    EXPECT_EQ(attempt->holder().to_string(), "mcp (PID 4294967295)");
}

// A holder killed without releasing leaves a fresh row behind: it is taken at once, not after
// the 120 s of its lifetime (nor after an hour when the clock went back); a running holder's
// row is not.
TEST(LeaseTest, TheRowOfAProcessThatNoLongerRunsIsTakenAtOnce) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running exit handlers or flushing buffers inherited from the
    // test program, so no test output appears twice.
    if (child == 0) ::_exit(0);
    // Reaping removes the process entirely, which leaves a pid that belonged to a real process and
    // now names none. A zombie is the other case, covered by the test with killed children.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    struct Case {
        const char* name;
        std::uint32_t pid;
        bool taken;
    };
    const Case cases[] = {
        {"ended process", static_cast<std::uint32_t>(child), true},
        {"running process of this program", static_cast<std::uint32_t>(::getpid()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LeaseDb db;
        // Fresh for another hour: the clock of its holder ran ahead of ours.
        db.exec("INSERT INTO sync_lease VALUES (2, 'daemon', " + std::to_string(c.pid) +
                ", 't', '2026-03-05T07:59:00.000Z', '2026-03-05T08:01:00.000Z')");
        auto attempt = app_state::try_acquire(db.pool, 2, me("cli"), clock_at(t0));
        ASSERT_TRUE(attempt) << attempt.error();
        // Both rows carry the same stamps and expire 61 minutes after t0, so the pid is the only
        // thing that can make the results differ.
        EXPECT_EQ(attempt->acquired(), c.taken);
        if (!c.taken) {
            EXPECT_EQ(attempt->holder().pid, c.pid);
        }
    }
}

TEST(LeaseTest, DroppedGuardGivesTheRowBack) {
    LeaseDb db;
    {
        auto attempt = app_state::try_acquire(db.pool, 8, me(), util::real_clock());
        ASSERT_TRUE(attempt && attempt->acquired());
        ASSERT_TRUE(db.row(8));
    }
    // Leaving the block destroyed the attempt and the lease inside it, which deleted the row.
    // Without that the next attempt would be refused, as this process still runs and the row would
    // be valid for nearly 120 s.
    EXPECT_FALSE(db.row(8));
    auto again = app_state::try_acquire(db.pool, 8, me(), util::real_clock());
    EXPECT_TRUE(again && again->acquired());
}

TEST(AppStateLeaseTest, ProbeAnswersForTheProcessLeaseOnly) {
    LeaseDb db;
    // The process name given here becomes the owner column of each lease that this state takes.
    auto state = app_state::AppState::with_process_name(
        app_state::AppState::create(db.pool, records::KsefEnvironment::test, db.dir.path(), 1), "daemon");
    auto clock = clock_at(t0);
    state->set_clock(clock);
    EXPECT_EQ(state->sync_lease_loss(6), std::nullopt);  // no lease of this process

    auto attempt = state->try_acquire_lease(6);
    ASSERT_TRUE(attempt && attempt->acquired());
    EXPECT_EQ(db.row(6)->owner, "daemon");
    EXPECT_EQ(state->sync_lease_loss(6), std::nullopt);

    // The state gets no special treatment for its own row: a second request is refused and names
    // this very process.
    auto twice = state->try_acquire_lease(6);
    ASSERT_TRUE(twice && !twice->acquired());
    EXPECT_EQ(twice->holder().to_string(), "daemon (PID " + std::to_string(::getpid()) + ")");

    // Another process takes the expired row over.
    auto other = app_state::try_acquire(db.pool, 6, me("cli"), clock_at(t0 + 3min));
    ASSERT_TRUE(other && other->acquired());
    EXPECT_EQ(state->sync_lease_loss(6), app_state::LeaseLoss::TakenOver);
    // The state's clock still stands at t0 and this row would last until 07:05:00, so it has to go
    // before the state can acquire again.
    std::move(other->lease()).release();

    // A released lease is not reported lost, and its entry goes at that lookup.
    auto fresh = state->try_acquire_lease(6);
    ASSERT_TRUE(fresh && fresh->acquired());
    std::move(fresh->lease()).release();
    EXPECT_EQ(state->sync_lease_loss(6), std::nullopt);
    EXPECT_TRUE(state->lease_probes.read()->empty());
}

}  // namespace
}  // namespace fakton::daemon

namespace fakton::daemon {
namespace {

// What a refused caller is told about the holder: the program, and whether it still looks alive.
TEST(LeaseHolderTest, TheCauseNamesTheProgramAndAHolderThatStoppedRefreshing) {
    // cause() prints the expiry as local time, so the expected texts hold only with the zone fixed
    // to UTC.
    const test::ScopedTimeZone utc("UTC");
    const auto now = util::parse_rfc3339("2026-03-05T07:00:00Z").value();
    struct Case {
        std::string owner;
        std::string heartbeat_at;
        std::string expires_at;
        std::string cause;
    };
    // With now at 07:00:00, a heartbeat 20 s old adds no remark, while one 90 s old does, although
    // its row is valid for 30 s more. A heartbeat at 08:00:00 lies ahead of now and is put down to
    // a clock set back. An unreadable stamp leaves just the name, and an owner without a known
    // description appears as written.
    const Case cases[] = {
        {"daemon", "2026-03-05T06:59:40.000Z", "2026-03-05T07:01:40.000Z", "demon pracy w tle (PID 7)"},
        {"gui", "2026-03-05T06:59:40.000Z", "2026-03-05T07:01:40.000Z", "aplikacja Fakton (PID 7)"},
        {"cli", "2026-03-05T06:59:40.000Z", "2026-03-05T07:01:40.000Z", "polecenie fakton-cli (PID 7)"},
        {"mcp", "2026-03-05T06:59:40.000Z", "2026-03-05T07:01:40.000Z", "serwer MCP agenta AI (PID 7)"},
        {"daemon", "2026-03-05T06:58:30.000Z", "2026-03-05T07:00:30.000Z",
         "demon pracy w tle (PID 7), który od 90 s nie odświeża blokady firmy i mógł się zakończyć; blokada zwolni "
         "się sama najpóźniej o 07:00:30"},
        {"cli", "2026-03-05T08:00:00.000Z", "2026-03-05T08:02:00.000Z",
         "polecenie fakton-cli (PID 7), którego blokada firmy ma czas z przyszłości (zegar komputera cofnięto); "
         "zwolni się sama najpóźniej o 08:02:00"},
        {"other", "nie-czas", "2026-03-05T08:02:00.000Z", "other (PID 7)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner + " " + c.heartbeat_at);
        const app_state::LeaseHolder holder{c.owner, c.heartbeat_at, c.expires_at, 7};
        EXPECT_EQ(holder.cause(now), c.cause);
    }
}

}  // namespace
}  // namespace fakton::daemon
