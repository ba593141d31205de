#pragma once

// A fixed number of threads running posted tasks in arrival order, with a bound on the tasks
// waiting. `drain` (or the destructor) ends every thread, so no task outlives the pool's
// owner; only `drain_within` lets go of a thread that does not end in time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace fakton::util {

class TaskPool {
public:
    // A task is given the stop token of its thread: `drain` past its limit requests the stop.
    using Task = std::function<void(std::stop_token)>;

    // The threads start with the first task. `max_waiting` 0: no bound.
    TaskPool(std::size_t threads, std::size_t max_waiting);
    ~TaskPool();  // drain(0)
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // False when the task is not taken: `max_waiting` tasks wait already, or the pool is drained.
    bool post(Task task);

    // Takes no more tasks; waits up to `limit` for the waiting and running ones, then drops
    // what still waits, requests the running ones to stop and joins every thread. Returns how
    // many tasks were dropped unrun.
    std::size_t drain(std::chrono::milliseconds limit);
    // The same with a deadline it keeps: a task that has not ended `grace` after its stop was
    // requested (a call blocked in the kernel) keeps its thread, which is let go instead of
    // joined. Only for a pool that is never destroyed.
    std::size_t drain_within(std::chrono::milliseconds limit, std::chrono::milliseconds grace);

private:
    void run(const std::stop_token& stop);

    const std::size_t threads_;
    const std::size_t max_waiting_;
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::condition_variable idle_;
    std::deque<Task> waiting_;
    std::size_t running_ = 0;
    bool closed_ = false;
    std::vector<std::jthread> workers_;
    std::mutex drain_mutex_;  // one drain joins at a time
};

}  // namespace fakton::util
