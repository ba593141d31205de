#pragma once

// The desktop program's watcher of pending_action.json: a detached thread that follows the
// data directory (inotify, not recursive) and runs the pending-action check whenever the file
// is created, written or renamed into place.

#include <filesystem>
#include <memory>

namespace fakton::core_events {
class WindowEmitter;
}

namespace fakton::startup {

// Starts the thread and returns at once. The thread ends, with a warning, when the directory
// can no longer be watched (for example when it is removed).
void start_pending_action_watcher(std::shared_ptr<core_events::WindowEmitter> window, std::filesystem::path data_dir);

}  // namespace fakton::startup
