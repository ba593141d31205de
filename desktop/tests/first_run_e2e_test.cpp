// The first start of the window on an empty data folder, as a new user meets it: the company
// form that opens by itself, the first company added through it, and the test-environment
// warning once, never over another dialog.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/desktop_session.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// React takes a typed value only through the native setter followed by an input event.
constexpr const char* kSetValue =
    "const e = document.querySelector(arguments[0]); if (!e) return false;"
    "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, arguments[1]);"
    "e.dispatchEvent(new Event('input', {bubbles: true})); return true;";

class FirstRunWindow : public DesktopSession {
protected:
    // Nothing in the data folder: no database, no preferences.
    static void SetUpTestSuite() {
        start([](const fs::path&) {});
    }
    // The program is gone before the next suite starts one: a second start would only raise it.
    static void TearDownTestSuite() {
        const pid_t app = app_pid();
        stop();
        if (app > 0 && !eventually([&] { return ::kill(app, 0) != 0; }, 10s)) ::kill(app, SIGKILL);
    }

    static int count(const std::string& css) {
        return script("return document.querySelectorAll(arguments[0]).length;", {css}).get<int>();
    }
    static bool present(const std::string& css) { return count(css) > 0; }
    static bool click(const std::string& css) {
        return script("const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; e.click(); return true;",
                      {css}) == true;
    }
    static bool click_text(const std::string& css, const std::string& text) {
        return script("const b = [...document.querySelectorAll(arguments[0])].find(b => b.textContent.trim() === arguments[1]);"
                      "if (!b || b.disabled) return false; b.click(); return true;",
                      {css, text}) == true;
    }
    static bool type(const std::string& css, const std::string& value) { return script(kSetValue, {css, value}) == true; }
    static int toasts_with(const std::string& text) {
        return script("return [...document.querySelectorAll('[data-sonner-toast]')].filter(t => t.innerText.includes(arguments[0])).length;",
                      {text})
            .get<int>();
    }
    static bool warning_open() { return present("[data-slot=\"test-environment-warning\"]"); }
    // Stays true for the whole of `span`, sampled as a person would notice a flicker.
    static bool holds(const std::function<bool()>& condition, std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            if (!condition()) return false;
            std::this_thread::sleep_for(100ms);
        }
        return condition();
    }
};

TEST_F(FirstRunWindow, TheCompanyFormClosesForGoodOnceTheFirstCompanyIsAdded) {
    ASSERT_TRUE(eventually([] { return present("[data-view=\"company-new\"]"); }, 20s)) << "no form on the first start";
    save_screenshot("first-run-form");
    EXPECT_FALSE(warning_open()) << "the first start works in production";
    ASSERT_TRUE(type("#company-nip", "5260250274"));
    ASSERT_TRUE(type("#company-name", "Pierwsza Firma"));
    ASSERT_TRUE(type("#company-building-number", "5"));
    ASSERT_TRUE(type("#company-postal-code", "00-950"));
    ASSERT_TRUE(type("#company-city", "Warszawa"));
    // A list that answers late, as on a slow disk: a form closed before the fresh list arrives
    // meets the old, empty one and opens again.
    script("const c = window.__faktonPage.commands, read = c.listCompanies;"
           "c.listCompanies = () => new Promise(r => setTimeout(r, 1500)).then(read);");
    ASSERT_TRUE(click("[data-action=\"create-company\"]"));
    ASSERT_TRUE(eventually([] { return toasts_with("Firma została dodana") == 1; })) << driver_log();
    EXPECT_TRUE(holds([] { return !present("[data-view=\"company-new\"]"); }, 2s)) << "the empty form came back";
    EXPECT_TRUE(eventually([] {
        return script("return document.querySelector('[data-view=\"company-list\"]')?.innerText.includes('Pierwsza Firma') ?? false;") ==
               true;
    }));
    const json companies = invoke("list_companies");
    ASSERT_EQ(companies["ok"], true) << companies;
    EXPECT_EQ(companies["v"].size(), 1u);
    save_screenshot("first-run-company-added");
}

// The warning waits while another dialog is open, shows once, and stays away after the user
// has read it, however often the environment changes during this start of the page.
TEST_F(FirstRunWindow, TheTestEnvironmentWarnsOnceAndNeverOverAnotherDialog) {
    ASSERT_FALSE(warning_open());
    // Another modal dialog: the question about unsaved changes.
    script("const g = window.__faktonPage.stores.navigationGuard.getState(); g.setDirty(true); g.guardedNavigate(() => {});");
    ASSERT_TRUE(eventually([] { return present("[data-slot=\"dialog-overlay\"]"); }));
    ASSERT_EQ(invoke("switch_environment", {{"environment", "test"}})["ok"], true);
    script("window.__faktonPage.queryClient.invalidateQueries();");
    EXPECT_TRUE(holds([] { return !warning_open(); }, 2s)) << "the warning opened over the other dialog";
    ASSERT_TRUE(click_text("[role=\"dialog\"] button", "Anuluj"));
    script("window.__faktonPage.stores.navigationGuard.getState().setDirty(false);");
    ASSERT_TRUE(eventually(warning_open, 10s)) << "no warning once the other dialog closed";
    EXPECT_EQ(count("[data-slot=\"dialog-overlay\"]"), 1) << "stacked over another dialog";
    EXPECT_EQ(count("[data-slot=\"test-environment-warning\"]"), 1);
    save_screenshot("first-run-test-warning");
    ASSERT_TRUE(click_text("[data-slot=\"test-environment-warning\"] button", "Rozumiem, kontynuuj"));
    ASSERT_TRUE(eventually([] { return !warning_open(); }));

    // Back to production and to test again from the KSeF tab: read once, not asked again.
    ASSERT_TRUE(eventually([] { return click("button[aria-label=\"Ustawienia\"]"); }));
    ASSERT_TRUE(eventually([] { return click("[role=\"tab\"][data-tab=\"ksef\"]"); }));
    for (const char* environment : {"production", "test"}) {
        ASSERT_TRUE(eventually([&] { return click(std::string("button[data-environment=\"") + environment + "\"]"); }))
            << environment;
        ASSERT_TRUE(eventually([&] { return invoke("get_current_environment")["v"] == environment; })) << environment;
        ASSERT_TRUE(eventually([&] {
            return script("return document.querySelector('button[data-environment=\"' + arguments[0] + '\"]')?.getAttribute('aria-pressed');",
                          {environment}) == "true";
        }));
    }
    EXPECT_TRUE(holds([] { return !warning_open(); }, 2s)) << "asked again in the same start";
    ASSERT_EQ(invoke("switch_environment", {{"environment", "production"}})["ok"], true);
}

}  // namespace
}  // namespace fakton::e2e
