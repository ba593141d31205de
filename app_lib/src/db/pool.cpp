#include "db/pool.hpp"

#include <SQLiteCpp/Exception.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/migrations.hpp"
#include "util/log.hpp"

namespace fakton::db {

namespace {
constexpr const char* kPoolTarget = "app_lib::db::pool";

// Process-wide SQLite settings, taken when the first connection opens (they only hold before
// SQLite initialises itself, so a process that opened SQLite earlier keeps the defaults).
// A small write opens several temporary b-trees (the CHECK lists): a page cache that starts with
// one bulk allocation of 20 pages, freed again at the statement's end, costs more than the write
// itself. The statement journal keeps SQLite's own spill size: with a larger one, SQLite 3.40
// fails a statement whose journal outgrows it inside a transaction with "database or disk is full".
void configure_sqlite_once() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });
}
}  // namespace

// ---------------------------------------------------------------- statements

struct Connection::StatementCache {
    struct Entry {
        std::unique_ptr<SQLite::Statement> statement;
        bool in_use = false;
        std::list<std::string>::iterator lru_position;
    };
    std::size_t capacity;
    // Looked up by the caller's text as it is, without a copy of it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    std::list<std::string> lru;  // most recently used first
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
    struct RawEntry {
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement{nullptr, sqlite3_finalize};
        bool in_use = false;
    };
    // Few texts are stepped raw (the lists): a handful are kept, any idle one making room.
    static constexpr std::size_t kRawCapacity = 8;
    std::unordered_map<std::string, RawEntry, TextHash, std::equal_to<>> raw;
};

RawStatement::RawStatement(sqlite3_stmt* statement, bool* in_use) : statement_(statement), in_use_(in_use) {}

RawStatement::RawStatement(RawStatement&& other) noexcept : statement_(other.statement_), in_use_(other.in_use_) {
    other.statement_ = nullptr;
    other.in_use_ = nullptr;
}

RawStatement::~RawStatement() {
    if (statement_ == nullptr) return;
    if (in_use_ == nullptr) {
        sqlite3_finalize(statement_);
        return;
    }
    // A failed last step is reported again by the reset; the statement stays reusable.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    *in_use_ = false;
}

CachedStatement::CachedStatement(SQLite::Statement* statement, bool* in_use, std::unique_ptr<SQLite::Statement> owned)
    : statement_(statement), in_use_(in_use), owned_(std::move(owned)) {}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : statement_(other.statement_), in_use_(other.in_use_), owned_(std::move(other.owned_)) {
    other.statement_ = nullptr;
    other.in_use_ = nullptr;
}

CachedStatement::~CachedStatement() {
    if (in_use_ != nullptr) {
        try {
            statement_->reset();
            statement_->clearBindings();
        } catch (const SQLite::Exception&) {  // NOLINT(bugprone-empty-catch): the statement is still reusable
            // reset reports the last step's error again; the statement is still reusable.
        }
        *in_use_ = false;
    }
}

