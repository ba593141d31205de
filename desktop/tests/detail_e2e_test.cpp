// The invoice detail of fakton-app driven through WebKitWebDriver against a real database and
// the fake KSeF: a draft sent with its live steps, the accepted box and the UPO saved byte for
// byte; the past-date question; a rejection and its retry; a status poll that fails after
// KSeF took the document; finalising without the offline certificate; the missing UPO found
// again; downloads through the dialog queue; a stored verification link that is not a web
// address; the send-queue blocker banners and the number-clash notice.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/invoices/create.hpp"
#include "db/pool.hpp"
#include "nbp/rates.hpp"
#include "support/command.hpp"
#include "support/detail_session.hpp"
#include "support/e2e_files.hpp"
#include "support/invoice_request.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives one running program through its page while the fake KSeF supplies the answers and SQL
// reads or changes the same database file. The suite's set-up seeds six drafts, and the tests
// share them in the order written: the first has today_draft accepted, which later tests need for
// its number and UPO, and the failed poll leaves stuck_draft "sending" for the retry after it.
// Actions in the page run on their own time, so results are waited for with eventually or
// toast_shown. A test run alone may lack the state it builds on.
class DesktopDetail : public DetailSession {
protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps two runs at the same time from reading each other's
        // answers. The path has to be in the environment before start(), because a child process
        // gets its copy of the environment when it is created.
        dialog_queue = fs::temp_directory_path() / ("fakton-detail-dialogs-" + std::to_string(::getpid()));
        // NOLINTNEXTLINE(concurrency-mt-unsafe): set for the program the suite starts; no other thread reads the environment
        ::setenv("FAKTON_DIALOG_QUEUE", dialog_queue.c_str(), 1);
        start([](const fs::path& dir) {
            db_path = dir / "fakton-production.db";
            const db::Pool pool = seed_company(dir);
            nbp::NbpRates rates(nbp::NbpSettings{.base_address = std::nullopt});
            // The lambda returns a value, so it can't use ASSERT, which returns void. A failed
            // creation is recorded by EXPECT and gives id 0, which the tests then use as it is.
            const auto make = [&](const std::string& buyer, const std::string& date) {
                auto made = commands::invoices::create_invoice_core(pool, rates, 1, test::issued_invoice_request(buyer, date));
                EXPECT_TRUE(made) << made.error();
                return made ? made->invoice.invoice.id : 0;
            };
            // The argument of local_day is the number of days back. Drafts dated today are sent
            // without a question, while those one and three days old bring up the past-date
            // dialog, with "1 dzień temu" and "3 dni temu" in its text.
            today_draft = make("Klient sp. z o.o.", local_day(0));
            yesterday_draft = make("Odbiorca S.A.", local_day(1));
            rejected_draft = make("Trzeci sp. z o.o.", local_day(0));
            stuck_draft = make("Czwarty sp. z o.o.", local_day(0));
            older_draft = make("Piąty sp. z o.o.", local_day(3));
            closing_draft = make("Szósty sp. z o.o.", local_day(0));
        });
        // The token goes in through the running program's own command, once for the suite; a
        // failure here is fatal, as the tests go on to send to KSeF.
        ASSERT_EQ(invoke("ksef_save_token", {{"token", "test-ksef-token"}})["ok"], true);
    }
    // The program is stopped before the queue file it was pointed to is removed.
    static void TearDownTestSuite() {
        stop();
        fs::remove(dialog_queue);
    }

    // Both resets undo what an earlier test leaves behind. Status codes such as 450 would decide
    // the next send, and an old notice with the same text, for instance "PDF zapisany pomyślnie",
    // could satisfy a later wait before the new action has finished.
    void SetUp() override {
        ksef->set_invoice_status_codes({200});
        script("window.__faktonPage.stores.notificationStore.getState().clear?.();");
    }

    // Works on the database file from outside the program. The open page is not told of such a
    // change, so the tests change rows before open_detail or emit an event afterwards.
    static std::string sql(const std::string& statement) { return sqlite_text(db_path, statement); }

    // The answers have to be written before the click that opens the dialog, since nobody is there
    // to answer it by hand.
    static void queue_dialog_answers(const std::vector<json>& answers) { write_dialog_answers(dialog_queue, answers); }

    // Looks only in the action bar and the KSeF box and compares the whole trimmed text. With the
    // default argument a disabled button counts as missing. A button that is shown but disabled
    // therefore gives true with enabled_only set to false and false without it, and the two calls
    // together prove exactly that state.
    static bool has_button(const std::string& text, bool enabled_only = true) {
        return script("return [...document.querySelectorAll('[data-slot=\"action-bar\"] button, [data-slot=\"ksef-box\"] button')]"
                      ".some(b => b.textContent.trim() === arguments[0] && (!arguments[1] || !b.disabled));",
                      {text, enabled_only}) == true;
    }

    static void press(const std::vector<std::string>& keys) {
        json actions = json::array();
        for (const auto& key : keys) actions.push_back({{"type", "keyDown"}, {"value", key}});
        for (auto key = keys.rbegin(); key != keys.rend(); ++key) actions.push_back({{"type", "keyUp"}, {"value", *key}});
        command("/actions", {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}}}});
    }

    // Every text the send button shows from now on, in order.
    static void record_send_labels(const std::string& slot) {
        // The event function is wrapped only once per page, since a second wrapper would record
        // each step twice. The observer is replaced on each call, because the selector may change
        // between the send and the retry button. It watches the whole body and looks the button up
        // anew each time, so it keeps working if the element is replaced. A text equal to the last
        // one recorded is skipped, as many changes elsewhere on the page also wake the observer.
        script("window.__labels = []; window.__steps = [];"
               "if (!window.__wrapped) { window.__wrapped = true; const deliver = window.__FAKTON_EVENT__;"
               "  window.__FAKTON_EVENT__ = (name, payload) => { if (name === 'ksef:send-progress') window.__steps.push(payload);"
               "  deliver(name, payload); }; }"
               "const seen = () => { const b = document.querySelector(arguments[0]); const t = b ? b.textContent.trim() : null;"
               "  if (t && window.__labels[window.__labels.length - 1] !== t) window.__labels.push(t); };"
               "window.__labelWatch?.disconnect();"
               "window.__labelWatch = new MutationObserver(seen);"
               "window.__labelWatch.observe(document.body, {subtree: true, childList: true, characterData: true});",
               {"[data-slot=\"" + slot + "\"]"});
    }

    static std::vector<std::string> send_labels() { return script("return window.__labels;").get<std::vector<std::string>>(); }

    // Takes the same view in the light and the dark theme. The class is removed again so that
    // later steps and shots start from the light one.
    static void screenshot(const std::string& name) {
        save_screenshot(name + "-light");
        script("document.documentElement.classList.add('dark');");
        save_screenshot(name + "-dark");
        script("document.documentElement.classList.remove('dark');");
    }

    // GoogleTest makes a new fixture object for each test, so whatever has to last through the
    // suite is static.
    static inline fs::path dialog_queue;
    static inline fs::path db_path;
    static inline std::int64_t today_draft = 0;
    static inline std::int64_t yesterday_draft = 0;
    static inline std::int64_t rejected_draft = 0;
    static inline std::int64_t stuck_draft = 0;
    static inline std::int64_t older_draft = 0;
    static inline std::int64_t closing_draft = 0;
};

