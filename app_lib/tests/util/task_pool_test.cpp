#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "util/task_pool.hpp"

namespace fakton::util {
namespace {

using namespace std::chrono_literals;

// A task that waits for a stop request (or `give_up`), as a post to a stalled peer does.
void wait_for_stop(const std::stop_token& stop, std::chrono::milliseconds give_up) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_for(lock, stop, give_up, [] { return false; });
}

TEST(TaskPoolTest, DrainWaitsForQuickTasksAndRunsThemAll) {
    TaskPool pool(2, 0);
    std::atomic<int> ran = 0;
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(pool.post([&](const std::stop_token&) {
            std::this_thread::sleep_for(2ms);
            ++ran;
        }));
    EXPECT_EQ(pool.drain(10s), 0u);
    EXPECT_EQ(ran.load(), 20);
    // Drained for good: nothing more is taken, and a second drain has nothing to do.
    EXPECT_FALSE(pool.post([&](const std::stop_token&) { ++ran; }));
    EXPECT_EQ(pool.drain(0ms), 0u);
    EXPECT_EQ(ran.load(), 20);
}

TEST(TaskPoolTest, PastItsLimitDrainStopsTheRunningAndDropsTheWaiting) {
    TaskPool pool(1, 0);
    std::atomic<bool> stopped = false;
    std::atomic<int> later = 0;
    ASSERT_TRUE(pool.post([&](const std::stop_token& stop) {
        wait_for_stop(stop, 60s);
        stopped = stop.stop_requested();
    }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.post([&](const std::stop_token&) { ++later; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pool.drain(100ms), 3u);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(stopped.load());  // joined: its last write is seen
    EXPECT_EQ(later.load(), 0);
}

TEST(TaskPoolTest, DrainWithinKeepsItsDeadlineWhenATaskIgnoresTheStop) {
    // A task blocked where no stop reaches it (an open on a hung mount). The pool outlives the
    // thread it lets go, as drain_within asks: it stays for the rest of the process.
    static auto* const pool = new TaskPool(1, 0);
    auto release = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(pool->post([release](const std::stop_token&) {
        while (!*release) std::this_thread::sleep_for(5ms);
    }));
    ASSERT_TRUE(pool->post([](const std::stop_token&) {}));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pool->drain_within(100ms, 200ms), 1u);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(pool->post([](const std::stop_token&) {}));
    *release = true;  // the let-go thread ends on its own; the pool stays for it
}

TEST(TaskPoolTest, TheWaitingBoundRefusesAndAThrowingTaskKeepsItsThread) {
    TaskPool pool(1, 2);
    std::atomic<bool> started = false;
    std::atomic<bool> release = false;
    std::atomic<int> ran = 0;
    ASSERT_TRUE(pool.post([&](const std::stop_token&) {
        started = true;
        while (!release) std::this_thread::sleep_for(1ms);
        throw std::runtime_error("zadanie");
    }));
    while (!started) std::this_thread::sleep_for(1ms);
    // The only thread is busy: two may wait, the third is refused.
    EXPECT_TRUE(pool.post([&](const std::stop_token&) { ++ran; }));
    EXPECT_TRUE(pool.post([&](const std::stop_token&) { ++ran; }));
    EXPECT_FALSE(pool.post([&](const std::stop_token&) { ++ran; }));
    release = true;
    // The throw ends the first task only: its thread goes on with the two waiting.
    EXPECT_EQ(pool.drain(10s), 0u);
    EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace fakton::util