Connection::Connection(const ConnectionSettings& settings, std::size_t cache_size)
    : db_(settings.path.string(),
          (settings.read_only ? SQLite::OPEN_READONLY
                              : SQLite::OPEN_READWRITE | (settings.create_if_missing ? SQLite::OPEN_CREATE : 0)) |
              SQLite::OPEN_NOMUTEX,
          static_cast<int>(settings.busy_timeout.count())),
      cache_(std::make_unique<StatementCache>()),
      opened_at_(std::chrono::steady_clock::now()) {
    cache_->capacity = cache_size;
    db_.exec(settings.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
}

Connection::~Connection() = default;

CachedStatement Connection::prepare(std::string_view sql) {
    auto& cache = *cache_;
    if (auto it = cache.entries.find(sql); it != cache.entries.end()) {
        auto& entry = it->second;
        cache.lru.splice(cache.lru.begin(), cache.lru, entry.lru_position);
        if (!entry.in_use) {
            entry.in_use = true;
            return CachedStatement(entry.statement.get(), &entry.in_use, nullptr);
        }
        // The cached copy is being stepped by an outer caller: use a private one.
        auto own = std::make_unique<SQLite::Statement>(db_, it->first);
        auto* raw = own.get();
        return CachedStatement(raw, nullptr, std::move(own));
    }
    std::string key(sql);
    auto statement = std::make_unique<SQLite::Statement>(db_, key);
    if (cache.capacity == 0) {
        auto* raw = statement.get();
        return CachedStatement(raw, nullptr, std::move(statement));
    }
    // Evict the least recently used statement that nobody holds.
    if (cache.entries.size() >= cache.capacity) {
        for (auto it = cache.lru.rbegin(); it != cache.lru.rend(); ++it) {
            auto found = cache.entries.find(*it);
            if (!found->second.in_use) {
                cache.lru.erase(std::next(it).base());
                cache.entries.erase(found);
                break;
            }
        }
    }
    cache.lru.push_front(key);
    auto& entry = cache.entries[key];
    entry.statement = std::move(statement);
    entry.in_use = true;
    entry.lru_position = cache.lru.begin();
    return CachedStatement(entry.statement.get(), &entry.in_use, nullptr);
}

util::Result<RawStatement> Connection::prepare_raw(std::string_view sql) {
    auto& cache = *cache_;
    auto found = cache.raw.find(sql);
    if (found != cache.raw.end() && !found->second.in_use) {
        found->second.in_use = true;
        return RawStatement(found->second.statement.get(), &found->second.in_use);
    }
    sqlite3* handle = db_.getHandle();
    sqlite3_stmt* compiled = nullptr;
    if (sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &compiled, nullptr) != SQLITE_OK) {
        sqlite3_finalize(compiled);
        return std::unexpected(std::string(sqlite3_errmsg(handle)));
    }
    // The cached copy is being stepped by an outer caller: this one is private.
    if (found != cache.raw.end() || cache.capacity == 0) return RawStatement(compiled, nullptr);
    if (cache.raw.size() >= StatementCache::kRawCapacity) {
        const auto idle = std::find_if(cache.raw.begin(), cache.raw.end(), [](const auto& e) { return !e.second.in_use; });
        if (idle == cache.raw.end()) return RawStatement(compiled, nullptr);
        cache.raw.erase(idle);
    }
    auto& entry = cache.raw[std::string(sql)];
    entry.statement.reset(compiled);
    entry.in_use = true;
    return RawStatement(compiled, &entry.in_use);
}

// ---------------------------------------------------------------------- pool

class PoolImpl : public std::enable_shared_from_this<PoolImpl> {
public:
    PoolImpl(ConnectionSettings settings, PoolOptions options)
        : settings_(std::move(settings)), options_(options) {}

    struct Idle {
        std::unique_ptr<Connection> conn;
        std::chrono::steady_clock::time_point since;
    };
    struct Waiter {
        std::condition_variable cv;
        std::unique_ptr<Connection> handed;  // a connection given directly to this waiter
        bool may_open = false;               // or the right to open a new one
    };

