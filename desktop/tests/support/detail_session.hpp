#pragma once

// The invoice detail of the program's page as a person meets it: opened from the list, its
// status, its buttons and the toasts it shows.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "support/desktop_session.hpp"

namespace fakton::e2e {

// The local date `days_back` days ago, as an invoice's issue date reads.
inline std::string local_day(int days_back) {
    std::time_t now = std::time(nullptr) - static_cast<std::time_t>(days_back) * 86400;
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

class DetailSession : public DesktopSession {
protected:
    // The detail of `id` on a fresh page, as the list opens it.
    static void open_detail(std::int64_t id) {
        reload_page();
        script("window.__faktonPage.stores.shellStore.getState().openInDetail(arguments[0]);", {id});
        ASSERT_TRUE(eventually([&] {
            return script("return document.querySelector('[data-slot=\"invoice-detail\"]')?.dataset.invoiceId;") == std::to_string(id);
        }, 60s)) << driver_log().substr(0, 4000);
    }

    static std::string status_shown() {
        const nlohmann::json status = script("return document.querySelector('[data-slot=\"invoice-detail\"]')?.dataset.status ?? null;");
        return status.is_string() ? status.get<std::string>() : "";
    }

    static void click_button(const std::string& text) {
        ASSERT_TRUE(eventually([&] {
            return script("const b = [...document.querySelectorAll('button')].find(e => e.textContent.trim() === arguments[0] && !e.disabled);"
                          "if (!b) return false; b.click(); return true;",
                          {text}) == true;
        }, 60s)) << text << "\n" << script("return document.querySelector('[data-slot=\"action-bar\"]')?.textContent;");
    }

    static nlohmann::json messages() {
        return script("return window.__faktonPage.stores.notificationStore.getState().items.map(i => i.message);");
    }

    static bool toast_shown(const std::string& text, std::chrono::milliseconds limit = 30s) {
        const bool shown = eventually([&] {
            return std::ranges::any_of(messages(), [&](const nlohmann::json& m) {
                return m.get<std::string>().find(text) != std::string::npos;
            });
        }, limit);
        if (!shown) ADD_FAILURE() << "toasts: " << messages();
        return shown;
    }
};

}  // namespace fakton::e2e
