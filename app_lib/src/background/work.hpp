#pragma once

// background/ holds the work the process that hosts the background role does on its own: the
// task set with its stop signal and work requests, the company list, the NBP backfill, the
// automatic sync and send-queue loop, the recurring-invoice task and the recovery of sends left
// in 'sending'.
//
// The task set: a fixed set of threads under one stop signal, and the requests through which
// the daemon's HTTP API asks the sync loop for an immediate sync or queue pass.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}

namespace fakton::background {

struct BackgroundServices;

// What one task holds of the stop signal: it observes it at its sleeps, waits and checks.
// A running step is never cut.
class Stop {
public:
    Stop(std::stop_token token, std::shared_ptr<const util::Clock> clock)
        : token_(std::move(token)), clock_(std::move(clock)) {}

    [[nodiscard]] bool requested() const { return token_.stop_requested(); }
    // True when the stop signal came first (also when it was sent before the call).
    [[nodiscard]] bool sleep(std::chrono::milliseconds duration) const { return !clock_->sleep_for(duration, token_); }
    [[nodiscard]] const std::stop_token& token() const { return token_; }
    [[nodiscard]] const util::Clock& clock() const { return *clock_; }

private:
    std::stop_token token_;
    std::shared_ptr<const util::Clock> clock_;
};

// What a request covers: nothing, every background company, or some companies.
class Scope {
public:
    enum class Kind { None, All, Companies };

    Scope() = default;
    static Scope all() { return Scope(Kind::All, {}); }
    static Scope companies(std::set<std::int64_t> ids) { return Scope(Kind::Companies, std::move(ids)); }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::set<std::int64_t>& ids() const { return ids_; }
    [[nodiscard]] bool is_none() const { return kind_ == Kind::None; }
    [[nodiscard]] bool covers(std::int64_t company_id) const;
    void merge(const Scope& added);
    // The requested ids, ascending, that are not in `listed` (none for None and All).
    [[nodiscard]] std::vector<std::int64_t> missing_from(const std::vector<std::int64_t>& listed) const;
    bool operator==(const Scope&) const = default;

private:
    Scope(Kind kind, std::set<std::int64_t> ids) : kind_(kind), ids_(std::move(ids)) {}
    Kind kind_ = Kind::None;
    std::set<std::int64_t> ids_;
};

struct PendingWork {
    Scope sync;
    Scope queue;
};

// Pending sync and queue requests, the wake-up of the loop and the deferrals already told.
class WorkRequests {
public:
    explicit WorkRequests(std::shared_ptr<const util::Clock> clock = util::real_clock()) : clock_(std::move(clock)) {}

    // Without a company: every background company. Forgets the deferral already told for
    // it (for all), so a new deferral is told again.
    void request_sync(std::optional<std::int64_t> company_id);
    void request_queue(std::optional<std::int64_t> company_id);
    // Both scopes, leaving both None.
    PendingWork take_pending();
    // Merges work the loop put off back in, without a wake-up.
    void defer(const PendingWork& work);
    // Ends at a request (a stored one at once), after `timeout`, or at the stop signal.
    // The largest duration sets no deadline.
    void wait(std::chrono::milliseconds timeout, const std::stop_token& stop);

    // True when the company was not yet told (now it is).
    bool announce_deferral(std::int64_t company_id);
    bool take_deferral_announced(std::int64_t company_id);
    void retain_deferral_announced(const std::set<std::int64_t>& company_ids);

private:
    void wake();

    std::shared_ptr<const util::Clock> clock_;
    std::mutex announced_mutex_;
    std::set<std::int64_t> announced_;
    std::mutex pending_mutex_;
    PendingWork pending_;
    std::mutex wake_mutex_;
    bool permit_ = false;
    std::optional<std::stop_source> waiter_;
};

// The handle of the task set. Dropping it sends the stop signal and does not wait: a task
// still in a step finishes it (keeping its leases) and ends on its own.
class BackgroundWork {
public:
    struct Task {
        std::string name;
        std::function<void(Stop)> body;
    };

    // Starts the tasks in the given order, each with its own Stop on one signal.
    BackgroundWork(std::vector<Task> tasks, std::shared_ptr<WorkRequests> requests,
                   const std::shared_ptr<const util::Clock>& clock);
    BackgroundWork(BackgroundWork&&) noexcept = default;
    BackgroundWork& operator=(BackgroundWork&&) = delete;
    ~BackgroundWork();

    [[nodiscard]] const std::shared_ptr<WorkRequests>& requests() const { return requests_; }
    // Sends the stop signal and waits for the tasks in start order up to one shared deadline
    // `grace` away; true when every task ended within it (a task that failed counts as ended).
    bool stop(std::chrono::milliseconds grace) &&;

private:
    struct Running;
    std::stop_source stop_;
    std::shared_ptr<WorkRequests> requests_;
    std::vector<std::shared_ptr<Running>> running_;
};

// The five tasks of the host, in this order: recovery of sends left in 'sending', NBP rate
// backfill, automatic sync and send-queue loop, recurring invoices, whitelist start-up pass.
BackgroundWork spawn_background_work(const std::shared_ptr<app_state::AppState>& state,
                                     const std::shared_ptr<core_events::EventSink>& sink);
// The same over the operations given, which the host may share with work it runs itself.
BackgroundWork spawn_background_work(const std::shared_ptr<app_state::AppState>& state,
                                     const std::shared_ptr<core_events::EventSink>& sink,
                                     const std::shared_ptr<const BackgroundServices>& services);

}  // namespace fakton::background
