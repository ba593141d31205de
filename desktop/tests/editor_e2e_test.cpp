// The invoice editor in the real window, on a real database: what the user types is saved,
// the totals it shows are the stored ones, the save's dialogs, and what an edit keeps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "startup/pending_action.hpp"
#include "support/desktop_session.hpp"
#include "support/e2e_files.hpp"
#include "support/invoice_request.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

class EditorDesktop : public DesktopSession {
protected:
    static void SetUpTestSuite() {
        // File dialogs take their answers from this file.
        dialog_queue = fs::temp_directory_path() / ("fakton-editor-dialogs-" + std::to_string(::getpid()));
        // NOLINTNEXTLINE(concurrency-mt-unsafe): set for the program the suite starts; no other thread reads the environment
        ::setenv("FAKTON_DIALOG_QUEUE", dialog_queue.c_str(), 1);
        start([](const fs::path& dir) {
            seed_company(dir,
                         "INSERT INTO contractors (id, name, nip, tax_id_type, tax_id_value, city, street, "
                         "building_number, postal_code, country_code, company_id) VALUES (5, 'Klient sp. z o.o.', "
                         "'1234563218', 'NIP', '1234563218', 'Kraków', 'Rynek', '1', '30-001', 'PL', 1);"
                         // A second company to switch to while an invoice is being written.
                         "INSERT INTO company_config (id, company_name, nip, is_active, street, building_number, "
                         "postal_code, city, country_code) VALUES (2, 'Druga Firma', '7010002137', 1, 'Polna', '2', "
                         "'30-002', 'Kraków', 'PL');");
        });
        add_default_bank_account();
    }
    static void TearDownTestSuite() {
        stop();
        // NOLINTNEXTLINE(concurrency-mt-unsafe): set for the program the suite starts; no other thread reads the environment
        ::unsetenv("FAKTON_DIALOG_QUEUE");
        fs::remove(dialog_queue);
    }
    static inline fs::path dialog_queue;

    // A fresh page, as the shell draws it once it listens to the back-end.
    static void fresh_page() { reload_page(); }

    // "Nowa faktura" on the invoices page.
    static void open_editor() {
        fresh_page();
        click("nav button[data-page=\"invoices\"]");
        ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('[data-slot=\"invoices-page\"]');") == true; }, 15s));
        click_button("Nowa faktura");
        settle();
    }

    // A hand-over as the command line writes it; one the shell missed while it did not listen
    // yet is written again.
    static void hand_over(const startup::PendingAction& action, const std::string& shown) {
        fresh_page();
        bool opened = false;
        for (int attempt = 0; attempt < 15 && !opened; ++attempt) {
            ASSERT_TRUE(startup::write_pending_action(data_dir, action));
            opened = eventually([&] { return !element(shown).empty(); }, 1s);
        }
        ASSERT_TRUE(opened) << script("return document.body.innerText.slice(0, 400);").dump();
    }

    // The editor with its number and the company's lists in.
    static void settle() {
        ASSERT_TRUE(eventually([] { return !element("#invoice-editor").empty(); }, 15s)) << driver_log();
        ASSERT_TRUE(eventually([] { return script("return document.getElementById('invoice_number').value !== '';") == true; }))
            << "no number";
        ASSERT_TRUE(eventually([] { return script("return document.querySelectorAll('#contractor_id option').length > 1;") == true; }));
    }

    // The newest invoice, once one newer than `after` is stored.
    static int saved_after(int after) {
        int newest = after;
        eventually([&] {
            const json got = rows("SELECT max(id) AS id FROM invoices");
            newest = got.empty() || got[0]["id"].is_null() ? after : got[0]["id"].get<int>();
            return newest > after;
        }, 10s);
        return newest;
    }
    static int newest() {
        const json got = rows("SELECT max(id) AS id FROM invoices");
        return got.empty() || got[0]["id"].is_null() ? 0 : got[0]["id"].get<int>();
    }

    static std::string element(const std::string& css) {
        const json found = command("/element", {{"using", "css selector"}, {"value", css}});
        if (!found.contains(kElement)) return {};
        return found[kElement].get<std::string>();
    }
    static void click(const std::string& css) { ASSERT_TRUE(DesktopSession::click(css)); }
    static void type(const std::string& css, const std::string& text, bool clear = true) {
        const std::string id = element(css);
        ASSERT_FALSE(id.empty()) << css;
        if (clear) {
            // Select all and delete, as keys: the driver's own clear is not what a user can do,
            // and it leaves a field alone while the field's note about a refused key shows.
            command("/element/" + id + "/value", {{"text", "\uE009a\uE009\uE003"}});
            // The page takes the emptied field before the keys come.
            ASSERT_TRUE(eventually([&] { return value_of(css).empty(); }, 2s)) << css;
        }
        command("/element/" + id + "/value", {{"text", text}});
    }
    static std::string value_of(const std::string& css) {
        return script("const e = document.querySelector(arguments[0]); return e ? (e.value ?? e.textContent) : null;", {css})
            .get<std::string>();
    }
    static std::string text(const std::string& css) {
        const json got = script("const e = document.querySelector(arguments[0]); return e ? e.textContent : '';", {css});
        return got.is_string() ? got.get<std::string>() : "";
    }
    static bool shows(const std::string& needle) {
        return eventually([&] { return script("return document.body.innerText.includes(arguments[0]);", {needle}) == true; }, 8s);
    }
    // A small button under a tooltip that may cover it: pressed from the page.
    static void press_in(const std::string& css) {
        ASSERT_EQ(script("const b = document.querySelector(arguments[0]); if (!b) return false; b.click(); return true;", {css}), true)
            << css;
    }
    // A button by its text, pressed as a click does.
    static void click_button(const std::string& label) {
        const json pressed = script(
            "const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === arguments[0]);"
            "if (!b) return false; b.click(); return true;",
            {label});
        ASSERT_EQ(pressed, true) << label;
    }

