/*
 * Launches the desktop program that sits in the tray program's own folder and follows it to its
 * end. open works under the gate's mutex: it refuses a click within three seconds of the last
 * successful launch, finds the program, starts it and records the time, then hands the child's PID
 * to a detached thread running report. A failure goes to the log, and a missing systemd-run leads
 * to a direct start.
 */
#include "tray/open_app.hpp"

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <pthread.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "daemon_link/spawn.hpp"
#include "records/enum_codes.hpp"
#include "util/log.hpp"

namespace fakton::tray {
namespace fs = std::filesystem;
namespace {

auto logger() { return util::log::get(kOpenLogTarget); }

std::expected<fs::path, std::error_code> proc_self_exe() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(error);
    return path;
}

bool through_systemd_now() {
    // systemd sets INVOCATION_ID for the processes of its units, and their children inherit it.
    const char* id = std::getenv("INVOCATION_ID");
    return id != nullptr && *id != '\0';
}

// reap is off because report collects the child itself with waitpid.
std::expected<daemon_link::SpawnedChild, std::error_code> start(const LaunchCommand& cmd) {
    return daemon_link::spawn_child(cmd.program, cmd.args,
                                    {.new_session = false, .new_process_group = true, .reap = false,
                                     .search_path = cmd.search_path});
}

}  // namespace

std::string debug_form(const Launch& launch) { return "Binary(" + records::quote_text(launch.binary.string()) + ")"; }

LaunchCommand command(const Launch& launch, bool through_systemd) {
    if (!through_systemd) return {.program = launch.binary, .args = {}, .search_path = false};
    // A scope of its own takes the window out of this unit's control group, so stopping the unit
    // does not close it; "--" ends systemd-run's options before the path.
    return {.program = "systemd-run",
            .args = {"--user", "--scope", "--collect", "--quiet", "--", launch.binary.string()},
            .search_path = true};
}

std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return fmt::format("kod {}", WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return fmt::format("sygnał {}", WTERMSIG(wait_status));
    return fmt::format("stan {}", wait_status);
}

void open(OpenGate& gate) { open(gate, {}); }

void open(OpenGate& gate, const OpenSeams& seams) {
    const auto clock = seams.clock ? seams.clock : util::real_clock();
    // Held until the child has started, so a second click waits here and then finds the time of
    // the first.
    std::unique_lock lock(gate.mutex);
    const auto now = clock->steady_now();
    if (gate.last && now - *gate.last < kOpenGateTime) {
        logger()->info("Otwórz Fakton: pomijam, GUI właśnie się uruchamia");
        return;
    }
    auto own = seams.own_executable ? seams.own_executable() : proc_self_exe();
    if (!own) {
        logger()->error("Otwórz Fakton: nie znam ścieżki binarki ikony: {}", own.error().message());
        return;
    }
    fs::path tray_path = *own;
    std::error_code error;
    // Links are resolved so that the search happens in the folder of the real program; when that
    // fails, the path as read is used.
    if (auto resolved = fs::canonical(tray_path, error); !error) {
        tray_path = resolved;
    } else {
        logger()->warn("Otwórz Fakton: nie rozwinę ścieżki {}: {}", tray_path.string(), error.message());
    }
    const fs::path candidate = tray_path.parent_path() / kDesktopProgram;
    if (!tray_path.has_parent_path() || !fs::is_regular_file(candidate, error)) {
        logger()->error("Otwórz Fakton: brak {} obok {}", kDesktopProgram, tray_path.string());
        return;
    }
    const Launch launch{.binary = candidate};
    bool systemd = through_systemd_now();
    logger()->info("Otwórz Fakton: {}, przez systemd-run: {}", debug_form(launch), systemd);
    auto child = start(command(launch, systemd));
    // Only a missing systemd-run is retried directly; other start errors are logged below.
    if (!child && systemd && child.error() == std::errc::no_such_file_or_directory) {
        logger()->warn("Otwórz Fakton: brak systemd-run ({}), uruchamiam GUI wprost; zatrzymanie pracy w tle "
                       "zamknie okno",
                       child.error().message());
        systemd = false;
        child = start(command(launch, false));
    }
    if (!child) {
        logger()->error("Otwórz Fakton: nie udało się uruchomić {}: {}", debug_form(launch), child.error().message());
        return;
    }
    // Set on success alone, so a failed launch can be tried again at once.
    gate.last = now;
    lock.unlock();
    const std::uint32_t pid = child->pid;
    try {
        std::thread([launch, systemd, pid] {
            // Linux allows 15 characters for a thread name, which this one fills.
            pthread_setname_np(pthread_self(), "fakton-tray-ope");
            report(launch, systemd, pid);
        }).detach();
    } catch (const std::system_error& e) {
        logger()->warn("Otwórz Fakton: brak wątku czekającego na proces: {}", e.what());
    }
}

void report(const Launch& launch, bool through_systemd, std::uint32_t pid) {
    int status = 0;
    pid_t waited = -1;
    // waitpid is repeated when a signal interrupts it.
    do {
        waited = ::waitpid(static_cast<pid_t>(pid), &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        logger()->warn("Otwórz Fakton: {}: {}", debug_form(launch), std::generic_category().message(errno));
        return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    // Through systemd-run the status may be its own or the program's, hence the wording.
    if (through_systemd)
        logger()->error("Otwórz Fakton: GUI albo systemd-run zakończyło się błędem: {}; jeśli okno się nie "
                        "pokazało, systemd-run nie utworzył zakresu (systemctl --user status, journalctl --user)",
                        exit_status_text(status));
    else
        logger()->warn("Otwórz Fakton: GUI zakończyło się błędem: {}", exit_status_text(status));
}

}  // namespace fakton::tray
