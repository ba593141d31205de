#pragma once

// db/ holds the database: the connection pool, schema migrations, stored enumerations and code
// tables, the records with their JSON forms (models/), and the payment adjustments stored with
// invoices.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "db/enums.hpp"
#include "util/error.hpp"

namespace fakton::db {

struct ConnectionSettings {
    std::filesystem::path path;
    bool foreign_keys = true;
    std::chrono::milliseconds busy_timeout{10'000};
    bool create_if_missing = true;
    bool read_only = false;
};

struct PoolOptions {
    std::size_t max_connections = 5;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{10 * 60'000};
    std::chrono::milliseconds max_lifetime{30 * 60'000};
    std::chrono::milliseconds slow_acquire_warning{2'000};
    std::size_t statement_cache = 100;
};

class Connection;
class PoolImpl;

// A statement from the connection's cache, reset and with no bindings when handed out.
// It goes back to the cache when the handle ends.
class CachedStatement {
public:
    CachedStatement(CachedStatement&&) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    ~CachedStatement();

    SQLite::Statement& operator*() const { return *statement_; }
    SQLite::Statement* operator->() const { return statement_; }

private:
    friend class Connection;
    CachedStatement(SQLite::Statement* statement, bool* in_use, std::unique_ptr<SQLite::Statement> owned);
    SQLite::Statement* statement_;
    bool* in_use_;
    std::unique_ptr<SQLite::Statement> owned_;  // set when the cached copy was busy
};

// A statement stepped through SQLite's own interface, for readers of many rows that read their
// columns by position; kept prepared on the connection as a CachedStatement is: reset and with
// no bindings when handed out, back in the cache when the handle ends.
class RawStatement {
public:
    RawStatement(RawStatement&&) noexcept;
    RawStatement& operator=(RawStatement&&) = delete;
    RawStatement(const RawStatement&) = delete;
    ~RawStatement();

    [[nodiscard]] sqlite3_stmt* get() const { return statement_; }

private:
    friend class Connection;
    RawStatement(sqlite3_stmt* statement, bool* in_use);
    sqlite3_stmt* statement_;
    bool* in_use_;  // null for a private copy, finalized when the handle ends
};

// One open SQLite connection with its statement cache.
class Connection {
public:
    Connection(const ConnectionSettings& settings, std::size_t cache_size);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    SQLite::Database& db() { return db_; }
    // Throws SQLite::Exception like the statement constructor does.
    CachedStatement prepare(std::string_view sql);
    // The same for SQLite's own interface; SQLite's message when the text does not compile.
    util::Result<RawStatement> prepare_raw(std::string_view sql);
    [[nodiscard]] std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
    // True while its commits do not wait for the disk (DeferredSync); the pool closes a
    // connection that comes back so rather than lend it out.
    [[nodiscard]] bool sync_deferred() const { return sync_deferred_; }

private:
    friend class DeferredSync;
    struct StatementCache;
    SQLite::Database db_;
    std::unique_ptr<StatementCache> cache_;
    std::chrono::steady_clock::time_point opened_at_;
    bool sync_deferred_ = false;
};

// A connection borrowed from a pool; it returns when the handle ends.
class PooledConnection {
public:
    PooledConnection(std::shared_ptr<PoolImpl> pool, std::unique_ptr<Connection> conn);
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) noexcept = default;
    ~PooledConnection();

    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }
    SQLite::Database& db() const { return conn_->db(); }

private:
    std::shared_ptr<PoolImpl> pool_;
    std::unique_ptr<Connection> conn_;
};

// A shared handle: copies use the same connections; the last copy closes them.
class Pool {
public:
    // Opens the first connection at once, so an unusable file fails here.
    static util::Result<Pool> open(ConnectionSettings settings, PoolOptions options = {});

    // Waits in arrival order for a free connection, at most `acquire_timeout`.
    [[nodiscard]] util::Result<PooledConnection> acquire() const;

