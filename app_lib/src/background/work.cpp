/*
 * Runs the background tasks as threads under one stop signal and carries work requests to the loop
 * that waits for them. A request is first merged into the pending scopes and then wakes the
 * waiter, which can take both scopes at once and merge back what it puts off. The mutexes of the
 * requests are locked one at a time, never nested. Each thread shares its record with the handle,
 * so a task can go on after the handle is gone.
 */
#include "background/work.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>

#include <spdlog/spdlog.h>

#include "util/log.hpp"

namespace fakton::background {
namespace {

constexpr std::string_view log_target = "app_lib::background";

}  // namespace

// ---------------------------------------------------------------- Scope

bool Scope::covers(std::int64_t company_id) const {
    switch (kind_) {
        case Kind::None: return false;
        case Kind::All: return true;
        case Kind::Companies: return ids_.contains(company_id);
    }
    return false;
}

void Scope::merge(const Scope& added) {
    // Leaving on None keeps an empty scope from turning into Companies with no ids. Companies {3}
    // merged with {5} gives {3, 5}; merged with All it becomes All and drops its ids.
    if (kind_ == Kind::All || added.kind_ == Kind::None) return;
    if (added.kind_ == Kind::All) {
        *this = all();
        return;
    }
    kind_ = Kind::Companies;
    ids_.insert(added.ids_.begin(), added.ids_.end());
}

std::vector<std::int64_t> Scope::missing_from(const std::vector<std::int64_t>& listed) const {
    std::vector<std::int64_t> missing;
    if (kind_ != Kind::Companies) return missing;
    for (auto id : ids_)
        if (std::find(listed.begin(), listed.end(), id) == listed.end()) missing.push_back(id);
    return missing;
}

// ---------------------------------------------------------------- WorkRequests

namespace {
Scope one_or_all(std::optional<std::int64_t> company_id) {
    return company_id ? Scope::companies({*company_id}) : Scope::all();
}
}  // namespace

void WorkRequests::request_sync(std::optional<std::int64_t> company_id) {
    {
        std::lock_guard lock(pending_mutex_);
        pending_.sync.merge(one_or_all(company_id));
    }
    {
        std::lock_guard lock(announced_mutex_);
        if (company_id)
            announced_.erase(*company_id);
        else
            announced_.clear();
    }
    wake();
}

void WorkRequests::request_queue(std::optional<std::int64_t> company_id) {
    {
        std::lock_guard lock(pending_mutex_);
        pending_.queue.merge(one_or_all(company_id));
    }
    wake();
}

PendingWork WorkRequests::take_pending() {
    std::lock_guard lock(pending_mutex_);
    return std::exchange(pending_, PendingWork{});
}

void WorkRequests::defer(const PendingWork& work) {
    // Merged, not assigned, because new requests may have arrived since take_pending. A wake-up
    // here would make the loop's next wait return at once.
    std::lock_guard lock(pending_mutex_);
    pending_.sync.merge(work.sync);
    pending_.queue.merge(work.queue);
}

void WorkRequests::wake() {
    std::lock_guard lock(wake_mutex_);
    // With no one waiting, a single flag is kept: several wakes before the next wait end just that
    // one wait, and their scopes are merged in `pending_` anyway.
    if (waiter_)
        waiter_->request_stop();
    else
        permit_ = true;
}

void WorkRequests::wait(std::chrono::milliseconds timeout, const std::stop_token& stop) {
    std::stop_source woken;
    {
        std::lock_guard lock(wake_mutex_);
        // Taking the permit and registering the waiter happen under one lock, so no wake can fall
        // between them and be lost.
        if (std::exchange(permit_, false)) return;
        // The copy shares its stop state with `woken`, so stopping it from wake() ends the sleep
        // below.
        waiter_ = woken;
    }
    {
        // The stop signal ends the wait as a request does.
        std::stop_callback on_stop(stop, [&woken] { woken.request_stop(); });
        // A deadline too far to represent: wait in long slices until woken.
        constexpr std::chrono::milliseconds slice = std::chrono::hours(24 * 365);
        if (timeout > slice) {
            while (clock_->sleep_for(slice, woken.get_token())) {
            }
        } else {
            (void)clock_->sleep_for(timeout, woken.get_token());
        }
    }
    // A wake landing between the end of the sleep and this lock leaves no permit, but its request
    // is already pending for the caller's next take_pending.
    std::lock_guard lock(wake_mutex_);
    waiter_.reset();
}

bool WorkRequests::announce_deferral(std::int64_t company_id) {
    std::lock_guard lock(announced_mutex_);
    return announced_.insert(company_id).second;
}

bool WorkRequests::take_deferral_announced(std::int64_t company_id) {
    std::lock_guard lock(announced_mutex_);
    return announced_.erase(company_id) > 0;
}

void WorkRequests::retain_deferral_announced(const std::set<std::int64_t>& company_ids) {
    std::lock_guard lock(announced_mutex_);
    std::erase_if(announced_, [&](std::int64_t id) { return !company_ids.contains(id); });
}

// ---------------------------------------------------------------- BackgroundWork

struct BackgroundWork::Running {
    std::string name;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

BackgroundWork::BackgroundWork(std::vector<Task> tasks, std::shared_ptr<WorkRequests> requests,
                               const std::shared_ptr<const util::Clock>& clock)
    : requests_(std::move(requests)) {
    for (auto& task : tasks) {
        auto running = std::make_shared<Running>();
        running->name = task.name;
        running_.push_back(running);
        Stop stop(stop_.get_token(), clock);
        running->thread = std::thread([running, body = std::move(task.body), stop]() mutable {
            // An exception leaving a thread's function would end the whole process through
            // std::terminate.
            try {
                body(stop);
            } catch (const std::exception& e) {
                util::log::get(log_target)
                    ->error("Zadanie w tle {} zakończyło się błędem: {}", running->name, e.what());
            } catch (...) {
                util::log::get(log_target)->error("Zadanie w tle {} zakończyło się nieznanym błędem", running->name);
            }
            std::lock_guard lock(running->mutex);
            running->done = true;
            running->ended.notify_all();
        });
    }
}

BackgroundWork::~BackgroundWork() {
    // On a moved-from handle this does nothing: the stop source has no state and the task list is
    // empty.
    stop_.request_stop();
    for (auto& running : running_) {
        if (!running || !running->thread.joinable()) continue;
        bool done = false;
        {
            std::lock_guard lock(running->mutex);
            done = running->done;
        }
        // A task still in a step is left to finish on its own; it owns what it uses.
        if (done)
            running->thread.join();
        else
            running->thread.detach();
    }
}

bool BackgroundWork::stop(std::chrono::milliseconds grace) && {
    stop_.request_stop();
    // One deadline serves all tasks: with a grace of 5 s and a first task ending after 3 s, the
    // others have 2 s left.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    bool all_ended = true;
    for (auto& running : running_) {
        std::unique_lock lock(running->mutex);
        // The predicate is also checked once the deadline has passed, so a task already done
        // counts as ended even with no time left. Threads are not joined here; the destructor
        // joins or detaches them.
        if (!running->ended.wait_until(lock, deadline, [&] { return running->done; })) all_ended = false;
    }
    return all_ended;
}

}  // namespace fakton::background
