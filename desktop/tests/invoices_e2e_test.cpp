// The invoices page of fakton-app driven through WebKitWebDriver: the month groups and a
// collapsed month across a restart, filters against the database's own counts, the find
// shortcut, single and bulk deletes, bulk marks and finalising, older invoices from the fake
// KSeF, PDF and XML files into a folder and a ZIP read back with libarchive, and a selection
// of 50,000 invoices marked in one call.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/invoices/create.hpp"
#include "commands/invoices/finalize.hpp"
#include "db/pool.hpp"
#include "nbp/rates.hpp"
#include "support/command.hpp"
#include "support/desktop_session.hpp"
#include "support/e2e_files.hpp"
#include "support/invoice_request.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drafts, accepted and received invoices over three months; 90 is an issued draft whose FA(3)
// document cannot be written (no lines, no buyer), 95 has a stored code the program cannot read.
const char* const kSeed =
    "INSERT INTO invoices (id, company_id, direction, invoice_type, document_kind, invoice_number, issue_date, "
    "currency_code, net_total, vat_total, gross_total, ksef_status, ksef_number, contractor_name, is_read, is_paid, "
    "internal_is_paid, nbp_rate, ksef_send_error) VALUES "
    "(90, 1, 'issued', 'VAT', 'invoice', 'FV/90/2026', '2026-04-02', 'PLN', 10, 2.3, 12.3, 'draft', NULL, NULL, 1, 0, 0, "
    "NULL, 'KSeF odrzucił dokument'),"
    "(91, 1, 'issued', 'VAT', 'invoice', 'FV/91/2026', '2026-04-03', 'PLN', 100, 23, 123, 'draft', NULL, 'Alfa', 0, 0, 0, "
    "NULL, NULL),"
    "(92, 1, 'received', 'VAT', 'invoice', 'ZAK/1', '2026-03-10', 'EUR', 81.3, 18.7, 100, 'synced', "
    "'1111111111-20260310-AAAAAA-01', 'Dostawca GmbH', 0, 0, 0, 4.3, NULL),"
    "(93, 1, 'received', 'VAT', 'invoice', 'ZAK/2', '2026-03-12', 'PLN', 100, 23, 123, 'synced', "
    "'1111111111-20260312-BBBBBB-01', 'Beta', 1, 0, 1, NULL, NULL),"
    "(94, 1, 'issued', 'VAT', 'invoice', 'FV/94/2026', '2026-02-20', 'PLN', 50, 11.5, 61.5, 'local', NULL, 'Gamma', 1, "
    "0, 0, NULL, NULL);"
    "PRAGMA ignore_check_constraints = ON;"
    "INSERT INTO invoices (id, company_id, direction, invoice_type, document_kind, invoice_number, issue_date, "
    "currency_code, net_total, vat_total, gross_total, ksef_status, contractor_name, is_read) VALUES "
    "(95, 1, 'issued', 'XX', 'invoice', 'FV/95/2026', '2026-02-21', 'PLN', 50, 11.5, 61.5, 'draft', 'Delta', 1);"
    "PRAGMA ignore_check_constraints = OFF;"
    "INSERT INTO ksef_sync_state (company_id, subject_type, oldest_synced_date) VALUES "
    "(1, 'Subject1', '2026-03-01T00:00:00Z'), (1, 'Subject2', '2026-03-05T00:00:00Z');"
    // Finalising asks for an active offline certificate of the company.
    "INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, valid_to) "
    "VALUES (1, 'S1', 'offline', 'active', '2099-01-01 00:00:00');"
    "INSERT INTO invoice_templates (company_id, name) VALUES (1, 'Serwis'), (1, 'Abonament');";

// The suite shares one window and one database, and the tests run in the order they are written.
// Later ones depend on what earlier ones leave: the first counts nine seeded rows, while the
// delete test removes 90, 91 and 94 for good. A test that adds rows or changes a status should put
// it back if later tests count on it.
class DesktopInvoices : public DesktopSession {
protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps two runs on the same machine from answering each
        // other's dialogs. The variable has to be set before start(), since a program receives its
        // environment when it is launched.
        dialog_queue = fs::temp_directory_path() / ("fakton-invoice-dialogs-" + std::to_string(::getpid()));
        // NOLINTNEXTLINE(concurrency-mt-unsafe): set for the program the suite starts; no other thread reads the environment
        ::setenv("FAKTON_DIALOG_QUEUE", dialog_queue.c_str(), 1);
        start([](const fs::path& dir) {
            // Kept for sql(), which opens the same database from the test's side while the window
            // is running.
            db_path = dir / "fakton-production.db";
            const db::Pool pool = seed_company(dir, kSeed);
            nbp::NbpRates rates(nbp::NbpSettings{.base_address = std::nullopt});
            // All three are dated 2026-04-06, so together with 90 and 91 they make the five
            // invoices of April.
            for (const char* buyer : {"Klient sp. z o.o.", "Odbiorca S.A.", "Trzeci sp. z o.o."}) {
                auto made =
                    commands::invoices::create_invoice_core(pool, rates, 1, test::issued_invoice_request(buyer, "2026-04-06"));
                ASSERT_TRUE(made) << made.error();
                // The position matters to the tests: the first is finalised in bulk, the second
                // becomes the accepted KSeF invoice, and the third is the one the writer refuses.
                complete.push_back(made->invoice.invoice.id);
            }
            // The third one's line carries a control character, which FA(3) does not take.
            (*pool.acquire())->db().exec("UPDATE invoice_line_items SET name = 'Usługa' || char(1) WHERE invoice_id = " +
                                          std::to_string(complete[2]));
        });
    }
    // The program goes first, as it was given the path of the queue. Removing a queue that was
    // never written is no error for fs::remove.
    static void TearDownTestSuite() {
        stop();
        fs::remove(dialog_queue);
    }

    // Reads and changes rows directly, without the page knowing. The result is text, so counts are
    // compared as strings ("0", "1,1") or parsed by the caller.
    static std::string sql(const std::string& statement) { return sqlite_text(db_path, statement); }

    // Call it before the click that opens the dialog, with the path a user would have chosen: a
    // folder for separate files, a file name for an archive or an XML to open.
    static void queue_dialog_answers(const std::vector<json>& answers) { write_dialog_answers(dialog_queue, answers); }

    // The sidebar's entry, on a fresh page: no selection or dialog left over from the test before.
    static void open_invoices() {
        // The reload also drops whatever a test put on `window`, such as an observer or a wrapped
        // command. Tests that need those install them after a reload and click the sidebar entry
        // themselves.
        reload_page();
        click("nav button[data-page=\"invoices\"]");
        ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('[data-slot=\"invoices-page\"]');") == true; }, 15s));
        // Waiting for a row means the list must have at least one to show. On an empty or fully
        // collapsed list this fails after 15 seconds.
        ASSERT_TRUE(eventually([] { return !row_ids().empty(); }, 15s)) << driver_log();
    }

    // Keys pressed one after another, as the keyboard sends them.
    static void press(const std::vector<std::string>& keys) {
        json actions = json::array();
        // Each key is released before the next goes down, so no key can be held across others. A
        // combination such as Ctrl+F needs an action list of its own.
        for (const auto& key : keys) {
            actions.push_back({{"type", "keyDown"}, {"value", key}});
            actions.push_back({{"type", "keyUp"}, {"value", key}});
        }
        command("/actions", {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}}}});
    }

    // The badge is absent when it has nothing to show, and that reads as "0", so the text can be
    // compared with a COUNT(*) from the database.
    static std::string unread_badge() {
        return script("return document.querySelector('nav [data-slot=\"unread-badge\"]')?.textContent ?? '0';");
    }

    // These are the rows in the document, in the order drawn. A long list keeps just the rows near
    // the screen there, so the size equals the number of invoices for short lists only. An answer
    // that is not an array becomes an empty list, which lets a surrounding eventually() look
    // again.
    static std::vector<std::int64_t> row_ids() {
        const json ids = script("return [...document.querySelectorAll('tr[data-invoice-id]')].map(r => +r.dataset.invoiceId);");
        return ids.is_array() ? ids.get<std::vector<std::int64_t>>() : std::vector<std::int64_t>{};
    }

    // A header reads like "Marzec 2026 (2)", the month with its count. A collapsed month keeps its
    // header, so it is still listed here.
    static std::vector<std::string> months() {
        return script("return [...document.querySelectorAll('tr[data-month]')].map(r => r.textContent.trim());")
            .get<std::vector<std::string>>();
    }

    // The element's own click() ignores what lies over it and where it is on screen. Tests about
    // the mouse's aim send pointer actions instead. A failed ASSERT returns from this helper
    // alone, and the calling test goes on.
    static void click(const std::string& selector) {
        ASSERT_EQ(script("const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;",
                         {selector}),
                  true)
            << selector;
    }

    // A button whose own text (without its count) begins with `text`, within `scope`.
    static void click_button(const std::string& text, const std::string& scope = "body") {
        // Search and click happen in one script, so the button cannot be replaced between them,
        // and the first success ends the polling after a single click. The match is on the
        // beginning of the text: "Zapłacone" does not hit "Niezapłacone", and among several
        // matches the first in the document wins.
        ASSERT_TRUE(eventually([&] {
            return script(
                       "const b = [...document.querySelector(arguments[1]).querySelectorAll('button')]"
                       ".find(e => e.textContent.trim().startsWith(arguments[0]) && !e.disabled);"
                       "if (!b) return false; b.click(); return true;",
                       {text, scope}) == true;
        })) << text;
    }

    // As typing does: the field's value set natively and its input event raised.
    static void type_into(const std::string& selector, const std::string& text) {
        // The text replaces the whole content of the field instead of adding to it. A second call
        // therefore starts a new search, with no need to clear the first.
        ASSERT_EQ(script("const field = document.querySelector(arguments[0]); if (!field) return false;"
                         "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, arguments[1]);"
                         "field.dispatchEvent(new Event('input', {bubbles: true})); return true;",
                         {selector, text}),
                  true)
            << selector;
    }

    // Every toast also enters the notification centre, which keeps it after the toast is gone.
    static json messages() {
        // Read from the store and not from the screen, so a toast that has already faded can still
        // be found.
        return script("return window.__faktonPage.stores.notificationStore.getState().items.map(i => i.message);");
    }

    // Looks for `text` inside any message the centre holds, not just the newest. Texts passed here
    // need to be specific enough that an older message cannot stand in for the awaited one.
    static bool toast_shown(const std::string& text) {
        const auto seen = [&] {
            return std::ranges::any_of(messages(), [&](const json& message) {
                return message.get<std::string>().find(text) != std::string::npos;
            });
        };
        // On a timeout the messages that did arrive are added to the failure. The result is also
        // returned, so the caller decides with ASSERT or EXPECT whether the test can go on.
        const bool shown = eventually(seen, 15s);
        if (!shown) ADD_FAILURE() << "toasts: " << messages();
        return shown;
    }

    // Clears the toasts from the screen by their close buttons. The messages stay in the store, so
    // toast_shown() still finds them afterwards.
    static void dismiss_toasts() {
        script("document.querySelectorAll('[data-sonner-toast] button[aria-label=\"Close toast\"]').forEach(b => b.click());");
    }

    static inline fs::path dialog_queue;
    static inline fs::path db_path;
    // Ids of the invoices made through create_invoice_core, in the order of their buyers in
    // SetUpTestSuite. They are assigned by the database, unlike the fixed 90 to 95 of the seed.
    static inline std::vector<std::int64_t> complete;
};