    // Keys pressed one after another into the focused element, as the keyboard sends them.
    static void press_keys(const std::string& keys) {
        json actions = json::array();
        for (const char key : keys) {
            actions.push_back({{"type", "keyDown"}, {"value", std::string(1, key)}});
            actions.push_back({{"type", "keyUp"}, {"value", std::string(1, key)}});
        }
        command("/actions", {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}}}});
    }
    // The field focused with all its text selected, as a double click or Ctrl+A leaves it.
    static void select_all(const std::string& css) {
        ASSERT_EQ(script("const e = document.querySelector(arguments[0]); if (!e) return false; e.focus(); e.select();"
                         "return e.selectionStart === 0 && e.selectionEnd === e.value.length;",
                         {css}),
                  true)
            << css;
    }
    // A button of the open dialog, by its text.
    static void dialog_button(const std::string& label) {
        ASSERT_EQ(script("const b = [...document.querySelectorAll('[role=\"dialog\"] button, [role=\"alertdialog\"] button')]"
                         ".find(b => b.textContent.trim() === arguments[0]); if (!b) return false; b.click(); return true;",
                         {label}),
                  true)
            << label;
    }
    // A paste into the focused field, as the clipboard hands it to the page.
    static void paste(const std::string& css, const std::string& text) {
        ASSERT_EQ(script("const e = document.querySelector(arguments[0]); if (!e) return false;"
                         "const data = new DataTransfer(); data.setData('text/plain', arguments[1]);"
                         "e.dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));"
                         "return true;",
                         {css, text}),
                  true)
            << css;
    }
    static json rect_of(const std::string& css) {
        return script("const e = document.querySelector(arguments[0]); if (!e) return null;"
                      "const r = e.getBoundingClientRect(); return {left: r.left, right: r.right, top: r.top,"
                      "bottom: r.bottom, width: r.width, view: document.documentElement.clientWidth};",
                      {css});
    }
    static int active_company() {
        const json active = invoke("get_active_company");
        return active["ok"] == true && active["v"].is_object() ? active["v"]["id"].get<int>() : -1;
    }

    static std::string sql(const std::string& query) {
        const std::string cmd = std::string(kSqlite3) + "-json '" + (data_dir / "fakton-production.db").string() + "' \"" + query + "\"";
        std::string out;
        if (FILE* pipe = popen(cmd.c_str(), "r")) {
            char buffer[4096];
            while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
            pclose(pipe);
        }
        return out;
    }
    static json rows(const std::string& query) {
        const std::string out = sql(query);
        return out.empty() ? json::array() : json::parse(out);
    }
};

// An amount as the page shows it ("1 234,56 zł") read back as a number.
double shown_amount(const std::string& shown) {
    std::string plain;
    for (const char c : shown) {
        if (c >= '0' && c <= '9') plain += c;
        else if (c == ',') plain += '.';
        else if (c == '-') plain += '-';
    }
    return plain.empty() ? 0.0 : std::stod(plain);
}

TEST_F(EditorDesktop, ANewInvoiceIsSavedAndTheDueDateReminderCanBeSilenced) {
    const int before = newest();
    open_editor();
    save_screenshot("editor-new");
    click("#contractor_id option[value='5']");
    EXPECT_EQ(value_of("#contractor-name"), "Klient sp. z o.o.");
    type("#line-0-name", "Usługa programistyczna");
    type("#line-0-quantity", "3");
    type("#line-0-price", "0.333");  // two decimals at most: the third is refused
    EXPECT_EQ(value_of("#line-0-price"), "0,33");
    type("#line-0-price", "0,34");
    EXPECT_EQ(value_of("#line-0-price"), "0,34");
    EXPECT_EQ(shown_amount(text("#total-gross")), 1.25);  // 3 × 0.34 = 1.02, VAT 0.23
    // A second line counts at once and is gone with its remove button.
    click("#add-line");
    type("#line-1-name", "Dodatkowa");
    type("#line-1-price", "10");
    EXPECT_EQ(shown_amount(text("#total-gross")), 13.55);
    click("button[aria-label='Usuń pozycję 2']");
    ASSERT_TRUE(eventually([] { return script("return document.querySelectorAll('[data-line]').length;") == 1; }));
    EXPECT_EQ(shown_amount(text("#total-gross")), 1.25);

    click("#editor-submit");
    ASSERT_TRUE(shows("Zapisać bez terminu płatności?"));
    save_screenshot("editor-due-reminder");
    click("#due-reminder-dont-ask");
    click_button("Zapisz mimo to");
    ASSERT_TRUE(shows("Faktura została utworzona")) << driver_log();
    const int id = saved_after(before);
    ASSERT_GT(id, before);
    const json stored = rows("SELECT invoice_number, contractor_id, gross_total, due_date FROM invoices WHERE id = " + std::to_string(id));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["contractor_id"], 5);
    EXPECT_EQ(stored[0]["gross_total"], 1.25);
    EXPECT_EQ(rows("SELECT 1 FROM invoice_bank_accounts WHERE invoice_id = " + std::to_string(id)).size(), 1u);

    // The next editor proposes the number after that draft's. Typed again by hand, the draft's
    // number is found and only the next free one is offered: an issued number is never saved
    // twice. Told not to ask, the reminder stays away.
    open_editor();
    EXPECT_NE(value_of("#invoice_number"), stored[0]["invoice_number"].get<std::string>());
    const std::string proposed = value_of("#invoice_number");
    type("#invoice_number", stored[0]["invoice_number"].get<std::string>());
    type("#contractor-name", "Jan Kowalski");
    type("#line-0-name", "Konsultacja");
    type("#line-0-price", "100");
    click("#editor-submit");
    ASSERT_TRUE(shows("Znaleziono fakturę o tym samym numerze"));
    ASSERT_TRUE(shows("Użyj następnego: " + proposed));
    EXPECT_TRUE(element("#duplicate-save-anyway").empty());
    save_screenshot("editor-duplicate");
    click("#duplicate-use-next");
    const int second = saved_after(id);
    ASSERT_GT(second, id) << "not saved: " << text("body");
    EXPECT_FALSE(script("return document.body.innerText.includes('Zapisać bez terminu płatności?');").get<bool>());
    const json next = rows("SELECT invoice_number FROM invoices WHERE id = " + std::to_string(second));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0]["invoice_number"], stored[0]["invoice_number"]);
}

// A NIP with a wrong check digit is named at its field as the user leaves it, and the
// register is not asked about it; the line goes once the NIP is right.
TEST_F(EditorDesktop, AWrongNipIsNamedAtItsFieldAsItIsLeft) {
    open_editor();
    const std::size_t asked = company_lookup->request_targets().size();
    type("#contractor-tax-id-value", "5260250275");
    const std::string wrong = "Niepoprawny NIP: oczekiwano 10 cyfr";
    const std::string near_field =
        "return document.getElementById('contractor-tax-id-value').closest('div.flex-col')?.innerText ?? '';";
    EXPECT_EQ(script(near_field).get<std::string>().find(wrong), std::string::npos) << "before the field is left";
    // Left with Tab, as the keyboard leaves it.
    command("/element/" + element("#contractor-tax-id-value") + "/value", {{"text", "\uE004"}});
    ASSERT_TRUE(eventually([&] { return script(near_field).get<std::string>().find(wrong) != std::string::npos; }))
        << script(near_field).dump();
    save_screenshot("editor-nip-left-wrong");
    press_in("button[aria-label='Szukaj firmy po NIP']");
    EXPECT_TRUE(shows("Ten NIP ma błędną cyfrę kontrolną"));
    EXPECT_EQ(company_lookup->request_targets().size(), asked);
    type("#contractor-tax-id-value", "5260250274");
    EXPECT_TRUE(eventually([&] { return script(near_field).get<std::string>().find(wrong) == std::string::npos; }));
}

