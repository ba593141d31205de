#pragma once

// The half of the tray program that talks to the daemon. Its loops run on threads of their
// own: the status loop polls GET /status (every 60 s, at once on a refresh), the event loop
// follows GET /events (reconnecting every 5 s), the action loop carries out the menu's actions
// one at a time in click order. What they learn goes into one shared record under a lock; after
// each change a fresh view is handed to the user-interface thread. The worker also watches the
// daemon, its parent, and ends the process when it has gone or when a loop stops.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "daemon_link/parent_watch.hpp"
#include "tray/model.hpp"

namespace fakton::tray {

inline constexpr std::string_view kWorkerLogTarget = "app_lib::tray::worker";

enum class Action { SyncNow, Shutdown };

// Unbounded first-in first-out queue from the menu (any thread) to the action loop.
class ActionQueue {
public:
    // Dropped silently once the queue is closed.
    void push(Action action);
    // The next action; none once the queue is closed and empty, or when `stop` is requested.
    std::optional<Action> pop(const std::stop_token& stop);
    void close();

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Action> actions_;
    bool closed_ = false;
};

struct WorkerTimings {
    std::chrono::milliseconds status_period{60'000};
    std::chrono::milliseconds reconnect_delay{5'000};
    std::chrono::milliseconds parent_period{5'000};
};

struct WorkerSetup {
    std::filesystem::path data_dir;
    daemon_link::ParentWatch parent;
    // Hands a view to the user-interface thread; called from the worker's threads.
    std::function<void(TrayView)> post;
    ActionQueue* actions = nullptr;
    // Ends the process with that code; in the program it does not return.
    std::function<void(int)> end;
    const date::time_zone* zone = nullptr;
    WorkerTimings timings{};
};

// The body of the worker thread: starts the loops, then waits for the parent to go (end(0)) or
// a loop to stop (end(1)). Returns only when `stop` is requested or once `end` has returned.
void worker(const WorkerSetup& setup, const std::stop_token& stop);

}  // namespace fakton::tray
