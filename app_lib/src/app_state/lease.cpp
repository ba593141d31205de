/*
 * Keeps work on a company to one holder at a time through its row in the table sync_lease, which
 * carries the holder's name, pid, a random token and an expiry. Acquiring writes that row or
 * reports who holds it; success yields a SyncLease whose thread renews the row until the guard is
 * released or destroyed, which deletes it. Renewals, checks and the holder's own delete all match
 * on the token. Guard, thread and probes share one lost flag, set when a renewal finds the row
 * gone and never cleared; the work must ask for the loss itself, since nothing interrupts it.
 */
#include "app_state/lease.hpp"

#include <SQLiteCpp/Exception.h>
#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <signal.h>

#include <cerrno>
#include <ctime>
#include <limits>

#include "db/wal.hpp"
#include "util/child_process.hpp"
#include "util/log.hpp"
#include "util/rfc3339.hpp"
#include "util/uuid.hpp"

namespace fakton::app_state {
namespace {

constexpr std::string_view lease_log_target = "app_lib::daemon::lease";
// One regular try and one more, for a row that was freed as a dead holder's or that vanished
// before it could be read.
constexpr int max_attempts = 2;

std::shared_ptr<fakton::util::log::Logger> logger() { return util::log::get(lease_log_target); }

// SQLITE_NULL has no case of its own and is named by the default.
std::string sqlite_type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

// A text column of the holder row, or why it cannot be read.
util::Result<std::string> text_column(SQLite::Statement& row, int index, const char* name) {
    // SQLite may store another type than the column declares, and getString would convert it
    // silently (an integer 5 would read as "5"). The stored type is therefore checked before the
    // value is read.
    auto column = row.getColumn(index);
    if (column.getType() != SQLITE_TEXT)
        return std::unexpected(fmt::format("kolumna {} ma typ {} zamiast TEXT", name, sqlite_type_name(column.getType())));
    return column.getString();
}

// `not_taken` is an ordinary outcome, not an error: the row exists and has not expired yet.
enum class Upsert { taken, not_taken };

util::Result<Upsert> upsert_row(const db::Pool& pool, std::int64_t company_id, const LeaseOwner& owner,
                                const std::string& token, const std::string& heartbeat_at,
                                const std::string& expires_at) {
    try {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(conn.error());
        auto stmt = (*conn)->prepare(
            "INSERT INTO sync_lease (company_id, owner, pid, token, heartbeat_at, expires_at) "
            "VALUES (?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(company_id) DO UPDATE SET owner = excluded.owner, pid = excluded.pid, "
            "token = excluded.token, heartbeat_at = excluded.heartbeat_at, expires_at = excluded.expires_at "
            "WHERE sync_lease.expires_at < excluded.heartbeat_at");
        stmt->bind(1, static_cast<std::int64_t>(company_id));
        stmt->bind(2, owner.name);
        stmt->bind(3, static_cast<std::int64_t>(owner.pid));
        stmt->bind(4, token);
        stmt->bind(5, heartbeat_at);
        stmt->bind(6, expires_at);
        // One changed row means an insert or a takeover; when the WHERE of the conflict branch
        // rejects the update, no row changes and the count is 0.
        return stmt->exec() == 1 ? Upsert::taken : Upsert::not_taken;
    } catch (const SQLite::Exception& e) {
        // A full disk or a read-only file is said as such; SQLite's words go to the log.
        return std::unexpected(db::failure_text(pool.settings().path, e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The holder row: a holder, none when the row vanished, or an error text for the caller.
util::Result<std::optional<LeaseHolder>> read_holder(const db::Pool& pool, std::int64_t company_id) {
    std::int64_t pid = 0;
    LeaseHolder holder;
    // Keeps the first reason the row is unreadable. Later columns are skipped once it is set, and
    // the error is built after the try block.
    std::string bad_row;
    try {
        auto conn = pool.acquire();
        if (!conn)
            return std::unexpected(fmt::format("Nie udało się odczytać lease syncu firmy {}: {}", company_id, conn.error()));
        auto stmt = (*conn)->prepare("SELECT owner, pid, heartbeat_at, expires_at FROM sync_lease WHERE company_id = ?");
        stmt->bind(1, static_cast<std::int64_t>(company_id));
        // The upsert and this read are separate statements, so the holder may have released the
        // row in between; that is no error and the caller tries again.
        if (!stmt->executeStep()) return std::optional<LeaseHolder>{};
        auto owner = text_column(*stmt, 0, "owner");
        if (!owner) bad_row = owner.error();
        auto pid_column = stmt->getColumn(1);
        if (bad_row.empty() && pid_column.getType() != SQLITE_INTEGER)
            bad_row = fmt::format("kolumna pid ma typ {} zamiast INTEGER", sqlite_type_name(pid_column.getType()));
        if (bad_row.empty()) {
            pid = pid_column.getInt64();
            // Checked before the cast to 32 bits: 4294967296 would otherwise become pid 0 and the
            // liveness test would look at the wrong process.
            if (pid < 0 || pid > std::numeric_limits<std::uint32_t>::max())
                return std::unexpected(fmt::format("Lease syncu firmy {} ma nieprawidłowy PID {} w bazie", company_id, pid));
        }
        // A default-made result is an empty string and counts as success, so after an earlier bad
        // column this step neither reads anything nor overwrites the recorded reason.
        auto heartbeat_at = bad_row.empty() ? text_column(*stmt, 2, "heartbeat_at") : util::Result<std::string>{};
        if (!heartbeat_at) bad_row = heartbeat_at.error();
        auto expires_at = bad_row.empty() ? text_column(*stmt, 3, "expires_at") : util::Result<std::string>{};
        if (!expires_at) bad_row = expires_at.error();
        if (bad_row.empty()) {
            holder = LeaseHolder{*owner, *heartbeat_at, *expires_at, static_cast<std::uint32_t>(pid)};
        }
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Nie udało się odczytać lease syncu firmy {}: {}", company_id, e.what()));
    }
    if (!bad_row.empty())
        return std::unexpected(fmt::format("Lease syncu firmy {} ma nieprawidłowy wiersz: {}", company_id, bad_row));
    return std::optional<LeaseHolder>{std::move(holder)};
}

// Whether the holder's process is gone. The database lives in the user's own data folder, so
// its pids are of this machine. Only a pid that names no process, or one that has ended and
// waits to be reaped, counts: one given anew to another program is not told apart (its row
// expires as usual), and when in doubt (no pid, no right to look) the holder counts as running.
bool holder_is_gone(std::uint32_t pid) { return util::process_state(pid) == util::ProcessState::ended; }

// Frees the row of a gone holder, only while it is still that holder's.
util::Result<void> delete_gone_holder(const db::Pool& pool, std::int64_t company_id, const LeaseHolder& holder) {
    // Pid, owner and heartbeat must all still match what read_holder saw. If another process took
    // the row meanwhile, nothing is deleted, and that too counts as success: the next upsert
    // decides who holds the company.
    try {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(conn.error());
        auto stmt = (*conn)->prepare(
            "DELETE FROM sync_lease WHERE company_id = ? AND pid = ? AND owner = ? AND heartbeat_at = ?");
        stmt->bind(1, static_cast<std::int64_t>(company_id));
        stmt->bind(2, static_cast<std::int64_t>(holder.pid));
        stmt->bind(3, holder.owner);
        stmt->bind(4, holder.heartbeat_at);
        stmt->exec();
        return {};
    } catch (const SQLite::Exception& e) {
        return std::unexpected(db::failure_text(pool.settings().path, e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

// Writes a form such as 2024-05-01T07:03:09.045Z. Every part is padded with zeros, so for
// four-digit years text order equals time order, and the takeover condition in SQL depends on
// that.
std::string format_timestamp(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // Floor, not truncation toward zero, so instants before 1970 keep their order as well.
    const auto millis = floor<milliseconds>(at);
    // One millisecond before 1970 floors to day -1, which leaves 86399999 ms within the day and
    // gives 1969-12-31T23:59:59.999Z.
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss time{millis - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count(),
                       time.subseconds().count());
}

// The heartbeat and the expiry of a row are made from the same instant, so they lie exactly one
// lifetime apart.
std::string expiry_after(std::chrono::system_clock::time_point at) { return format_timestamp(at + lease_lifetime); }

std::string LeaseOwner::to_string() const { return fmt::format("{} (PID {})", name, pid); }

std::string LeaseHolder::to_string() const { return fmt::format("{} (PID {})", owner, pid); }

std::string LeaseHolder::cause(std::chrono::system_clock::time_point now) const {
    // An owner that matches none of the names below is shown as stored.
    std::string program = owner;
    if (owner == "daemon")
        program = "demon pracy w tle";
    else if (owner == "gui")
        program = "aplikacja Fakton";
    else if (owner == "cli")
        program = "polecenie fakton-cli";
    else if (owner == "mcp")
        program = "serwer MCP agenta AI";
    std::string text = fmt::format("{} (PID {})", program, pid);
    const auto heartbeat = util::parse_rfc3339(heartbeat_at);
    const auto expires = util::parse_rfc3339(expires_at);
    // Stamps that do not parse leave only the program and its pid in the text; a damaged row must
    // not keep the user from seeing who holds the company.
    if (!heartbeat || !expires) return text;
    const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - *heartbeat);
    // A heartbeat may be up to two intervals old before it is mentioned, so a single missed
    // refresh does not make a holder look dead. `quiet` is negative when the stamp lies ahead of
    // `now`: a heartbeat of 12:05:00 read at 12:00:00 gives -300 s, and beyond the same limit that
    // is reported as a clock set back.
    const auto limit = 2 * lease_heartbeat_interval;
    if (quiet <= limit && -quiet <= limit) return text;
    // The row holds UTC; the message shows the hour in the computer's own time zone.
    const std::time_t at = std::chrono::system_clock::to_time_t(*expires);
    std::tm local{};
    localtime_r(&at, &local);
    const std::string when = fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
    if (quiet > limit)
        return fmt::format("{}, który od {} s nie odświeża blokady firmy i mógł się zakończyć; blokada zwolni się sama "
                           "najpóźniej o {}",
                           text, quiet.count(), when);
    return fmt::format("{}, którego blokada firmy ma czas z przyszłości (zegar komputera cofnięto); zwolni się sama "
                       "najpóźniej o {}",
                       text, when);
}

std::string_view to_string(LeaseLoss loss) {
    switch (loss) {
        case LeaseLoss::TakenOver: return "lease przejęty albo zwolniony";
        case LeaseLoss::Unconfirmed: return "lease niepotwierdzony (błąd bazy)";
        case LeaseLoss::DiskFull:
            return "lease niepotwierdzony (brak miejsca na dysku)";
    }
    // Reached only by a value outside the enumerators, which the switch does not catch.
    return "lease przejęty albo zwolniony";
}

// Asking is not a mere read: check_lease renews the row, and a loss found here sets the flag that
// the guard and its heartbeat thread share.
std::optional<LeaseLoss> LeaseProbe::loss(std::chrono::system_clock::time_point now) const {
    return check_lease(pool, company_id, token, *lost, now);
}

// ---------------------------------------------------------------- row operations

namespace {

// `disk_full` stays false when no connection could be had, so check_lease reports that case as
// Unconfirmed.
struct RefreshFailure {
    std::string text;
    bool disk_full = false;
};

// True when the row still carried the token and was renewed, false when it is gone or belongs to
// another acquisition. The expiry is not part of the condition: a holder that was late, for
// example after the computer slept, gets its row back as long as nobody took it over.
std::expected<bool, RefreshFailure> refresh_row(const db::Pool& pool, std::int64_t company_id, std::string_view token,
                                                std::chrono::system_clock::time_point now) {
    // Acquired outside the try block because the handler needs the connection to tell a full disk
    // from other failures.
    auto conn = pool.acquire();
    if (!conn)
        return std::unexpected(
            RefreshFailure{fmt::format("Nie udało się odświeżyć lease syncu firmy {}: {}", company_id, conn.error())});
    try {
        // Other processes see the refresh at once; a power cut that lost it also ended the holder.
        const db::DeferredSync unsynced(**conn);
        auto stmt = (*conn)->prepare(
            "UPDATE sync_lease SET heartbeat_at = ?, expires_at = ? WHERE company_id = ? AND token = ?");
        stmt->bind(1, format_timestamp(now));
        stmt->bind(2, expiry_after(now));
        stmt->bind(3, static_cast<std::int64_t>(company_id));
        stmt->bind(4, std::string(token));
        return stmt->exec() == 1;
    } catch (const std::exception& e) {
        return std::unexpected(
            RefreshFailure{fmt::format("Nie udało się odświeżyć lease syncu firmy {}: {}", company_id, e.what()),
                           db::is_disk_full(e, conn->db())});
    }
}

}  // namespace

// Reduces a failure to its text; whether the disk was full is known only to callers of
// refresh_row.
util::Result<bool> heartbeat_once(const db::Pool& pool, std::int64_t company_id, std::string_view token,
                                  std::chrono::system_clock::time_point now) {
    auto refreshed = refresh_row(pool, company_id, token, now);
    if (!refreshed) return std::unexpected(std::move(refreshed.error().text));
    return *refreshed;
}

std::optional<LeaseLoss> check_lease(const db::Pool& pool, std::int64_t company_id, std::string_view token,
                                     std::atomic<bool>& lost, std::chrono::system_clock::time_point now) {
    // A loss is final, even if the database would answer again, and is reported without touching
    // it.
    if (lost.load()) return LeaseLoss::TakenOver;
    auto refreshed = refresh_row(pool, company_id, token, now);
    if (!refreshed) {
        logger()->error("sync lease: nie udało się potwierdzić lease firmy {}: {}", company_id, refreshed.error().text);
        // The flag stays unset here: a failed query does not prove that the row was taken, so a
        // later check may still confirm the lease.
        return refreshed.error().disk_full ? LeaseLoss::DiskFull : LeaseLoss::Unconfirmed;
    }
    if (*refreshed) return std::nullopt;
    lost.store(true);
    return LeaseLoss::TakenOver;
}

// Errors are logged and not passed on, since the destructor of the guard calls this and has nobody
// to report to. A row that could not be deleted blocks the company until it expires.
void delete_own_row(const db::Pool& pool, std::int64_t company_id, std::string_view token) {
    int deleted = 0;
    try {
        auto conn = pool.acquire();
        // Sends a missing connection through the same handler as a failed statement.
        if (!conn) throw std::runtime_error(conn.error());
        auto stmt = (*conn)->prepare("DELETE FROM sync_lease WHERE company_id = ? AND token = ?");
        stmt->bind(1, static_cast<std::int64_t>(company_id));
        stmt->bind(2, std::string(token));
        deleted = stmt->exec();
    } catch (const std::exception& e) {
        logger()->warn("sync lease: nie udało się zwolnić lease firmy {}: {}; wygaśnie po {} s", company_id, e.what(),
                       lease_lifetime.count());
        return;
    }
    if (deleted == 1)
        logger()->debug("sync lease: firma {} zwolniona", company_id);
    else
        logger()->warn("sync lease: firma {} — wiersz już nie należał do tego pobrania (lease przejęty po braku "
                       "heartbeatu); przebieg, który go trzymał, biegł bez ochrony",
                       company_id);
}

util::Result<LeaseAttempt> try_acquire(const db::Pool& pool, std::int64_t company_id, const LeaseOwner& owner,
                                       std::shared_ptr<const util::Clock> clock) {
    return try_acquire_with_heartbeat(pool, company_id, owner, lease_heartbeat_interval, std::move(clock));
}

// `interval` must be clearly shorter than the lease lifetime, or the row expires between two
// refreshes and another process may take it while the work still runs.
util::Result<LeaseAttempt> try_acquire_with_heartbeat(const db::Pool& pool, std::int64_t company_id,
                                                      const LeaseOwner& owner, std::chrono::milliseconds interval,
                                                      std::shared_ptr<const util::Clock> clock) {
    // One token and one pair of stamps for both attempts.
    const auto now = clock->now();
    const std::string token = util::uuid_v4();
    const std::string heartbeat_at = format_timestamp(now);
    const std::string expires_at = expiry_after(now);

    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        auto upsert = upsert_row(pool, company_id, owner, token, heartbeat_at, expires_at);
        if (!upsert)
            return std::unexpected(fmt::format("Nie udało się rozpocząć synchronizacji firmy {}: {}", company_id, upsert.error()));
        if (*upsert == Upsert::taken) {
            logger()->debug("sync lease: firma {} pobrana przez {}", company_id, owner.to_string());
            // Moving the clock inside the loop is sound because this branch returns at once.
            return LeaseAttempt{LeaseAttempt::Acquired{SyncLease::start(pool, company_id, token, interval, std::move(clock))}};
        }
        auto holder = read_holder(pool, company_id);
        if (!holder) return std::unexpected(holder.error());
        // Only the first attempt (0 + 1 < 2) frees a dead holder's row. On the second (1 + 1 < 2
        // is false) whatever holder is found is returned as Held, so two processes competing for
        // the row cannot keep each other looping.
        if (*holder && holder_is_gone((*holder)->pid) && attempt + 1 < max_attempts) {
            // A process that ended without releasing (killed, crashed) holds nothing any more.
            logger()->warn("sync lease: firma {} — {} już nie działa; lease przejęty bez czekania", company_id,
                           (*holder)->to_string());
            if (auto freed = delete_gone_holder(pool, company_id, **holder); !freed)
                return std::unexpected(
                    fmt::format("Nie udało się rozpocząć synchronizacji firmy {}: {}", company_id, freed.error()));
            continue;
        }
        // Reached with a holder that counts as running, or with any holder on the last attempt;
        // without a holder the loop goes on.
        if (*holder) return LeaseAttempt{LeaseAttempt::Held{std::move(**holder)}};
        logger()->debug("sync lease: firma {} zwolniona między upsertem a odczytem (próba {})", company_id, attempt);
    }
    return std::unexpected(
        fmt::format("Nie udało się rozpocząć synchronizacji firmy {}: znacznik trwającej synchronizacji znikał przy "
                    "każdej próbie; spróbuj ponownie",
                    company_id));
}

// ---------------------------------------------------------------- guard

struct SyncLease::Inner {
    std::string token;
    db::Pool pool;
    // Shared by the guard, the heartbeat thread and the probes, so it outlives whichever of them
    // ends first. It is atomic because the thread and the work use it at the same time.
    std::shared_ptr<std::atomic<bool>> lost = std::make_shared<std::atomic<bool>>(false);
    // The pointee means nothing; only its lifetime matters, as the sign that this lease is still
    // held.
    std::shared_ptr<const void> alive = std::make_shared<char>(0);
    std::int64_t company_id = 0;
    std::shared_ptr<const util::Clock> clock;
    std::jthread heartbeat;
    // Set by release() so that the destructor does not delete the row a second time.
    bool released = false;
};

SyncLease::SyncLease(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}

// Moving passes on only the pointer to Inner, so a running heartbeat is not disturbed; the source
// is left empty.
SyncLease::SyncLease(SyncLease&&) noexcept = default;

SyncLease SyncLease::start(db::Pool pool, std::int64_t company_id, std::string token,
                           std::chrono::milliseconds interval, std::shared_ptr<const util::Clock> clock) {
    // The arguments are moved into Inner first, which is why the thread below copies token, pool
    // and clock from there and not from the parameters.
    auto inner = std::make_unique<Inner>(Inner{.token = std::move(token), .pool = std::move(pool),
                                               .company_id = company_id, .clock = std::move(clock)});
    // The task keeps its own copies: it never touches the guard.
    inner->heartbeat = std::jthread([pool = inner->pool, company_id, token = inner->token, lost = inner->lost,
                                     interval, clock = inner->clock](const std::stop_token& stop) {
        // Sleeps before the first refresh because the acquisition has just stamped the row. A
        // false result from the sleep ends the thread.
        while (clock->sleep_for(interval, stop)) {
            auto refreshed = heartbeat_once(pool, company_id, token, clock->now());
            if (!refreshed) {
                // The row stays valid until its expiry; a short outage costs nothing.
                logger()->warn("sync lease: {}", refreshed.error());
                continue;
            }
            if (*refreshed) continue;
            logger()->error("sync lease: lease firmy {} przejęty po braku heartbeatu albo zwolniony — heartbeat "
                            "zatrzymany, przebieg przerwie się przy następnym sprawdzeniu",
                            company_id);
            // The thread only raises the flag and ends; the work goes on until its next
            // check_lease, which then returns TakenOver.
            lost->store(true);
            return;
        }
    });
    return SyncLease(std::move(inner));
}

// The heartbeat is joined before the row is deleted. A refresh running after the delete would find
// no row and log a takeover that never happened.
SyncLease::~SyncLease() {
    if (!inner_) return;  // moved from
    stop_heartbeat();
    if (inner_->released) return;
    // An early return or an error ended the work: give the row back now rather than leave the
    // company blocked for the whole lifetime.
    delete_own_row(inner_->pool, inner_->company_id, inner_->token);
}

LeaseProbe SyncLease::probe() const {
    return LeaseProbe{inner_->token, inner_->pool, inner_->lost, inner_->alive, inner_->company_id};
}

// Renews the row like a heartbeat, so work that checks often also keeps its lease fresh.
std::optional<LeaseLoss> SyncLease::loss() const {
    return check_lease(inner_->pool, inner_->company_id, inner_->token, *inner_->lost, inner_->clock->now());
}

// Consumes the guard, which must not be moved from already. Afterwards it is empty, its destructor
// does nothing, and company_id(), token(), probe() and loss() must not be called on it.
void SyncLease::release() && {
    stop_heartbeat();
    inner_->released = true;
    // Probes see the lease as gone before the row is touched.
    inner_->alive = std::make_shared<char>(0);
    delete_own_row(inner_->pool, inner_->company_id, inner_->token);
    inner_.reset();
}

// Does nothing on an empty guard or when the thread was already joined, so release() and the
// destructor may both call it. The join waits for a refresh in progress, so the caller may block
// for as long as that database call takes.
void SyncLease::stop_heartbeat() {
    if (!inner_ || !inner_->heartbeat.joinable()) return;
    inner_->heartbeat.request_stop();
    inner_->heartbeat.join();
}

std::int64_t SyncLease::company_id() const { return inner_->company_id; }

const std::string& SyncLease::token() const { return inner_->token; }

}  // namespace fakton::app_state