TEST_F(DesktopDetail, ADraftGoesToKsefWithItsStepsAndItsUpoIsSavedAsReceived) {
    open_detail(today_draft);
    EXPECT_EQ(status_shown(), "draft");
    screenshot("detail-draft");
    // Without the offline certificate the queue is closed to it.
    EXPECT_TRUE(has_button("Zatwierdź do wysyłki", false));
    // Read with the line above: the button is there, but disabled.
    EXPECT_FALSE(has_button("Zatwierdź do wysyłki"));

    // Each status request gets the next code. The two 100s keep the program polling and the 200 on
    // the third request ends it, which is why the expected steps count up to "próba 3".
    ksef->set_invoice_status_codes({100, 100, 200});
    // Recording has to start before the click, or the first labels could be gone before the
    // observer exists.
    record_send_labels("ksef-send");
    click_button("Wyślij do KSeF");
    ASSERT_TRUE(toast_shown("Faktura zaakceptowana przez KSeF: ", 60s));
    ASSERT_TRUE(eventually([] { return status_shown() == "accepted"; }, 15s));
    const auto labels = send_labels();
    const std::vector<std::string> steps = {"Otwieranie sesji KSeF...", "Wysyłanie faktury...", "Zamykanie sesji...",
                                            "Oczekiwanie na akceptację (próba 1)...", "Oczekiwanie na akceptację (próba 2)...",
                                            "Oczekiwanie na akceptację (próba 3)...", "Pobieranie UPO..."};
    // Texts that are no step, such as the button's idle caption, are dropped first. The comparison
    // then demands all seven steps in order and without a repeat.
    std::vector<std::string> seen;
    for (const auto& label : labels)
        if (std::ranges::find(steps, label) != steps.end()) seen.push_back(label);
    EXPECT_EQ(seen, steps) << json(labels).dump() << script("return window.__steps;");

    // The number is read from the database and then looked for on the page, so the stored and the
    // shown value must agree.
    const std::string number = sql("SELECT ksef_number FROM invoices WHERE id = " + std::to_string(today_draft));
    ASSERT_FALSE(number.empty());
    EXPECT_TRUE(eventually([&] {
        return script("return document.querySelector('[data-slot=\"ksef-number\"]')?.textContent;") == number;
    }));
    EXPECT_TRUE(has_button("Przeładuj z XML"));
    screenshot("detail-accepted");

    const fs::path upo = home->path() / "saved-upo.xml";
    queue_dialog_answers({upo.string()});
    click_button("Zapisz UPO");
    ASSERT_TRUE(toast_shown("UPO zapisane pomyślnie"));
    // Compares the whole saved file with the document the fake issued for this number, so any
    // reformatting on the way would fail here.
    EXPECT_EQ(test::read_text(upo), ksef->upo_for(number));
}