// Runs first because it counts the untouched seed: five invoices in April, 92 and 93 in March, 94
// and 95 in February. The PLN value it expects for 92 is its 100 EUR at the stored rate of 4.3,
// which makes 430.
TEST_F(DesktopInvoices, MonthGroupsAndACollapsedMonthKeptAcrossARestart) {
    open_invoices();
    EXPECT_EQ(months(), (std::vector<std::string>{"Kwiecień 2026 (5)", "Marzec 2026 (2)", "Luty 2026 (2)"}));
    // Newest month first, the result's order within the month.
    const auto ids = row_ids();
    // The first five are April's, three of them with ids the test does not fix, so the exact order
    // is checked from the sixth on: 93 of 12 March before 92 of 10 March, then 95 of 21 February
    // before 94 of 20 February.
    ASSERT_EQ(ids.size(), 9u);
    EXPECT_EQ(std::vector<std::int64_t>(ids.begin() + 5, ids.end()), (std::vector<std::int64_t>{93, 92, 95, 94}));
    // The foreign invoice shows its PLN value, the returned draft its badge, the unreadable row its warning.
    EXPECT_EQ(script("return document.querySelector('tr[data-invoice-id=\"92\"] td:nth-child(6)').textContent.replace(/\\s/g, ' ');"),
              "100,00 €~430,00 zł");
    // The seed gives 90 a send error together with the status 'draft', which is what earns it this
    // badge.
    EXPECT_EQ(script("return !!document.querySelector('tr[data-invoice-id=\"90\"] [aria-label=\"Wróciła do szkicu\"]');"), true);
    // The type 'XX' of 95 is the unreadable code. Its box is disabled, so the row cannot enter a
    // bulk action.
    EXPECT_EQ(script("return document.querySelector('tr[data-invoice-id=\"95\"] input').disabled;"), true);
    EXPECT_EQ(script("return !!document.querySelector('tr[data-invoice-id=\"95\"] [aria-label=\"Wiersz nie do końca czytelny\"]');"), true);
    save_screenshot("invoices-list-light");

    // Clicking the header hides March's two invoices, 9 - 2 = 7, while the header itself stays
    // with its full count.
    click("tr[data-month=\"2026-03\"]");
    ASSERT_TRUE(eventually([] { return row_ids().size() == 7u; }));
    EXPECT_EQ(months()[1], "Marzec 2026 (2)");
    restart();
    open_invoices();
    EXPECT_EQ(row_ids().size(), 7u) << "March stays collapsed for this company";
    // The key carries the environment and the company, so the same month stays open elsewhere.
    // This pins the stored format: changing it would lose what users have collapsed.
    EXPECT_EQ(script("return JSON.parse(localStorage.getItem('invoices-display')).state.collapsedMonthsByCompany;"),
              (json{{"5260250274:production:1", {"2026-03"}}}));
    // Opened again because the state outlives reloads and restarts, and the following tests expect
    // all nine rows.
    click("tr[data-month=\"2026-03\"]");
    ASSERT_TRUE(eventually([] { return row_ids().size() == 9u; }));

    // The class changes the look at once, while the stored value alone would need the page to read
    // it again. Both are taken back after the picture so later screenshots stay light.
    script("localStorage.setItem('invoices-theme', JSON.stringify({state: {theme: 'dark'}, version: 0}));"
           "document.documentElement.classList.add('dark');");
    save_screenshot("invoices-list-dark");
    script("localStorage.removeItem('invoices-theme'); document.documentElement.classList.remove('dark');");
}

