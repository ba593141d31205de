#pragma once

// The page as the user works it through WebKitWebDriver: elements found by CSS or by a
// button's text, clicked and typed into with the driver's own input, and the notices the
// page gave, read from its notification centre.

#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "support/desktop_session.hpp"

namespace fakton::e2e {

// The key under which the driver returns a found element.
inline constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

class PageSession : public DesktopSession {
protected:
    using json = nlohmann::json;

    static std::string find(const std::string& using_, const std::string& value) {
        const json found = command("/element", {{"using", using_}, {"value", value}});
        return found.is_object() && found.contains(kElement) ? found[kElement].get<std::string>() : std::string();
    }
    static std::string css(const std::string& selector) { return find("css selector", selector); }
    // A button (or a link) whose whole text, or whose label, is `text`; one in an open dialog
    // first, as the dialog covers the rest of the page.
    static std::string button(const std::string& text) {
        const std::string match = "[self::button or self::a][normalize-space()='" + text + "' or @aria-label='" + text + "']";
        const std::string in_dialog = find("xpath", "//*[@data-slot='dialog-content']//*" + match);
        return in_dialog.empty() ? find("xpath", "//*" + match) : in_dialog;
    }
    static bool present(const std::string& selector) { return !css(selector).empty(); }

    // Toasts sit over the lower right corner (errors until closed): the user closes them first.
    static void click(const std::string& element) {
        ASSERT_FALSE(element.empty()) << "no such element";
        script("window.__faktonPage.notify.dismiss();");
        eventually([] { return !present("[data-sonner-toast]"); }, 3s);
        command("/element/" + element + "/click", json::object());
    }
    static void click_css(const std::string& selector) {
        ASSERT_TRUE(eventually([&] { return present(selector); })) << selector;
        click(css(selector));
    }
    static void click_button(const std::string& text) {
        ASSERT_TRUE(eventually([&] { return !button(text).empty(); })) << text;
        click(button(text));
    }
    // Clears the field and types `text` as the user does.
    static void type(const std::string& selector, const std::string& text) {
        ASSERT_TRUE(eventually([&] { return present(selector); })) << selector;
        const std::string element = css(selector);
        // Select all and delete, as keys: the page hears the field emptied.
        command("/element/" + element + "/value", {{"text", "\uE009a\uE009\uE003"}});
        if (!text.empty()) command("/element/" + element + "/value", {{"text", text}});
    }
    static void press_escape() {
        command("/actions", {{"actions",
                              {{{"type", "key"},
                                {"id", "keyboard"},
                                {"actions", {{{"type", "keyDown"}, {"value", "\uE00C"}}, {{"type", "keyUp"}, {"value", "\uE00C"}}}}}}}});
    }
    // Picks an option of a select as the user's choice does.
    static void choose(const std::string& selector, const std::string& value) {
        script(
            "const s = document.querySelector(arguments[0]);"
            "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, arguments[1]);"
            "s.dispatchEvent(new Event('change', {bubbles: true}));",
            {selector, value});
    }
    static std::string value_of(const std::string& selector) {
        const json value = script("const e = document.querySelector(arguments[0]); return e ? e.value : null;", {selector});
        return value.is_string() ? value.get<std::string>() : std::string();
    }
    static std::string text_at(const std::string& selector) {
        const json value = script("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", {selector});
        return value.is_string() ? value.get<std::string>() : std::string();
    }
    static bool disabled(const std::string& selector) {
        return script("const e = document.querySelector(arguments[0]); return !!(e && e.disabled);", {selector}) == true;
    }
    static bool dialog_shown() { return present("[data-slot=\"dialog-overlay\"]"); }

    // Every toast also enters the notification centre: "type:message", newest first.
    static std::vector<std::string> notices() {
        const json items = script(
            "return window.__faktonPage.stores.notificationStore.getState().items.map(i => i.type + ':' + i.message);");
        return items.is_array() ? items.get<std::vector<std::string>>() : std::vector<std::string>{};
    }
    static bool notice(const std::string& entry) {
        return eventually([&] {
            for (const auto& item : notices())
                if (item == entry) return true;
            return false;
        });
    }
    static bool notice_starting(const std::string& prefix) {
        return eventually([&] {
            for (const auto& item : notices())
                if (item.starts_with(prefix)) return true;
            return false;
        });
    }
    static void clear_notices() { script("window.__faktonPage.stores.notificationStore.getState().clear();"); }

    // Rows of a query on the production database, each a list of texts (null for NULL).
    static json sql_rows(const std::string& query) {
        auto pool = db::create_pool(data_dir, records::KsefEnvironment::production);
        json rows = json::array();
        if (!pool) return rows;
        auto conn = *pool->acquire();
        SQLite::Statement statement(conn.db(), query);
        while (statement.executeStep()) {
            json row = json::array();
            for (int column = 0; column < statement.getColumnCount(); ++column)
                row.push_back(statement.getColumn(column).isNull() ? json(nullptr) : json(statement.getColumn(column).getString()));
            rows.push_back(row);
        }
        return rows;
    }
    static void sql_exec(const std::string& statement) {
        auto pool = db::create_pool(data_dir, records::KsefEnvironment::production);
        ASSERT_TRUE(pool) << pool.error();
        (*pool->acquire())->db().exec(statement);
    }
};

}  // namespace fakton::e2e
