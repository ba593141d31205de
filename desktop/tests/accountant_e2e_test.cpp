// The window as an accountant meets it, on a desktop with no PDF viewer: a euro draft saved
// while NBP is down and finalised once it answers, every page's text in Polish form, a PDF
// download that ends in a notice naming its folder, and the program's own question held back
// while a form is being typed in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json_record.hpp"
#include "support/e2e_files.hpp"
#include "support/invoice_request.hpp"
#include "support/page_session.hpp"

namespace fakton::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string day_before_today() {
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::year_month_day day{today - std::chrono::days(1)};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                  static_cast<unsigned>(day.day()));
    return text;
}

class AccountantWindow : public PageSession {
protected:
    static void SetUpTestSuite() {
        dialog_queue = fs::temp_directory_path() / ("fakton-accountant-dialogs-" + std::to_string(::getpid()));
        // NOLINTNEXTLINE(concurrency-mt-unsafe): set for the program the suite starts; no other thread reads the environment
        ::setenv("FAKTON_DIALOG_QUEUE", dialog_queue.c_str(), 1);
        pdf_viewer = false;
        start([](const fs::path& dir) {
            seed_company(dir,
                         "INSERT INTO contractors (id, name, nip, tax_id_type, tax_id_value, city, street, "
                         "building_number, postal_code, country_code, company_id) VALUES (5, 'Klient sp. z o.o.', "
                         "'1234563218', 'NIP', '1234563218', 'Kraków', 'Rynek', '1', '30-001', 'PL', 1);");
        });
        add_default_bank_account();
    }
    static void TearDownTestSuite() {
        stop();
        pdf_viewer = true;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): set for the program the suite starts; no other thread reads the environment
        ::unsetenv("FAKTON_DIALOG_QUEUE");
        fs::remove(dialog_queue);
    }
    static inline fs::path dialog_queue;

    static std::string sql(const std::string& query) { return sqlite_text(data_dir / "fakton-production.db", query); }

    static void open_page(const std::string& page) {
        click_css("nav button[data-page=\"" + page + "\"]");
        ASSERT_TRUE(eventually([&] {
            return script("return document.querySelector('nav button[aria-current=\"page\"]')?.dataset.page ?? null;") == page;
        }));
    }
    static void open_editor() {
        reload_page();
        open_page("invoices");
        ASSERT_TRUE(eventually([] { return present("[data-slot=\"invoices-page\"]"); }, 15s));
        click_button("Nowa faktura");
        ASSERT_TRUE(eventually([] { return present("#invoice-editor"); }, 15s)) << driver_log();
        ASSERT_TRUE(eventually([] { return value_of("#invoice_number") != ""; })) << "no number";
        ASSERT_TRUE(eventually([] { return script("return document.querySelectorAll('#contractor_id option').length > 1;") == true; }));
    }
    static void open_detail(std::int64_t id) {
        reload_page();
        script("window.__faktonPage.stores.shellStore.getState().openInDetail(arguments[0]);", {id});
        ASSERT_TRUE(eventually([&] {
            return script("return document.querySelector('[data-slot=\"invoice-detail\"]')?.dataset.invoiceId;") == std::to_string(id);
        }, 15s));
    }
    // Clicks the save and passes the reminder about a missing due date.
    static void save_editor() {
        click_css("#editor-submit");
        if (eventually([] { return script("return document.body.innerText.includes('Zapisać bez terminu płatności?');") == true; }, 3s))
            click_button("Zapisz mimo to");
    }
    static std::vector<std::string> errors_noticed() {
        std::vector<std::string> errors;
        for (const auto& entry : notices())
            if (entry.starts_with("error:")) errors.push_back(entry);
        return errors;
    }
    static std::string body_text() {
        const json text = script("return document.body.innerText;");
        return text.is_string() ? text.get<std::string>() : std::string();
    }
};