TEST_F(DesktopInvoices, FiltersAgreeWithTheDatabaseAndCtrlFFindsTheField) {
    open_invoices();
    // Ctrl+F: no menu accelerator takes it, the page moves the focus into the search.
    command("/actions", {{"actions",
                          {{{"type", "key"},
                            {"id", "keyboard"},
                            {"actions",
                             {{{"type", "keyDown"}, {"value", "\xEE\x80\x89"}},
                              {{"type", "keyDown"}, {"value", "f"}},
                              {{"type", "keyUp"}, {"value", "f"}},
                              {{"type", "keyUp"}, {"value", "\xEE\x80\x89"}}}}}}}});
    EXPECT_TRUE(eventually([] { return script("return document.activeElement?.getAttribute('aria-label');") == "Szukaj faktur"; }, 3s));
    // Nothing has been typed yet, so the list is unfiltered. Adding or removing a search trigger
    // changes this count.
    EXPECT_TRUE(eventually([] { return script("return document.querySelectorAll('[role=listbox] [role=option]').length;") == 6; }))
        << "the focused empty field offers all six triggers";
    save_screenshot("invoices-search-suggestions");
    // "kon" leaves one suggestion; Down and Enter put the trigger in with the caret after it.
    press({"k", "o", "n"});
    EXPECT_TRUE(eventually([] {
        return script("return [...document.querySelectorAll('[role=listbox] [role=option]')].map(o => o.textContent);") ==
               json{"kontrahent:nazwa lub NIP kontrahenta"};
    }));
    // The two strings are WebDriver's codes for the Down arrow and Enter, which have no printable
    // character of their own.
    press({"\xEE\x80\x95", "\xEE\x80\x87"});
    // "kontrahent:" has 11 characters, so a caret at 11 stands right behind the colon, ready for
    // the value.
    EXPECT_TRUE(eventually([] {
        return script("const f = document.activeElement; return [f.value, f.selectionStart];") == json{"kontrahent:", 11};
    })) << script("const f = document.activeElement; return [f.value, f.selectionStart];");
    click("button[aria-label=\"Wyczyść wyszukiwanie\"]");

    // Compares how many rows are drawn with how many the condition finds in the database. It
    // relies on the list being short enough to be drawn whole, and it checks the number, not which
    // invoices they are.
    const auto expect_rows = [](const std::string& where) {
        const std::size_t wanted = std::stoul(sql("SELECT COUNT(*) FROM invoices WHERE company_id = 1 AND " + where));
        EXPECT_TRUE(eventually([&] { return row_ids().size() == wanted; })) << where << ": " << row_ids().size() << " of " << wanted;
    };
    // The search takes the Polish word the user sees, the database stores 'draft'. The chip
    // confirms that the text was understood as a filter.
    type_into("input[aria-label=\"Szukaj faktur\"]", "status:szkic");
    expect_rows("ksef_status = 'draft'");
    EXPECT_EQ(script("return [...document.querySelectorAll('[data-slot=\"search-chips\"] > span')].map(c => c.textContent);"),
              (json{"status: szkic"}));
    type_into("input[aria-label=\"Szukaj faktur\"]", "status:foo");
    EXPECT_TRUE(eventually([] {
        return script("return document.querySelector('[role=status]')?.textContent ?? '';").get<std::string>().starts_with("Nieznany status: “foo”.");
    }));
    // An unknown status is reported but filters nothing, so all of the company's invoices stay in
    // view.
    expect_rows("1 = 1");
    // Two triggers narrow together. Alfa is the contractor of 91, which is still a draft at this
    // point.
    type_into("input[aria-label=\"Szukaj faktur\"]", "kontrahent:Alfa status:szkic");
    expect_rows("contractor_name = 'Alfa' AND ksef_status = 'draft'");
    // Removing a chip edits the query itself: its part leaves the field and the other filter stays
    // as typed.
    click("button[aria-label=\"Usuń filtr kontrahent\"]");
    EXPECT_EQ(script("return document.querySelector('input[aria-label=\"Szukaj faktur\"]').value;"), "status:szkic");
    click("button[aria-label=\"Wyczyść wyszukiwanie\"]");

    // An invoice counts as unpaid when neither flag is set. 93 has is_paid 0 but internal_is_paid
    // 1, so it must not appear, which a check of one flag alone would miss.
    click_button("Niezapłacone", "[data-slot=\"invoices-page\"]");
    expect_rows("is_paid = 0 AND internal_is_paid = 0");
    // The second click switches the filter off again, otherwise it would also narrow the tab
    // chosen next.
    click_button("Niezapłacone", "[data-slot=\"invoices-page\"]");
    click_button("Otrzymane", "[data-slot=\"invoices-page\"]");
    expect_rows("direction = 'received'");
    click_button("Wszystkie", "[data-slot=\"invoices-page\"]");
    expect_rows("1 = 1");
}

TEST_F(DesktopInvoices, TheDashboardCardLeadsToTheIssuedTabWithItsStatusChip) {
    open_invoices();
    // Makes 91 the single invoice with this status, so the card's list can be compared with one
    // exact id. The status is put back at the end, because the bulk delete later needs 91 as a
    // draft.
    sql("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = 91");
    click("nav button[data-page=\"dashboard\"]");
    ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('[data-card=\"ready_to_send\"]');") == true; }));
    click("[data-card=\"ready_to_send\"]");
    ASSERT_TRUE(eventually([] { return row_ids() == std::vector<std::int64_t>{91}; })) << json(row_ids());
    // Chips come from two sources: the card's filter shows as "Status: Do wysłania", a typed one
    // as "status: szkic". The differing first letter tells them apart here.
    const auto chips = [] {
        return script("return [...document.querySelectorAll('[data-slot=\"search-chips\"] > span')].map(c => c.textContent);");
    };
    EXPECT_EQ(chips(), (json{"Status: Do wysłania"}));
    // The card also chooses the tab, since this status is one of issued invoices.
    EXPECT_EQ(script("return document.querySelector('[data-slot=\"invoices-page\"] button[aria-pressed=true]').textContent;"),
              "Wystawione");
    // A typed status overrides the card's and hides its chip.
    type_into("input[aria-label=\"Szukaj faktur\"]", "status:szkic");
    EXPECT_TRUE(eventually([&] { return chips() == json{"status: szkic"}; })) << chips();
    // Asks for both conditions because an empty list would also lack 91. The other drafts have to
    // be there.
    EXPECT_TRUE(eventually([] { return std::ranges::count(row_ids(), 91) == 0 && !row_ids().empty(); }));
    click_button("Wszystkie", "[data-slot=\"invoices-page\"]");
    EXPECT_TRUE(eventually([&] { return chips().empty(); })) << "a tab clears the search and the card's filter";
    EXPECT_TRUE(eventually([] { return row_ids().size() == 9u; }));
    sql("UPDATE invoices SET ksef_status = 'draft' WHERE id = 91");
}

TEST_F(DesktopInvoices, BulkMarksAndFinaliseWithOneRefusedByTheWriter) {
    open_invoices();
    // The condition repeats the badge's own rule: unread documents of the kind 'invoice' for this
    // company. It is asked anew at each look, so it follows the marks made below.
    const auto unread = [] {
        return sql("SELECT COUNT(*) FROM invoices WHERE company_id = 1 AND is_read = 0 AND document_kind = 'invoice'");
    };
    EXPECT_TRUE(eventually([&] { return unread_badge() == unread(); })) << unread_badge();
    // Both are seeded unread and unpaid, so each of the two marks has something to change.
    select_rows({91, 92});
    click_button("Przeczytane", "[data-slot=\"bulk-bar\"]");
    ASSERT_TRUE(toast_shown("Oznaczono jako przeczytane dla 2 faktur"));
    // group_concat joins the flags of both rows, so "1,1" shows that neither was skipped.
    EXPECT_EQ(sql("SELECT group_concat(is_read) FROM invoices WHERE id IN (91, 92)"), "1,1");
    EXPECT_TRUE(eventually([&] { return unread_badge() == unread(); })) << "the sidebar's badge follows: " << unread_badge();
    click_button("Zapłacone", "[data-slot=\"bulk-bar\"]");
    ASSERT_TRUE(toast_shown("Oznaczono jako zapłacone dla 2 faktur"));
    // The bar sets internal_is_paid, the user's own mark. The separate is_paid column is not what
    // is checked here.
    EXPECT_EQ(sql("SELECT group_concat(internal_is_paid) FROM invoices WHERE id IN (91, 92)"), "1,1");
    // Marking keeps the selection. It is dropped here so that 91 and 92 are not finalised along
    // with the next two.
    click_button("Odznacz", "[data-slot=\"bulk-bar\"]");
    dismiss_toasts();

    const std::string refused_number = sql("SELECT invoice_number FROM invoices WHERE id = " + std::to_string(complete[2]));
    // The refused invoice is named first, so the success of the other shows that one refusal does
    // not stop the rest.
    select_rows({complete[2], complete[0]});
    click_button("Do wysyłki", "[data-slot=\"bulk-bar\"]");
    ASSERT_TRUE(toast_shown("Zatwierdzanie do wysyłki: 1 udało się, 1 zakończyło się błędem"));
    // The reason has to name the invoice and the line. The character was put into the line's name
    // by the seeding, as the value of char(1).
    EXPECT_TRUE(toast_shown(refused_number + ": Pozycja 1: Pole P_7 zawiera niedozwolony znak sterujący"));
    // The outcome is per invoice: the good one moves on and the refused one remains an editable
    // draft. The first stays 'ready_to_send' for the rest of the suite.
    EXPECT_EQ(sql("SELECT ksef_status FROM invoices WHERE id = " + std::to_string(complete[0])), "ready_to_send");
    EXPECT_EQ(sql("SELECT ksef_status FROM invoices WHERE id = " + std::to_string(complete[2])), "draft");
    EXPECT_EQ(script("return [...document.querySelectorAll('tr[data-invoice-id] input:checked')].map(i => +i.closest('tr').dataset.invoiceId);"),
              (json{complete[2]})) << "the refused draft stays selected";
    click_button("Odznacz", "[data-slot=\"bulk-bar\"]");
    dismiss_toasts();
}

