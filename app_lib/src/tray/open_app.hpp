#pragma once

// "Otwórz Fakton": starts the desktop program beside the tray program, directly or, inside a
// unit of the user's service manager, in a scope unit of its own through systemd-run; a gate
// against double clicks, and a thread per launch that waits for the child and logs a failed end.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/clock.hpp"

namespace fakton::tray {

inline constexpr std::string_view kOpenLogTarget = "app_lib::tray::open_app";
inline constexpr std::string_view kDesktopProgram = "fakton-app";
// A click this soon after a successful launch is taken for a double click.
inline constexpr std::chrono::seconds kOpenGateTime{3};

// How the desktop program is started: always its executable.
struct Launch {
    std::filesystem::path binary;
};
// The launch as log lines show it: Binary("…").
std::string debug_form(const Launch& launch);

struct LaunchCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    bool search_path = false;  // systemd-run is looked up in PATH
    bool operator==(const LaunchCommand&) const = default;
};
// "systemd-run --user --scope --collect --quiet -- <binary>" through systemd, else the binary
// alone; both with null standard streams in a process group of their own.
LaunchCommand command(const Launch& launch, bool through_systemd);

// The time of the last successful launch, shared by every click.
struct OpenGate {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> last;
};

// What `open` takes from the system; tests set a folder and a clock.
struct OpenSeams {
    std::function<std::expected<std::filesystem::path, std::error_code>()> own_executable;
    std::shared_ptr<const util::Clock> clock;
};

// Starts the desktop program or logs why not; returns once the child has started.
void open(OpenGate& gate);
void open(OpenGate& gate, const OpenSeams& seams);

// Waits for the launched child and logs an unsuccessful end.
void report(const Launch& launch, bool through_systemd, std::uint32_t pid);

// A wait status as logs show it: "kod 3" or "sygnał 9".
std::string exit_status_text(int wait_status);

}  // namespace fakton::tray
