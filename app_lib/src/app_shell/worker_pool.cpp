#include "app_shell/worker_pool.hpp"

#include <chrono>
#include <stop_token>

namespace fakton::app_shell {

void WorkerPool::post(std::function<void()> task) {
    // The pool has no bound and is drained only by finish or when it is destroyed, so every post
    // before that is taken.
    (void)pool_.post([task = std::move(task)](const std::stop_token&) { task(); });
}

void WorkerPool::finish() { (void)pool_.drain(std::chrono::milliseconds::zero()); }

}  // namespace fakton::app_shell
