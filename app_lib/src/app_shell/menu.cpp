/*
 * Holds the application menu as constant tables and answers two questions about it: which texts
 * and switches the background section shows for a daemon state, and which page event a chosen item
 * sends. An item's id links the tables to menu_event_for, which searches the same sections that
 * menu_sections hands out. Items without an event there yield nothing, so their action is up to
 * the caller.
 */
#include "app_shell/menu.hpp"

#include <array>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "daemon/host.hpp"

namespace fakton::app_shell {
namespace {

// An item with an empty id; menu_event_for turns that id away at once, so a separator never
// matches.
constexpr MenuItem separator{};

constexpr std::array app_items{
    MenuItem{"about", "O programie Fakton", "", ""},
    separator,
    MenuItem{"open_terms", "Regulamin", "", ""},
    MenuItem{"open_privacy", "Polityka prywatności", "", ""},
    separator,
    MenuItem{"quit", "Zakończ", "<Primary>q", ""},
};
constexpr std::array edit_items{
    MenuItem{"undo", "Cofnij", "<Primary>z", ""},
    MenuItem{"redo", "Ponów", "<Primary><Shift>z", ""},
    separator,
    MenuItem{"cut", "Wytnij", "<Primary>x", ""},
    MenuItem{"copy", "Kopiuj", "<Primary>c", ""},
    MenuItem{"paste", "Wklej", "<Primary>v", ""},
    MenuItem{"select_all", "Zaznacz wszystko", "<Primary>a", ""},
};
// The last text of an item is the event that menu_event_for returns for its id.
constexpr std::array view_items{
    MenuItem{"zoom_in", "Powiększ czcionki", "<Primary>equal", "view:zoom-in"},
    MenuItem{"zoom_out", "Pomniejsz czcionki", "<Primary>minus", "view:zoom-out"},
    separator,
    MenuItem{"zoom_reset", "Resetuj rozmiar", "<Primary>0", "view:zoom-reset"},
    separator,
    MenuItem{"toggle_theme", "Przełącz motyw", "<Primary><Shift>d", "action:toggle-theme"},
};
constexpr std::array nav_items{
    MenuItem{"nav_dashboard", "Dashboard", "<Primary>1", "nav:dashboard"},
    MenuItem{"nav_invoices", "Faktury", "<Primary>2", "nav:invoices"},
    MenuItem{"nav_contractors", "Kontrahenci", "<Primary>3", "nav:contractors"},
    MenuItem{"nav_bank_accounts", "Konta bankowe", "<Primary>4", "nav:bank-accounts"},
    MenuItem{"nav_settings", "Ustawienia", "<Primary>5", "nav:settings"},
    separator,
    MenuItem{"new_invoice", "Nowa faktura", "<Primary>n", "action:new-invoice"},
    MenuItem{"sync_ksef", "Synchronizuj KSeF", "<Primary><Shift>s", "action:sync-ksef"},
};
// The first label repeats the text that background_menu_labels gives for the Starting state;
// change the two together. The ids of start and stop carry events, while daemon_settings has an
// empty one because menu_event_for handles it by name.
constexpr std::array background_items{
    MenuItem{"daemon_status", "Stan: łączenie z procesem pracy w tle", "", "", false},
    separator,
    MenuItem{"daemon_start", "Uruchom", "", "action:daemon-start", false},
    MenuItem{"daemon_stop", "Zatrzymaj", "", "action:daemon-stop", false},
    separator,
    MenuItem{"daemon_settings", "Ustawienia pracy w tle…", "", ""},
};
// None of these has an event, so menu_event_for returns nothing for them.
constexpr std::array window_items{
    MenuItem{"minimize", "Minimalizuj", "<Primary>m", ""},
    MenuItem{"maximize", "Maksymalizuj", "", ""},
    separator,
    MenuItem{"reset_window_size", "Resetuj rozmiar okna", "", ""},
    separator,
    MenuItem{"close_window", "Zamknij okno", "<Primary>w", ""},
};

constexpr std::array sections{
    MenuSection{"Fakton", app_items},
    MenuSection{"Edycja", edit_items},
    MenuSection{"Widok", view_items},
    MenuSection{"Nawigacja", nav_items},
    MenuSection{"Praca w tle", background_items},
    MenuSection{"Okno", window_items},
};

}  // namespace

// The span refers to constant static data and stays valid for the whole run.
std::span<const MenuSection> menu_sections() { return sections; }

BackgroundMenuLabels background_menu_labels(const daemon::HostState& state) {
    using daemon::HostState;
    // Picks the labels at compile time for each type the state can hold. The two flags are never
    // both true, and both are false while stopping. The final else takes every type not named
    // before it, so a newly added state would silently show the switched-off text unless it gets
    // its own branch. A Running state with pid 42, version 1.2 and hosted false reads "Stan:
    // działa (PID 42, wersja 1.2, proces samodzielny)".
    return std::visit(
        [](const auto& now) -> BackgroundMenuLabels {
            using Now = std::decay_t<decltype(now)>;
            if constexpr (std::is_same_v<Now, HostState::Starting>)
                return {"Stan: łączenie z procesem pracy w tle", false, true};
            else if constexpr (std::is_same_v<Now, HostState::Running>)
                return {fmt::format("Stan: działa (PID {}, wersja {}{})", now.pid, now.version,
                                    now.hosted ? "" : ", proces samodzielny"),
                        false, true};
            else if constexpr (std::is_same_v<Now, HostState::Disconnected>)
                return {"Stan: rozłączony, ponawianie", false, true};
            else if constexpr (std::is_same_v<Now, HostState::Stopping>)
                return {"Stan: zatrzymywanie", false, false};
            else if constexpr (std::is_same_v<Now, HostState::Stopped>)
                return {"Stan: zatrzymany, pracę w tle wykonuje aplikacja", true, false};
            else if constexpr (std::is_same_v<Now, HostState::Unavailable>)
                return {"Stan: niedostępny, pracę w tle wykonuje aplikacja", true, false};
            else
                return {"Stan: wyłączony (tryb awaryjny), pracę w tle wykonuje aplikacja", false, false};
        },
        state.state);
}

std::optional<MenuEvent> menu_event_for(std::string_view item_id) {
    if (item_id.empty()) return std::nullopt;
    // Must come before the search, which would skip this item for its empty event. It shares
    // nav:settings with nav_settings but adds "ksef" as the payload, where other items send null.
    if (item_id == "daemon_settings") return MenuEvent{"nav:settings", "ksef"};
    for (const auto& section : sections)
        for (const auto& item : section.items)
            if (item.id == item_id && !item.event.empty()) return MenuEvent{item.event, nullptr};
    return std::nullopt;
}

}  // namespace fakton::app_shell
