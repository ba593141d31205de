/*
 * Runs queued tasks on threads that are started on demand and ended by a drain. post puts a task
 * in the queue and wakes a worker; run takes tasks out and keeps the count of running ones, which
 * the drains watch to learn when the pool is idle. The queue, the count, the closed flag and the
 * thread list are guarded by mutex_, while drain_mutex_ is taken before it and held through the
 * joining.
 */
#include "util/task_pool.hpp"

#include <exception>

#include "util/log.hpp"

namespace fakton::util {

TaskPool::TaskPool(std::size_t threads, std::size_t max_waiting)
    : threads_(threads == 0 ? 1 : threads), max_waiting_(max_waiting) {}

TaskPool::~TaskPool() { drain(std::chrono::milliseconds::zero()); }

bool TaskPool::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || (max_waiting_ != 0 && waiting_.size() >= max_waiting_)) return false;
        waiting_.push_back(std::move(task));
        // A thread is added only when the idle ones cannot cover the queue. With one worker busy,
        // a first waiting task gives 1 > 1 - 1 and starts a second thread; with that worker idle,
        // 1 > 1 - 0 is false.
        if (workers_.size() < threads_ && waiting_.size() > workers_.size() - running_)
            workers_.emplace_back([this](const std::stop_token& stop) { run(stop); });
    }
    ready_.notify_one();
    return true;
}

// Must not be called from a task of this pool, which would then have to join its own thread.
std::size_t TaskPool::drain(std::chrono::milliseconds limit) {
    std::lock_guard joining(drain_mutex_);
    std::deque<Task> dropped;
    std::vector<std::jthread> workers;
    {
        std::unique_lock lock(mutex_);
        closed_ = true;
        idle_.wait_for(lock, limit, [this] { return waiting_.empty() && running_ == 0; });
        // Swapped out so that the dropped tasks are destroyed after mutex_ is released; a
        // destructor that calls post then cannot deadlock.
        dropped.swap(waiting_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.request_stop();
    ready_.notify_all();
    // Has to happen outside mutex_, which a worker needs once more after its task to lower
    // running_.
    workers.clear();  // joins
    return dropped.size();
}

std::size_t TaskPool::drain_within(std::chrono::milliseconds limit, std::chrono::milliseconds grace) {
    std::lock_guard joining(drain_mutex_);
    std::deque<Task> dropped;
    std::vector<std::jthread> workers;
    bool stuck = false;
    {
        std::unique_lock lock(mutex_);
        closed_ = true;
        idle_.wait_for(lock, limit, [this] { return waiting_.empty() && running_ == 0; });
        dropped.swap(waiting_);
        workers.swap(workers_);
        for (auto& worker : workers) worker.request_stop();
        ready_.notify_all();
        stuck = !idle_.wait_for(lock, grace, [this] { return running_ == 0; });
    }
    if (stuck) {
        util::log::get("app_lib::util")->warn("Zadanie w tle nie zakończyło się w terminie; program kończy się bez niego");
        // Every worker is let go, not just the stuck one. Each may still lock mutex_ afterwards,
        // which is why the pool has to outlive them.
        for (auto& worker : workers) worker.detach();
    }
    workers.clear();  // joins what is left
    return dropped.size();
}

void TaskPool::run(const std::stop_token& stop) {
    while (true) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            if (!ready_.wait(lock, stop, [this] { return !waiting_.empty(); })) return;
            task = std::move(waiting_.front());
            waiting_.pop_front();
            // Counted under the same lock that removes the task, so a drain cannot see an empty
            // queue and a zero count while a task is about to start.
            ++running_;
        }
        try {
            task(stop);
        } catch (const std::exception& error) {
            // A task that throws must not take its thread with it.
            util::log::get("app_lib::util")->error("Zadanie w tle przerwane wyjątkiem: {}", error.what());
        } catch (...) {
            util::log::get("app_lib::util")->error("Zadanie w tle przerwane nieznanym wyjątkiem");
        }
        task = nullptr;  // what it holds goes before the pool is told it is idle
        std::lock_guard lock(mutex_);
        --running_;
        if (waiting_.empty() && running_ == 0) idle_.notify_all();
    }
}

}  // namespace fakton::util
