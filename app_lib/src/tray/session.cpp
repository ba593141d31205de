/*
 * Tells from two environment variables whether there is a graphical display, with the decision
 * kept apart from the reading so that it works on plain values.
 */
#include "tray/session.hpp"

#include <cstdlib>

namespace fakton::tray {
namespace {

// An unset variable and an empty one stay distinct here; graphical_session counts both as no
// display.
std::optional<std::string_view> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

}  // namespace

bool graphical_session(bool required, std::optional<std::string_view> display,
                       std::optional<std::string_view> wayland_display) {
    if (!required) return true;
    return (display && !display->empty()) || (wayland_display && !wayland_display->empty());
}

bool graphical_session_here(bool required) {
    return graphical_session(required, variable("DISPLAY"), variable("WAYLAND_DISPLAY"));
}

}  // namespace fakton::tray