    [[nodiscard]] const ConnectionSettings& settings() const;
    [[nodiscard]] const PoolOptions& options() const;
    [[nodiscard]] std::size_t open_connections() const;
    [[nodiscard]] std::size_t idle_connections() const;
    [[nodiscard]] std::size_t waiting() const;
    // Closes the idle connections now; borrowed ones close when they come back.
    void close() const;

private:
    explicit Pool(std::shared_ptr<PoolImpl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<PoolImpl> impl_;
};

// BEGIN IMMEDIATE … COMMIT on one connection; rolled back when it ends uncommitted.
// The sentence for a failure of the database file itself, naming it: a full disk, a folder,
// file or file system that takes no writes, a damaged or foreign file. Any other failure keeps
// SQLite's own text. The raw text of a named failure goes to the log only.
std::string failure_text(const std::filesystem::path& file, const SQLite::Exception& error);
std::string failure_text(Connection& conn, const SQLite::Exception& error);
// A failure text that quotes SQLite's English cause of one of those failures (a handler that
// caught the library's exception and joined its text to its own words), or the C library's
// for a read-only file system or a full disk: the cause becomes the Polish sentence naming
// `file` (the C library's, a Polish cause). The raw text goes to the log. A coded reply
// ({"code", "message"}) has its message read. Any other text comes back unchanged.
std::string readable_failure(std::string text, const std::filesystem::path& file);

class Transaction {
public:
    static util::Result<Transaction> immediate(Connection& conn);
    // BEGIN DEFERRED: the first read fixes one snapshot that every later read of the
    // transaction sees, whatever other connections commit meanwhile (the WAL journal).
    static util::Result<Transaction> deferred(Connection& conn);
    // BEGIN EXCLUSIVE: from the start no other connection writes, and under the WAL journal
    // readers keep seeing the data as it was until the commit.
    static util::Result<Transaction> exclusive(Connection& conn);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    util::Result<void> commit();
    // False once SQLite itself rolled the transaction back (an I/O or full-disk error of a
    // statement inside it): later statements would run on their own.
    [[nodiscard]] bool active() const;
    Connection& connection() const { return *conn_; }

private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
    bool open_ = true;
};

// Whether a write's commit waits for the disk itself, or leaves that to a later commit that
// waits or to sync_deferred_commits (DeferredSync); a caller asking `deferred` makes sure one
// of them follows before anything that rests on the write leaves the machine.
enum class CommitSync { on_commit, deferred };

// While it lives, the connection's commits go to the WAL without waiting for the disk
// (synchronous = NORMAL); SQLite's default of waiting (FULL) comes back when it ends. Each
// such commit becomes durable with the next commit that waits, on any connection of the file,
// or with the next checkpoint: the WAL keeps commits in their order, so a power cut can lose
// the last of them, never half of one and never one without those before it. Only for writes
// whose loss leaves the state an interrupted run leaves anyway, and outside a transaction
// (SQLite refuses the change inside one; the commits then simply wait).
class DeferredSync {
public:
    explicit DeferredSync(Connection& conn);
    ~DeferredSync();
    DeferredSync(const DeferredSync&) = delete;
    DeferredSync& operator=(const DeferredSync&) = delete;

private:
    Connection& conn_;
    bool owner_ = false;  // false when an outer guard of the same connection already defers
};

// Makes every commit made so far on the file durable, whichever connection deferred it: the
// write-ahead log is flushed to the disk. Errors read "Nie udało się zapisać dziennika bazy na
// dysku: {reason}".
util::Result<void> sync_deferred_commits(Connection& conn);

// The same flush, started on a thread of its own through a descriptor of its own (the WAL file
// of `conn`'s database), so that waiting for the disk can overlap other work; the result is
// the flush's. The connection may be used and given back meanwhile.
std::shared_future<util::Result<void>> sync_deferred_commits_async(Connection& conn);

// The SQLite library must be at least 3.35 (DROP COLUMN, UPDATE … FROM).
util::Result<void> check_sqlite_version();

// The database file of an environment: "fakton-{env}.db" in the data directory.
std::filesystem::path db_path_for_env(const std::filesystem::path& data_dir, records::KsefEnvironment env);

// A pool of one connection over the same file and settings, with another busy time-out.
util::Result<Pool> one_shot_pool(const Pool& pool, std::chrono::milliseconds busy_timeout);

// The only way a pool over an environment's file comes into being: migrates the file and
// opens the pool. Programs open through startup_fixups::open_environment_pool, which runs the
// start-up fix-ups on it.
util::Result<Pool> create_pool(const std::filesystem::path& data_dir, records::KsefEnvironment env);

}  // namespace fakton::db