// NBP answers 503: the euro draft is saved without a rate, marked as waiting for it; once NBP
// answers, finalising takes NBP's rate.
TEST_F(AccountantWindow, AEuroDraftIsSavedWhileNbpIsDownAndFinalisedOnceItAnswers) {
    nbp->go_down(503);
    open_editor();
    click_css("#contractor_id option[value='5']");
    type("#line-0-name", "Doradztwo");
    type("#line-0-price", "100");
    ASSERT_TRUE(eventually([] { return present("#currency_code option[value='EUR']"); }));
    choose("#currency_code", "EUR");
    ASSERT_TRUE(eventually([] { return present("#rate-pending"); })) << body_text().substr(0, 2000);
    script("document.getElementById('section-rate').scrollIntoView({block: 'center'});");
    EXPECT_NE(text_at("#rate-pending").find("szkic zapisze się bez kursu"), std::string::npos) << text_at("#rate-pending");
    save_screenshot("accountant-euro-rate-pending");
    const std::string before = sql("SELECT COUNT(*) FROM invoices");
    save_editor();
    ASSERT_TRUE(eventually([&] { return sql("SELECT COUNT(*) FROM invoices") != before; }, 20s))
        << json(notices()).dump() << body_text().substr(0, 1500);
    const std::string id = sql("SELECT max(id) FROM invoices");
    EXPECT_EQ(sql("SELECT currency_code || '|' || ksef_status || '|' || (exchange_rate IS NULL) FROM invoices WHERE id = " + id),
              "EUR|draft|1");
    for (const auto& entry : notices()) EXPECT_EQ(entry.find("Faktura walutowa wymaga"), std::string::npos) << entry;

    open_detail(std::stoll(id));
    ASSERT_TRUE(eventually([] { return present("[data-rate=\"pending\"]"); })) << body_text().substr(0, 2000);
    save_screenshot("accountant-euro-draft-detail");

    // Finalising is what asks for the rate: refused while NBP is still down.
    const json refused = invoke("finalize_invoice", {{"invoiceId", std::stoll(id)}});
    ASSERT_EQ(refused["ok"], false) << refused;
    EXPECT_NE(refused["e"].dump().find("nie ma jeszcze kursu wymiany"), std::string::npos) << refused;

    // The check of the certificate follows the rate's: the queue needs an offline one.
    sql("INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, valid_to) "
        "VALUES (1, 'S1', 'offline', 'active', '2099-01-01 00:00:00');");
    const std::string published = day_before_today();
    nbp->come_back();
    nbp->script(std::vector<test::NbpReply>(8, test::NbpReply::rate("EUR", published, 4.2134, "250/A/NBP/2026")));
    const json finalized = invoke("finalize_invoice", {{"invoiceId", std::stoll(id)}});
    ASSERT_EQ(finalized["ok"], true) << finalized;
    EXPECT_EQ(sql("SELECT ksef_status FROM invoices WHERE id = " + id), "ready_to_send");
    EXPECT_EQ(sql("SELECT exchange_rate || '|' || exchange_rate_date || '|' || exchange_rate_table_no FROM invoices WHERE id = " + id),
              "4.2134|" + published + "|250/A/NBP/2026");
}