// A draft may be kept without its buyer, but the first save says so at the buyer's name and
// keeps nothing; the second keeps the draft.
TEST_F(EditorDesktop, ADraftWithoutABuyerIsToldAtSaveAndKeptOnTheSecond) {
    const int before = newest();
    open_editor();
    type("#line-0-name", "Usługa bez nabywcy");
    type("#line-0-price", "100");
    click("#editor-submit");
    ASSERT_TRUE(eventually([] { return !element("#buyer-missing-notice").empty(); }, 8s)) << text("body").substr(0, 800);
    EXPECT_NE(text("#buyer-missing-notice").find("Faktura nie ma nabywcy"), std::string::npos);
    EXPECT_EQ(newest(), before);
    save_screenshot("editor-buyer-missing");
    click("#editor-submit");
    if (shows("Zapisać bez terminu płatności?")) click_button("Zapisz mimo to");
    const int id = saved_after(before);
    ASSERT_GT(id, before) << text("body").substr(0, 800);
    EXPECT_EQ(rows("SELECT contractor_name, ksef_status FROM invoices WHERE id = " + std::to_string(id)),
              json::parse(R"([{"contractor_name": null, "ksef_status": "draft"}])"));
}

// Escape leaves a clean editor at once; with unsaved changes it asks, as the sidebar does.
TEST_F(EditorDesktop, EscapeAsksBeforeLosingChanges) {
    const auto escape = [] {
        command("/actions", {{"actions", {{{"type", "key"}, {"id", "keyboard"},
                                          {"actions", json::array({{{"type", "keyDown"}, {"value", "\uE00C"}},
                                                                   {{"type", "keyUp"}, {"value", "\uE00C"}}})}}}}});
    };
    open_editor();
    escape();
    ASSERT_TRUE(eventually([] { return element("#invoice-editor").empty(); }, 5s)) << "a clean editor stays";
    click_button("Nowa faktura");
    settle();
    type("#line-0-name", "Niezapisana pozycja");
    escape();
    ASSERT_TRUE(shows("Niezapisane zmiany"));
    EXPECT_FALSE(element("#invoice-editor").empty());
    save_screenshot("editor-escape-asks");
}

TEST_F(EditorDesktop, AReceivedDuplicateCanOnlyBeSavedAnyway) {
    const json first = invoke(
        "create_invoice",
        {{"payload",
          {{"direction", "received"}, {"invoice_type", "VAT"}, {"invoice_number", "ZAK/7/2026"}, {"issue_date", "2026-03-02"},
           {"contractor_name", "Klient sp. z o.o."}, {"contractor_nip", "1234563218"}, {"contractor_tax_id_type", "NIP"},
           {"contractor_tax_id_value", "1234563218"},
           {"line_items", json::array({{{"name", "A"}, {"quantity", 1}, {"unit_net_price", 1}, {"vat_rate", "23"}}})}}}});
    ASSERT_EQ(first["ok"], true) << first;
    const int before = newest();
    open_editor();
    click("#direction option[value='received']");
    EXPECT_EQ(value_of("#invoice_number"), "");
    type("#invoice_number", "ZAK/7/2026");
    click("#contractor_id option[value='5']");
    type("#line-0-name", "Towar");
    type("#line-0-price", "10");
    click("#editor-submit");
    ASSERT_TRUE(shows("Faktura otrzymana o numerze ZAK/7/2026 od tego kontrahenta już istnieje:"));
    EXPECT_TRUE(element("#duplicate-use-next").empty());
    click("#duplicate-save-anyway");
    EXPECT_GT(saved_after(before), before) << text("body");
    EXPECT_EQ(rows("SELECT id FROM invoices WHERE invoice_number = 'ZAK/7/2026'").size(), 2u);
}

// An edit keeps what the stored invoice has: its EUR rate, its buyer as it was when issued
// (the contractor renamed since does not reach it), and the rate is not fetched anew.
TEST_F(EditorDesktop, AnEditKeepsTheStoredRateAndBuyer) {
    nbp->script({test::NbpReply::rate("EUR", "2026-02-27", 4.3012, "040/A/NBP/2026"),
                 test::NbpReply::rate("EUR", "2026-02-27", 4.3012, "040/A/NBP/2026"),
                 test::NbpReply::rate("EUR", "2026-02-27", 4.3012, "040/A/NBP/2026")});
    const json made = invoke(
        "create_invoice",
        {{"payload",
          {{"direction", "issued"}, {"invoice_type", "VAT"}, {"invoice_number", "EUR/1/2026"}, {"issue_date", "2026-03-02"},
           {"period_start", "2026-02-01"}, {"period_end", "2026-02-28"},
           {"due_date", "2026-03-16"}, {"contractor_id", 5}, {"currency_code", "EUR"},
           {"exchange_rate_info", {{"rate", 4.25}, {"date", "2026-02-26"}, {"table_no", "039/A/NBP/2026"}}},
           {"line_items", json::array({{{"name", "Usługa"}, {"quantity", 2}, {"unit_net_price", 50}, {"vat_rate", "23"}}})}}}});
    ASSERT_EQ(made["ok"], true) << made;
    const int id = made["v"]["invoice"]["id"].get<int>();
    const json renamed = invoke("update_contractor", {{"id", 5}, {"payload", {{"name", "Nowa Nazwa SA"}, {"nip", "1234563218"},
        {"tax_id_type", "NIP"}, {"tax_id_value", "1234563218"}, {"country_code", "PL"}, {"city", "Kraków"},
        {"street", "Rynek"}, {"building_number", "1"}, {"postal_code", "30-001"}}}});
    ASSERT_EQ(renamed["ok"], true) << renamed;

    hand_over(startup::EditInvoice{id}, "#exchange_rate");
    settle();
    // The stored rate with the four decimals the detail shows it with.
    EXPECT_EQ(value_of("#exchange_rate"), "4,2500");
    EXPECT_EQ(value_of("#exchange_rate_table_no"), "039/A/NBP/2026");
    EXPECT_EQ(value_of("#contractor-name"), "Klient sp. z o.o.");
    EXPECT_EQ(shown_amount(text("#total-gross-pln")), 522.75);  // 123.00 EUR × 4.25
    save_screenshot("editor-edit-eur");
    type("#line-0-name", "Usługa poprawiona");
    click("#editor-submit");
    ASSERT_TRUE(shows("Faktura została zaktualizowana")) << text("body");
    const json stored = rows("SELECT contractor_name, exchange_rate, period_start, period_end, (SELECT name FROM invoice_line_items WHERE invoice_id = invoices.id) AS line FROM invoices WHERE id = " + std::to_string(id));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["contractor_name"], "Klient sp. z o.o.");
    EXPECT_EQ(stored[0]["exchange_rate"], 4.25);
    EXPECT_EQ(stored[0]["line"], "Usługa poprawiona");
    // The period the form has no field for goes back as it came.
    EXPECT_EQ(stored[0]["period_start"], "2026-02-01");
    EXPECT_EQ(stored[0]["period_end"], "2026-02-28");
}

