// The menu's clicks as page events: names, payloads, and the items the shell keeps for itself.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "app_shell/menu.hpp"
#include "daemon/host.hpp"

namespace fakton::app_shell {
namespace {

using nlohmann::json;

// A click is looked up by item id alone, and the answer is an optional event. The last row shows
// why the payload matters: daemon_settings sends the same nav:settings as nav_settings and differs
// only in carrying "ksef".
TEST(MenuEvents, EachItemSendsItsEvent) {
    struct Case {
        const char* id;
        const char* event;
        // The nullptr rows become JSON null and "ksef" a JSON string, so the comparison below also
        // tells a missing payload from an empty text.
        json payload;
    };
    for (const Case& c : {Case{"zoom_in", "view:zoom-in", nullptr}, Case{"zoom_out", "view:zoom-out", nullptr},
                          Case{"zoom_reset", "view:zoom-reset", nullptr},
                          Case{"toggle_theme", "action:toggle-theme", nullptr},
                          Case{"nav_dashboard", "nav:dashboard", nullptr}, Case{"nav_invoices", "nav:invoices", nullptr},
                          Case{"nav_contractors", "nav:contractors", nullptr},
                          Case{"nav_bank_accounts", "nav:bank-accounts", nullptr},
                          Case{"nav_settings", "nav:settings", nullptr},
                          Case{"new_invoice", "action:new-invoice", nullptr},
                          Case{"sync_ksef", "action:sync-ksef", nullptr},
                          Case{"daemon_start", "action:daemon-start", nullptr},
                          Case{"daemon_stop", "action:daemon-stop", nullptr},
                          Case{"daemon_settings", "nav:settings", "ksef"}}) {
        auto event = menu_event_for(c.id);
        // ASSERT because the next lines dereference the optional. It ends the whole test, so rows
        // after a failing one are not tried.
        ASSERT_TRUE(event) << c.id;
        EXPECT_EQ(event->name, c.event);
        EXPECT_EQ(event->payload, c.payload) << c.id;
    }
    // These ids must give no event. The empty id belongs to the unnamed entries inside a section,
    // and nav_unknown shows that a nav_ prefix alone does not make an event.
    for (const char* own : {"reset_window_size", "open_terms", "open_privacy", "quit", "copy", "about", "", "nav_unknown"})
        EXPECT_FALSE(menu_event_for(own)) << own;
}

// menu_event_for gets nothing but the id, so two items sharing one could not send different
// events.
TEST(MenuEvents, IdsAndShortcutsAreUnique) {
    std::set<std::string_view> ids;
    std::set<std::string_view> accelerators;
    for (const auto& section : menu_sections())
        for (const auto& item : section.items) {
            // Entries without an id may repeat, as they do in the background section, so they are
            // left out of both checks.
            if (item.id.empty()) continue;
            // insert(...).second is false when the value was already in the set, which is how a
            // duplicate shows.
            EXPECT_TRUE(ids.insert(item.id).second) << item.id;
            if (!item.accelerator.empty()) {
                EXPECT_TRUE(accelerators.insert(item.accelerator).second) << item.accelerator;
            }
        }
}

// The two flags never hold together: the first is true for Stopped and Unavailable, the second for
// Starting, Running and Disconnected. Stopping and Disabled have neither, so neither action is
// offered there.
TEST(BackgroundMenu, LabelsFollowTheHostState) {
    using daemon::HostState;
    struct Case {
        HostState state;
        BackgroundMenuLabels labels;
    };
    // A Running state with hosted = false adds "proces samodzielny" after the version. The texts
    // given to Unavailable and Disabled do not appear in the label.
    const std::vector<Case> cases{
        {{HostState::Starting{}}, {"Stan: łączenie z procesem pracy w tle", false, true}},
        {{HostState::Running{.pid = 4242, .version = "0.19.1", .hosted = true}},
         {"Stan: działa (PID 4242, wersja 0.19.1)", false, true}},
        {{HostState::Running{.pid = 7, .version = "0.19.0", .hosted = false}},
         {"Stan: działa (PID 7, wersja 0.19.0, proces samodzielny)", false, true}},
        {{HostState::Disconnected{}}, {"Stan: rozłączony, ponawianie", false, true}},
        {{HostState::Stopping{}}, {"Stan: zatrzymywanie", false, false}},
        {{HostState::Stopped{}}, {"Stan: zatrzymany, pracę w tle wykonuje aplikacja", true, false}},
        {{HostState::Unavailable{"brak fakton-cli"}}, {"Stan: niedostępny, pracę w tle wykonuje aplikacja", true, false}},
        {{HostState::Disabled{"zmienna"}},
         {"Stan: wyłączony (tryb awaryjny), pracę w tle wykonuje aplikacja", false, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(background_menu_labels(c.state), c.labels) << debug_text(c.state);
}

TEST(BackgroundMenu, BuiltWithTheStartingTextAndBothActionsOff) {
    // The pointer is read after the loop, so this relies on menu_sections() giving access to
    // storage that outlives it.
    const MenuSection* background = nullptr;
    for (const auto& section : menu_sections())
        if (section.title == "Praca w tle") background = &section;
    ASSERT_NE(background, nullptr);
    std::vector<std::pair<std::string_view, bool>> items;
    for (const auto& item : background->items) items.emplace_back(item.id, item.enabled);
    // Vector equality fixes the order as well as the flags. The unnamed entries count as enabled.
    const std::vector<std::pair<std::string_view, bool>> expected{
        {"daemon_status", false}, {"", true}, {"daemon_start", false}, {"daemon_stop", false}, {"", true},
        {"daemon_settings", true}};
    EXPECT_EQ(items, expected);
    // Positions 0 and 5 are daemon_status and daemon_settings in the list above, so reordering the
    // menu means changing them here too. Comparing with the label function keeps the built text
    // and the Starting text from drifting apart.
    EXPECT_EQ(background->items[0].label, background_menu_labels({daemon::HostState::Starting{}}).status);
    EXPECT_EQ(background->items[5].label, "Ustawienia pracy w tle…");
}

}  // namespace
}  // namespace fakton::app_shell
