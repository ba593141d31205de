#pragma once

// Waiting in real time for something another process or thread does: the condition is
// checked every 50 ms until it holds or the limit passes.

#include <chrono>
#include <thread>

namespace fakton::test {

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

}  // namespace fakton::test