// Every page and settings tab, a detail with additional subjects and a rate, and the editor:
// no element names of the invoice schema and no ISO dates in what the user reads.
TEST_F(AccountantWindow, EveryPageSpeaksPolishForms) {
    auto request = test::issued_invoice_request("Klient sp. z o.o.", "2026-03-02");
    json payload = records::to_json_value(request);
    payload["currency_code"] = "EUR";
    payload["exchange_rate_info"] = {{"rate", 4.25}, {"date", "2026-02-27"}, {"table_no", "040/A/NBP/2026"}};
    payload["vat_exchange_rate"] = 4.25;
    payload["additional_subjects"] = json::array({{{"name", "Odbiorca wewnętrzny"}, {"tax_id_type", "NIP"},
                                                   {"tax_id_value", "5260250274"}, {"country_code", "PL"},
                                                   {"city", "Gdańsk"}, {"rola", 2}}});
    nbp->script(std::vector<test::NbpReply>(4, test::NbpReply::rate("EUR", "2026-02-27", 4.25, "040/A/NBP/2026")));
    const json made = invoke("create_invoice", {{"payload", payload}});
    ASSERT_EQ(made["ok"], true) << made;
    const auto id = made["v"]["invoice"]["id"].get<std::int64_t>();
    const json schedule = invoke("create_recurring_from_invoice",
                                 {{"invoiceId", id},
                                  {"params", {{"name", "Abonament"}, {"interval_type", "monthly"}, {"day_of_month", 4},
                                              {"day_of_week", 1}, {"prefer_business_day", false}, {"mode", "ready_to_send"},
                                              {"payment_days", 14}}}});
    ASSERT_EQ(schedule["ok"], true) << schedule;

    const std::regex raw(R"(P_\d|Podmiot\d|OpisRachunku|IDWew|_CORRECTING|\(production\)|\b\d{4}-\d{2}-\d{2}\b)");
    const auto scan = [&](const std::string& where) {
        // What a page loads comes in a moment after it is drawn.
        std::string text;
        eventually([&] {
            const std::string now = body_text();
            const bool settled = now == text && !now.empty();
            text = now;
            return settled;
        }, 5s);
        std::smatch found;
        if (std::regex_search(text, found, raw)) {
            const auto at = static_cast<std::size_t>(found.position(0));
            ADD_FAILURE() << where << ": \"" << found.str(0) << "\" in …" << text.substr(at > 80 ? at - 80 : 0, 200) << "…";
        }
    };

    reload_page();
    for (const char* page : {"dashboard", "invoices", "proformas", "contractors", "products", "bank-accounts", "recurring"}) {
        open_page(page);
        scan(page);
    }
    // The forms of the master-data pages, opened blank.
    for (const auto& [page, toggle] : std::vector<std::pair<std::string, std::string>>{
             {"contractors", "#contractors-toggle"}, {"products", "#products-toggle"}, {"bank-accounts", "#bank-accounts-toggle"}}) {
        open_page(page);
        if (eventually([&] { return present(toggle); }, 3s)) click_css(toggle);
        scan(page + " form");
    }
    open_page("recurring");
    ASSERT_TRUE(eventually([] { return body_text().find("Abonament") != std::string::npos; }));
    save_screenshot("accountant-recurring-list");
    scan("recurring list");

    click_css("button[aria-label=\"Ustawienia\"]");
    for (const char* tab : {"companies", "invoices", "ksef", "email", "appearance", "attachments", "integrations", "cli",
                            "export", "privacy"}) {
        const std::string selector = std::string("[data-tab=\"") + tab + "\"]";
        ASSERT_TRUE(eventually([&] { return present(selector); })) << tab;
        click_css(selector);
        scan(std::string("settings ") + tab);
    }
    // The company's own form with its panels, the two unit identifiers typed wrong so that
    // their refusals show too.
    click_css("[data-tab=\"companies\"]");
    click_css("[data-action=\"edit-company\"]");
    ASSERT_TRUE(eventually([] { return present("#company-unit-idwew") && present("#company-context-idwew"); }));
    type("#company-unit-idwew", "12345");
    type("#company-context-idwew", "1234563218-00001");
    ASSERT_TRUE(eventually([] { return body_text().find("musi zaczynać się od NIP firmy (5260250274)") != std::string::npos; }))
        << body_text().substr(0, 3000);
    script("document.querySelector('[data-panel=\"unit-filter\"]').scrollIntoView({block: 'start'});");
    save_screenshot("accountant-company-unit-panels");
    scan("settings company form");

    open_detail(id);
    ASSERT_TRUE(eventually([] { return body_text().find("Odbiorca wewnętrzny") != std::string::npos; }));
    EXPECT_NE(body_text().find("27.02.2026"), std::string::npos);
    save_screenshot("accountant-detail-subjects-rate");
    scan("invoice detail");

    open_editor();
    choose("#currency_code", "EUR");
    ASSERT_TRUE(eventually([] { return present("#section-rate"); }));
    scan("editor");

    // A rate typed with fewer decimals has the detail's four once its field is left.
    type("#exchange_rate", "4,25");
    type("#vat_exchange_rate", "4,3");
    click_css("#exchange_rate_table_no");
    EXPECT_TRUE(eventually([] { return value_of("#exchange_rate") == "4,2500"; })) << value_of("#exchange_rate");
    EXPECT_TRUE(eventually([] { return value_of("#vat_exchange_rate") == "4,3000"; })) << value_of("#vat_exchange_rate");
    script("document.getElementById('section-rate').scrollIntoView({block: 'center'});");
    save_screenshot("accountant-editor-rates");
}

