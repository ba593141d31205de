#include "app_shell/worker_pool.hpp"

#include <stop_token>

namespace fakton::app_shell {

void WorkerPool::post(std::function<void()> task) {
    // The pool has no bound and is drained only when it is destroyed, so every post is taken.
    (void)pool_.post([task = std::move(task)](std::stop_token) { task(); });
}

}  // namespace fakton::app_shell