// Two rows ticked one after the other with the mouse where a person aims: the second box is
// clicked where it was before the first tick, so a bar that pushed the rows down would tick a
// neighbour (or nothing) instead.
TEST_F(DesktopInvoices, BulkTicksLandOnTheRowsUnderTheMouse) {
    open_invoices();
    // The centres of both boxes are taken before anything is ticked. Disabled boxes, like that of
    // the unreadable 95, are passed over because a click on them would tick nothing.
    const json boxes = script(
        "return [...document.querySelectorAll('tr[data-invoice-id] input[type=checkbox]')].filter(b => !b.disabled)"
        ".slice(0, 2).map(b => { b.scrollIntoView({block: 'nearest'}); const r = b.getBoundingClientRect();"
        "return {id: +b.closest('tr').dataset.invoiceId, x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)}; });");
    ASSERT_TRUE(boxes.is_array() && boxes.size() == 2u) << boxes;
    // A real pointer at viewport coordinates: the browser itself decides what lies under it, so a
    // shifted row shows up as a wrong tick. The script click of click() would always reach its
    // element.
    const auto click_at = [](const json& box) {
        json pointer = {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}};
        pointer["actions"] = json::array({{{"type", "pointerMove"}, {"origin", "viewport"}, {"x", box["x"]}, {"y", box["y"]}},
                                          {{"type", "pointerDown"}, {"button", 0}},
                                          {{"type", "pointerUp"}, {"button", 0}}});
        command("/actions", {{"actions", json::array({pointer})}});
    };
    const auto ticked = [] {
        return script("return [...document.querySelectorAll('tr[data-invoice-id] input:checked')]"
                      ".map(i => +i.closest('tr').dataset.invoiceId).sort((a, b) => a - b);");
    };
    click_at(boxes[0]);
    // The bar is awaited before the second click, because its appearance is the moment at which
    // rows could move.
    ASSERT_TRUE(eventually([] { return !script("return document.querySelector('[data-slot=\"bulk-bar\"]');").is_null(); }));
    click_at(boxes[1]);
    std::vector<std::int64_t> wanted{boxes[0]["id"].get<std::int64_t>(), boxes[1]["id"].get<std::int64_t>()};
    // Ids are sorted on both sides, as the order of the rows on screen is not the order of the
    // ids.
    std::ranges::sort(wanted);
    EXPECT_TRUE(eventually([&] { return ticked() == json(wanted); }, 3s)) << "ticked " << ticked() << ", aimed at " << boxes;
    EXPECT_EQ(script("return document.querySelector('[data-slot=\"bulk-bar\"] > span')?.textContent;"), "(2)");
    save_screenshot("invoices-bulk-ticks");
    click_button("Odznacz", "[data-slot=\"bulk-bar\"]");
    EXPECT_TRUE(eventually([&] { return ticked().empty(); }));
}

TEST_F(DesktopInvoices, SingleDeleteAndABulkDeleteWithAPartialFailure) {
    open_invoices();
    // The button in the row just opens the question. The delete happens with the button of the
    // same name inside the dialog, hence the different scopes.
    click("tr[data-invoice-id=\"94\"] button[aria-label=\"Usuń\"]");
    click_button("Usuń", "[role=dialog]");
    ASSERT_TRUE(toast_shown("Faktura usunięta"));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM invoices WHERE id = 94"), "0");
    EXPECT_TRUE(eventually([] { return std::ranges::count(row_ids(), 94) == 0; }));
    dismiss_toasts();

    // Both are drafts here, which the question below states in its wording. The selection is made
    // while 91 still exists.
    select_rows({90, 91});
    click_button("Usuń", "[data-slot=\"bulk-bar\"]");
    EXPECT_TRUE(eventually([] {
        return script("return document.querySelector('[role=dialog]')?.textContent ?? '';")
            .get<std::string>()
            .find("Czy na pewno chcesz usunąć 2 faktury (szkice)?") != std::string::npos;
    }));
    // 91 goes behind the page's back: its delete fails, 90's succeeds.
    sql("DELETE FROM invoices WHERE id = 91");
    click_button("Usuń", "[role=dialog]");
    // The failed delete does not undo the successful one, and the summary reports both numbers.
    ASSERT_TRUE(toast_shown("Usuwanie: 1 udało się, 1 zakończyło się błędem"));
    // The page still knows the number of 91 although its row is gone, so the message can name the
    // invoice. The wording of the reason after the colon is left open.
    EXPECT_TRUE(toast_shown("FV/91/2026: "));
    // 90 was removed by the page, 91 by the statement above.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM invoices WHERE id IN (90, 91)"), "0");
    dismiss_toasts();
}

TEST_F(DesktopInvoices, OlderInvoicesFromKsefUntilTheFloor) {
    // The token has to be stored before the list asks KSeF for anything, so it comes ahead of
    // opening the page.
    ASSERT_EQ(invoke("ksef_save_token", {{"token", "test-ksef-token"}})["ok"], true);
    open_invoices();
    // The seed holds two starting points, 1 March for Subject1 and 5 March for Subject2, and the
    // footer shows the earlier one.
    EXPECT_EQ(script("return document.querySelector('[data-slot=\"older-footer\"] span').textContent;"),
              "Dane zsynchronizowane od: 01.03.2026");
    // The button's progress text can come and go between two looks of the test. An observer inside
    // the page records every label it sees and has to be in place before the click.
    script("window.__labels = []; new MutationObserver(() => { const b = document.querySelector('[data-slot=\"older-footer\"] button');"
           " if (b) window.__labels.push(b.textContent); }).observe(document.body, {subtree: true, childList: true, characterData: true});");
    click_button("Załaduj starsze faktury");
    ASSERT_TRUE(toast_shown("Pobrano wszystkie faktury dostępne w KSeF (od 2026-02-01)")) << app_log();
    const auto labels = script("return window.__labels;").get<std::vector<std::string>>();
    // The number of the window is not fixed. One progress label is enough to show that the loading
    // reported its steps.
    EXPECT_TRUE(std::ranges::any_of(labels, [](const std::string& label) { return label.starts_with("Ładowanie (okno "); }))
        << json(labels);
    // With everything fetched down to the floor there is nothing left to ask for, so the button is
    // gone while the footer may stay.
    EXPECT_TRUE(eventually([] { return script("return !!document.querySelector('[data-slot=\"older-footer\"] button');") == false; }));
    dismiss_toasts();

    // The tab row's sync button asks the shell, which goes to KSeF.
    const std::size_t asked = ksef->requests().size();
    click("button[aria-label=\"Synchronizuj z KSeF\"]");
    // Compared with the count taken before the click, since loading the older invoices has already
    // made requests.
    EXPECT_TRUE(eventually([&] { return ksef->requests().size() > asked; }, 15s));
}

// Reads the names of an archive's entries with libarchive.
std::set<std::string> zip_entries(const fs::path& path) {
    // A set, so two entries of the same name count once, which would show as a size smaller than
    // expected.
    std::set<std::string> names;
    archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    // An archive that cannot be opened gives an empty set, and the caller's comparison of the size
    // then fails. 10240 is the block size for reading, not a limit on the archive.
    if (archive_read_open_filename(reader, path.c_str(), 10240) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        // The loop ends at the first answer other than ARCHIVE_OK, be it the end or an error. The
        // entry belongs to the reader, so its name is copied before moving on.
        while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
            names.insert(archive_entry_pathname(entry));
            archive_read_data_skip(reader);
        }
    }
    archive_read_free(reader);
    return names;
}

