#pragma once

// Start-up preparation shared by the desktop program and the daemon: open the environment's
// database, send back to draft the queued corrections that name no corrected invoice, choose
// the active company and build the shared state with those notices parked in it.

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "ksef/returned_to_draft.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}

namespace fakton::db {
class Pool;
}

namespace fakton::startup_fixups {

inline constexpr std::string_view kQueueCheckLabel = "Sprawdzenie kolejki wysyłki przy starcie";

// Every issued invoice (not a pro-forma) in the ready-to-send queue that is a correction
// without a link to what it corrects goes back to draft with the reason stored; the
// documents moved, in id order. Never fails: problems are logged.
std::vector<ksef::ReturnedToDraft> return_unlinked_queued_corrections(const db::Pool& pool);

util::Result<std::shared_ptr<app_state::AppState>> prepare(std::filesystem::path data_dir,
                                                           std::string_view process_name,
                                                           records::KsefEnvironment environment);

// The exit checkpoint of the write-ahead log ("GUI, wyjście", at most 5 s); without a state
// (the start never reached the database) only a warning.
void checkpoint_database_on_exit(const std::shared_ptr<app_state::AppState>& state);

// One info line about the graphic session (XDG_SESSION_TYPE, WAYLAND_DISPLAY, GDK_BACKEND).
void log_display_env();

}  // namespace fakton::startup_fixups
