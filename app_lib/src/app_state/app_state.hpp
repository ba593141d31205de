#pragma once

// app_state/ holds the state a running program shares: `AppState` here, the settings file
// (preferences.hpp), the per-company leases across processes (lease.hpp) and the notice of a
// recovery of interrupted sends (recovery_notice.hpp). The folders above it include it, so it
// includes nothing of theirs.
//
// The library entry: `AppState`, the one shared state of a process. The desktop program, the
// daemon and each command-line invocation build exactly one, hold it in a shared pointer and
// hand it to every command handler and background task for the life of the process. Nothing
// in it is persisted. The event sink is not part of it; operations that emit take one.
//
// Locks. Every field that several tasks change sits behind its own read-write lock and is held
// only for the read or the update itself, never while other work is awaited. Code that needs
// several at once (the environment switch, the session moves) takes them in the order of the
// declarations below: db, environment, active_company_id, ksef_client, access_token,
// refresh_token, session_tokens, sync_errors, syncing_companies.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state/lease.hpp"
#include "app_state/recovery_notice.hpp"
#include "db/enums.hpp"
#include "db/pool.hpp"
#include "db/wal.hpp"
#include "ksef/rate_group.hpp"
#include "ksef/rate_pace.hpp"
#include "ksef/returned_to_draft.hpp"
#include "ksef/session.hpp"
#include "nbp/rates.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/rfc3339.hpp"

namespace fakton::ksef {
class KsefClient;
}

namespace fakton::app_state {

// A value behind a read-write lock. `get` copies the value out under the read side; `read`
// and `write` hold a side for as long as the returned guard lives.
template <class T>
class RwLocked {
public:
    class ReadGuard {
    public:
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        friend class RwLocked;
        ReadGuard(std::shared_timed_mutex& mutex, const T& value) : lock_(mutex), value_(&value) {}
        std::shared_lock<std::shared_timed_mutex> lock_;
        const T* value_;
    };

    class WriteGuard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class RwLocked;
        WriteGuard(std::shared_timed_mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
        std::unique_lock<std::shared_timed_mutex> lock_;
        T* value_;
    };

    RwLocked() = default;
    explicit RwLocked(T value) : value_(std::move(value)) {}
    RwLocked(const RwLocked&) = delete;
    RwLocked& operator=(const RwLocked&) = delete;

    [[nodiscard]] T get() const { return *read(); }
    void set(T value) { *write() = std::move(value); }
    [[nodiscard]] ReadGuard read() const { return ReadGuard(mutex_, value_); }
    [[nodiscard]] WriteGuard write() { return WriteGuard(mutex_, value_); }
    // A copy taken under the read side, or none when a writer keeps the lock past `deadline`.
    [[nodiscard]] std::optional<T> try_get_until(std::chrono::steady_clock::time_point deadline) const {
        std::shared_lock lock(mutex_, deadline);
        if (!lock.owns_lock()) return std::nullopt;
        return value_;
    }

private:
    mutable std::shared_timed_mutex mutex_;
    T value_{};
};

// A process-wide "running" flag taken from false to true. The holder gives it back when it
// ends, so an early return cannot leave the flag set for ever.
class FlagClaim {
public:
    // None when the flag was already true: another run is under way, skip this one.
    static std::optional<FlagClaim> take(std::atomic<bool>& flag);

    FlagClaim(FlagClaim&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    FlagClaim& operator=(FlagClaim&&) = delete;
    FlagClaim(const FlagClaim&) = delete;
    ~FlagClaim();

private:
    explicit FlagClaim(std::atomic<bool>* flag) : flag_(flag) {}
    std::atomic<bool>* flag_;
};

// The last background-sync failure of a company.
struct SyncError {
    std::string message;
    std::chrono::system_clock::time_point at;  // of the last failure
    std::uint32_t retries = 0;                 // failures after the first, saturating
    bool operator==(const SyncError&) const = default;
};

using util::format_rfc3339_utc;

// Why work in progress stopped at the process's end.
inline constexpr std::string_view kWorkEnded = util::work_ended_text;

class AppState {
public:
    using Clock = std::chrono::system_clock;

    // Bounds of a KSeF rate-limit block, whatever Retry-After the server sent.
    static constexpr std::uint64_t min_rate_limit_secs = 60;
    static constexpr std::uint64_t max_rate_limit_secs = 86'400;
    // Consecutive KSeF failures that declare an outage.
    static constexpr std::uint32_t outage_threshold = 3;