TEST_F(DesktopInvoices, PdfAndXmlIntoAFolderAndAZipReadBack) {
    // The second complete invoice becomes a KSeF one with its stored FA(3) document.
    const std::string id = std::to_string(complete[1]);
    // The bulk test took the first and third invoices, so this one is still a draft and can be
    // finalised. The steps go through the program's own commands, so the document is one it really
    // writes.
    const json finalized = invoke("finalize_invoice", {{"invoiceId", complete[1]}});
    ASSERT_EQ(finalized["ok"], true) << finalized;
    const json written = invoke("generate_invoice_xml", {{"id", complete[1]}});
    ASSERT_EQ(written["ok"], true) << written;
    // Acceptance is written straight into the database instead of sending the invoice. The number
    // set here is the one looked for in the PDF's text below.
    sql("UPDATE invoices SET ksef_status = 'accepted', ksef_number = '5260250274-20260406-ABCDEF-01', "
        "xml_content = COALESCE(xml_content, (SELECT xml_content FROM invoices WHERE id = " + id + ")) WHERE id = " + id);
    ASSERT_NE(sql("SELECT length(xml_content) > 0 FROM invoices WHERE id = " + id), "0");
    open_invoices();

    const fs::path folder = home->path() / "eksport";
    fs::create_directories(folder);
    // One of each kind: the accepted invoice with its FA(3) document, and the received 93, for
    // which the seed stores none. They are expected to give two different layouts.
    select_rows({complete[1], 93});
    queue_dialog_answers({folder.string()});
    click_button("PDF", "[data-slot=\"bulk-bar\"]");
    // The message comes when the work is done, so the folder is read only after it.
    ASSERT_TRUE(toast_shown("Wygenerowano PDF dla 2 faktur")) << driver_log();
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename().string());
    // A directory is listed in no particular order. After sorting, the received invoice's file is
    // expected first and the KSeF one second, and the checks below rest on that.
    std::ranges::sort(files);
    ASSERT_EQ(files.size(), 2u) << json(files);
    // The "-" makes pdftotext write to its standard output, where the test can search it.
    const auto ksef_text = test::run_command("pdftotext " + (folder / files[1]).string() + " -");
    EXPECT_NE(ksef_text.out.find("Krajowy System"), std::string::npos) << files[1];
    EXPECT_NE(ksef_text.out.find("Numer KSEF:"), std::string::npos);
    EXPECT_NE(ksef_text.out.find("5260250274-20260406-ABCDEF-01"), std::string::npos);
    // The absence of the KSeF heading alone would also hold for an empty page, so the invoice's
    // number is looked for as well.
    const auto plain_text = test::run_command("pdftotext " + (folder / files[0]).string() + " -");
    EXPECT_EQ(plain_text.out.find("Krajowy System"), std::string::npos) << "the received invoice's PDF is the back-end's";
    EXPECT_NE(plain_text.out.find("ZAK/2"), std::string::npos);
    dismiss_toasts();

    queue_dialog_answers({folder.string()});
    click_button("XML", "[data-slot=\"bulk-bar\"]");
    // Only the beginning of the message is checked. How many of the two had an XML to give is left
    // open.
    ASSERT_TRUE(toast_shown("Pobrano XML dla "));
    dismiss_toasts();

    const fs::path archive = home->path() / "paczka.zip";
    // The archive asks for a file name, unlike the two exports before it, which asked for a
    // folder.
    queue_dialog_answers({archive.string()});
    // The last button of this control opens the choice of formats, from which PDF is then picked.
    click("[data-slot=\"zip-control\"] button:last-child");
    ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('[data-slot=\"zip-menu\"]');") == true; }));
    save_screenshot("invoices-bulk-zip-menu");
    click_button("PDF", "[data-slot=\"zip-menu\"]");
    ASSERT_TRUE(toast_shown("Spakowano: 2 PDF z 2 faktur")) << driver_log();
    EXPECT_EQ(zip_entries(archive).size(), 2u);
    // The format picked is remembered in the page's storage under this key, as a JSON list.
    EXPECT_EQ(script("return localStorage.getItem('bulk-export-zip-default-formats');"), "[\"pdf\"]");
    click_button("Odznacz", "[data-slot=\"bulk-bar\"]");
    dismiss_toasts();
}

// The editor is not in the program yet: the frame leaves the list for its own panel, and the
// list comes back with the sidebar's entry.
TEST_F(DesktopInvoices, AnFa3FileATemplateAndTheNewDocumentShortcutLeaveTheList) {
    open_invoices();
    // The FA(3) document of an invoice already in the database.
    const json written = invoke("generate_invoice_xml", {{"id", complete[0]}});
    ASSERT_EQ(written["ok"], true) << written;
    const fs::path xml = home->path() / "faktura.xml";
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before the page is told to open it.
    std::ofstream(xml) << written["v"].get<std::string>();
    const std::string number = sql("SELECT invoice_number FROM invoices WHERE id = " + std::to_string(complete[0]));
    queue_dialog_answers({xml.string()});
    click_button("Utwórz z XML", "[data-slot=\"invoices-page\"]");
    // The table's absence is the sign used for each of the ways out of the list below, whatever
    // panel takes its place.
    const auto left_list = [] { return script("return !!document.querySelector('[data-slot=\"invoice-table\"]');") == false; };
    ASSERT_TRUE(eventually(left_list)) << messages();
    // The XML was made from an invoice the database still holds, so its number is a duplicate. The
    // page warns but opens the new document all the same.
    EXPECT_TRUE(toast_shown("Faktura o numerze " + number + " już istnieje w bazie. Sprawdź dane przed zapisem."));

    // The templates, by name, behind the arrow of "Nowa faktura".
    click("nav button[data-page=\"invoices\"]");
    ASSERT_TRUE(eventually([] { return !row_ids().empty(); }));
    ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('button[aria-label=\"Nowa faktura z szablonu\"]');") == true; }));
    // The menu is opened from the keyboard: focus on the arrow, then an Enter key event, instead
    // of the click() used elsewhere.
    script("const t = document.querySelector('button[aria-label=\"Nowa faktura z szablonu\"]'); t.focus();"
           "t.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));");
    // The seed inserts "Serwis" first, so this order shows sorting by name and not by insertion.
    ASSERT_TRUE(eventually([] {
        return script("return [...document.querySelectorAll('[role=menuitem]')].map(i => i.textContent);") == json{"Abonament", "Serwis"};
    })) << script("return [...document.querySelectorAll('[role=menuitem]')].map(i => i.textContent);");
    click("[role=menuitem]");
    EXPECT_TRUE(eventually(left_list));
    click("nav button[data-page=\"invoices\"]");
    ASSERT_TRUE(eventually([] { return !row_ids().empty(); }));
    // Raises the page's own event for a new document directly, without pressing the keys that lead
    // to it.
    script("window.dispatchEvent(new Event('app:create-new'));");
    EXPECT_TRUE(eventually(left_list));

    // The search belongs to the frame: a row's detail and the sidebar's way back keep it.
    click("nav button[data-page=\"invoices\"]");
    ASSERT_TRUE(eventually([] { return !row_ids().empty(); }));
    type_into("input[aria-label=\"Szukaj faktur\"]", "kontrahent:Beta");
    ASSERT_TRUE(eventually([] { return row_ids() == std::vector<std::int64_t>{93}; }));
    // 93 is the one invoice of the contractor Beta, so the search leaves exactly this row. The
    // click goes to a plain cell, which opens the detail.
    click("tr[data-invoice-id=\"93\"] td:nth-child(4)");
    ASSERT_TRUE(eventually(left_list));
    click("nav button[data-page=\"invoices\"]");
    EXPECT_TRUE(eventually([] { return row_ids() == std::vector<std::int64_t>{93}; })) << json(row_ids());
    // The text and the filtered row are checked separately: a field that kept its text while the
    // list forgot the filter would pass one of them.
    EXPECT_EQ(script("return document.querySelector('input[aria-label=\"Szukaj faktur\"]').value;"), "kontrahent:Beta");
}

