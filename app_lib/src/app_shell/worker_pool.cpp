#include "app_shell/worker_pool.hpp"

#include <exception>

#include "util/log.hpp"

namespace fakton::app_shell {

WorkerPool::WorkerPool(std::size_t threads) {
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        workers_.emplace_back([this](const std::stop_token& stop) { run(stop); });
}

WorkerPool::~WorkerPool() {
    for (auto& worker : workers_) worker.request_stop();
    ready_.notify_all();
    workers_.clear();
}

void WorkerPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void WorkerPool::run(const std::stop_token& stop) {
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            if (!ready_.wait(lock, stop, [this] { return !tasks_.empty(); })) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& error) {
            // A task that throws must not take a worker with it.
            log::get("app_lib::app_shell")->error("Zadanie komendy przerwane wyjątkiem: {}", error.what());
        } catch (...) {
            log::get("app_lib::app_shell")->error("Zadanie komendy przerwane nieznanym wyjątkiem");
        }
    }
}

}  // namespace fakton::app_shell