// No PDF viewer on the desktop: the download is saved and the notice names its folder; no error.
// The toast then stays under a menu opened over it.
TEST_F(AccountantWindow, APdfDownloadWithoutAViewerNamesTheFolder) {
    const json made = invoke("create_invoice", {{"payload", records::to_json_value(test::issued_invoice_request("Klient sp. z o.o.", "2026-03-02"))}});
    ASSERT_EQ(made["ok"], true) << made;
    open_detail(made["v"]["invoice"]["id"].get<std::int64_t>());
    const fs::path folder = home->path() / "Pobrane";
    fs::create_directories(folder);
    const fs::path saved = folder / "faktura.pdf";
    write_dialog_answers(dialog_queue, {saved.string()});
    clear_notices();
    const auto opened_before = opener->opened().size();
    script("document.querySelector('[data-slot=\"format-menu\"]').dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, button: 0}));");
    ASSERT_TRUE(eventually([] { return present("[data-format=\"pdf-pl\"] [role=\"menuitem\"]"); }));
    script("document.querySelector('[data-format=\"pdf-pl\"] [role=\"menuitem\"]').click();");
    const std::string expected = "info:Zapisano plik faktura.pdf w folderze " + folder.string() +
                                 ". W systemie nie ma programu do otwierania plików PDF, więc otwórz plik z tego folderu.";
    EXPECT_TRUE(notice(expected)) << json(notices()).dump();
    EXPECT_TRUE(eventually([&] { return fs::exists(saved) && fs::file_size(saved) > 1000; }));
    EXPECT_EQ(errors_noticed(), std::vector<std::string>{});
    EXPECT_EQ(opener->opened().size(), opened_before);
    save_screenshot("accountant-pdf-without-viewer");

    // "Więcej" opens upward over the corner the notice sits in: it is drawn over the notice, each
    // entry being what lies under its middle.
    // A toast of its own, so the check does not hang on the notice's time on screen.
    script("window.__faktonPage.notify.info('Zapisano plik faktura.pdf w folderze Pobrane.', {duration: 60000});");
    ASSERT_TRUE(eventually([] { return present("[data-sonner-toast][data-mounted=\"true\"]"); }));
    script("document.querySelector('[data-slot=\"more-menu\"]').click();");
    ASSERT_TRUE(eventually([] { return present("[data-radix-popper-content-wrapper] button"); }));
    ASSERT_TRUE(present("[data-sonner-toast]"));
    const json covered = script(
        "return [...document.querySelectorAll('[data-radix-popper-content-wrapper] button')].filter(item => {"
        "  const r = item.getBoundingClientRect(); const x = r.left + r.width / 2, y = r.top + r.height / 2;"
        "  return !item.contains(document.elementFromPoint(x, y));"
        "}).map(item => item.textContent.trim());");
    EXPECT_EQ(covered, json::array()) << covered;
    // The two overlap, or the check above proves nothing.
    EXPECT_EQ(script("const t = document.querySelector('[data-sonner-toast]').getBoundingClientRect();"
                     "const m = document.querySelector('[data-radix-popper-content-wrapper]').getBoundingClientRect();"
                     "return t.left < m.right && m.left < t.right && t.top < m.bottom && m.top < t.bottom;"),
              true);
    save_screenshot("accountant-menu-over-toast");
    press_escape();
}

// An editor just opened, before its first key, is a form at work: the question waits until
// the editor is left.
TEST_F(AccountantWindow, TheBackgroundQuestionWaitsForAnEditorJustOpened) {
    ASSERT_EQ(invoke("background_prompt_status")["v"]["show"], true);
    open_editor();
    script("document.activeElement?.blur();");
    script("window.__FAKTON_EVENT__('ksef:background-sync-done', arguments[0]);",
           {json{{"company_id", 1}, {"authenticated", true}, {"new_invoices", 1}, {"updated_invoices", 0},
                 {"failures", json::array()}, {"aborted", nullptr}, {"requested", false}}
                .dump()});
    EXPECT_FALSE(eventually([] { return present("[data-slot=\"background-prompt\"]"); }, 4s));
    save_screenshot("accountant-editor-opened-no-question");
    click_button("Anuluj");
    ASSERT_TRUE(eventually([] { return !present("#invoice-editor"); }, 15s));
    EXPECT_TRUE(eventually([] { return present("[data-slot=\"background-prompt\"]"); }, 10s));
    // Unanswered: the next case asks the question afresh.
    reload_page();
}