// This invoice is never sent here: the dialog is dismissed and the draft stays a draft, which the
// test of the blocker banners later finalises.
TEST_F(DesktopDetail, YesterdaysIssueDateAsksFirst) {
    open_detail(yesterday_draft);
    // The paid mark of the page is the invoice's internal one.
    script("document.querySelector('[data-slot=\"invoice-detail\"] dd input[type=checkbox]').click();");
    EXPECT_TRUE(eventually([] { return sql("SELECT internal_is_paid FROM invoices WHERE id = " + std::to_string(yesterday_draft)) == "1"; }));
    EXPECT_TRUE(eventually([] { return script("return document.querySelector('[data-slot=\"invoice-detail\"] dd label')?.textContent;") == "Tak"; }));

    // A drag on the name column's edge widens it and fixes the table's width; the reset undoes it.
    const json handle = script("const r = document.querySelector('[data-resize=\"name\"]').getBoundingClientRect(); return [Math.round(r.x + 4), Math.round(r.y + r.height / 2)];");
    // The width is measured before the drag because the result is checked as a difference from it,
    // not as a fixed size that would depend on the window.
    const json before = script("return document.querySelector('[data-resize=\"name\"]').parentElement.getBoundingClientRect().width;");
    // One pointer sequence: move to the handle, press, move 60 pixels to the right, release. The
    // handle's position was rounded in the page, so the coordinates can be read as integers here.
    command("/actions", {{"actions", {{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
                                       {"actions", {{{"type", "pointerMove"}, {"x", handle[0]}, {"y", handle[1]}},
                                                    {{"type", "pointerDown"}, {"button", 0}},
                                                    {{"type", "pointerMove"}, {"x", handle[0].get<int>() + 60}, {"y", handle[1]}},
                                                    {{"type", "pointerUp"}, {"button", 0}}}}}}}});
    const json after = script("return document.querySelector('[data-resize=\"name\"]').parentElement.getBoundingClientRect().width;");
    // Two pixels of tolerance cover the rounding of the pointer position and fractional column
    // widths.
    EXPECT_NEAR(after.get<double>(), before.get<double>() + 60, 2.0);
    // The table's width is the name column plus eight other columns, which add up to 764 pixels. A
    // name column of 300 would give "1064px". A change to the width of one of those columns has to
    // be made in this sum too.
    EXPECT_EQ(script("return document.querySelector('[data-slot=\"line-table\"] table').style.width;"),
              std::to_string(static_cast<int>(std::lround(after.get<double>())) + 48 + 48 + 56 + 128 + 128 + 100 + 128 + 128) + "px");
    screenshot("detail-columns-customised");
    script("document.querySelector('button[aria-label=\"Resetuj szerokości kolumn\"]').click();");
    // The fixed pixel width must be gone from the style, not just replaced by a smaller one.
    EXPECT_TRUE(eventually([] { return script("return document.querySelector('[data-slot=\"line-table\"] table').style.width;") == "100%"; }));
    click_button("Wyślij do KSeF");
    ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('[data-slot=\"past-date-dialog\"]');") == true; }));
    const std::string text = script("return document.querySelector('[data-slot=\"past-date-dialog\"]').textContent;");
    EXPECT_NE(text.find("(1 dzień temu). KSeF może odrzucić fakturę z przeszłą datą wystawienia."), std::string::npos) << text;
    EXPECT_NE(text.find("Zmień datę na dzisiejszą i wyślij"), std::string::npos);
    screenshot("detail-past-date");
    // Earlier tests have opened sessions too, so the count is taken now and compared after Escape.
    // An equal count shows that closing the dialog sent nothing.
    const auto sessions = ksef->requests_to("/sessions/online").size();
    // Escape closes the dialog only, not the detail behind it.
    press({"\uE00C"});
    EXPECT_TRUE(eventually([] { return script("return !document.querySelector('[data-slot=\"past-date-dialog\"]');") == true; }));
    EXPECT_EQ(ksef->requests_to("/sessions/online").size(), sessions);
    EXPECT_EQ(status_shown(), "draft");
    // With no dialog left, the same key now leaves the detail and returns to the list.
    press({"\uE00C"});
    EXPECT_TRUE(eventually([] { return script("return !!document.querySelector('[data-slot=\"invoices-page\"]');") == true; }));
}

TEST_F(DesktopDetail, TodaysDateIsStoredBeforeTheSend) {
    open_detail(older_draft);
    click_button("Wyślij do KSeF");
    ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('[data-slot=\"past-date-dialog\"]');") == true; }));
    EXPECT_EQ(script("return document.querySelector('[data-slot=\"past-date-dialog\"]').textContent.includes(' (3 dni temu). ');"), true);
    click_button("Zmień datę na dzisiejszą i wyślij");
    ASSERT_TRUE(toast_shown("Faktura zaakceptowana przez KSeF: ", 60s));
    // The date and the status are read as one text, so a single comparison shows that the new date
    // was stored and that the invoice was accepted with it.
    EXPECT_EQ(sql("SELECT issue_date || ' ' || ksef_status FROM invoices WHERE id = " + std::to_string(older_draft)), local_day(0) + " accepted");
}