    util::Result<std::unique_ptr<Connection>> open_connection() {
        configure_sqlite_once();
        try {
            return std::make_unique<Connection>(settings_, options_.statement_cache);
        } catch (const SQLite::Exception& e) {
            return std::unexpected(failure_text(settings_.path, e));
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }

    bool expired(const Connection& conn, std::chrono::steady_clock::time_point now) const {
        return now - conn.opened_at() >= options_.max_lifetime;
    }

    // Drops idle connections past their idle time or age. Caller holds the lock; the
    // connections are closed after the lock is released.
    void reap_locked(std::chrono::steady_clock::time_point now, std::vector<std::unique_ptr<Connection>>& out) {
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - it->since >= options_.idle_timeout || expired(*it->conn, now)) {
                out.push_back(std::move(it->conn));
                it = idle_.erase(it);
                --open_;
            } else {
                ++it;
            }
        }
    }

    // A connection is checked before it is handed out: one left inside a transaction is
    // rolled back; one that cannot even do that is closed.
    static bool healthy(Connection& conn) {
        if (sqlite3_get_autocommit(conn.db().getHandle()) != 0) return true;
        try {
            conn.db().exec("ROLLBACK");
            return true;
        } catch (const SQLite::Exception&) {
            return false;
        }
    }

    util::Result<PooledConnection> acquire() {
        const auto start = std::chrono::steady_clock::now();
        // One deadline for the whole borrowing, however many unhealthy connections it meets.
        const auto deadline = start + options_.acquire_timeout;
        bool warned = false;
        while (true) {
            std::vector<std::unique_ptr<Connection>> to_close;
            std::unique_ptr<Connection> conn;
            bool open_new = false;
            {
                std::unique_lock lock(mutex_);
                if (closed_) return std::unexpected(std::string("Pula połączeń z bazą danych została zamknięta"));
                reap_locked(std::chrono::steady_clock::now(), to_close);
                if (waiters_.empty() && !idle_.empty()) {
                    conn = std::move(idle_.back().conn);  // most recently used: warm cache
                    idle_.pop_back();
                } else if (waiters_.empty() && open_ < options_.max_connections) {
                    ++open_;
                    open_new = true;
                } else {
                    Waiter me;
                    waiters_.push_back(&me);
                    while (!me.handed && !me.may_open) {
                        auto wake = deadline;
                        if (!warned) wake = std::min(deadline, start + options_.slow_acquire_warning);
                        if (me.cv.wait_until(lock, wake) == std::cv_status::timeout && !me.handed && !me.may_open) {
                            auto now = std::chrono::steady_clock::now();
                            if (now >= deadline) {
                                std::erase(waiters_, &me);
                                return std::unexpected(
                                    std::string("Przekroczono czas oczekiwania na wolne połączenie z bazą danych (") +
                                    std::to_string(options_.acquire_timeout.count() / 1000) + " s)");
                            }
                            if (!warned && now - start >= options_.slow_acquire_warning) {
                                warned = true;
                                util::log::get(kPoolTarget)
                                    ->warn("Oczekiwanie na połączenie z bazą trwa dłużej niż {} ms",
                                           options_.slow_acquire_warning.count());
                            }
                        }
                    }
                    conn = std::move(me.handed);
                    open_new = me.may_open;
                }
            }
            to_close.clear();
            if (open_new) {
                auto opened = open_connection();
                if (!opened) {
                    release_slot();
                    return std::unexpected(std::move(opened.error()));
                }
                conn = std::move(*opened);
            } else if (!healthy(*conn)) {
                conn.reset();
                release_slot();
                continue;
            }
            return PooledConnection(shared_from_this(), std::move(conn));
        }
    }

    // A slot freed without a connection: the first waiter may open one.
    void release_slot() {
        std::lock_guard lock(mutex_);
        if (!waiters_.empty()) {
            auto* w = waiters_.front();
            waiters_.pop_front();
            w->may_open = true;
            w->cv.notify_one();
            return;
        }
        --open_;
    }

    void give_back(std::unique_ptr<Connection> conn) {
        const auto now = std::chrono::steady_clock::now();
        std::unique_ptr<Connection> drop;
        std::vector<std::unique_ptr<Connection>> to_close;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || expired(*conn, now) || conn->sync_deferred()) {
                drop = std::move(conn);
            } else if (!waiters_.empty()) {
                auto* w = waiters_.front();
                waiters_.pop_front();
                w->handed = std::move(conn);
                w->cv.notify_one();
                return;
            } else {
                idle_.push_back({std::move(conn), now});
                reap_locked(now, to_close);
                return;
            }
        }
        drop.reset();
        release_slot();
    }

    void close() {
        std::vector<Idle> idle;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            idle.swap(idle_);
            open_ -= idle.size();
        }
    }

    const ConnectionSettings& settings() const { return settings_; }
    const PoolOptions& options() const { return options_; }
    std::size_t open_count() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    std::size_t idle_count() const {
        std::lock_guard lock(mutex_);
        return idle_.size();
    }
    std::size_t waiting_count() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }
    void seed(std::unique_ptr<Connection> conn) {
        std::lock_guard lock(mutex_);
        ++open_;
        idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
    }

private:
    ConnectionSettings settings_;
    PoolOptions options_;
    mutable std::mutex mutex_;
    std::vector<Idle> idle_;
    std::deque<Waiter*> waiters_;
    std::size_t open_ = 0;
    bool closed_ = false;
};

