#pragma once

// Whether a graphical desktop is there to show a tray icon on; the daemon asks it before it
// starts the tray, the tray before it opens its window toolkit.

#include <optional>
#include <string_view>

namespace fakton::tray {

// True when not required; otherwise when DISPLAY or WAYLAND_DISPLAY is set and not empty
// (values are not trimmed).
bool graphical_session(bool required, std::optional<std::string_view> display,
                       std::optional<std::string_view> wayland_display);
// The same over this process's environment.
bool graphical_session_here(bool required);

}  // namespace fakton::tray