// The question about background work comes after the first synchronisation; while the editor is
// being typed in it waits, and nothing under the pointer moves. Once the form is left it shows.
TEST_F(AccountantWindow, TheBackgroundQuestionWaitsWhileTheEditorIsTyped) {
    ASSERT_EQ(invoke("background_prompt_status")["v"]["show"], true);
    open_editor();
    click_css("#contractor_id option[value='5']");
    click_css("#line-0-name");
    type("#line-0-name", "Usługa");
    const std::string layout =
        "return ['#line-0-name', '#line-0-price', '#invoice_number', '#editor-submit'].map(s => {"
        "  const r = document.querySelector(s).getBoundingClientRect(); return [s, r.left, r.top]; });";
    const json before = script(layout);
    script("window.__FAKTON_EVENT__('ksef:background-sync-done', arguments[0]);",
           {json{{"company_id", 1}, {"authenticated", true}, {"new_invoices", 2}, {"updated_invoices", 0},
                 {"failures", json::array()}, {"aborted", nullptr}, {"requested", false}}
                .dump()});
    // Long enough for the question to have come on today's code.
    EXPECT_FALSE(eventually([] { return present("[data-slot=\"background-prompt\"]"); }, 4s));
    EXPECT_EQ(script("return document.activeElement?.id ?? null;"), "line-0-name");
    command("/element/" + css("#line-0-name") + "/value", {{"text", " doradcza"}});
    EXPECT_EQ(value_of("#line-0-name"), "Usługa doradcza");
    EXPECT_EQ(script(layout), before);
    EXPECT_FALSE(present("[data-slot=\"background-prompt\"]"));
    save_screenshot("accountant-typing-no-question");

    // Saved and left: the question comes.
    type("#line-0-price", "10");
    save_editor();
    ASSERT_TRUE(eventually([] { return !present("#invoice-editor"); }, 15s)) << json(notices()).dump();
    ASSERT_TRUE(eventually([] { return present("[data-slot=\"background-prompt\"]"); }, 10s));
    save_screenshot("accountant-background-question");
    click_button("Tylko gdy Fakton jest otwarta");
    EXPECT_TRUE(eventually([] { return !present("[data-slot=\"background-prompt\"]"); }));
}

// A contractor refused for a mistyped NIP: the refusal goes as soon as the NIP is corrected.
TEST_F(AccountantWindow, ACorrectedNipTakesTheRefusalAway) {
    reload_page();
    open_page("contractors");
    click_css("#contractors-toggle");
    type("#contractor-tax-id-value", "1234563219");
    type("#contractor-name", "Hurtownia Zielony Kłos");
    type("#contractor-postal-code", "00-950");
    type("#contractor-city", "Warszawa");
    type("#contractor-street", "Polna");
    type("#contractor-building-number", "3");
    click_css("#contractor-submit");
    ASSERT_TRUE(eventually([] { return text_at("#contractor-form [role=\"alert\"]").find("Niepoprawny NIP") != std::string::npos; }, 10s))
        << body_text().substr(0, 1500);
    // The last digit typed again, right this time.
    command("/element/" + css("#contractor-tax-id-value") + "/value", {{"text", "\uE003"}});
    command("/element/" + css("#contractor-tax-id-value") + "/value", {{"text", "8"}});
    EXPECT_EQ(value_of("#contractor-tax-id-value"), "1234563218");
    EXPECT_TRUE(eventually([] { return !present("#contractor-form [role=\"alert\"]"); }, 2s)) << text_at("#contractor-form");
}

}  // namespace
}  // namespace fakton::e2e
