/*
 * Runs a background thread that blocks on inotify events for the data directory and calls
 * check_pending_action when one names the pending-action file. A single read can return several
 * events; they are folded into one flag, so a batch leads to at most one check. The thread ends
 * when set-up or reading fails, or when the watch on the directory is gone.
 */
#include "startup/pending_action_watcher.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

#include "core_events/sinks.hpp"
#include "startup/pending_action.hpp"
#include "util/log.hpp"

namespace fakton::startup {

void start_pending_action_watcher(std::shared_ptr<core_events::WindowEmitter> window, std::filesystem::path data_dir) {
    // The detached thread outlives this call, so it owns the path and a share of the window
    // instead of referring to the parameters.
    std::thread([window = std::move(window), data_dir = std::move(data_dir)] {
        auto logger = util::log::get("app_lib::startup::pending_action");
        const int fd = inotify_init1(IN_CLOEXEC);
        if (fd < 0) {
            logger->error("Nie udało się utworzyć file watchera: {}", std::system_category().message(errno));
            return;
        }
        // Creation, writing and renames onto a name: the writer's final rename arrives as
        // IN_MOVED_TO, so a half-written file is never read.
        if (inotify_add_watch(fd, data_dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO) < 0) {
            logger->error("Nie udało się obserwować katalogu danych: {}", std::system_category().message(errno));
            ::close(fd);
            return;
        }
        logger->info("File watcher uruchomiony na {}", data_dir.string());
        // Aligned because the bytes are read as inotify_event. There is room for 16 events with
        // names of the greatest length; a buffer too small for the next event would make read
        // fail.
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        bool watching = true;
        while (watching) {
            const ssize_t length = ::read(fd, buffer, sizeof buffer);
            if (length < 0) {
                // A signal interrupted the wait; the watch is intact.
                if (errno == EINTR) continue;
                logger->warn("File watcher error: {}", std::system_category().message(errno));
                break;
            }
            bool due = false;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                // Events vary in length: a 16-byte header, then `len` bytes of zero-padded name.
                // "pending_action.json" with its terminator takes 20 bytes, padded to 32, so the
                // next event starts 48 bytes on.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // The kernel sends IN_IGNORED unasked once the watch is gone. The rest of the
                // batch is still handled, and a due check still runs, before the loop ends.
                if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) watching = false;
                if (event->mask & IN_Q_OVERFLOW) {
                    logger->warn("File watcher error: {}", "przepełniona kolejka powiadomień");
                    // Events were dropped, and the pending-action file may have been among them,
                    // so the check runs anyway.
                    due = true;
                }
                if (event->len > 0 && std::string_view(event->name) == kPendingActionFile) due = true;
            }
            if (due && window) check_pending_action(*window, data_dir);
        }
        logger->warn("File watcher zakończył pracę — {} nie będzie wykrywany w czasie rzeczywistym", kPendingActionFile);
        ::close(fd);
    }).detach();
}

}  // namespace fakton::startup
