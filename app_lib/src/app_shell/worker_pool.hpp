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
    // Takes no more tasks, drops those still waiting, lets the running ones end and joins the
    // workers. A program ends its workers so before it returns from main: at exit the statics
    // made after the pool (the record tables, OpenSSL) go first, while a task may still use them.
    void finish();

private:
    util::TaskPool pool_;
};

}  // namespace fakton::app_shell