// An invoice that cannot be read opens no form that could overwrite it with blanks.
TEST_F(EditorDesktop, AnUnloadableInvoiceShowsAnErrorBox) {
    hand_over(startup::EditInvoice{99999}, "#editor-load-error");
    EXPECT_TRUE(shows("Nie udało się załadować faktury do edycji."));
    EXPECT_TRUE(element("#invoice-editor").empty());
    save_screenshot("editor-load-error");
}

// For a person to look at: the editor of each type, a foreign currency, and the dark theme.
TEST_F(EditorDesktop, ScreenshotsOfEachType) {
    for (const char* type : {"ADVANCE", "MARGIN", "SETTLEMENT", "VAT_CORRECTING"}) {
        open_editor();
        click(std::string("#invoice_type option[value='") + type + "']");
        if (std::string(type) == "MARGIN") {
            EXPECT_FALSE(element("#margin_procedure_type").empty());
        }
        save_screenshot(std::string("editor-type-") + type);
    }
    open_editor();
    click("#currency_code option[value='EUR']");
    ASSERT_FALSE(element("#exchange_rate").empty());
    script("document.getElementById('section-payment').scrollIntoView();");
    save_screenshot("editor-eur");
    script("window.__faktonPage.stores.themeStore.getState().setTheme('dark');");
    type("#line-0-name", "Usługa");
    press_in("[data-line='0'] button[aria-label='Tryb brutto']");
    type("#line-0-quantity", "7");
    click("#line-0-vat option[value='8']");
    type("#line-0-gross", "0.99");
    EXPECT_FALSE(element("[data-mismatch]").empty()) << "0.99 × 7 at 8 % cannot reach 6.93";
    script("document.getElementById('section-lines').scrollIntoView();");
    save_screenshot("editor-dark-lines");
    script("window.__faktonPage.stores.themeStore.getState().setTheme('light');");
}

// A draft handed over by the command line opens the editor filled with it.
TEST_F(EditorDesktop, ADraftFromTheCommandLineFillsTheEditor) {
    auto payload = test::issued_invoice_request("Odbiorca z CLI", "2026-03-02");
    payload.line_items.front().name = "Pozycja z CLI";
    hand_over(startup::DraftInvoice{payload}, "#invoice-editor");
    EXPECT_EQ(value_of("#contractor-name"), "Odbiorca z CLI");
    EXPECT_EQ(value_of("#line-0-name"), "Pozycja z CLI");
    save_screenshot("editor-cli-draft");
}