// The first frame draws only the rows in view; once it is on screen the table holds the 15
// beyond the view as well, as for any scroll position (give or take the row cut by the edge).
TEST_F(DesktopInvoices, TheSettledListHoldsFifteenRowsBeyondTheView) {
    // The days run from 1 + i % 28, so from 01 to 28, which are valid in any month. May is newer
    // than the seed, so these rows fill the top of the list.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO invoices (company_id, direction, invoice_type, document_kind, invoice_number, issue_date, "
        "currency_code, net_total, vat_total, gross_total, ksef_status, contractor_name, is_read) "
        "SELECT 1, 'received', 'VAT', 'invoice', 'VIEW/' || i, '2026-05-' || printf('%02d', 1 + i % 28), 'PLN', 1, "
        "0.23, 1.23, 'local', 'Hurt', 1 FROM n");
    open_invoices();
    // Counts the rows whose top edge lies at or below the foot of the scroll area. A row cut by
    // the edge starts above it and is not counted, which is why 14 are enough below.
    const auto below = [] {
        return script(
                   "const area = document.querySelector('[data-slot=\"invoice-scroll\"]').getBoundingClientRect();"
                   "return [...document.querySelectorAll('[data-slot=\"invoice-scroll\"] tr[data-index]')]"
                   ".filter(r => r.getBoundingClientRect().top >= area.bottom).length;")
            .get<int>();
    };
    EXPECT_TRUE(eventually([&] { return below() >= 14; })) << below();
    save_screenshot("invoices-list-long");
    // The added rows are recognised by the beginning of their number and removed, so later tests
    // find the list as it was.
    sql("DELETE FROM invoices WHERE invoice_number LIKE 'VIEW/%'");
}

// The first rows drawn are those the area holds: none is drawn and taken out again before
// they are on screen, neither when the list is loaded nor when the page shows what it holds.
TEST_F(DesktopInvoices, TheFirstRowsDrawnFitTheAreaAndStay) {
    // 200 rows are more than the area can show, so both faults are possible here: drawing too many
    // and drawing too few.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO invoices (company_id, direction, invoice_type, document_kind, invoice_number, issue_date, "
        "currency_code, net_total, vat_total, gross_total, ksef_status, contractor_name, is_read) "
        "SELECT 1, 'received', 'VAT', 'invoice', 'FIT/' || i, '2026-05-' || printf('%02d', 1 + i % 28), 'PLN', 1, "
        "0.23, 1.23, 'local', 'Hurt', 1 FROM n");
    // What the first frame with rows holds (taken in that frame's callbacks, before it is
    // drawn): rows taken out again before it, rows below the area (one that starts at its very
    // edge aside) and whether the rows reach the area's foot (to the pixel).
    const char* const watch =
        "const seen = window.__firstRows = {removed: 0, below: -1, fills: false, done: false};"
        "const rowsIn = nodes => [...nodes].filter(n => n.nodeType === 1)"
        "  .reduce((sum, n) => sum + n.matches('tr[data-invoice-id]') + "
        "n.querySelectorAll('tr[data-invoice-id]').length, 0);"
        "let framed = false;"
        "const observer = new MutationObserver(records => {"
        "  let added = 0;"
        "  for (const r of records) { added += rowsIn(r.addedNodes); seen.removed += rowsIn(r.removedNodes); }"
        "  if (added === 0 || framed) return;"
        "  framed = true;"
        "  requestAnimationFrame(() => {"
        "    observer.disconnect();"
        "    const area = document.querySelector('[data-slot=\"invoice-scroll\"]').getBoundingClientRect();"
        "    const rows = [...document.querySelectorAll('[data-slot=\"invoice-scroll\"] tr[data-index]')]"
        "      .map(r => r.getBoundingClientRect());"
        "    seen.below = rows.filter(r => r.top >= area.bottom + 1).length;"
        "    seen.fills = rows.length > 0 && rows[rows.length - 1].bottom >= area.bottom - 1;"
        "    seen.gap = rows.length > 0 ? area.bottom - rows[rows.length - 1].bottom : null; seen.rows = rows.length;"
        "    seen.pending = document.querySelectorAll('tr[data-pending-id]').length; seen.area = area.height;"
        "    seen.done = true; }); });"
        "observer.observe(document.body, {childList: true, subtree: true});";
    // The script ends its watch after one frame and then sets `done`. Of the values returned, the
    // gap, the counts of rows and of pending ones and the height are there to explain a failure.
    const auto first_rows = [] {
        EXPECT_TRUE(eventually([] { return script("return window.__firstRows.done;") == true; }, 15s));
        return script(
            "const {removed, below, fills, gap, rows, pending, area} = window.__firstRows;"
            "return {removed, below, fills, gap, rows, pending, area};");
    };
    // The three conditions belong together: no row was taken out again, none lies beyond the area,
    // and the last one reaches its foot. Without the last, drawing a single row would pass.
    const auto expect_fitting = [](const json& seen, const char* visit) {
        EXPECT_EQ(seen["removed"], 0) << visit << ": " << seen;
        EXPECT_EQ(seen["below"], 0) << visit << ": " << seen;
        EXPECT_EQ(seen["fills"], true) << visit << ": " << seen;
    };
    reload_page();
    // Between the reload and the click: earlier, the reload would wipe the observer out, and
    // later, the first rows would already be there.
    script(watch);
    click("nav button[data-page=\"invoices\"]");
    expect_fitting(first_rows(), "loaded");
    // The footer of older invoices comes with its own answer and takes its place from the area.
    ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('[data-slot=\"older-footer\"]');") == true; }));

    // Leaving takes the list's rows out of the document. The wait for the dashboard lets that
    // finish, so they are not counted as removed on the second visit.
    click("nav button[data-page=\"dashboard\"]");
    ASSERT_TRUE(eventually([] { return script("return !!document.querySelector('[data-page=\"dashboard\"][data-slot=\"page\"]');") == true; }));
    // Starts again with fresh values, the first observer having disconnected itself. This time the
    // page already holds the list's data, a separate way to the first frame.
    script(watch);
    click("nav button[data-page=\"invoices\"]");
    expect_fitting(first_rows(), "held");
    sql("DELETE FROM invoices WHERE invoice_number LIKE 'FIT/%'");
}

// A row's hints are set up on the first pointer or focus that reaches them: they open for the
// mouse resting on a status and for the keyboard's focus, which stays on the status.
TEST_F(DesktopInvoices, ARowsHintsOpenForThePointerAndForTheFocus) {
    open_invoices();
    // Takes two badges with their labels and centres: the first is for the pointer, the second for
    // the keyboard's focus, so an old hint cannot pass for the new one.
    const json badges = script(
        "return [...document.querySelectorAll('tr[data-invoice-id] [data-status]')].slice(0, 2).map(b => {"
        " const r = b.getBoundingClientRect();"
        " return {id: +b.closest('tr').dataset.invoiceId, label: b.getAttribute('aria-label'),"
        " x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)}; });");
    ASSERT_TRUE(badges.is_array() && badges.size() == 2u) << badges;
    const auto hint = [] { return script("return document.querySelector('[data-slot=\"tooltip-content\"]')?.textContent ?? '';"); };
    // Three moves, one pixel to the right and back, because the first may just set the hints up.
    // The later ones are then movements over a badge that is ready for them.
    const auto move_to = [](int x, int y) {
        json pointer = {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}};
        pointer["actions"] = json::array({{{"type", "pointerMove"}, {"origin", "viewport"}, {"x", x}, {"y", y}},
                                          {{"type", "pointerMove"}, {"origin", "viewport"}, {"x", x + 1}, {"y", y}},
                                          {{"type", "pointerMove"}, {"origin", "viewport"}, {"x", x}, {"y", y}}});
        command("/actions", {{"actions", json::array({pointer})}});
    };
    const std::string first = badges[0]["label"];
    move_to(badges[0]["x"].get<int>(), badges[0]["y"].get<int>());
    EXPECT_TRUE(eventually([&] { return hint().get<std::string>().find(first) != std::string::npos; }, 5s)) << hint();
    save_screenshot("invoices-row-hint");
    // A hint left by the pointer stays while the pointer may be on its way into the hint, and
    // closes at a move that shows it is not: a user's pointer goes on moving, so this one does.
    int step = 0;
    // The x alternates between 5 and 6, so each look sends a real movement. A pointer sent to the
    // same place again would not move at all.
    EXPECT_TRUE(eventually([&] {
        move_to(5 + step++ % 2, 5);
        return hint() == "";
    }, 5s)) << hint();

    const std::string second = badges[1]["label"];
    script("document.querySelector(`tr[data-invoice-id=\"${arguments[0]}\"] [data-status]`).focus();", json::array({badges[1]["id"]}));
    EXPECT_TRUE(eventually([&] { return hint().get<std::string>().find(second) != std::string::npos; }, 5s)) << hint();
    // Setting the hints up must not replace the focused element, so the focus is read back after
    // the hint has opened and has to be on the same row.
    EXPECT_EQ(script("const f = document.activeElement; return f?.matches('[data-status]') ? +f.closest('tr').dataset.invoiceId : null;"),
              badges[1]["id"]);
}

