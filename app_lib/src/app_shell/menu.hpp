#pragma once

// The application menu's own items and what a click on each sends to the page. The menu only
// names events; the page does the work.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fakton::daemon {
struct HostState;
}

namespace fakton::app_shell {

struct MenuItem {
    std::string_view id;
    std::string_view label;
    std::string_view accelerator;  // GTK notation, empty for none
    std::string_view event;        // empty for an item handled by the shell itself
    bool enabled = true;           // as built; the background items follow the host later
};

struct MenuSection {
    std::string_view title;
    std::span<const MenuItem> items;  // an item with an empty id is a separator
};

std::span<const MenuSection> menu_sections();

struct MenuEvent {
    std::string_view name;
    nlohmann::json payload;
};

// The "Praca w tle" items that follow the host's state.
struct BackgroundMenuLabels {
    std::string status;
    bool start_enabled = false;
    bool stop_enabled = false;
    bool operator==(const BackgroundMenuLabels&) const = default;
};
BackgroundMenuLabels background_menu_labels(const daemon::HostState& state);

// The page event of a clicked item, or none for items the shell handles (reset of the window
// size, the legal pages) and unknown ids.
std::optional<MenuEvent> menu_event_for(std::string_view item_id);

}  // namespace fakton::app_shell
