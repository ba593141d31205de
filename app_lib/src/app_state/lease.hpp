#pragma once

// Per-company leases that serialise KSeF work on one company across processes. A probe lets
// other code of the same process ask about a lease that this process holds.
//
// The lease is one row of `sync_lease` per company: taken before the work, refreshed by a
// heartbeat while it runs, confirmed between steps and deleted at the end. A row nobody
// refreshed for 120 s may be taken over by anyone, and so at once may a row whose process no
// longer runs (killed or crashed without releasing).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "db/pool.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace fakton::app_state {

inline constexpr std::chrono::seconds lease_lifetime{120};
inline constexpr std::chrono::seconds lease_heartbeat_interval{30};

// The process that takes leases: its name ("gui", "daemon", "cli", "mcp") and id.
struct LeaseOwner {
    std::string name;
    std::uint32_t pid = 0;
    [[nodiscard]] std::string to_string() const;  // "daemon (PID 4242)"
};

// The row read back when another acquisition holds the lease.
struct LeaseHolder {
    std::string owner;
    std::string heartbeat_at;
    std::string expires_at;
    std::uint32_t pid = 0;
    [[nodiscard]] std::string to_string() const;  // "cli (PID 77)"
    // The holder in words for a person: the program and its pid ("demon pracy w tle (PID
    // 4242)"); when the row has not been refreshed for longer than two heartbeats, also that
    // the holder may have ended and when the row frees itself (local time).
    [[nodiscard]] std::string cause(std::chrono::system_clock::time_point now) const;
    bool operator==(const LeaseHolder&) const = default;
};

// Why a lease is no longer safe to work under.
enum class LeaseLoss {
    TakenOver,    // the own row is gone or carries another token
    Unconfirmed,  // the database failed while the row was being refreshed
    DiskFull,     // the refresh could not be written: the disk is full
};
std::string_view to_string(LeaseLoss loss);

// A cheap copy of what checking one held lease needs.
struct LeaseProbe {
    std::string token;                          // identifies this process's row
    db::Pool pool;                              // the database the row lives in
    std::shared_ptr<std::atomic<bool>> lost;    // set once the row was found gone
    std::weak_ptr<const void> alive;            // reaches the guard's marker while the guard exists
    std::int64_t company_id = 0;

    // True while the guard of the lease still exists.
    [[nodiscard]] bool is_alive() const { return !alive.expired(); }
    // Confirms the row now (which also refreshes it); none while the lease is held.
    [[nodiscard]] std::optional<LeaseLoss> loss(std::chrono::system_clock::time_point now) const;
};

// The guard of one taken lease. Not copyable; it ends with the work it protects. Dropping
// it without `release` stops the heartbeat and deletes the own row all the same.
class SyncLease {
public:
    // For a row that was just taken: starts the heartbeat, which refreshes the row every
    // `interval` on `clock` until the guard ends or the row is found gone.
    static SyncLease start(db::Pool pool, std::int64_t company_id, std::string token,
                           std::chrono::milliseconds interval, std::shared_ptr<const util::Clock> clock);

    SyncLease(SyncLease&&) noexcept;
    SyncLease& operator=(SyncLease&&) = delete;
    SyncLease(const SyncLease&) = delete;
    SyncLease& operator=(const SyncLease&) = delete;
    ~SyncLease();

    [[nodiscard]] LeaseProbe probe() const;
    [[nodiscard]] std::optional<LeaseLoss> loss() const;
    [[nodiscard]] bool still_held() const { return !loss().has_value(); }
    // The normal end of the work: probes report the lease gone, then the row is deleted.
    void release() &&;
    void stop_heartbeat();

    [[nodiscard]] std::int64_t company_id() const;
    [[nodiscard]] const std::string& token() const;

private:
    struct Inner;
    explicit SyncLease(std::unique_ptr<Inner> inner);
    std::unique_ptr<Inner> inner_;
};

// The outcome of an acquisition that reached the database: the guard, or who holds it.
struct LeaseAttempt {
    struct Acquired {
        SyncLease lease;
    };
    struct Held {
        LeaseHolder holder;
    };
    std::variant<Acquired, Held> outcome;

    [[nodiscard]] bool acquired() const { return std::holds_alternative<Acquired>(outcome); }
    [[nodiscard]] SyncLease& lease() { return std::get<Acquired>(outcome).lease; }
    [[nodiscard]] const LeaseHolder& holder() const { return std::get<Held>(outcome).holder; }
    // Moves the guard out; only for an acquired attempt.
    [[nodiscard]] SyncLease take_lease() && { return std::move(std::get<Acquired>(outcome).lease); }
};

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, milliseconds cut off: 24 characters, so stamps compare
// as text exactly as the instants do.
[[nodiscard]] std::string format_timestamp(std::chrono::system_clock::time_point at);
// The stamp of `at` plus the lease lifetime.
[[nodiscard]] std::string expiry_after(std::chrono::system_clock::time_point at);

// Takes the company's lease for `owner`, or reports who holds it; database failures are
// error texts. The guard refreshes the row every 30 s.
util::Result<LeaseAttempt> try_acquire(const db::Pool& pool, std::int64_t company_id, const LeaseOwner& owner,
                                       std::shared_ptr<const util::Clock> clock);
util::Result<LeaseAttempt> try_acquire_with_heartbeat(const db::Pool& pool, std::int64_t company_id,
                                                      const LeaseOwner& owner, std::chrono::milliseconds interval,
                                                      std::shared_ptr<const util::Clock> clock);
// Refreshes the own row: true when exactly one row carried the token.
util::Result<bool> heartbeat_once(const db::Pool& pool, std::int64_t company_id, std::string_view token,
                                  std::chrono::system_clock::time_point now);
// None while the lease is held; every check also refreshes the row.
std::optional<LeaseLoss> check_lease(const db::Pool& pool, std::int64_t company_id, std::string_view token,
                                     std::atomic<bool>& lost, std::chrono::system_clock::time_point now);
// Deletes the row only while it still carries the token; the outcome is only logged.
void delete_own_row(const db::Pool& pool, std::int64_t company_id, std::string_view token);

}  // namespace fakton::app_state