// Answers of a megabyte and more go to the page by a way of their own; one after another they
// all arrive whole and the window lives on.
TEST_F(DesktopInvoices, LongListAnswersOneAfterAnotherArriveWhole) {
    // 3,000 rows with Polish letters in the name, so the answer is long and holds characters of
    // more than one byte, which a cut in the wrong place would damage.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO invoices (company_id, direction, invoice_type, document_kind, invoice_number, issue_date, "
        "currency_code, net_total, vat_total, gross_total, ksef_status, contractor_name, is_read) "
        "SELECT 1, 'received', 'VAT', 'invoice', 'LONG/' || i, '2026-01-' || printf('%02d', 1 + i % 28), 'PLN', 1, "
        "0.23, 1.23, 'local', 'Łódzka Spółdzielnia', 1 FROM n");
    // Counted after the insert and with the seed's remaining rows, as the unfiltered command
    // returns them too.
    const int total = std::stoi(sql("SELECT COUNT(*) FROM invoices WHERE company_id = 1"));
    // The calls are awaited in turn, 12 in all. A rejected one is handed to `done` as a string, so
    // the check for an array below fails with its text instead of running into a timeout.
    const json answers = async_script(
        "const done = arguments[arguments.length - 1];"
        "(async () => { const seen = [];"
        "  for (let i = 0; i < 12; ++i) {"
        "    const rows = await window.__faktonIpc.invokeCommand('list_invoices', {});"
        "    seen.push([rows.length, rows.filter(r => r.contractor_name === 'Łódzka Spółdzielnia').length]); }"
        "  return seen; })().then(done, e => done(String(e)));");
    ASSERT_TRUE(answers.is_array()) << answers << app_log();
    ASSERT_EQ(answers.size(), 12u);
    // The first number shows that no record was lost, the second that the name came through
    // unchanged in each of the 3,000.
    for (const json& answer : answers) EXPECT_EQ(answer, json::array({total, 3000})) << answer;
    // A small call after the long ones shows that the window still answers. The version is written
    // out here, so it has to change along with the program's.
    EXPECT_EQ(invoke("plugin:app|version"), (json{{"ok", true}, {"v", "0.19.1"}}));
    sql("DELETE FROM invoices WHERE invoice_number LIKE 'LONG/%'");
}

// The page asks for the list by column and keeps it so: over the window's own bridge, each
// record it keeps reads, field for field and in order, as the same record of the list's plain
// answer, for a few of its filters; the fields are those the list shows and acts on.
TEST_F(DesktopInvoices, TheListKeptByColumnReadsAsThePlainAnswersRecords) {
    // The values are chosen to be hard to carry: quotes of two kinds, a backslash, a character
    // outside the 16-bit range (128512) and a line break within the error text.
    sql("INSERT INTO invoices (company_id, direction, invoice_type, document_kind, invoice_number, issue_date, "
        "currency_code, net_total, vat_total, gross_total, ksef_status, contractor_name, is_read, ksef_send_error) "
        "VALUES (1, 'received', 'VAT', 'invoice', 'TAB/1', '2026-01-05', 'PLN', 0.1, 0.02, 0.12, 'local', "
        "'Zakład „Żuraw” \"x\" \\ ' || char(128512), 0, 'Błąd' || char(10) || 'drugi')");
    // Each filter is asked both ways. The plain records are cut down to the kept record's fields
    // in the same order, and the two are compared as JSON text, so a wrong value, type or order
    // shows. An empty result has no fields to read, so the last ones found are kept.
    const json compared = async_script(
        "const done = arguments[arguments.length - 1]; const ipc = window.__faktonIpc;"
        "const filters = [{}, {direction: 'issued'}, {ksefStatuses: ['synced']}, {contractorSearch: 'Żuraw'},"
        "  {freeText: 'nic takiego'}];"
        "(async () => { const seen = []; let fields = null;"
        "  for (const args of filters) {"
        "    const kept = await ipc.invokeKept('list_invoices', args);"
        "    const plain = await ipc.invokeCommand('list_invoices', args);"
        "    if (kept.length > 0) { fields = []; for (const field in kept[0]) fields.push(field); }"
        "    const chosen = plain.map(row => Object.fromEntries((fields ?? []).map(f => [f, row[f]])));"
        "    seen.push([plain.length, kept.length === plain.length && JSON.stringify(kept) === JSON.stringify(chosen)]); }"
        "  return {seen, fields}; })().then(done, e => done(String(e)));");
    ASSERT_TRUE(compared.is_object()) << compared << app_log();
    const int all = std::stoi(sql("SELECT COUNT(*) FROM invoices WHERE company_id = 1"));
    const int issued = std::stoi(sql("SELECT COUNT(*) FROM invoices WHERE company_id = 1 AND direction = 'issued'"));
    const int synced = std::stoi(sql("SELECT COUNT(*) FROM invoices WHERE company_id = 1 AND ksef_status = 'synced'"));
    // The pairs follow the order of the filters: everything, issued, synced, the one contractor
    // named Żuraw, and a search that finds nothing. The empty case has to agree as well.
    EXPECT_EQ(compared["seen"], json::parse("[[" + std::to_string(all) + ",true],[" + std::to_string(issued) + ",true],[" +
                                            std::to_string(synced) + ",true],[1,true],[0,true]]"));
    // The exact list and its order are pinned, so a column added to the page's list has to be
    // added here too.
    EXPECT_EQ(compared["fields"],
              json::parse(R"(["id","direction","invoice_type","invoice_number","issue_date","month_assignment_date",)"
                          R"("contractor_name","currency_code","net_total","gross_total","ksef_status","ksef_number",)"
                          R"("ksef_send_error","is_paid","internal_is_paid","is_read","nbp_rate","has_attachment",)"
                          R"("document_kind","proforma_status","has_whitelist_alert","has_number_clash"])"));
    sql("DELETE FROM invoices WHERE invoice_number = 'TAB/1'");
}