TEST_F(DesktopDetail, ARejectedSendIsRetried) {
    open_detail(rejected_draft);
    // The program takes this code as a rejection: the status becomes "rejected" and the page shows
    // the error box and the retry button.
    ksef->set_invoice_status_codes({450});
    click_button("Wyślij do KSeF");
    ASSERT_TRUE(toast_shown("Faktura odrzucona przez KSeF: ", 60s));
    ASSERT_TRUE(eventually([] { return status_shown() == "rejected"; }, 15s));
    EXPECT_TRUE(eventually([] { return script("return !!document.querySelector('[data-slot=\"send-error\"]');") == true; }));
    EXPECT_TRUE(has_button("Generuj XML"));
    screenshot("detail-rejected");

    click_button("Generuj XML");
    ASSERT_TRUE(toast_shown("XML wygenerowany pomyślnie"));
    EXPECT_TRUE(eventually([] {
        return script("return document.querySelector('[data-slot=\"xml-preview\"] pre')?.textContent.includes('<Faktura') ?? false;") == true;
    }));
    script("document.querySelector('[data-slot=\"xml-preview\"] button[aria-label=\"Zamknij\"]').click();");
    EXPECT_TRUE(eventually([] { return script("return !document.querySelector('[data-slot=\"xml-preview\"]');") == true; }));

    // The fake has to be switched to acceptance before the retry, or the second send would meet
    // the code of the first.
    ksef->set_invoice_status_codes({200});
    // The retry button has a slot of its own, so the observer is pointed at it. Here one step
    // label is enough to show that progress appears on this button as well.
    record_send_labels("ksef-retry");
    click_button("Ponów wysyłanie");
    ASSERT_TRUE(toast_shown("Faktura zaakceptowana przez KSeF: ", 60s));
    EXPECT_TRUE(eventually([] { return status_shown() == "accepted"; }, 15s));
    const auto labels = send_labels();
    EXPECT_NE(std::ranges::find(labels, "Wysyłanie faktury..."), labels.end()) << json(labels).dump();
}

// KSeF took the document, then its status could not be read: the invoice stays "sending" with
// its reference, the page says the send failed and offers the retry.
TEST_F(DesktopDetail, AFailedStatusPollLeavesTheInvoiceSending) {
    open_detail(stuck_draft);
    std::vector<test::KsefReply> failures;
    failures.reserve(5);
    // The failures are tied to the "/invoices/" route, so the session opens and the document is
    // delivered as usual, and the 500s hit the reads of its status. Five are queued so that
    // repeated reads fail as well.
    for (int i = 0; i < 5; ++i) failures.push_back(std::move(test::KsefReply::json(500, R"({"error":"awaria"})")).for_route("/invoices/"));
    ksef->script(std::move(failures));
    click_button("Wyślij do KSeF");
    ASSERT_TRUE(toast_shown("Błąd wysyłki do KSeF: ", 120s));
    EXPECT_TRUE(eventually([] { return status_shown() == "sending"; }, 15s));
    // The stored reference shows that the failure came after KSeF had taken the document. The next
    // test starts from exactly this row.
    EXPECT_FALSE(sql("SELECT ksef_reference_number FROM invoices WHERE id = " + std::to_string(stuck_draft)).empty());
    EXPECT_TRUE(has_button("Ponów wysyłanie"));
    screenshot("detail-sending");
}

// KSeF holds the invoice left "sending" (here taken as pending, as a poll that timed out
// leaves it): the retry asks KSeF for the stored document and takes the number KSeF gave it,
// without sending a second copy; KSeF keeps one document.
TEST_F(DesktopDetail, ARetryOfAPendingInvoiceKsefHoldsTakesItsNumber) {
    const std::string id = std::to_string(stuck_draft);
    const std::string number = sql("SELECT invoice_number FROM invoices WHERE id = " + id);
    sql("UPDATE invoices SET ksef_status = 'pending' WHERE id = " + id);
    // Counts KSeF's copies of this invoice by its number in the XML. The closing tag is part of
    // the search, so a number ending in 1 does not match one that continues as 10.
    const auto held = [&] {
        std::vector<test::FakeKsefInvoice> found;
        for (const auto& invoice : ksef->held_invoices())
            if (invoice.xml.find("<P_2>" + number + "</P_2>") != std::string::npos) found.push_back(invoice);
        return found;
    };
    // The retry only proves something if KSeF holds exactly one copy beforehand, so anything else
    // ends the test here.
    ASSERT_EQ(held().size(), 1U);
    open_detail(stuck_draft);
    EXPECT_EQ(status_shown(), "pending");
    click_button("Ponów wysyłanie");
    ASSERT_TRUE(toast_shown("Faktura zaakceptowana przez KSeF: ", 60s));
    EXPECT_TRUE(eventually([] { return status_shown() == "accepted"; }, 15s));
    // Still one copy after the retry. The check is fatal because the next line reads the first
    // element, which an empty list would not have.
    ASSERT_EQ(held().size(), 1U);
    EXPECT_EQ(sql("SELECT ksef_number FROM invoices WHERE id = " + id), held()[0].ksef_number);
    EXPECT_TRUE(ksef->duplicate_copies().empty());
}