    // The process name starts as "gui" and the process id as the current one.
    static std::unique_ptr<AppState> create(db::Pool pool, records::KsefEnvironment environment,
                                            std::filesystem::path data_dir,
                                            std::optional<std::int64_t> active_company_id);
    // Consumes the state and names the process for leases: the daemon passes "daemon", the
    // command line "cli"; the process id is read again.
    static std::unique_ptr<AppState> with_process_name(std::unique_ptr<AppState> state, std::string name);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    ~AppState();

    // ---------------------------------------------------------------- identity

    [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
    [[nodiscard]] const std::string& process_name() const { return process_name_; }
    [[nodiscard]] std::uint32_t process_id() const { return process_id_; }

    // The clock long-running work reads and sleeps on: the real one unless a test set another
    // before any task started.
    [[nodiscard]] const util::Clock& clock() const { return *clock_; }
    [[nodiscard]] std::shared_ptr<const util::Clock> shared_clock() const { return clock_; }
    void set_clock(std::shared_ptr<const util::Clock> clock) { clock_ = std::move(clock); }

    // The process is ending (the daemon's stop): every wait of work in progress (export and
    // status polls, Retry-After, lease waits, the pauses between documents) ends at it, and
    // the work leaves what it has not finished as the next start finds it. Never reset.
    [[nodiscard]] std::stop_token ending() const { return ending_.get_token(); }
    void end_work() { ending_.request_stop(); }

    // ---------------------------------------------------------------- reads

    // The current pool; callers keep their own handle and never hold the lock while they
    // query, so an environment switch waits only for this copy.
    [[nodiscard]] db::Pool db() const;
    [[nodiscard]] std::optional<std::int64_t> company_id() const;
    // The active company, or the sentence the commands show when there is none.
    [[nodiscard]] util::Result<std::int64_t> require_company_id() const;

    // Environment switch. The generation steps once before the write locks are asked for, so
    // running work stops early, and once more under them; holding all nine locks the new pool,
    // environment and active company go in, and the KSeF client, tokens, sync bookkeeping,
    // outage count and rate-limit blocks of the old environment go.
    // `under_locks` runs last while the locks are still held, with the new pool.
    void replace_environment(db::Pool pool, records::KsefEnvironment environment,
                             std::optional<std::int64_t> active_company,
                             const std::function<void(const db::Pool&)>& under_locks = {});

    // Checkpoints the current pool's write-ahead log on leaving it at exit; the wait for the
    // pool's lock and the checkpoint together take at most `limit`.
    void checkpoint_active_pool(std::string_view label,
                                std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // The same checkpoint for a caller that reports the outcome itself (the switch).
    [[nodiscard]] db::ActiveCheckpointEnd checkpoint_leaving_pool(std::string_view label,
                                                                  std::chrono::milliseconds limit) const;

    // One environment switch at a time: a second waits until the first has completed, so the
    // state, the open file and preferences.json name the same environment afterwards.
    std::mutex environment_switch_mutex;

    // ---------------------------------------------------------------- background sync

    // A first failure is recorded with 0 retries; each further one adds a retry.
    void record_sync_error(std::int64_t company_id, std::string_view message);
    void clear_sync_error(std::int64_t company_id);
    void clear_syncing(std::int64_t company_id);
    // Forgets the tokens of a company that is not the active one (a restore replaced its data).
    void clear_inactive_session(std::int64_t company_id);

    // ---------------------------------------------------------------- KSeF rate limits

    // Records a block of one operation group for the requested seconds (the server's
    // Retry-After), clamped to 60..86400; an existing later end of that group is kept. Returns
    // the seconds the group must wait. Without a group the block stops every group.
    std::uint64_t record_rate_limit(std::int64_t company_id, std::uint64_t requested_secs);
    std::uint64_t record_rate_limit(std::int64_t company_id, std::uint64_t requested_secs, Clock::time_point now);
    std::uint64_t record_rate_limit(std::int64_t company_id, ksef::RateGroup group, std::uint64_t requested_secs,
                                    Clock::time_point now);
    // The longest block left that stops work calling `needs` (every group when not given); ended
    // blocks are removed.
    std::optional<Clock::duration> rate_limit_remaining(std::int64_t company_id);
    std::optional<Clock::duration> rate_limit_remaining(std::int64_t company_id, Clock::time_point now);
    std::optional<Clock::duration> rate_limit_remaining(std::int64_t company_id, ksef::RateGroups needs,
                                                        Clock::time_point now);
    // The block of the company that stops `needs` and ends last, with its group.
    std::optional<std::pair<ksef::RateGroup, Clock::duration>> rate_limit_longest(std::int64_t company_id,
                                                                                  ksef::RateGroups needs,
                                                                                  Clock::time_point now);
    void clear_rate_limits();

    // ---------------------------------------------------------------- KSeF outage

    // True exactly when this failure declares an outage (the third in a row).
    bool record_ksef_outage_failure();
    // True exactly when this success ends a declared outage.
    bool record_ksef_success();
    [[nodiscard]] bool is_ksef_outage() const;

    // ---------------------------------------------------------------- parked notices

    // Appends in order; an empty list changes nothing.
    void park_queue_returned_notices(std::vector<ksef::ReturnedToDraft> documents);
    // Takes the parked documents out, leaving none.
    std::vector<ksef::ReturnedToDraft> take_queue_returned_notices();
    // Only the latest notice is kept.
    void park_sending_recovery_notice(app_state::SendingRecoveredPayload notice);
    std::optional<app_state::SendingRecoveredPayload> take_sending_recovery_notice();

    // ---------------------------------------------------------------- leases and pool hold

    // The process as lease holder: its name and id.
    [[nodiscard]] app_state::LeaseOwner lease_owner() const { return {process_name_, process_id_}; }
    // The shared hold on the current pool: while it lives an environment switch cannot
    // replace the pool. For passes that must stay on one database from start to end.
    [[nodiscard]] RwLocked<db::Pool>::ReadGuard db_hold() const { return db_.read(); }
    // Takes the company's lease for this process (under the pool hold, so the pool cannot be
    // switched in the middle) and registers its probe under (environment, company).
    util::Result<app_state::LeaseAttempt> try_acquire_lease(std::int64_t company_id);
    // For work inside a lease that another part of this process took: none while that lease
    // is held, and none when this process holds no live lease of the company.
    std::optional<app_state::LeaseLoss> sync_lease_loss(std::int64_t company_id);

    // ---------------------------------------------------------------- shared fields

    // The NBP exchange-rate client with its cache; it locks itself.
    nbp::NbpRates nbp;
    // The requests this process made in KSeF's limited groups, by NIP; it locks itself. Kept
    // here, not in the database: it paces this process's own questions, and what other
    // processes ask reaches it as KSeF's 429, whose blocks every process reads.
    ksef::RatePacer ksef_pacer;

    RwLocked<records::KsefEnvironment> environment;
    RwLocked<std::optional<std::int64_t>> active_company_id;
    // Built on first use by the authentication for the current environment.
    RwLocked<std::shared_ptr<ksef::KsefClient>> ksef_client;
    // The active company's session; any other company's lives in `session_tokens`.
    RwLocked<std::optional<std::string>> access_token;
    RwLocked<std::optional<std::string>> refresh_token;
    RwLocked<std::map<std::int64_t, ksef::SessionTokens>> session_tokens;
    RwLocked<std::map<std::int64_t, SyncError>> sync_errors;
    // Companies whose background synchronisation runs in this process.
    RwLocked<std::set<std::int64_t>> syncing_companies;
    // Probes of the leases this process took, by (environment, company id).
    RwLocked<std::map<std::pair<records::KsefEnvironment, std::int64_t>, app_state::LeaseProbe>> lease_probes;

    // Long operations note it at their start and stop when it moved: the environment changed.
    std::atomic<std::uint64_t> environment_generation{0};
    // A scheduled whitelist pass runs only if the counter still holds the value it was given.
    std::atomic<std::uint64_t> whitelist_pass_generation{0};
    // Taken with FlagClaim; a run that finds one set skips.
    std::atomic<bool> queue_processing{false};
    std::atomic<bool> whitelist_pass_running{false};
    // Sends of single invoices the window asked for that have not ended yet: closing the
    // window while one runs asks first.
    std::atomic<int> window_sends{0};

private:
    AppState(db::Pool pool, records::KsefEnvironment environment, std::filesystem::path data_dir,
             std::optional<std::int64_t> active_company_id);

    std::filesystem::path data_dir_;
    std::string process_name_;
    std::uint32_t process_id_;
    std::shared_ptr<const util::Clock> clock_ = util::real_clock();
    std::stop_source ending_;
    RwLocked<db::Pool> db_;

    std::mutex rate_limits_mutex_;
    std::map<std::pair<std::int64_t, ksef::RateGroup>, Clock::time_point> rate_limits_;

    mutable std::shared_mutex outage_mutex_;
    std::uint32_t ksef_outage_failures_ = 0;

    std::mutex queue_returned_mutex_;
    std::vector<ksef::ReturnedToDraft> queue_returned_notices_;
    std::mutex sending_recovery_mutex_;
    std::optional<app_state::SendingRecoveredPayload> sending_recovery_notice_;
};

}  // namespace fakton::app_state