PooledConnection::PooledConnection(std::shared_ptr<PoolImpl> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection::~PooledConnection() {
    if (pool_ && conn_) pool_->give_back(std::move(conn_));
}

util::Result<Pool> Pool::open(ConnectionSettings settings, PoolOptions options) {
    auto impl = std::make_shared<PoolImpl>(std::move(settings), options);
    auto first = impl->open_connection();
    if (!first) return std::unexpected(std::move(first.error()));
    impl->seed(std::move(*first));
    return Pool(std::move(impl));
}

util::Result<PooledConnection> Pool::acquire() const { return impl_->acquire(); }
const ConnectionSettings& Pool::settings() const { return impl_->settings(); }
const PoolOptions& Pool::options() const { return impl_->options(); }
std::size_t Pool::open_connections() const { return impl_->open_count(); }
std::size_t Pool::idle_connections() const { return impl_->idle_count(); }
std::size_t Pool::waiting() const { return impl_->waiting_count(); }
void Pool::close() const { impl_->close(); }

// ------------------------------------------------------------ failure texts

namespace {

// The sentence for a failure of the database file itself, or none.
std::string named_failure(int primary_code, const std::filesystem::path& file) {
    const std::string folder = file.parent_path().string();
    switch (primary_code) {
        case SQLITE_FULL:
            return "Brak miejsca na dysku: nie udało się zapisać bazy danych " + file.string() +
                   ". Zwolnij miejsce i spróbuj ponownie.";
        case SQLITE_READONLY:
            // Also a file system mounted read-only: SQLite then opens the file for reading only.
            return "Baza danych " + file.string() + " jest tylko do odczytu: folder " + folder +
                   ", plik albo system plików nie pozwala na zapis. Sprawdź uprawnienia.";
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            return "Plik bazy danych " + file.string() +
                   " jest uszkodzony albo nie jest bazą danych Fakton. Przywróć go z kopii zapasowej.";
        case SQLITE_CANTOPEN:
            return "Nie udało się otworzyć bazy danych " + file.string() + ": brak dostępu do pliku albo folderu " +
                   folder + ".";
        default:
            return {};
    }
}

// SQLite's own texts of those failures, as a handler that caught the exception quotes them.
constexpr std::pair<std::string_view, int> kSqliteCauses[] = {
    {"database or disk is full", SQLITE_FULL},
    {"attempt to write a readonly database", SQLITE_READONLY},
    {"file is not a database", SQLITE_NOTADB},
    {"database disk image is malformed", SQLITE_CORRUPT},
    {"unable to open database file", SQLITE_CANTOPEN},
};

// The C library's texts of the same causes, met when a file beside the database is written.
constexpr std::pair<std::string_view, std::string_view> kSystemCauses[] = {
    {"Read-only file system", "system plików jest tylko do odczytu (zamontowany bez prawa zapisu)"},
    {"No space left on device", "brak miejsca na dysku"},
    {"Disk quota exceeded", "przekroczono przydział miejsca na dysku"},
};

}  // namespace

std::string failure_text(const std::filesystem::path& file, const SQLite::Exception& error) {
    std::string raw = error.what();
    std::string sentence = named_failure(error.getErrorCode() & 0xff, file);
    if (sentence.empty()) return raw;
    util::log::get(kPoolTarget)->error("{} (SQLite: {})", sentence, raw);
    return sentence;
}

std::string readable_failure(std::string text, const std::filesystem::path& file) {
    // A coded reply ({"code", "message"}) keeps its form: only the message is read.
    if (text.starts_with('{')) {
        auto coded = nlohmann::json::parse(text, nullptr, false);
        if (coded.is_object() && coded.contains("message") && coded["message"].is_string()) {
            std::string message = coded["message"].get<std::string>();
            std::string readable = readable_failure(message, file);
            if (readable == message) return text;
            coded["message"] = std::move(readable);
            return coded.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }
    const std::string raw = text;
    bool replaced = false;
    for (const auto& [phrase, code] : kSqliteCauses) {
        const auto at = text.find(phrase);
        if (at == std::string::npos) continue;
        text.replace(at, phrase.size(), named_failure(code, file));
        replaced = true;
        break;
    }
    for (const auto& [phrase, cause] : kSystemCauses)
        for (auto at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at + cause.size())) {
            text.replace(at, phrase.size(), cause);
            replaced = true;
        }
    if (replaced) util::log::get(kPoolTarget)->error("{} (przyczyna: {})", text, raw);
    return text;
}

std::string failure_text(Connection& conn, const SQLite::Exception& error) {
    const char* name = sqlite3_db_filename(conn.db().getHandle(), "main");
    return failure_text(std::filesystem::path(name != nullptr ? name : ""), error);
}

// --------------------------------------------------------------- transaction

namespace {

// Kept prepared on the connection like any statement: compiling BEGIN and COMMIT anew is a
// good part of what a short transaction costs.
util::Result<void> begin(Connection& conn, const char* sql) {
    try {
        conn.prepare(sql)->exec();
    } catch (const SQLite::Exception& e) {
        return std::unexpected(failure_text(conn, e));
    }
    return {};
}

}  // namespace

util::Result<Transaction> Transaction::immediate(Connection& conn) {
    if (auto begun = begin(conn, "BEGIN IMMEDIATE"); !begun) return std::unexpected(std::move(begun.error()));
    return Transaction(conn);
}

util::Result<Transaction> Transaction::deferred(Connection& conn) {
    if (auto begun = begin(conn, "BEGIN DEFERRED"); !begun) return std::unexpected(std::move(begun.error()));
    return Transaction(conn);
}

util::Result<Transaction> Transaction::exclusive(Connection& conn) {
    if (auto begun = begin(conn, "BEGIN EXCLUSIVE"); !begun) return std::unexpected(std::move(begun.error()));
    return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_), open_(other.open_) {
    other.open_ = false;
}

bool Transaction::active() const { return open_ && sqlite3_get_autocommit(conn_->db().getHandle()) == 0; }

Transaction::~Transaction() {
    if (!active()) return;
    try {
        conn_->db().exec("ROLLBACK");
    } catch (const SQLite::Exception& e) {
        util::log::get(kPoolTarget)->error("ROLLBACK nie powiódł się: {}", e.what());
    }
}

util::Result<void> Transaction::commit() {
    try {
        conn_->prepare("COMMIT")->exec();
        open_ = false;
        return {};
    } catch (const SQLite::Exception& e) {
        return std::unexpected(failure_text(*conn_, e));
    }
}

// ---------------------------------------------------------------- functions

util::Result<void> check_sqlite_version() {
    if (sqlite3_libversion_number() < 3035000) {
        return std::unexpected(std::string("Biblioteka SQLite ") + sqlite3_libversion() +
                               " jest za stara: Fakton wymaga wersji 3.35 lub nowszej.");
    }
    return {};
}

std::filesystem::path db_path_for_env(const std::filesystem::path& data_dir, records::KsefEnvironment env) {
    return data_dir / ("fakton-" + std::string(records::to_code(env)) + ".db");
}

util::Result<Pool> one_shot_pool(const Pool& pool, std::chrono::milliseconds busy_timeout) {
    auto settings = pool.settings();
    settings.busy_timeout = busy_timeout;
    PoolOptions options;
    options.max_connections = 1;
    auto opened = Pool::open(std::move(settings), options);
    if (!opened) return std::unexpected("nie udało się otworzyć połączenia z bazą: " + opened.error());
    return opened;
}

DeferredSync::DeferredSync(Connection& conn) : conn_(conn) {
    if (conn_.sync_deferred_ || sqlite3_get_autocommit(conn_.db().getHandle()) == 0) return;
    owner_ = true;
    try {
        conn_.sync_deferred_ = true;
        conn_.prepare("PRAGMA synchronous = NORMAL")->exec();
    } catch (const SQLite::Exception& e) {
        util::log::get(kPoolTarget)->warn("Zapis bez czekania na dysk niedostępny, zapis czeka: {}", e.what());
    }
}

DeferredSync::~DeferredSync() {
    if (!owner_) return;
    try {
        conn_.prepare("PRAGMA synchronous = FULL")->exec();
        conn_.sync_deferred_ = false;
    } catch (const SQLite::Exception& e) {
        util::log::get(kPoolTarget)->error("Nie udało się przywrócić zapisu czekającego na dysk: {}", e.what());
    }
}

namespace {

std::unexpected<std::string> not_synced(std::string_view reason) {
    return std::unexpected("Nie udało się zapisać dziennika bazy na dysku: " + std::string(reason));
}

}  // namespace

util::Result<void> sync_deferred_commits(Connection& conn) {
    sqlite3* handle = conn.db().getHandle();
    // The log's file is open once the connection has read the database.
    if (sqlite3_exec(handle, "PRAGMA user_version", nullptr, nullptr, nullptr) != SQLITE_OK)
        return not_synced(sqlite3_errmsg(handle));
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || log == nullptr ||
        log->pMethods == nullptr)
        return not_synced("plik dziennika nie jest otwarty");
    if (const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); rc != SQLITE_OK)
        return not_synced(sqlite3_errstr(rc));
    return {};
}

