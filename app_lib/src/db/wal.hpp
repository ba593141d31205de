#pragma once

// Checkpoints of the write-ahead log when a process stops using a database. Several
// processes share the file, so each tries to empty the log on leaving without waiting for
// the others: the checkpoint runs on a one-connection pool of its own with a busy time-out
// of 0 and gives up at once when another process holds the database; the process that
// closes last completes it. Every failure ends in a log line, never in an error.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/pool.hpp"

namespace fakton::db {

// What one "PRAGMA wal_checkpoint(TRUNCATE)" did.
struct CheckpointCompleted {  // the log is empty now
    bool operator==(const CheckpointCompleted&) const = default;
};
struct CheckpointBusy {  // another process holds the database; `checkpointed` of `log` pages moved
    std::int64_t log = 0;
    std::int64_t checkpointed = 0;
    bool operator==(const CheckpointBusy&) const = default;
};
struct CheckpointLocked {  // the statement itself failed with a "locked" error
    bool operator==(const CheckpointLocked&) const = default;
};
struct CheckpointNotWal {  // the file is in another journal mode
    bool operator==(const CheckpointNotWal&) const = default;
};
struct CheckpointError {
    std::string text;
    bool operator==(const CheckpointError&) const = default;
};
using CheckpointOutcome =
    std::variant<CheckpointCompleted, CheckpointBusy, CheckpointLocked, CheckpointNotWal, CheckpointError>;

// Whether an error reported by SQLite itself means "locked" ("database is locked",
// "database table is locked"); pool, I/O and other errors are not.
bool is_busy(const std::exception& error);

// Whether an error means a full disk: SQLITE_FULL (SQLite's answer to ENOSPC on a write), an
// I/O error for which SQLite kept the system's ENOSPC or EDQUOT on `conn`, or a system error
// carrying one of them.
bool is_disk_full(const std::exception& error, SQLite::Database& conn);

// One TRUNCATE checkpoint on a one-shot pool, which is closed afterwards whatever happened.
CheckpointOutcome checkpoint_truncate(const Pool& one_shot);

// A checkpoint of a database that stays open, on a connection of its own; the outcome is
// logged under `label`. The given pool is neither used, waited for nor closed.
void checkpoint_before_close(const Pool& pool, std::string_view label);

// The checkpoint, then the pool closed; returns once its connections are closed.
void close_with_checkpoint(const Pool& pool, std::string_view label);

inline constexpr std::chrono::milliseconds active_pool_checkpoint_limit{5'000};

// How the wait for the checkpoint of a pool still in use ended. A worker that has not
// finished goes on alone and finishes in the background.
struct ActiveCheckpointEnd {
    enum class Kind : std::uint8_t { finished, timed_out, failed };
    Kind kind = Kind::finished;
    std::string failure;  // what stopped the worker, for `failed`
    bool operator==(const ActiveCheckpointEnd&) const = default;
};

namespace detail {
// The checkpoint of the copied pool on a worker, waited for until `deadline`; logs nothing but
// the checkpoint's own outcome. Without a pool (its lock was not had in time) it timed out.
ActiveCheckpointEnd wait_active_checkpoint(std::optional<Pool> pool, std::string_view label,
                                           std::chrono::steady_clock::time_point deadline);
// Runs the checkpoint of the copied pool on a worker and waits for it until `deadline`;
// without a pool, or when the deadline passes first, it is abandoned with a warning.
void finish_active_checkpoint(std::optional<Pool> pool, std::string_view label,
                              std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit);
}  // namespace detail

// The checkpoint of the current pool of a pool holder: `mutex` is the holder's read-write
// lock (any shared timed mutex) and `pool` the handle it guards. The read lock is held only
// while the handle is copied; `limit` covers the whole operation, the wait for the lock
// included.
template <class SharedTimedMutex>
void checkpoint_active_pool(SharedTimedMutex& mutex, const Pool& pool, std::string_view label,
                            std::chrono::milliseconds limit = active_pool_checkpoint_limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<Pool> copy;
    if (mutex.try_lock_shared_until(deadline)) {
        copy = pool;
        mutex.unlock_shared();
    }
    detail::finish_active_checkpoint(std::move(copy), label, deadline, limit);
}

}  // namespace fakton::db
