#pragma once

// A small pool of threads for the window's asynchronous commands: tasks run in arrival order
// on whichever worker is free; destroying the pool stops the workers after their current task.

#include <cstddef>
#include <functional>

#include "util/task_pool.hpp"

namespace fakton::app_shell {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads) : pool_(threads, 0) {}
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> task);

private:
    util::TaskPool pool_;
};

}  // namespace fakton::app_shell