std::shared_future<util::Result<void>> sync_deferred_commits_async(Connection& conn) {
    // The file's data reaches the disk through any descriptor of it, as SQLite's own sync does.
    const char* database = sqlite3_db_filename(conn.db().getHandle(), "main");
    const char* wal = database != nullptr && *database != '\0' ? sqlite3_filename_wal(database) : nullptr;
    std::string path = wal != nullptr ? wal : "";
    return std::async(std::launch::async,
                      [path = std::move(path)]() -> util::Result<void> {
                          if (path.empty()) return not_synced("baza nie ma pliku dziennika");
                          const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                          if (fd < 0) return not_synced(std::system_category().message(errno));
                          const int rc = ::fdatasync(fd);
                          const int error = errno;
                          ::close(fd);
                          if (rc != 0) return not_synced(std::system_category().message(error));
                          return {};
                      })
        .share();
}

namespace {

// The file holds encrypted secrets and all of a company's data: create it readable by the
// owner only. SQLite gives its -wal and -shm files the same permissions.
// An existing file (copied in by hand, or from before this rule) loses the rights of others,
// as do its -wal and -shm companions, and the change is logged. An existing file is never
// opened here: this process may have it open through SQLite, and closing any descriptor of a
// file drops every POSIX lock the process holds on it, SQLite's among them, which would let
// another process rebuild the write-ahead log's index under those connections.
void create_private_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    for (const std::string suffix : {"", "-wal", "-shm"}) {
        const std::string name = path.string() + suffix;
        struct stat st {};
        if (::fstatat(AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) continue;
        const auto mode = static_cast<unsigned>(st.st_mode & 0777);
        // Only the bits of others go: a file made read-only stays read-only.
        const auto narrowed = static_cast<mode_t>(st.st_mode & 0700);
        // By name, refusing a link put there meanwhile.
        if (::fchmodat(AT_FDCWD, name.c_str(), narrowed, AT_SYMLINK_NOFOLLOW) == 0) {
            util::log::get(kPoolTarget)
                ->warn("Plik bazy danych {} miał uprawnienia {:o}; zawężono je do {:o}", name, mode,
                       static_cast<unsigned>(narrowed));
        } else {
            // Read before the logger is looked up, which may set errno itself.
            const int error = errno;
            util::log::get(kPoolTarget)
                ->warn("Plik bazy danych {} ma uprawnienia {:o}, których nie udało się zawęzić: {}", name, mode,
                       std::system_category().message(error));
        }
    }
}

}  // namespace