// Closing the window while a send runs asks first; waiting keeps the window, and the send
// ends in it as usual.
TEST_F(DesktopDetail, ClosingTheWindowDuringASendAsksAndWaitingKeepsIt) {
    open_detail(closing_draft);
    // About a dozen seconds of polling: time to close and to answer.
    ksef->set_invoice_status_codes({100, 100, 100, 100, 100, 100, 200});
    click_button("Wyślij do KSeF");
    // The close must come while the send is running, so the test first waits until the page shows
    // it.
    ASSERT_TRUE(eventually([] { return status_shown() == "sending"; }, 15s));
    // Taken before the close, so that the later checks ask about this very process and not one
    // found afterwards.
    const pid_t app = app_pid();
    close_from_keyboard();
    std::string dialog;
    // The question is not part of the page, so the script calls cannot see it; it is found by its
    // exact window title instead.
    ASSERT_TRUE(eventually([&] {
        dialog = run_program({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Trwa wysyłka do KSeF$"});
        return !dialog.empty();
    })) << app_log();
    EXPECT_NE(app_log().find("Zamykanie okna w trakcie wysyłki do KSeF: pytanie o decyzję"), std::string::npos);
    // Gives the question time to be drawn for the shot, and the program time to exit if it wrongly
    // would. Without the pause, the check that the process is alive could pass too early.
    std::this_thread::sleep_for(1s);
    // The question is a window of its own, outside the page: for a person to look at when a
    // folder for shots is given. It is taken by its id, as a capture of the root leaves a
    // window of another depth black.
    if (const char* shots = std::getenv("FAKTON_E2E_SHOTS"); shots != nullptr && fs::exists("/usr/bin/xwd"))
        run_program({"/usr/bin/xwd", "-id", dialog.substr(0, dialog.find('\n')), "-silent", "-out",
                     (fs::path(shots) / "close-during-send.xwd").string()});
    EXPECT_FALSE(process_gone(app));

    // Dismissing the question waits.
    dialog = dialog.substr(0, dialog.find('\n'));
    // Waits until the question is the active window. Otherwise Escape could reach the page, where
    // it leaves the detail.
    run_program({"/usr/bin/xdotool", "windowactivate", "--sync", dialog});
    run_program({"/usr/bin/xdotool", "key", "--clearmodifiers", "Escape"});
    // The log line shows that dismissing was taken as the decision to wait; the acceptance below
    // then shows that the send went on in the same window.
    ASSERT_TRUE(eventually([] { return app_log().find("okno zostaje do wyniku") != std::string::npos; })) << app_log();
    ASSERT_TRUE(toast_shown("Faktura zaakceptowana przez KSeF: ", 60s));
    EXPECT_TRUE(eventually([] { return status_shown() == "accepted"; }, 15s));
    EXPECT_FALSE(process_gone(app));
    EXPECT_FALSE(main_window().empty());
}

TEST_F(DesktopDetail, AMissingUpoIsFetchedAgain) {
    const std::string id = std::to_string(today_draft);
    // The invoice was accepted by the first test and keeps its KSeF number. Only the receipt is
    // taken away, which leaves the page with "Pobierz UPO" in place of "Zapisz UPO".
    sql("UPDATE invoices SET upo_timestamp = NULL, upo_xml = NULL WHERE id = " + id);
    open_detail(today_draft);
    EXPECT_FALSE(has_button("Zapisz UPO"));
    click_button("Pobierz UPO");
    ASSERT_TRUE(toast_shown("Pobrano UPO z KSeF", 60s));
    EXPECT_TRUE(eventually([] { return has_button("Zapisz UPO"); }, 15s));
    EXPECT_FALSE(sql("SELECT upo_timestamp FROM invoices WHERE id = " + id).empty());
}

TEST_F(DesktopDetail, DownloadsGoThroughTheDialogsAndTheViewer) {
    open_detail(today_draft);
    // The later counts build on this one: three single PDFs, then the shortcut's PDF, then the
    // preview. Starting from 0, the list must reach 3 and, after the preview, 5.
    const auto opened_before = opener->opened().size();
    std::vector<fs::path> pdfs;
    for (const char* language : {"pl", "en", "de"}) {
        const fs::path path = home->path() / (std::string("single-") + language + ".pdf");
        pdfs.push_back(path);
        queue_dialog_answers({path.string()});
        // The menu is opened by a pointerdown event, which a scripted click() does not produce, so
        // the event is dispatched by hand.
        script("document.querySelector('[data-slot=\"format-menu\"]').dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, button: 0}));");
        ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('[data-format=\"pdf-pl\"]');") == true; }));
        if (std::string(language) == "pl") screenshot("detail-format-menu");
        const std::string format = std::string("pdf-") + language;
        script("document.querySelector('[data-format=\"' + arguments[0] + '\"] [role=\"menuitem\"]').click();", {format});
        ASSERT_TRUE(toast_shown("PDF zapisany pomyślnie"));
        // The next round waits for the same text, so this notice has to go first, or that wait
        // would end before its file is written.
        script("window.__faktonPage.stores.notificationStore.getState().clear?.();");
        // The size limit rules out a file that was created but left empty or nearly so.
        EXPECT_TRUE(eventually([&] { return fs::exists(path) && fs::file_size(path) > 1000; }));
    }
    EXPECT_TRUE(eventually([&] { return opener->opened().size() >= opened_before + 3; }, 15s));
    const auto opened = opener->opened();
    // Looks for each path anywhere in the list, so the order in which the files were opened does
    // not matter.
    for (const auto& pdf : pdfs) EXPECT_NE(std::ranges::find(opened, pdf.string()), opened.end()) << pdf;

    // Ctrl+P saves the Polish PDF whatever the remembered choice.
    const fs::path shortcut = home->path() / "shortcut.pdf";
    // A separate file name tells this download apart from the three before it when the last opened
    // path is checked.
    queue_dialog_answers({shortcut.string()});
    // The shortcut is ignored while a download is under way: press it once the last has ended.
    ASSERT_TRUE(eventually([] {
        return script("const b = document.querySelector('[data-slot=\"format-menu\"]'); return !!b && !b.disabled;") ==
               true;
    }));
    press({"\uE009", "p"});
    ASSERT_TRUE(toast_shown("PDF zapisany pomyślnie"));
    EXPECT_TRUE(eventually([&] { return fs::exists(shortcut) && fs::file_size(shortcut) > 1000; }));
    EXPECT_TRUE(eventually([&] { return opener->opened().back() == shortcut.string(); }, 15s));
    script("window.__faktonPage.stores.notificationStore.getState().clear?.();");

    // The preview renders into the program's preview folder and opens there.
    // The last single download, German, is the remembered choice now.
    ASSERT_EQ(script("const b = document.querySelector('button[aria-label=\"Podgląd PDF (DE)\"]'); if (!b) return false; b.click(); return true;"),
              true);
    // No dialog answer is queued for the preview, as it asks for no path. On failure only the last
    // 3000 characters of the log are printed; the condition keeps the subtraction from wrapping
    // round when the log is shorter, so 5000 characters start at 2000 and 200 start at 0.
    EXPECT_TRUE(eventually([&] { return opener->opened().size() >= opened_before + 5; }, 15s))
        << messages() << json(opener->opened()).dump() << app_log().substr(app_log().size() > 3000 ? app_log().size() - 3000 : 0);
    EXPECT_TRUE(opener->opened().back().ends_with(".pdf")) << opener->opened().back();

    // The KSeF layout is drawn on the page from the stored FA(3) document.
    const fs::path ksef_pdf = home->path() / "ksef-layout.pdf";
    queue_dialog_answers({ksef_pdf.string()});
    script("document.querySelector('[data-slot=\"format-menu\"]').dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, button: 0}));");
    ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('[data-format=\"pdf-ksef\"]');") == true; }));
    script("document.querySelector('[data-format=\"pdf-ksef\"] [role=\"menuitem\"]').click();");
    ASSERT_TRUE(toast_shown("PDF zapisany pomyślnie"));
    // The "-" makes pdftotext write to standard output, so the invoice number and the buyer can be
    // searched for as text. They are found only if the PDF holds real text and not just a picture
    // of it.
    const auto text = test::run_command("pdftotext " + ksef_pdf.string() + " -");
    ASSERT_EQ(text.status, 0) << text.out;
    const std::string number = sql("SELECT invoice_number FROM invoices WHERE id = " + std::to_string(today_draft));
    EXPECT_NE(text.out.find(number), std::string::npos) << text.out.substr(0, 2000);
    EXPECT_NE(text.out.find("Klient sp. z o.o."), std::string::npos);

    // All five ticked and saved into a folder.
    const fs::path folder = home->path() / "all-formats";
    // With several formats the program asks once for a folder and names the files itself, so the
    // single queued answer is a directory that already exists.
    fs::create_directories(folder);
    queue_dialog_answers({folder.string()});
    script("document.querySelector('[data-slot=\"format-menu\"]').dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, button: 0}));");
    ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('[data-format=\"xml\"]');") == true; }));
    // The menu entry looked for next carries the count "(5)", so it is found only if all five
    // boxes ended up ticked.
    script("for (const id of ['pdf-pl', 'pdf-en', 'pdf-de', 'pdf-ksef', 'xml']) document.querySelector('[data-format=\"' + id + '\"] input').click();");
    ASSERT_EQ(script("const i = [...document.querySelectorAll('[role=\"menuitem\"]')].find(e => e.textContent.trim() === 'Pobierz wybrane (5)');"
                     "if (!i) return false; i.click(); return true;"),
              true);
    ASSERT_TRUE(toast_shown("Zapisano 5 pliki", 60s));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order; sorting makes the list printed on failure easy to
    // compare.
    std::ranges::sort(names);
    ASSERT_EQ(names.size(), 5u) << json(names).dump();
    for (const char* suffix : {".pdf", "-en.pdf", "-de.pdf", "-ksef.pdf", ".xml"})
        EXPECT_TRUE(std::ranges::any_of(names, [&](const std::string& name) { return name.ends_with(suffix); })) << suffix;
    // The choice is remembered for the next invoice.
    EXPECT_EQ(script("return localStorage.getItem('download-default-format');"), R"(["pdf-pl","pdf-en","pdf-de","pdf-ksef","xml"])");
    EXPECT_EQ(script("return document.querySelector('[data-slot=\"format-menu\"]').textContent.trim();"), "5 pliki");
    // The page keeps this choice in local storage, which outlives the open invoice. Without the
    // removal, later tests would start from five formats.
    script("localStorage.removeItem('download-default-format');");
}

TEST_F(DesktopDetail, AStoredVerificationLinkThatIsNoWebAddressOpensNothing) {
    sql("UPDATE invoices SET qr_code_url = 'file:///etc/passwd' WHERE id = " + std::to_string(today_draft));
    open_detail(today_draft);
    // A copy of the whole list, taken after the page was opened, so the comparison below covers
    // only what the click does.
    const auto opened_before = opener->opened();
    click_button("Weryfikacja faktury w KSeF");
    ASSERT_TRUE(toast_shown("Nie udało się otworzyć linku weryfikacji KSeF"));
    // Nothing signals that an address was not opened, so the test leaves a second in which a late
    // opening would still show up.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(opener->opened(), opened_before);
    // The refused address must not be written to the log either.
    EXPECT_EQ(app_log().find("/etc/passwd"), std::string::npos);

    // An accepted invoice is not edited: Ctrl+E says so and stays.
    press({"\uE009", "e"});
    EXPECT_TRUE(toast_shown("Edycja jest dostępna tylko dla szkiców, zewnętrznych i faktur odrzuconych."));
    EXPECT_EQ(script("return !!document.querySelector('[data-slot=\"invoice-detail\"]');"), true);
}

TEST_F(DesktopDetail, TheBlockerBannersFollowTheEventAndOpenTheCompanyData) {
    sql("INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, valid_to) "
        "VALUES (1, 'S1', 'offline', 'active', '2099-01-01 00:00:00');");
    // The back-end's own check of the offline certificate takes this row; the page's status
    // read wants the stored key too, so the queue is entered directly. Another program holds
    // the company's KSeF work meanwhile, so the background pass does not send the invoice
    // while the detail is read. The window's own pass may hold it a moment itself (a sync): it
    // is taken once that pass gives it back.
    ASSERT_TRUE(eventually(
        [] {
            // The insert does nothing while the company already has a lease, so the program's own
            // pass is not disturbed. Reading the token back tells who holds it: another token
            // means the attempt is repeated, for up to 30 seconds.
            sql("INSERT INTO sync_lease (company_id, owner, pid, token, heartbeat_at, expires_at) SELECT 1, 'cli', 1, "
                "'held-by-the-test', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now', "
                "'+10 minutes') WHERE NOT EXISTS (SELECT 1 FROM sync_lease WHERE company_id = 1);");
            return sql("SELECT token FROM sync_lease WHERE company_id = 1;") == "held-by-the-test";
        },
        30s));
    // Called as a command and not by a button, because the page would keep the button disabled
    // without the stored key.
    ASSERT_EQ(invoke("finalize_invoice", {{"invoiceId", yesterday_draft}})["ok"], true);
    open_detail(yesterday_draft);
    ASSERT_TRUE(eventually([] { return status_shown() == "ready_to_send"; }, 15s));
    EXPECT_TRUE(has_button("Cofnij do szkicu"));
    EXPECT_FALSE(has_button("Wyślij do KSeF"));
    // The starting point: no blocker is recorded yet, so a banner seen later comes from the steps
    // below.
    EXPECT_EQ(script("return !!document.querySelector('[data-slot=\"detail-blocker-banner\"]');"), false);

    // The row and the event are given the same reason, so the page shows the same text whether it
    // uses the event or reads the table.
    sql("INSERT INTO ksef_send_queue_blockers (company_id, recorded_at, reason) VALUES (1, datetime('now'), 'Brak numeru budynku w adresie firmy.');");
    ASSERT_EQ(invoke("plugin:event|emit", {{"event", "ksef:queue-blocker-changed"},
                                           {"payload", {{"company_id", 1}, {"blocker", {{"reason", "Brak numeru budynku w adresie firmy."}}}}}})["ok"],
              true);
    ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('[data-slot=\"detail-blocker-banner\"]');") == true; }));
    // textContent joins the heading and the reason without a space, hence "uzupełnieniaBrak" in
    // the expected text.
    EXPECT_EQ(script("return document.querySelector('[data-slot=\"detail-blocker-banner\"]').textContent;"),
              "Wysyłka wstrzymana: dane firmy wymagają uzupełnieniaBrak numeru budynku w adresie firmy. Po uzupełnieniu danych "
              "wysyłka ruszy sama przy następnej synchronizacji z KSeF.");
    // A second notice, separate from the banner in the detail, follows the same event.
    ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('[data-slot=\"send-queue-blocker\"]');") == true; }));
    screenshot("detail-ready-blocked");

    // The past-date question of a waiting invoice offers only the send as it stands.
    click_button("Wyślij teraz");
    ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('[data-slot=\"past-date-dialog\"]');") == true; }));
    EXPECT_EQ(script("return document.querySelector('[data-slot=\"past-date-dialog\"]').textContent.includes('Zmień datę');"), false);
    // Cancels, so the invoice stays in the queue for the rest of the test.
    click_button("Anuluj");

    sql("DELETE FROM ksef_send_queue_blockers;");
    // A null blocker means the cause is gone, and both notices have to disappear without the page
    // being opened again.
    invoke("plugin:event|emit", {{"event", "ksef:queue-blocker-changed"}, {"payload", {{"company_id", 1}, {"blocker", nullptr}}}});
    EXPECT_TRUE(eventually([] { return script("return !document.querySelector('[data-slot=\"detail-blocker-banner\"]') && !document.querySelector('[data-slot=\"send-queue-blocker\"]');") == true; }));

    // The blocker is brought back with another reason, because the button that leads to the
    // company data is needed for the last step.
    sql("INSERT INTO ksef_send_queue_blockers (company_id, recorded_at, reason) VALUES (1, datetime('now'), 'Brak kodu pocztowego.');");
    invoke("plugin:event|emit", {{"event", "ksef:queue-blocker-changed"}, {"payload", {{"company_id", 1}, {"blocker", {{"reason", "Brak kodu pocztowego."}}}}}});
    ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('[data-slot=\"send-queue-blocker\"]');") == true; }));
    click_button("Otwórz dane firmy");
    EXPECT_TRUE(eventually([] { return script("return document.querySelector('[data-slot=\"page\"]')?.dataset.page;") == "settings"; }));
    sql("DELETE FROM ksef_send_queue_blockers;");
    // Gives the company's KSeF work back at once; otherwise the lease would hold it until its ten
    // minutes are over.
    sql("DELETE FROM sync_lease WHERE token = 'held-by-the-test';");
}

TEST_F(DesktopDetail, TheNumberClashNoticeListsTheOtherInvoiceAndOpensIt) {
    // The number of an existing invoice is read and given to a second row. That row's id is set to
    // 500, so the last check can tell by the id alone that the other invoice was opened.
    const std::string number = sql("SELECT invoice_number FROM invoices WHERE id = " + std::to_string(rejected_draft));
    // A second holder of the number, as only a file from before numbers were unique keeps one.
    sql("INSERT INTO invoices (id, company_id, direction, invoice_type, document_kind, invoice_number, issue_date, currency_code, "
        "net_total, vat_total, gross_total, ksef_status, contractor_name, is_read, number_clash_ordinal) VALUES (500, 1, 'issued', "
        "'VAT', 'invoice', '" +
        number + "', '" + local_day(2) + "', 'PLN', 10, 2.3, 12.3, 'draft', 'Piąty', 1, 1);");
    // Opened only after the insert, so the page finds the second holder when it loads the invoice.
    open_detail(rejected_draft);
    ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('[data-slot=\"number-clash-notice\"]');") == true; }));
    const std::string text = script("return document.querySelector('[data-slot=\"number-clash-notice\"]').textContent;");
    EXPECT_NE(text.find("Ten numer ma też inna faktura"), std::string::npos) << text;
    // This is the contractor of the inserted row, so the notice describes the other invoice and
    // not the one being viewed.
    EXPECT_NE(text.find("Piąty"), std::string::npos) << text;
    screenshot("detail-number-clash");
    script("document.querySelector('[data-slot=\"number-clash-notice\"] button').click();");
    EXPECT_TRUE(eventually([] {
        return script("return document.querySelector('[data-slot=\"invoice-detail\"]')?.dataset.invoiceId;") == "500";
    }));
}

// Last: it leaves the program in the test environment.
TEST_F(DesktopDetail, InTheTestEnvironmentEveryFileNameStartsWithTest) {
    // The company and the drafts of the suite belong to the production database, so this
    // environment needs its own company before an invoice can be created. sql() still points to
    // the production file, which is why the ids below are taken from the command replies.
    const json switched = invoke("switch_environment", {{"environment", "test"}});
    ASSERT_EQ(switched["ok"], true) << switched.dump();
    const json company = invoke("create_company", {{"payload",
                                                    {{"company_name", "Firma Testowa"},
                                                     {"nip", "5260250274"},
                                                     {"street", "Długa"},
                                                     {"building_number", "5"},
                                                     {"postal_code", "00-950"},
                                                     {"city", "Warszawa"}}}});
    ASSERT_EQ(company["ok"], true) << company;
    const json created =
        invoke("create_invoice",
               {{"payload", records::to_json_value(test::issued_invoice_request("Klient sp. z o.o.", local_day(0)))}});
    ASSERT_EQ(created["ok"], true) << created;
    const auto id = created["v"]["invoice"]["id"].get<std::int64_t>();
    // Set before the detail is opened, so that the page finds two remembered formats and offers
    // them as the one button "Pobierz PDF PL + PDF EN".
    script("localStorage.setItem('download-default-format', JSON.stringify(['pdf-pl', 'pdf-en']));");
    open_detail(id);
    const fs::path folder = home->path() / "test-environment";
    fs::create_directories(folder);
    queue_dialog_answers({folder.string()});
    ASSERT_EQ(script("const b = document.querySelector('button[aria-label=\"Pobierz PDF PL + PDF EN\"]'); if (!b) return false; b.click(); return true;"),
              true);
    ASSERT_TRUE(toast_shown("Zapisano 2 pliki"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // The checks below rely on this order. The two names differ after a common stem, and "-" sorts
    // before ".", so the name ending in "-en.pdf" comes first and the Polish file second.
    std::ranges::sort(names);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].starts_with("test-wystawiona-") && names[0].ends_with("-en.pdf")) << names[0];
    EXPECT_TRUE(names[1].starts_with("test-wystawiona-") && names[1].ends_with(".pdf")) << names[1];
    script("localStorage.removeItem('download-default-format');");
}

}  // namespace
}  // namespace fakton::e2e
