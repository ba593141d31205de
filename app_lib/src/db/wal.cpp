#include "db/wal.hpp"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "util/log.hpp"

namespace fakton::db {

namespace {

constexpr const char* kWalTarget = "app_lib::db::wal";

// The checkpoint that "PRAGMA wal_checkpoint(TRUNCATE)" runs, through the call the pragma makes
// itself: the pragma reads the whole schema first, which on this one-time connection is most of
// the cost of a short command's exit. Reading the header's user version opens the file and its
// log as the schema read would. The outcome is read from what the pragma's row holds: busy,
// pages in the log and pages copied, both -1 outside WAL mode.
CheckpointOutcome run_checkpoint(const Pool& one_shot) {
    auto conn = one_shot.acquire();
    if (!conn) return CheckpointError{"PRAGMA wal_checkpoint(TRUNCATE): " + conn.error()};
    sqlite3* handle = (*conn)->db().getHandle();
    if (const int opened = sqlite3_exec(handle, "PRAGMA user_version", nullptr, nullptr, nullptr); opened != SQLITE_OK) {
        if (opened == SQLITE_BUSY || opened == SQLITE_LOCKED) return CheckpointLocked{};
        return CheckpointError{std::string("PRAGMA wal_checkpoint(TRUNCATE): ") + sqlite3_errmsg(handle)};
    }
    int log = -1;
    int checkpointed = -1;
    const int rc = sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &checkpointed);
    if (rc == SQLITE_BUSY) return CheckpointBusy{.log = log, .checkpointed = checkpointed};
    if (rc == SQLITE_LOCKED) return CheckpointLocked{};
    if (rc != SQLITE_OK)
        return CheckpointError{std::string("PRAGMA wal_checkpoint(TRUNCATE): ") + sqlite3_errmsg(handle)};
    if (log < 0) return CheckpointNotWal{};
    return CheckpointCompleted{};
}

void log_outcome(std::string_view label, const CheckpointOutcome& outcome) {
    auto logger = util::log::get(kWalTarget);
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, CheckpointError>) {
                logger->warn("{}: checkpoint WAL nie powiódł się: {}", label, o.text);
            } else if constexpr (std::is_same_v<T, CheckpointCompleted>) {
                logger->debug("{}: checkpoint WAL zakończony, plik -wal pusty", label);
            } else if constexpr (std::is_same_v<T, CheckpointNotWal>) {
                logger->debug("{}: baza nie jest w trybie WAL, checkpoint pominięty", label);
            } else if constexpr (std::is_same_v<T, CheckpointLocked>) {
                logger->info("{}: checkpoint WAL pominięty, inny proces trzyma blokadę checkpointu albo bazy; dokończy "
                             "go proces zamykany jako ostatni",
                             label);
            } else {
                logger->info("{}: checkpoint WAL częściowy, inny proces trzyma bazę ({} z {} stron przeniesionych); "
                             "dokończy go proces zamykany jako ostatni",
                             label, o.checkpointed, o.log);
            }
        },
        outcome);
}

}  // namespace

bool is_busy(const std::exception& error) {
    if (dynamic_cast<const SQLite::Exception*>(&error) == nullptr) return false;
    std::string message = error.what();
    std::transform(message.begin(), message.end(), message.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return message.find("locked") != std::string::npos;
}

bool is_disk_full(const std::exception& error, SQLite::Database& conn) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return (system->code().category() == std::generic_category() ||
                system->code().category() == std::system_category()) &&
               (system->code().value() == ENOSPC || system->code().value() == EDQUOT);
    const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&error);
    if (sqlite == nullptr) return false;
    const int code = sqlite->getErrorCode() & 0xff;
    if (code == SQLITE_FULL) return true;
    if (code != SQLITE_IOERR) return false;
    const int system = sqlite3_system_errno(conn.getHandle());
    return system == ENOSPC || system == EDQUOT;
}

CheckpointOutcome checkpoint_truncate(const Pool& one_shot) {
    auto outcome = run_checkpoint(one_shot);  // the connection is back in the pool here
    one_shot.close();
    return outcome;
}

void checkpoint_before_close(const Pool& pool, std::string_view label) {
    CheckpointOutcome outcome;
    // Opening the file with the pool's own settings would create an empty database where
    // the file has gone; a checkpoint must never leave such a file behind.
    std::error_code ec;
    const auto& path = pool.settings().path;
    if (!std::filesystem::exists(path, ec)) {
        const auto cause = ec ? ec.message() : "plik " + path.string() + " nie istnieje";
        outcome = CheckpointError{"wal_checkpoint: nie udało się otworzyć połączenia z bazą: " + cause};
    } else if (auto one_shot = one_shot_pool(pool, std::chrono::milliseconds(0)); !one_shot) {
        outcome = CheckpointError{"wal_checkpoint: " + one_shot.error()};
    } else {
        outcome = checkpoint_truncate(*one_shot);
    }
    log_outcome(label, outcome);
}

void close_with_checkpoint(const Pool& pool, std::string_view label) {
    checkpoint_before_close(pool, label);
    pool.close();
    // Borrowed connections close as they come back.
    while (pool.open_connections() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

namespace detail {

ActiveCheckpointEnd wait_active_checkpoint(std::optional<Pool> pool, std::string_view label,
                                           std::chrono::steady_clock::time_point deadline) {
    if (!pool) return {ActiveCheckpointEnd::Kind::timed_out, {}};
    // The worker owns everything it touches, so it may outlive this call when abandoned.
    auto done = std::make_shared<std::promise<ActiveCheckpointEnd>>();
    auto finished = done->get_future();
    std::thread([pool = std::move(*pool), label = std::string(label), done] {
        try {
            checkpoint_before_close(pool, label);
            done->set_value({});
        } catch (const std::exception& error) {
            done->set_value({ActiveCheckpointEnd::Kind::failed, error.what()});
        }
    }).detach();
    if (finished.wait_until(deadline) != std::future_status::ready) return {ActiveCheckpointEnd::Kind::timed_out, {}};
    return finished.get();
}

void finish_active_checkpoint(std::optional<Pool> pool, std::string_view label,
                              std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit) {
    if (wait_active_checkpoint(std::move(pool), label, deadline).kind == ActiveCheckpointEnd::Kind::finished) return;
    util::log::get(kWalTarget)
        ->warn(
            "Checkpoint WAL przy wyjściu ({}) nie zakończył się w {} s; zapisy zostają w pliku -wal i wejdą do bazy "
            "przy następnym otwarciu",
            label, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace detail

}  // namespace fakton::db