util::Result<Pool> create_pool(const std::filesystem::path& data_dir, records::KsefEnvironment env) {
    if (auto ok = check_sqlite_version(); !ok) {
        util::log::get(kPoolTarget)->error("{}", ok.error());
        return std::unexpected(ok.error());
    }
    const auto path = db_path_for_env(data_dir, env);
    create_private_file(path);
    ConnectionSettings settings{.path = path, .foreign_keys = true, .busy_timeout = std::chrono::seconds(10)};

    // An up-to-date file (every start but the first after an update) opens on the pool's
    // first connection with one query; otherwise the migrations run on their own connection.
    if (auto ready = Pool::open(settings, PoolOptions{}); ready && migrations_up_to_date(*ready)) return ready;
    if (auto migrated = run_migrations_at_path(path); !migrated) return std::unexpected(migrated.error());

    auto pool = Pool::open(settings, PoolOptions{});
    if (!pool) {
        auto text = "Nie udało się połączyć z bazą danych: " + pool.error();
        util::log::get(kPoolTarget)->error("{}", text);
        return std::unexpected(text);
    }
    // The start-up data fix-ups need the invoice reader and numbering rules of higher layers:
    // startup_fixups::open_environment_pool runs them on this pool; none can fail the opening.
    return pool;
}

}  // namespace fakton::db