// A draft of many lines: a long table holds in the page only the lines near its view, yet its
// totals count every line, typing stays in the line being edited when it scrolls away, Tab
// goes from the last line held to the next one, and a line is removed as in a short table.
TEST_F(EditorDesktop, ALongTableKeepsEveryLineWithOnlyThoseInViewInThePage) {
    for (const int count : {10, 1000}) {
        const auto payload = test::issued_invoice_request_of_lines("Klient sp. z o.o.", "2026-03-02", count);
        hand_over(startup::DraftInvoice{payload}, "#invoice-editor");
        ASSERT_TRUE(eventually([&] {
            return script("return Number(document.querySelector('[data-line-count]')?.dataset.lineCount ?? 0);") == count;
        }, 20s)) << count;
        settle();
        const auto held = [] { return script("return document.querySelectorAll('[data-line]').length;").get<int>(); };
        // Net: 10 + 11 + … for every line, at one unit each.
        const double net = count * 10.0 + count * (count - 1) / 2.0;
        EXPECT_EQ(shown_amount(text("#total-net")), net) << count;
        if (count == 10) {
            EXPECT_EQ(held(), 10);
        } else {
            EXPECT_LT(held(), 100);
        }

        type("#line-0-name", "Usługa", true);
        EXPECT_EQ(value_of("#line-0-name"), "Usługa");
        script("document.getElementById('section-lines').scrollIntoView();");
        save_screenshot("editor-typed-" + std::to_string(count) + "-lines");
        if (count == 10) continue;

        // The edited line scrolled far out of view stays, and takes the next keys.
        script("document.querySelector('[data-slot=\"lines-scroll\"]').scrollTop = 1e9;");
        ASSERT_TRUE(eventually([] { return !element("#line-999-name").empty(); }, 30s));
        EXPECT_EQ(value_of("#line-999-name"), "Pozycja 1000");
        EXPECT_EQ(script("return document.activeElement?.id;"), "line-0-name");
        press_keys("x");
        EXPECT_EQ(value_of("#line-0-name"), "Usługax");
        EXPECT_LT(held(), 100);

        // Tab from the last line held before the scroll reaches the next line.
        script("document.querySelector('[data-slot=\"lines-scroll\"]').scrollTop = 0;");
        ASSERT_TRUE(eventually([] { return element("#line-999-name").empty(); }, 30s));
        const int last = script("return Math.max(...[...document.querySelectorAll('[data-line]')].map(e => Number(e.dataset.line)).filter(i => i < 900));").get<int>();
        script("document.querySelector(arguments[0]).focus();", {"[data-line='" + std::to_string(last) + "'] button[aria-label^='Usuń pozycję']"});
        command("/actions", {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", {{{"type", "keyDown"}, {"value", "\uE004"}}, {{"type", "keyUp"}, {"value", "\uE004"}}}}}}}});
        EXPECT_TRUE(eventually([&] { return script("return document.activeElement?.id;") == "line-" + std::to_string(last + 1) + "-name"; }, 30s))
            << script("return document.activeElement?.outerHTML.slice(0, 200);").dump();

        // The last line removed: one line fewer, and its 1,009 zł off the net.
        script("document.querySelector('[data-slot=\"lines-scroll\"]').scrollTop = 1e9;");
        ASSERT_TRUE(eventually([] { return !element("button[aria-label='Usuń pozycję 1000']").empty(); }, 30s));
        press_in("button[aria-label='Usuń pozycję 1000']");
        EXPECT_TRUE(eventually([] {
            return script("return Number(document.querySelector('[data-line-count]')?.dataset.lineCount ?? 0);") == 999;
        }, 30s));
        EXPECT_TRUE(eventually([&] { return shown_amount(text("#total-net")) == net - 1009.0; }, 30s)) << text("#total-net");
    }
}

// What a line of a long table holds besides its values — its extra fields open, the deposit's
// "inna" with only a point typed, its gross price, its legal-basis suggestions open at the
// second one, the message under a line — is there again when the line scrolls far out of
// view and back, and goes with its line when a line before it is removed.
TEST_F(EditorDesktop, ALongTableKeepsWhatEachLineHoldsWhenItScrollsOutOfViewAndBack) {
    auto payload = test::issued_invoice_request("Klient sp. z o.o.", "2026-03-02");
    auto line = payload.line_items.front();
    payload.line_items.clear();
    for (int i = 0; i < 1000; ++i) {
        line.name = i == 7 ? "" : "Pozycja " + std::to_string(i + 1);
        payload.line_items.push_back(line);
    }
    hand_over(startup::DraftInvoice{payload}, "#invoice-editor");
    ASSERT_TRUE(eventually([] {
        return script("return Number(document.querySelector('[data-line-count]')?.dataset.lineCount ?? 0);") == 1000;
    }, 20s));
    settle();
    click("#editor-submit");
    ASSERT_TRUE(eventually([] { return text("[data-line='7'] [data-error]") == "Nazwa jest wymagana"; }, 30s));

    // A choice in a select, as the user's pick of an option gives it.
    const auto choose = [](const std::string& css, const std::string& value) {
        script("const s = document.querySelector(arguments[0]);"
               "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, arguments[1]);"
               "s.dispatchEvent(new Event('change', {bubbles: true}));",
               {css, value});
    };
    choose("#line-5-vat", "zw");
    press_in("[data-line='5'] button[aria-label='Pola dodatkowe']");
    ASSERT_TRUE(eventually([] { return !element("#line-5-deposit").empty(); }, 30s));
    choose("#line-5-deposit", "other");
    ASSERT_TRUE(eventually([] { return !element("#line-5-deposit-other").empty(); }, 30s));
    type("#line-5-deposit-other", ".", false);
    EXPECT_EQ(value_of("#line-5-deposit-other"), ",");
    press_in("[data-line='5'] button[aria-label='Tryb brutto']");
    type("#line-5-gross", "12.3");
    type("#line-5-basis", "113");
    // Arrow down: the second suggestion.
    command("/actions", {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", {{{"type", "keyDown"}, {"value", "\uE015"}}, {{"type", "keyUp"}, {"value", "\uE015"}}}}}}}});
    // What line 5 shows: deposit choice and text, gross text, suggestions with the highlighted
    // one, its extra fields; and the message of line 7.
    const auto held = [](int at) {
        return script(
            "const at = arguments[0], row = document.querySelector(`[data-line='${at}']`);"
            "if (!row) return null;"
            "const value = (id) => document.getElementById(`line-${at}-${id}`)?.value ?? null;"
            "return [value('deposit'), value('deposit-other'), value('gross'),"
            "  [...row.querySelectorAll('[role=option]')].map(o => o.textContent + (o.getAttribute('aria-selected') === 'true' ? ' *' : '')),"
            "  !!document.getElementById(`line-${at}-pkwiu`)];",
            {at});
    };
    // The gross price, left for the basis, is completed to its two decimals.
    const json shown = {"other", ",", "12,30", {"art. 113 ust. 1 ustawy o VAT", "art. 113 ust. 9 ustawy o VAT *"}, true};
    ASSERT_EQ(held(5), shown);

    // Typing goes on in another line; line 5 scrolls far out of the page and back.
    script("document.getElementById('line-0-name').focus();");
    // To the table's end, as far as a person would scroll: on a loaded machine the lines drawn
    // on the way are measured late and move the end further down, so the scroll goes again
    // until the last line is drawn. A generous wait for the rows to come.
    ASSERT_TRUE(eventually([] {
        script("document.querySelector('[data-slot=\"lines-scroll\"]').scrollTop = 1e9;");
        return element("#line-5-name").empty() && !element("#line-999-name").empty();
    }, 30s)) << script("const s = document.querySelector('[data-slot=\"lines-scroll\"]');"
                       "return {top: s.scrollTop, height: s.scrollHeight, client: s.clientHeight,"
                       " lines: [...document.querySelectorAll('[data-line]')].map(r => +r.dataset.line)};");
    script("document.querySelector('[data-slot=\"lines-scroll\"]').scrollTop = 0;");
    ASSERT_TRUE(eventually([] { return !element("#line-5-name").empty(); }, 30s));
    EXPECT_EQ(held(5), shown);
    EXPECT_EQ(text("[data-line='7'] [data-error]"), "Nazwa jest wymagana");
    script("document.getElementById('section-lines').scrollIntoView();");
    save_screenshot("editor-long-table-line-kept");
    // The open suggestions are drawn over the lines below theirs, to their last pixel.
    EXPECT_EQ(script("const o = [...document.querySelectorAll(\"[data-line='5'] [role=option]\")].pop();"
                     "const r = o.getBoundingClientRect(); return o.contains(document.elementFromPoint(r.left + 20, r.bottom - 2));"),
              true);

    // The first line removed: all of it is now line 4's, and the message line 6's.
    press_in("button[aria-label='Usuń pozycję 1']");
    ASSERT_TRUE(eventually([] {
        return script("return Number(document.querySelector('[data-line-count]')?.dataset.lineCount ?? 0);") == 999;
    }, 30s));
    EXPECT_TRUE(eventually([&] { return held(4) == shown; }, 30s)) << held(4);
    EXPECT_EQ(held(5)[3], json::array());
    EXPECT_TRUE(element("#line-5-deposit").empty());
    EXPECT_EQ(text("[data-line='6'] [data-error]"), "Nazwa jest wymagana");
    EXPECT_EQ(text("[data-line='7'] [data-error]"), "");
    // Where each drawn row stands in the whole table, for assistive technology.
    EXPECT_EQ(script("return document.querySelector('[role=table]').getAttribute('aria-rowcount');"), "1000");
    EXPECT_EQ(script("return document.querySelector(\"[data-line='4']\").getAttribute('aria-rowindex');"), "6");
}

// A euro invoice for a buyer abroad that names the company's domestic account without IBAN
// warns under the accounts; in złoty the warning is gone.
TEST_F(EditorDesktop, AForeignBuyerInEurosIsWarnedOfAnAccountWithoutIban) {
    const json account = rows("SELECT id FROM bank_accounts WHERE account_name = 'Główne'");
    ASSERT_EQ(account.size(), 1u);
    auto payload = test::issued_invoice_request("Kunde GmbH", "2026-03-02");
    payload.currency_code = "EUR";
    payload.contractor_nip.reset();
    payload.contractor_tax_id_type = "VAT_EU";
    payload.contractor_tax_id_value = "DE123456789";
    payload.contractor_country_code = "DE";
    payload.contractor_city = "Berlin";
    payload.contractor_postal_code = "10115";
    payload.bank_accounts = {db::models::CreateInvoiceBankAccountPayload{.bank_account_id = account[0]["id"].get<int>()}};
    hand_over(startup::DraftInvoice{payload}, "#invoice-editor");
    ASSERT_TRUE(eventually([] { return !element("#foreign-account-warning").empty(); }, 8s)) << text("#section-payment");
    EXPECT_EQ(text("#foreign-account-warning"),
              "Faktura w EUR dla nabywcy z zagranicy wskazuje rachunek „Główne” bez numeru IBAN — przelew z zagranicy "
              "wymaga IBAN (i kodu SWIFT). Dodaj IBAN w ustawieniach rachunku albo wybierz inny rachunek.");
    script("document.getElementById('section-payment').scrollIntoView();");
    save_screenshot("editor-foreign-account-warning");
    click("#currency_code option[value='PLN']");
    EXPECT_TRUE(eventually([] { return element("#foreign-account-warning").empty(); }, 5s));
}

// An FA(3) file picked on the invoices page opens the editor filled from it, with a warning
// when an invoice of that number is already stored.
TEST_F(EditorDesktop, AnImportedXmlFillsTheEditorAndWarnsOfTheDuplicate) {
    const json made = invoke(
        "create_invoice",
        {{"payload",
          {{"direction", "issued"}, {"invoice_type", "VAT"}, {"invoice_number", "XML/1/2026"}, {"issue_date", "2026-03-02"},
           {"due_date", "2026-03-16"}, {"contractor_id", 5},
           {"line_items", json::array({{{"name", "Usługa z pliku"}, {"quantity", 2}, {"unit_net_price", 50}, {"vat_rate", "23"}}})}}}});
    ASSERT_EQ(made["ok"], true) << made;
    const json xml = invoke("generate_invoice_xml", {{"id", made["v"]["invoice"]["id"]}});
    ASSERT_EQ(xml["ok"], true) << xml;
    const fs::path file = home->path() / "faktura.xml";
    std::ofstream(file) << xml["v"].get<std::string>();
    std::ofstream(dialog_queue, std::ios::trunc) << json(file.string()).dump() << "\n";

    fresh_page();
    click("nav button[data-page=\"invoices\"]");
    ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('[data-slot=\"invoices-page\"]');") == true; }, 15s));
    click_button("Utwórz z XML");
    ASSERT_TRUE(eventually([] { return !element("#invoice-editor").empty(); }, 15s)) << text("body");
    EXPECT_TRUE(shows("Faktura o numerze XML/1/2026 już istnieje w bazie. Sprawdź dane przed zapisem."));
    EXPECT_EQ(value_of("#invoice_number"), "XML/1/2026");
    EXPECT_EQ(value_of("#line-0-name"), "Usługa z pliku");
    EXPECT_EQ(value_of("#line-0-quantity"), "2");
    EXPECT_EQ(shown_amount(text("#total-gross")), 123.0);
    save_screenshot("editor-xml-import");
}

// A template fills the editor: its contractor once the list is in, its lines, its due date
// from the payment days, and its foreign currency fetches the first rate.
TEST_F(EditorDesktop, ATemplateFillsTheEditor) {
    nbp->script({test::NbpReply::rate("EUR", "2026-02-27", 4.3012, "040/A/NBP/2026"),
                 test::NbpReply::rate("EUR", "2026-02-27", 4.3012, "040/A/NBP/2026")});
    const json made = invoke("create_invoice_template",
                             {{"payload",
                               {{"name", "Abonament EUR"}, {"currency_code", "EUR"}, {"contractor_id", 5}, {"payment_days", 14},
                                {"invoice_type", "VAT"},
                                {"line_items", json::array({{{"name", "Abonament miesięczny"}, {"quantity", 1},
                                                             {"unit_net_price", 100}, {"vat_rate", "23"}}})}}}});
    ASSERT_EQ(made["ok"], true) << made;
    fresh_page();
    click("nav button[data-page=\"invoices\"]");
    ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('button[aria-label=\"Nowa faktura z szablonu\"]');") == true; }, 15s));
    script("const t = document.querySelector('button[aria-label=\"Nowa faktura z szablonu\"]'); t.focus();"
           "t.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));");
    ASSERT_TRUE(eventually([] { return !element("[role=menuitem]").empty(); }));
    click("[role=menuitem]");
    settle();
    const std::string listed = rows("SELECT name FROM contractors WHERE id = 5")[0]["name"].get<std::string>();
    EXPECT_TRUE(eventually([&] { return value_of("#contractor-name") == listed; })) << value_of("#contractor-name");
    EXPECT_EQ(value_of("#contractor_id"), "5");
    EXPECT_EQ(value_of("#currency_code"), "EUR");
    EXPECT_EQ(value_of("#line-0-name"), "Abonament miesięczny");
    const std::string today = script("const d = new Date(); return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');");
    const std::string due = script("const d = new Date(); d.setDate(d.getDate() + 14); return String(d.getDate()).padStart(2, '0') + '.' + String(d.getMonth() + 1).padStart(2, '0') + '.' + d.getFullYear();");
    EXPECT_EQ(value_of("#due_date"), due) << today;
    EXPECT_TRUE(eventually([] { return value_of("#exchange_rate") == "4,3012"; })) << value_of("#exchange_rate");
    save_screenshot("editor-template");
}

// The totals the editor shows are those stored, for lines whose rounding is tricky.
TEST_F(EditorDesktop, TheEditorShowsTheStoredTotals) {
    struct Line {
        const char* name;
        const char* quantity;
        const char* price;
        const char* rate;
        const char* discount;
        bool gross;
    };
    const Line lines[] = {
        {"Trzy po 0,333", "3", "0.33", "23", "", false},
        {"Rabat", "1", "100", "8", "12.5", false},
        {"Brutto", "7", "0.99", "8", "", true},
        {"Pół grosza", "1", "0.15", "23", "", false},
    };
    for (const bool margin : {false, true}) {
        open_editor();
        if (margin) {
            click("#invoice_type option[value='MARGIN']");
            click("#margin_procedure_type option[value='USED_GOODS']");
        }
        type("#contractor-name", margin ? "Marża" : "Zaokrąglenia");
        type("#invoice_number", margin ? "TOT/2" : "TOT/1");
        click("#due_date");
        type("#due_date", "31122049", false);
        for (std::size_t i = 0; i < std::size(lines); ++i) {
            if (i > 0) click("#add-line");
            const std::string at = "#line-" + std::to_string(i) + "-";
            type(at + "name", lines[i].name);
            type(at + "quantity", lines[i].quantity);
            click(at + "vat option[value='" + std::string(lines[i].rate) + "']");
            if (*lines[i].discount) type(at + "discount", lines[i].discount);
            if (lines[i].gross) {
                press_in("[data-line='" + std::to_string(i) + "'] button[aria-label='Tryb brutto']");
                type(at + "gross", lines[i].price);
            } else {
                type(at + "price", lines[i].price);
            }
        }
        save_screenshot(margin ? "editor-margin-lines" : "editor-lines");
        const double net = shown_amount(text("#total-net"));
        const double vat = shown_amount(text("#total-vat"));
        const double gross = shown_amount(text("#total-gross"));
        const int before = newest();
        click("#editor-submit");
        const int id = saved_after(before);
        ASSERT_GT(id, before) << text("body");
        const json stored = rows("SELECT net_total, vat_total, gross_total FROM invoices WHERE id = " + std::to_string(id));
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0]["net_total"], net) << margin;
        EXPECT_EQ(stored[0]["vat_total"], vat) << margin;
        EXPECT_EQ(stored[0]["gross_total"], gross) << margin;
        if (margin) {
            EXPECT_EQ(vat, 0.0);
        } else {
            EXPECT_EQ(gross, 102.86);
        }
    }
}

// A "zw." line at the narrowest window the page is made for: the basis type and its text
// are both on screen side by side, and the text takes what is typed.
TEST_F(EditorDesktop, TheExemptionBasisIsVisibleAt1280Pixels) {
    const json before = command("/window/rect", json::object());
    const json resized = command("/window/rect", {{"width", 1280}, {"height", 800}});
    ASSERT_TRUE(eventually([] { return script("return window.outerWidth;") == 1280; }, 5s)) << resized;
    open_editor();
    type("#line-0-name", "Usługa medyczna");
    click("#line-0-vat option[value='zw']");
    ASSERT_TRUE(eventually([] { return !element("#line-0-basis").empty(); }));
    script("document.getElementById('line-0-basis').scrollIntoView({block: 'center'});");
    const json type_box = rect_of("#line-0-basis-type");
    const json text_box = rect_of("#line-0-basis");
    ASSERT_TRUE(type_box.is_object() && text_box.is_object());
    const double view = text_box["view"].get<double>();
    EXPECT_GE(type_box["left"].get<double>(), 0.0) << type_box;
    EXPECT_GE(type_box["width"].get<double>(), 120.0) << type_box;
    EXPECT_LE(text_box["right"].get<double>(), view) << text_box;
    EXPECT_GE(text_box["width"].get<double>(), 200.0) << text_box;
    EXPECT_LE(type_box["right"].get<double>(), text_box["left"].get<double>()) << type_box << text_box;
    EXPECT_EQ(type_box["top"], text_box["top"]) << "side by side";
    type("#line-0-basis", "art. 43 ust. 1 pkt 18");
    EXPECT_EQ(value_of("#line-0-basis"), "art. 43 ust. 1 pkt 18");
    save_screenshot("editor-exemption-1280");
    if (before.contains("width"))
        command("/window/rect", {{"width", before["width"]}, {"height", before["height"]}});
}

// Typing over a selection replaces it as text; a sign the field does not take leaves the
// selection for the digits after it; an impossible date stays with its message.
TEST_F(EditorDesktop, TypedTextReplacesTheSelectionAndAnImpossibleDateStays) {
    open_editor();
    type("#line-0-name", "Towar");
    type("#line-0-quantity", "1");
    // A toast on screen meanwhile (one of the test's own, so that it stays).
    script("window.__faktonPage.notify.info('Szkic zapisany.', {duration: 60000});");
    ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('[data-sonner-toast][data-mounted=\"true\"]');") == true; }));
    select_all("#line-0-quantity");
    press_keys("-5");
    EXPECT_EQ(value_of("#line-0-quantity"), "5") << "a quantity of a VAT invoice is never negative";
    // The refused minus says why beside the field.
    EXPECT_TRUE(eventually([] {
        return script("return document.querySelector('[data-slot=\"refused-key\"]')?.textContent ?? null;") ==
               "Ta wartość nie może być ujemna";
    }, 3s));
    // Where a toast and the note meet, the note is drawn over the toast: the note is moved onto
    // the toast and asked what lies under its middle (taking the pointer for that question only).
    EXPECT_EQ(script("const note = document.querySelector('[data-slot=\"refused-key\"]');"
                     "const toast = document.querySelector('[data-sonner-toast]');"
                     "if (!note || !toast) return 'missing';"
                     "note.dataset.place = note.style.left + ' ' + note.style.top;"
                     "const t = toast.getBoundingClientRect();"
                     "note.style.left = (t.left + 8) + 'px'; note.style.top = (t.top + 4) + 'px'; note.style.pointerEvents = 'auto';"
                     "const n = note.getBoundingClientRect();"
                     "const overlap = n.left < t.right && t.left < n.right && n.top < t.bottom && t.top < n.bottom;"
                     "const top = document.elementFromPoint(n.left + n.width / 2, n.top + n.height / 2);"
                     "note.style.pointerEvents = '';"
                     "return overlap ? (note.contains(top) ? 'note' : 'covered') : 'apart';"),
              json("note"));
    save_screenshot("editor-refused-note-over-toast");
    script("const note = document.querySelector('[data-slot=\"refused-key\"]'); if (note) {"
           "  const [left, top] = note.dataset.place.split(' '); note.style.left = left; note.style.top = top; }"
           "window.__faktonPage.notify.dismiss();");
    save_screenshot("editor-refused-minus");
    select_all("#line-0-quantity");
    press_keys("2,5");
    EXPECT_EQ(value_of("#line-0-quantity"), "2,5");
    type("#line-0-price", "10");
    select_all("#line-0-price");
    press_keys("12,34");
    EXPECT_EQ(value_of("#line-0-price"), "12,34");
    EXPECT_EQ(shown_amount(text("#total-net")), 30.85);  // 2.5 × 12.34
    // A pasted amount as a bank statement writes it replaces the selection.
    select_all("#line-0-price");
    paste("#line-0-price", "1\u00a0234,56 zł");
    EXPECT_EQ(value_of("#line-0-price"), "1234,56");

    select_all("#sale_date");
    press_keys("30022026");
    click("#line-0-name");
    EXPECT_EQ(value_of("#sale_date"), "30.02.2026");
    EXPECT_TRUE(shows("Nie ma takiej daty: luty 2026 ma 28 dni"));
    EXPECT_EQ(script("return document.getElementById('sale_date').getAttribute('aria-invalid');"), "true");
    save_screenshot("editor-impossible-date");
    select_all("#sale_date");
    paste("#sale_date", "2027-02-29");
    EXPECT_EQ(value_of("#sale_date"), "29.02.2027");
    EXPECT_TRUE(shows("Nie ma takiej daty: luty 2027 ma 28 dni"));
    select_all("#sale_date");
    press_keys("28022026");
    EXPECT_EQ(value_of("#sale_date"), "28.02.2026");
    EXPECT_TRUE(eventually([] { return !script("return document.body.innerText.includes('Nie ma takiej daty');").get<bool>(); }, 3s));
}

// Another company chosen while an invoice is being written: the switch waits for the answer,
// "Anuluj" keeps the form and the company, the confirmation switches and closes the editor.
// The editor's own "Anuluj" asks too.
TEST_F(EditorDesktop, ACompanySwitchWithUnsavedEditsAsksFirst) {
    ASSERT_EQ(active_company(), 1);
    open_editor();
    type("#line-0-name", "Niezapisana pozycja");
    const auto choose_second = [] {
        click("[data-slot=\"company-switcher\"]");
        ASSERT_TRUE(eventually([] { return !element("[data-slot=\"company-list\"] button[role=\"option\"]").empty(); }));
        ASSERT_EQ(script("const b = [...document.querySelectorAll('[data-slot=\"company-list\"] button[role=\"option\"]')]"
                         ".find(b => b.textContent.includes('Druga Firma')); if (!b) return false; b.click(); return true;"),
                  true);
    };
    choose_second();
    ASSERT_TRUE(shows("Niezapisane zmiany"));
    save_screenshot("editor-switch-asks");
    EXPECT_EQ(active_company(), 1);
    dialog_button("Anuluj");
    ASSERT_TRUE(eventually([] { return !script("return document.body.innerText.includes('Niezapisane zmiany');").get<bool>(); }));
    EXPECT_EQ(value_of("#line-0-name"), "Niezapisana pozycja");
    EXPECT_EQ(active_company(), 1);

    // The footer's "Anuluj" asks as well, and its own "Anuluj" keeps the form.
    ASSERT_EQ(script("const b = [...document.querySelectorAll('#invoice-editor footer button')]"
                     ".find(b => b.textContent.trim() === 'Anuluj'); if (!b) return false; b.click(); return true;"),
              true);
    ASSERT_TRUE(shows("Niezapisane zmiany"));
    EXPECT_FALSE(element("#invoice-editor").empty());
    dialog_button("Anuluj");
    ASSERT_TRUE(eventually([] { return !script("return document.body.innerText.includes('Niezapisane zmiany');").get<bool>(); }));

    choose_second();
    ASSERT_TRUE(shows("Niezapisane zmiany"));
    dialog_button("Wyjdź bez zapisywania");
    EXPECT_TRUE(eventually([] { return active_company() == 2; }));
    EXPECT_TRUE(eventually([] { return element("#invoice-editor").empty(); }, 5s)) << "the first company's form stays open";
    EXPECT_TRUE(shows("Przełączono na firmę: Druga Firma"));

    ASSERT_EQ(invoke("switch_company", {{"companyId", 1}})["ok"], true);
    fresh_page();
}

// An error toast closes by itself after its reading time, above the editor's footer, and the
// notification centre keeps it unread.
TEST_F(EditorDesktop, AnErrorToastClosesItselfAboveTheFooterAndStaysInTheCentre) {
    open_editor();
    script("window.__faktonPage.stores.notificationStore.getState().clear();");
    const std::string message = "Nie udało się otworzyć przeglądarki. Odwiedź ręcznie: https://example.invalid";
    script("window.__FAKTON_EVENT__('notification:error', JSON.stringify(arguments[0]));", {message});
    ASSERT_TRUE(eventually([] { return !element("[data-sonner-toast][data-type=\"error\"]").empty(); }, 5s));
    // The toast slides in from below the window's edge: its place is the one it comes to rest at.
    json toast;
    json footer;
    const bool above = eventually([&] {
        toast = rect_of("[data-sonner-toast][data-type=\"error\"]");
        footer = rect_of("#invoice-editor footer");
        return toast.is_object() && footer.is_object() && toast["bottom"].get<double>() <= footer["top"].get<double>();
    }, 3s);
    EXPECT_TRUE(above) << toast << footer;
    save_screenshot("editor-error-toast");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([] { return element("[data-sonner-toast][data-type=\"error\"]").empty(); }, 25s))
        << "the error toast stays";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5s) << "closed before it could be read";
    EXPECT_EQ(script("return document.querySelector('[aria-label^=\"Notyfikacje\"]')?.getAttribute('aria-label');"),
              "Notyfikacje (1 nieprzeczytanych)");
}

// A hand-over the command line left while the window was closed is taken when the window first
// gets the focus, which is after "app:ready": the shell already listens then, so it opens the
// editor without being written again.
class EditorHandOverAtStart : public DesktopSession {
protected:
    static void SetUpTestSuite() {
        start([](const fs::path& dir) {
            seed_company(dir);
            ASSERT_TRUE(startup::write_pending_action(dir, startup::EditInvoice{99999}));
        });
    }
    static void TearDownTestSuite() { stop(); }
};

TEST_F(EditorHandOverAtStart, OpensTheEditorOnTheFirstStart) {
    EXPECT_TRUE(eventually([] { return script("return !!document.querySelector('#editor-load-error');") == true; }, 15s))
        << script("return document.body.innerText.slice(0, 400);").dump();
    EXPECT_FALSE(fs::exists(data_dir / "pending_action.json"));
}

}  // namespace
}  // namespace fakton::e2e
