// The menu's clicks as page events: names, payloads, and the items the shell keeps for itself.

#include <gtest/gtest.h>

#include <set>

#include "app_shell/menu.hpp"

namespace fakton::app_shell {
namespace {

using nlohmann::json;

TEST(MenuEvents, EachItemSendsItsEvent) {
    struct Case {
        const char* id;
        const char* event;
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
        ASSERT_TRUE(event) << c.id;
        EXPECT_EQ(event->name, c.event);
        EXPECT_EQ(event->payload, c.payload) << c.id;
    }
    for (const char* own : {"reset_window_size", "open_terms", "open_privacy", "quit", "copy", "about", "", "nav_unknown"})
        EXPECT_FALSE(menu_event_for(own)) << own;
}

TEST(MenuEvents, IdsAndShortcutsAreUnique) {
    std::set<std::string_view> ids;
    std::set<std::string_view> accelerators;
    for (const auto& section : menu_sections())
        for (const auto& item : section.items) {
            if (item.id.empty()) continue;
            EXPECT_TRUE(ids.insert(item.id).second) << item.id;
            if (!item.accelerator.empty()) {
                EXPECT_TRUE(accelerators.insert(item.accelerator).second) << item.accelerator;
            }
        }
}

}  // namespace
}  // namespace fakton::app_shell