// A list of 3,000 invoices holds the ids and asks for the rows near the screen only: the first
// visit asks for a screen's rows, and scrolled to its foot and to its middle the rows drawn
// are those of the list at that place, in order, each with its own number.
TEST_F(DesktopInvoices, AListOfThreeThousandDrawsTheRightRowsAtItsFootAndMiddle) {
    // The division i / 25 is a whole one, so about 25 invoices share a day: 1 to 24 fall on 28
    // May, and 3000, 120 days earlier, on 28 January. Many equal dates make the id decide the
    // order within a day.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO invoices (company_id, direction, invoice_type, document_kind, invoice_number, issue_date, "
        "currency_code, net_total, vat_total, gross_total, ksef_status, contractor_name, is_read) "
        "SELECT 1, CASE WHEN i % 2 = 0 THEN 'issued' ELSE 'received' END, 'VAT', 'invoice', 'SCROLL/' || i, "
        "date('2026-05-28', printf('-%d days', i / 25)), 'PLN', 1, 0.23, 1.23, 'local', 'Hurt', 1 FROM n");
    // The list's order as the database gives it, with each invoice's number.
    std::vector<std::pair<std::int64_t, std::string>> order;
    {
        // One text for the whole result, an invoice per line as "id number". The inner query does
        // the sorting by date and then id, both descending.
        const std::string text =
            sql("SELECT group_concat(id || ' ' || invoice_number, char(10)) FROM (SELECT id, "
                "invoice_number FROM invoices WHERE company_id = 1 AND document_kind = 'invoice' "
                "ORDER BY issue_date DESC, id DESC)");
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // Split at the first space: the id before it is digits only, so whatever the number
            // contains stays in one piece.
            const auto space = line.find(' ');
            order.emplace_back(std::stoll(line.substr(0, space)), line.substr(space + 1));
        }
    }
    ASSERT_GE(order.size(), 3000u);
    reload_page();
    // Wraps the page's command so that each id asked for is counted. The original is kept under
    // `__readRows` once and not overwritten, so a repeat would not wrap the wrapper.
    script(
        "const c = window.__faktonPage.commands; window.__askedRows = 0;"
        "if (!window.__readRows) window.__readRows = c.listInvoicesById;"
        "c.listInvoicesById = ids => { window.__askedRows += ids.length; return window.__readRows(ids); };");
    // Clicked here and not through open_invoices(), whose reload would throw the counter away.
    click("nav button[data-page=\"invoices\"]");
    ASSERT_TRUE(eventually([] { return !row_ids().empty(); }, 15s)) << driver_log();
    // The count is read once no request is running, so that rows asked for a little later are
    // included.
    ASSERT_TRUE(
        eventually([] { return script("return window.__faktonPage.queryClient.isFetching() === 0;") == true; }));
    const int asked = script("return window.__askedRows;").get<int>();
    // Zero would mean the list reads its rows by another way, and the upper bound below would then
    // prove nothing.
    EXPECT_GT(asked, 0);
    EXPECT_LT(asked, 150) << "the first visit asked for more than the rows near the screen";

    // The rows drawn within the area, in order, once none of them waits for its invoice.
    const auto drawn = [] {
        // Gives null as long as a row in view still waits for its invoice, which the callers take
        // as "not yet". Otherwise each visible row comes as its id and the text of its second
        // cell, where the number stands.
        return script(
            "const area = document.querySelector('[data-slot=\"invoice-scroll\"]'); const box = "
            "area.getBoundingClientRect();"
            "const inView = r => { const b = r.getBoundingClientRect(); return b.bottom > box.top && b.top < "
            "box.bottom; };"
            "if ([...area.querySelectorAll('tr[data-pending-id]')].some(inView)) return null;"
            "return [...area.querySelectorAll('tr[data-invoice-id]')].filter(inView)"
            "  .map(r => [+r.dataset.invoiceId, r.querySelector('td:nth-child(2)').textContent.trim()]);");
    };
    // Finds the first drawn row in the database's order and expects the others to follow it
    // without a gap. It returns that place. As it returns a value it cannot use ASSERT, so it
    // leaves by hand where going on would read outside the lists.
    const auto expect_in_order = [&](const json& rows, const char* where) -> std::size_t {
        EXPECT_TRUE(rows.is_array() && rows.size() >= 5) << where << ": " << rows;
        if (!rows.is_array() || rows.empty()) return 0;
        const auto first =
            std::ranges::find(order, rows[0][0].get<std::int64_t>(), &std::pair<std::int64_t, std::string>::first);
        EXPECT_NE(first, order.end()) << where;
        if (first == order.end()) return 0;
        const auto at = static_cast<std::size_t>(first - order.begin());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            EXPECT_LT(at + r, order.size()) << where;
            if (at + r >= order.size()) break;
            EXPECT_EQ(rows[r][0], order[at + r].first) << where << ", row " << r << ": " << rows;
            // The cell has to contain the number, not equal it. Together with the id this shows
            // that a row was not filled with another invoice's data.
            EXPECT_NE(rows[r][1].get<std::string>().find(order[at + r].second), std::string::npos)
                << where << ", row " << r;
        }
        return at;
    };

    // To the foot: scrolled again at each look, as rows measured on the way move it further.
    json foot;
    // Done when the last visible row is the last one of the database's order, which stands for the
    // true foot of the list.
    ASSERT_TRUE(eventually(
        [&] {
            script(
                "const area = document.querySelector('[data-slot=\"invoice-scroll\"]'); area.scrollTop = "
                "area.scrollHeight;");
            foot = drawn();
            return foot.is_array() && !foot.empty() && foot.back()[0] == order.back().first;
        },
        30s))
        << foot;
    expect_in_order(foot, "the foot");
    save_screenshot("invoices-list-3000-foot");

    json middle;
    // The area is centred on half the full height. Here no id can be named in advance, as heights
    // not yet measured make the place approximate, so any settled rows will do and their place is
    // checked afterwards.
    ASSERT_TRUE(eventually(
        [&] {
            script(
                "const area = document.querySelector('[data-slot=\"invoice-scroll\"]');"
                "area.scrollTop = Math.round(area.scrollHeight / 2 - area.clientHeight / 2);");
            middle = drawn();
            return middle.is_array() && !middle.empty();
        },
        30s))
        << middle;
    const std::size_t at = expect_in_order(middle, "the middle");
    // The middle third is accepted: in a list of 3,000 that is a place above 1,000 and below
    // 2,000.
    EXPECT_GT(at, order.size() / 3) << middle;
    EXPECT_LT(at, order.size() * 2 / 3) << middle;
    save_screenshot("invoices-list-3000-middle");
    // Puts the page's own command back before the rows go, so nothing further is counted.
    script("window.__faktonPage.commands.listInvoicesById = window.__readRows;");
    sql("DELETE FROM invoices WHERE invoice_number LIKE 'SCROLL/%'");
}

// The number is far above what one SQL statement takes as separate parameters, so passing the ids
// one by one would fail here. The rows are not removed afterwards, which is possible because it is
// the last test of the suite.
TEST_F(DesktopInvoices, FiftyThousandSelectedInvoicesMarkedInOneCall) {
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
        "INSERT INTO invoices (company_id, direction, invoice_type, document_kind, invoice_number, issue_date, "
        "currency_code, net_total, vat_total, gross_total, ksef_status, contractor_name, is_read) "
        "SELECT 1, 'received', 'VAT', 'invoice', 'MASS/' || i, '2026-01-' || printf('%02d', 1 + i % 28), 'PLN', 1, 0.23, "
        "1.23, 'local', 'Hurt', 0 FROM n");
    open_invoices();
    // The box stays disabled until the list can be selected as a whole, which takes longer with so
    // many invoices, hence the 30 seconds.
    ASSERT_TRUE(eventually([] { return script("return document.querySelector('input[aria-label=\"Zaznacz wszystkie\"]')?.disabled === false;") == true; }, 30s));
    click("input[aria-label=\"Zaznacz wszystkie\"]");
    ASSERT_TRUE(eventually([] {
        return script("return document.querySelector('[data-slot=\"bulk-bar\"] > span')?.textContent;").get<std::string>() != "";
    }));
    const std::string selected = script("return document.querySelector('[data-slot=\"bulk-bar\"] > span').textContent;");
    // The text looks like "(50006)": the first character is skipped, and stoul stops at the
    // closing bracket. At least 50,000 are asked for because the seed's remaining invoices are
    // selected too.
    EXPECT_GE(std::stoul(selected.substr(1)), 50000u) << selected;
    // The list holds only the rows near the screen: the bar fetches the rest of the selection
    // before it offers its actions.
    ASSERT_TRUE(eventually(
        [] { return script("return !!document.querySelector('[data-slot=\"zip-control\"]');") == true; }, 60s))
        << script(
               "return window.__faktonPage.queryClient.getQueryCache().findAll({queryKey: ['invoices', 1, "
               "'selected-rows']})"
               ".map(q => [q.queryKey, q.state.status, q.state.fetchStatus, String(q.state.error), "
               "q.state.data?.length]);");
    // The bar asks for the attachments of the whole selection: a known count of none disables
    // the format, an unknown one (a failed count) would leave it enabled.
    click("[data-slot=\"zip-control\"] button:last-child");
    EXPECT_TRUE(eventually([] {
        return script("return document.querySelector('[data-slot=\"zip-menu\"] input[aria-label=\"Zaznacz format Załączniki\"]')?.disabled;") == true;
    }, 15s));
    // Closes the menu of formats and waits until it is gone, before the next button of the bar is
    // pressed.
    script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
    EXPECT_TRUE(eventually([] { return script("return !document.querySelector('[data-slot=\"zip-menu\"]');") == true; }));
    click_button("Przeczytane", "[data-slot=\"bulk-bar\"]");
    // The text ends in the middle of the number on purpose: 50,000 and a few more all begin with
    // 5000, so the exact count of seeded rows does not matter.
    ASSERT_TRUE(toast_shown("Oznaczono jako przeczytane dla 5000")) << app_log();
    // The toast is the page's word, this is the database's: not one of the added invoices may be
    // left unread.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM invoices WHERE invoice_number LIKE 'MASS/%' AND is_read = 0"), "0");
    // This is SQLite's own message for a statement with too many parameters. It is looked for in
    // the log as well, since a query that fails in the background need not show on the page.
    EXPECT_EQ(app_log().find("too many SQL variables"), std::string::npos);
    EXPECT_EQ(app_log().find("Błąd liczenia faktur z załącznikami"), std::string::npos);

}

}  // namespace
}  // namespace fakton::e2e
