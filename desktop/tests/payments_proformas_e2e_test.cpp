// fakton-app driven through WebKitWebDriver on the payment pieces, pro-formas and recurring
// schedules: an Elixir-0 file from the invoice list through the white-list dialog against the
// fake Ministry list, a SEPA file without it, the bulk check; on the invoice detail the QR box held
// back for an unlisted account, copies read back from the X clipboard, an e-mail to a loopback
// SMTP server, an attachment added, opened and removed, a schedule and a copy started from it; a
// pro-forma made in the editor, saved as PDF, cancelled and converted into an advance invoice; a
// schedule generated, paused, resumed and retimed on its page.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/invoices/create.hpp"
#include "db/pool.hpp"
#include "nbp/rates.hpp"
#include "records/json_record.hpp"
#include "support/command.hpp"
#include "support/desktop_session.hpp"
#include "support/e2e_files.hpp"
#include "support/fake_smtp.hpp"
#include "support/invoice_request.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives one app window over one seeded database that the tests of the suite share, and checks an
// action from several sides: what the page shows, what SQLite holds, and what left the app as a
// file, a mail, clipboard text or an opened document. The suite set-up seeds the rows, starts the
// app and fills the fake white list; each test then acts through the static helpers, which mostly
// poll because the page answers late. Rows made by one test stay for the next, so counts are
// compared with a value read beforehand. File dialogs are answered from a queue that must be
// written before the click that opens them.
const char* const kElement = "element-6066-11e4-a52e-4f735466cecf";
// The NIPs and account numbers here are repeated as literals in kSeed. Change both places
// together, or the fake list and the seeded invoices no longer speak of the same suppliers.
const char* const kNotListedNip = "5260250274";
const char* const kListedNip = "7740001454";
const char* const kNotListedNrb = "52102055610000000000000001";
// Invoice 203 carries this same account with PL in front, as its IBAN.
const char* const kListedNrb = "38114020040000300200000002";

// The company pays from a PLN and a EUR account; 201 goes to an account the list lacks, 202 to a
// listed one, 203 is a EUR invoice with an IBAN for SEPA.
const char* const kSeed =
    "INSERT INTO bank_accounts (company_id, kind, account_name, account_number, iban, currency_code, is_active) VALUES "
    "(1, 'bank', 'Firmowe PLN', '61109010140000071219812874', '', 'PLN', 1),"
    "(1, 'bank', 'Firmowe EUR', '', 'PL61109010140000071219812874', 'EUR', 1);"
    "INSERT INTO invoices (id, company_id, direction, invoice_type, document_kind, invoice_number, issue_date, "
    "currency_code, net_total, vat_total, gross_total, ksef_status, payment_method, is_read, is_paid, internal_is_paid, "
    "contractor_name, contractor_nip, contractor_street, contractor_building_number, contractor_postal_code, "
    "contractor_city, contractor_country_code) VALUES "
    "(201, 1, 'received', 'VAT', 'invoice', 'ZAK/201', date('now', '-2 days'), 'PLN', 100, 23, 123, 'synced', "
    "'transfer', 1, 0, 0, 'Spoza Listy sp. z o.o.', '5260250274', 'Polna', '2', '00-001', 'Warszawa', 'PL'),"
    "(202, 1, 'received', 'VAT', 'invoice', 'ZAK/202', date('now', '-2 days'), 'PLN', 200, 46, 246, 'synced', "
    "'transfer', 1, 0, 0, 'Na Liście S.A.', '7740001454', 'Długa', '5', '00-002', 'Warszawa', 'PL'),"
    "(203, 1, 'received', 'VAT', 'invoice', 'ZAK/203', date('now', '-2 days'), 'EUR', 100, 23, 123, 'synced', "
    "'transfer', 1, 0, 0, 'Lieferant GmbH', '5260250274', 'Polna', '2', '00-001', 'Warszawa', 'PL');"
    "INSERT INTO invoice_bank_accounts (invoice_id, display_order, kind, account_name, account_number, iban, swift) VALUES "
    "(201, 0, 'bank', 'Konto', '52102055610000000000000001', NULL, NULL),"
    "(202, 0, 'bank', 'Konto', '38114020040000300200000002', NULL, NULL),"
    "(203, 0, 'bank', 'Konto', NULL, 'PL38114020040000300200000002', 'BREXPLPW');";

// The fixture state is static because SetUpTestSuite runs once for the suite, while gtest builds a
// new fixture object for each test. The helpers are static too, so lambdas without captures can
// call them.
class DesktopPaymentsProformas : public DesktopSession {
protected:
    static void SetUpTestSuite() {
        // The process id in both names keeps two runs on one machine from sharing a dialog queue
        // or an output directory in the common temp directory.
        dialog_queue = fs::temp_directory_path() / ("fakton-payments-dialogs-" + std::to_string(::getpid()));
        out_dir = fs::temp_directory_path() / ("fakton-payments-out-" + std::to_string(::getpid()));
        fs::create_directories(out_dir);
        // NOLINTNEXTLINE(concurrency-mt-unsafe): set for the program the suite starts; no other thread reads the environment
        ::setenv("FAKTON_DIALOG_QUEUE", dialog_queue.c_str(), 1);
        // The callback is handed the data directory, so the path that sql() reads later is noted
        // here. An ASSERT inside it leaves the lambda alone, not SetUpTestSuite.
        start([](const fs::path& dir) {
            db_path = dir / "fakton-production.db";
            const db::Pool pool = seed_company(dir, kSeed);
            nbp::NbpRates rates(nbp::NbpSettings{.base_address = std::nullopt});
            // The issued invoice is made by the app's own creation code instead of plain SQL, and
            // its id is kept in `issued` for the mail, attachment, copy and schedule tests.
            auto made = commands::invoices::create_invoice_core(pool, rates, 1,
                                                                test::issued_invoice_request("Klient sp. z o.o.", "2026-04-06"));
            ASSERT_TRUE(made) << made.error();
            issued = made->invoice.invoice.id;
            (*pool.acquire())->db().exec(
                "INSERT INTO contractors (id, name, email, email_language, company_id) "
                "VALUES (5, 'Klient sp. z o.o.', 'klient@example.pl', 'en', 1);"
                "UPDATE invoices SET contractor_id = 5 WHERE id = " + std::to_string(issued));
        });
        // Known to the list but without accounts: a search finds the NIP, yet its account counts
        // as not listed. That is why the Elixir test expects two NIPs with found = 1 and still
        // sees 201 in the dialog.
        whitelist->add_subject(kNotListedNip, {.accounts = {}});
        // This subject owns kListedNrb, the account on invoice 202, so 202 passes the check.
        whitelist->add_subject(kListedNip, {.accounts = {kListedNrb}});
    }
    static void TearDownTestSuite() {
        // The app is stopped before its dialog queue and output directory are removed. Removing a
        // queue file that does not exist is no error for fs::remove.
        stop();
        fs::remove(dialog_queue);
        fs::remove_all(out_dir);
    }

    // Reads the app's own database file and gives the result as text, so a count is compared with
    // "2" or passed through std::stoi. It works once the seeding callback has set db_path.
    static std::string sql(const std::string& statement) { return sqlite_text(db_path, statement); }

    static void queue_dialog_answers(const std::vector<json>& answers) { write_dialog_answers(dialog_queue, answers); }

    // The selector travels as a script argument, so the quotes inside it need no escaping in the
    // JavaScript. A result that is not the boolean true counts as absent.
    static bool present(const std::string& selector) {
        return script("return !!document.querySelector(arguments[0]);", {selector}) == true;
    }

    // Polls for up to 15 seconds. On a timeout the ASSERT returns from this helper only: the
    // failure is recorded and the calling test runs on. Where a test must stop at once, it asserts
    // on eventually() itself.
    static void wait_for(const std::string& selector) {
        ASSERT_TRUE(eventually([&] { return present(selector); }, 15s)) << selector << "\n" << driver_log();
    }

    static void open_page(const std::string& page, const std::string& slot) {
        // The reload drops selections, dialogs and open details left by the test before, so each
        // test starts from a known page. The wait covers the page's frame, not its rows; tests
        // wait for those separately.
        reload_page();
        click("nav button[data-page=\"" + page + "\"]");
        wait_for("[data-slot=\"" + slot + "\"]");
    }

    // Finds and clicks the first match in one script, so a re-render cannot come between the two.
    // It retries while the element is missing and stops after the first click. It hides
    // DesktopSession::click, which user_click names in full.
    static void click(const std::string& selector) {
        ASSERT_TRUE(eventually([&] {
            return script("const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;",
                          {selector}) == true;
        })) << selector;
    }

    // A button whose text begins with `text`, within `scope`.
    static void click_button(const std::string& text, const std::string& scope = "body") {
        // Takes the first enabled match in document order and retries until there is one, so it
        // also waits for a disabled button to become usable. Matching by prefix makes the scope
        // matter: "Wyślij" also fits "Wyślij na email", hence the mail test looks for it inside
        // the dialog.
        ASSERT_TRUE(eventually([&] {
            return script(
                       "const s = document.querySelector(arguments[1]); if (!s) return false;"
                       "const b = [...s.querySelectorAll('button')]"
                       ".find(e => e.textContent.trim().startsWith(arguments[0]) && !e.disabled);"
                       "if (!b) return false; b.click(); return true;",
                       {text, scope}) == true;
        })) << text << " in " << scope;
    }

    // Sets the value through the prototype's setter and then sends a bubbling change event. A UI
    // library that wraps the element's own value property could otherwise take the new value as
    // known already and ignore the event. There is no retry, so the select must be on the page
    // before the call.
    static void choose(const std::string& selector, const std::string& value) {
        ASSERT_EQ(script("const field = document.querySelector(arguments[0]); if (!field) return false;"
                         "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(field, arguments[1]);"
                         "field.dispatchEvent(new Event('change', {bubbles: true})); return true;",
                         {selector, value}),
                  true)
            << selector;
    }

    // A missing element and an empty one both give "". textContent joins neighbouring elements
    // without a space, so a label and its value read as one run, as in "Data końcowa31.12.2027".
    static std::string text(const std::string& selector) {
        const json value = script("return document.querySelector(arguments[0])?.textContent ?? null;", {selector});
        return value.is_string() ? value.get<std::string>() : "";
    }

    // Reads the live value property, which follows typing, and not the HTML attribute. As in
    // text(), a missing field gives "".
    static std::string value_of(const std::string& selector) {
        const json value = script("return document.querySelector(arguments[0])?.value ?? null;", {selector});
        return value.is_string() ? value.get<std::string>() : "";
    }

    // Takes the messages from the page's notification store instead of the rendered toasts, so the
    // checks don't depend on how a toast is drawn.
    static json messages() {
        return script("return window.__faktonPage.stores.notificationStore.getState().items.map(i => i.message);");
    }

    // Looks for the fragment in whatever toasts the store holds, including ones from earlier
    // steps. A repeated message therefore does not prove that a second action has finished.
    static bool toast_shown(const std::string& fragment) {
        const bool shown = eventually([&] {
            return std::ranges::any_of(messages(), [&](const json& m) { return m.get<std::string>().find(fragment) != std::string::npos; });
        }, 20s);
        // On a miss the messages that did appear are printed along with the driver's log, which
        // the caller's EXPECT_TRUE alone would not show.
        if (!shown) ADD_FAILURE() << "toasts: " << messages() << "\n" << driver_log();
        return shown;
    }

    // Keys typed into a field, as the keyboard sends them.
    static void type(const std::string& css, const std::string& keys) {
        // The lookup answers with an object whose key is the fixed WebDriver name in kElement, and
        // the value under it is the id used in the next command's path. Nothing is retried here,
        // so tests wait for the field first.
        const json found = command("/element", {{"using", "css selector"}, {"value", css}});
        ASSERT_TRUE(found.contains(kElement)) << css << found;
        command("/element/" + found[kElement].get<std::string>() + "/value", {{"text", keys}});
    }
    // The field emptied with the keys a user presses (select all, delete), then `keys` typed.
    static void retype(const std::string& css, const std::string& keys) {
        // WebDriver key codes: Control down, "a", Control again to release it, then Backspace.
        // Without the second Control the Backspace would be sent as a shortcut.
        type(css, "\uE009a\uE009\uE003");
        // The new keys wait until the page has really emptied the field; typed sooner, they could
        // mix with what is left of the old value.
        ASSERT_TRUE(eventually([&] { return value_of(css).empty(); }, 2s)) << css << ": " << value_of(css);
        type(css, keys);
    }

    // A click as the user gives it (the page's own click() is no user gesture for the clipboard).
    static void user_click(const std::string& css) { ASSERT_TRUE(DesktopSession::click(css)); }

    // Toggles the row's checkbox: a second call with the same id clears the selection again.
    static void select_row(std::int64_t id) { click("tr[data-invoice-id=\"" + std::to_string(id) + "\"] input[type=checkbox]"); }

    // Reads the bytes unchanged. A file that cannot be opened gives "", so a caller's search for
    // expected content then fails instead of throwing.
    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    // The path handed to the app in FAKTON_DIALOG_QUEUE; queue_dialog_answers writes the answers
    // there.
    static inline fs::path dialog_queue;
    static inline fs::path out_dir;
    static inline fs::path db_path;
    // Stays 0 until the seeding callback has created the invoice.
    static inline std::int64_t issued = 0;
};

TEST_F(DesktopPaymentsProformas, AnElixirFileGoesThroughTheWhiteListDialog) {
    open_page("invoices", "invoices-page");
    // The page's frame can be there before its list has loaded, so the row is awaited before it is
    // selected.
    ASSERT_TRUE(eventually([] { return present("tr[data-invoice-id=\"201\"]"); }, 15s));
    select_rows({201, 202});
    click_button("Plik płatności", "[data-slot=\"bulk-bar\"]");
    click_button("Zwykły (Elixir-0)", "[data-slot=\"payment-file-items\"]");

    // Only 201's account is missing from the list; it starts as removed, and is paid anyway.
    wait_for("[data-slot=\"prepayment-dialog\"] li[data-invoice-id=\"201\"]");
    // Checked after 201's row has appeared, so the dialog is known to be filled and the absence of
    // 202 means something.
    EXPECT_FALSE(present("[data-slot=\"prepayment-dialog\"] li[data-invoice-id=\"202\"]"));
    EXPECT_NE(text("[data-slot=\"prepayment-dialog\"] li[data-invoice-id=\"201\"]").find("Brak na białej liście VAT, stan na"),
              std::string::npos);
    const std::string choice = "select[aria-label=\"Sposób zapłaty faktury ZAK/201\"]";
    // The dialog proposes to leave the unlisted account out. The switch to pay_anyway below is
    // what the two transfers in the toast and kNotListedNrb in the file rest on.
    EXPECT_EQ(script("return document.querySelector(arguments[0]).value;", {choice}), "remove");
    std::this_thread::sleep_for(500ms);  // the dialog's first frame
    save_screenshot("payments-prepayment-dialog");
    choose(choice, "pay_anyway");

    const fs::path file = out_dir / "elixir.txt";
    // The answer has to be waiting before "Dalej", the click that leads to the save dialog.
    queue_dialog_answers({file.string()});
    click_button("Dalej", "[data-slot=\"prepayment-dialog\"]");
    EXPECT_TRUE(toast_shown("Zapisano plik z 2 przelewami."));
    EXPECT_TRUE(toast_shown("W pliku są przelewy na rachunek spoza białej listy VAT: ZAK/201."));

    // Read after the toasts, which announce that the file has been saved.
    const std::string written = read_file(file);
    EXPECT_NE(written.find(kNotListedNrb), std::string::npos);
    EXPECT_NE(written.find(kListedNrb), std::string::npos);
    // The pre-payment check recorded the Ministry's verdict on both suppliers.
    EXPECT_EQ(sql("SELECT COUNT(DISTINCT nip) FROM whitelist_subject_checks WHERE company_id = 1 AND found = 1"), "2");
}

TEST_F(DesktopPaymentsProformas, ASepaFileSkipsTheWhiteListDialog) {
    open_page("invoices", "invoices-page");
    ASSERT_TRUE(eventually([] { return present("tr[data-invoice-id=\"203\"]"); }, 15s));
    // Issued invoices alone get no payment-file menu.
    select_row(issued);
    // The bar must be there first; otherwise the missing menu would prove nothing but that the
    // page had not reacted yet.
    wait_for("[data-slot=\"bulk-bar\"]");
    EXPECT_FALSE(present("[data-slot=\"payment-file-menu\"]"));
    // The second toggle takes the issued invoice out of the selection, leaving 203 alone for the
    // SEPA file.
    select_row(issued);

    // Earlier tests may already have searched the list, so the count is compared with this
    // starting value and not with zero.
    const auto searches = whitelist->search_count();
    select_rows({203});
    const fs::path file = out_dir / "sepa.xml";
    queue_dialog_answers({file.string()});
    click_button("Plik płatności", "[data-slot=\"bulk-bar\"]");
    click_button("SEPA (EUR)", "[data-slot=\"payment-file-items\"]");
    EXPECT_TRUE(toast_shown("Zapisano plik z 1 przelewem."));
    EXPECT_FALSE(present("[data-slot=\"prepayment-dialog\"]"));
    // An unchanged count shows that the list was not asked at all, which the missing dialog alone
    // would not prove.
    EXPECT_EQ(whitelist->search_count(), searches);
    EXPECT_NE(read_file(file).find("PL38114020040000300200000002"), std::string::npos);
}

// After the Elixir-0 check above, 201's account is known to be missing from the list.
TEST_F(DesktopPaymentsProformas, TheBulkCheckSummarisesTheAccounts) {
    open_page("invoices", "invoices-page");
    ASSERT_TRUE(eventually([] { return present("tr[data-invoice-id=\"201\"]"); }, 15s));
    select_rows({201, 202});
    click_button("Plik płatności", "[data-slot=\"bulk-bar\"]");
    click_button("Sprawdź na białej liście VAT", "[data-slot=\"payment-file-items\"]");
    // Of the two selected invoices, 202 has the listed account and 201 the unlisted one, which
    // gives 1 and 1.
    EXPECT_TRUE(toast_shown("Biała lista VAT, rachunki — na liście: 1, spoza listy: 1."));
}

TEST_F(DesktopPaymentsProformas, AReceivedInvoiceDetailHoldsBackTheQrOfAnUnlistedAccount) {
    open_page("invoices", "invoices-page");
    click("tr[data-invoice-id=\"201\"]");
    ASSERT_TRUE(eventually([] { return present("[data-slot=\"invoice-detail\"]"); }, 10s))
        << "the invoice detail screen did not open";
    // The warning is awaited first, so the check for a missing picture runs on a finished QR box.
    wait_for("[data-slot=\"payment-qr\"] [data-slot=\"qr-warning\"]");
    EXPECT_NE(text("[data-slot=\"qr-warning\"]").find("Rachunku nie ma na białej liście VAT"), std::string::npos);
    EXPECT_FALSE(present("[data-slot=\"payment-qr\"] img"));
    EXPECT_TRUE(present("[data-slot=\"payment-qr\"] [data-slot=\"whitelist-badge\"][data-state=\"not_listed\"]"));
    // The user's explicit choice releases the picture; its alt text shows the account in groups,
    // 52 and then fours.
    click_button("Pokaż mimo to", "[data-slot=\"qr-warning\"]");
    wait_for("[data-slot=\"payment-qr\"] img");
    EXPECT_EQ(script("return document.querySelector('[data-slot=\"payment-qr\"] img').alt;"),
              "Kod QR płatności: 52 1020 5561 0000 0000 0000 0001");
    save_screenshot("invoice-detail-qr-light");

    // The account's copy button puts the bare digits on the system clipboard.
    user_click("[data-slot=\"payment-qr\"] button[aria-label=\"Kopiuj numer konta\"]");
    // The copy reaches the X clipboard some time after the click, so xclip is asked again until it
    // prints the number. The comparison is with the bare digits, without the spaces seen in the
    // alt text.
    ASSERT_TRUE(eventually([] {
        const auto out = test::run_command("xclip -o -selection clipboard");
        return out.status == 0 && out.out == kNotListedNrb;
    }, 10s)) << test::run_command("xclip -o -selection clipboard").out << messages();
    user_click("[data-slot=\"payment-qr\"] button[aria-label=\"Kopiuj kwotę\"]");
    // The seeded gross total of 123 is copied with two decimals and a decimal comma.
    ASSERT_TRUE(eventually([] { return test::run_command("xclip -o -selection clipboard").out == "123,00"; }, 10s));

    // The badge's panel and its check again: nothing changes, the picture stays shown.
    click("[data-slot=\"payment-qr\"] [data-slot=\"whitelist-badge\"]");
    wait_for("[data-slot=\"whitelist-panel\"]");
    EXPECT_NE(text("[data-slot=\"whitelist-panel\"]").find("ZAW-NR"), std::string::npos);
    click_button("Sprawdź ponownie", "[data-slot=\"whitelist-panel\"]");
    ASSERT_TRUE(eventually([] { return present("[data-slot=\"payment-qr\"] [data-slot=\"whitelist-badge\"][data-state=\"not_listed\"]"); }, 15s));
    // Once shown, the picture must survive the repeated check, although the account is still not
    // listed.
    EXPECT_TRUE(present("[data-slot=\"payment-qr\"] img"));
}

TEST_F(DesktopPaymentsProformas, AnIssuedInvoiceIsMailedAndTakesAnAttachment) {
    // Declared ahead of the settings because they need its port, and alive to the end of the test,
    // so it can take the mail sent from the dialog.
    test::FakeSmtp server(test::FakeSmtp::Mode::plain);
    const json saved = invoke("smtp_save_config", {{"payload",
                                                    {{"host", "127.0.0.1"},
                                                     {"port", server.port()},
                                                     {"encryption", "none"},
                                                     {"username", "jan"},
                                                     {"password", "tajne-haslo"},
                                                     {"sender_email", "faktury@firma.pl"},
                                                     {"sender_name", "Firma"},
                                                     {"enabled", true}}}});
    ASSERT_EQ(saved["ok"], true) << saved;
    open_page("invoices", "invoices-page");
    click("tr[data-invoice-id=\"" + std::to_string(issued) + "\"]");
    ASSERT_TRUE(eventually([] { return present("[data-slot=\"invoice-detail\"]"); }, 10s))
        << "the invoice detail screen did not open";

    click_button("Wyślij na email", "[data-slot=\"invoice-detail\"]");
    wait_for("[data-slot=\"email-dialog\"]");
    // Recipient and language are not typed here: they come from contractor 5, linked to this
    // invoice by the seed.
    EXPECT_NE(text("[data-slot=\"email-dialog\"]").find("Odbiorca: klient@example.pl"), std::string::npos);
    EXPECT_NE(text("[data-slot=\"email-dialog\"]").find("Język: English"), std::string::npos);
    click_button("Wyślij", "[data-slot=\"email-dialog\"]");
    EXPECT_TRUE(toast_shown("Email wysłany do klient@example.pl"));
    // The success toast comes first, so the message has been handed over by the time the server is
    // asked.
    const auto mails = server.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0]["rcpt_tos"], json::array({"klient@example.pl"}));
    EXPECT_TRUE(mails[0]["attachment_name"].get<std::string>().ends_with(".pdf")) << mails[0]["attachment_name"];

    // An attachment added through the file dialog, opened in the system's application, removed.
    const fs::path source = out_dir / "umowa.pdf";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the app is told to attach the file.
    std::ofstream(source) << "%PDF-1.4\n%umowa\n";
    queue_dialog_answers({source.string()});
    click_button("Dodaj załącznik", "[data-slot=\"invoice-detail\"]");
    EXPECT_TRUE(toast_shown("Plik załączony"));
    wait_for("[data-slot=\"attachments-card\"] li[data-attachment-id]");
    EXPECT_EQ(sql("SELECT original_name FROM invoice_attachments WHERE invoice_id = " + std::to_string(issued)), "umowa.pdf");
    save_screenshot("invoice-detail-attachment-light");
    click("[data-slot=\"attachments-card\"] button[aria-label=\"Otwórz\"]");
    // The opener's record is searched for "umowa" and not for the whole path, so the app may open
    // the attachment from a place of its own choosing.
    ASSERT_TRUE(eventually([] {
        return std::ranges::any_of(opener->opened(), [](const std::string& line) { return line.find("umowa") != std::string::npos; });
    }, 10s));
    click("[data-slot=\"attachments-card\"] button[aria-label=\"Usuń\"]");
    // The same label again, this time on the confirmation dialog; the scope keeps the click off
    // the card behind it.
    click_button("Usuń", "[data-slot=\"dialog-content\"]");
    EXPECT_TRUE(toast_shown("Załącznik usunięty"));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM invoice_attachments WHERE invoice_id = " + std::to_string(issued)), "0");
}

TEST_F(DesktopPaymentsProformas, AProformaSavedCancelledAndConvertedToAnAdvance) {
    // The first pro-forma is saved as PDF and converted, the second cancelled, so neither outcome
    // disturbs the other.
    std::vector<std::int64_t> ids;
    for (const char* buyer : {"Klient sp. z o.o.", "Odbiorca S.A."}) {
        const json created =
            invoke("create_proforma",
                   {{"payload", records::to_json_value(test::issued_invoice_request(buyer, "2026-03-05"))}});
        ASSERT_EQ(created["ok"], true) << created;
        ids.push_back(created["v"]["invoice"]["id"].get<std::int64_t>());
    }
    open_page("proformas", "proformas-page");
    wait_for("tr[data-proforma-id=\"" + std::to_string(ids[1]) + "\"]");
    save_screenshot("proformas-list-light");

    // The PDF under the number with dashes.
    click("tr[data-proforma-id=\"" + std::to_string(ids[0]) + "\"]");
    wait_for("[data-slot=\"proforma-detail\"]");
    // Read from the database so that the toast and the new invoice's detail can be matched against
    // the number actually assigned.
    const std::string number = sql("SELECT invoice_number FROM invoices WHERE id = " + std::to_string(ids[0]));
    const fs::path pdf = out_dir / "proforma.pdf";
    queue_dialog_answers({pdf.string()});
    click_button("PDF", "[data-slot=\"proforma-detail\"]");
    EXPECT_TRUE(toast_shown("PDF zapisany pomyślnie"));
    // rfind with start position 0 can match at the beginning only, so this asks whether the file
    // starts with the PDF signature.
    EXPECT_EQ(read_file(pdf).rfind("%PDF", 0), 0u);
    save_screenshot("proforma-detail-light");

    // Converted into an advance invoice, which opens on the invoices page.
    click_button("Otrzymano wpłatę", "[data-slot=\"proforma-detail\"]");
    wait_for("[data-slot=\"convert-dialog\"]");
    // The form opens with its submit button disabled. click_button passes over disabled buttons,
    // so the later click waits until the choices made in between have enabled it.
    EXPECT_EQ(script("return [...document.querySelectorAll('[data-slot=\"convert-dialog\"] button')].find(b => "
                     "b.textContent.includes('Wystaw fakturę')).disabled;"),
              true);
    // The payment date starts as today, in Polish form; one typed as digits is grouped as it
    // is typed and is the one stored.
    EXPECT_EQ(value_of("#conversion-payment-date"), sql("SELECT strftime('%d.%m.%Y', 'now', 'localtime')"));
    EXPECT_EQ(script("return document.getElementById('conversion-payment-date').placeholder;"), "DD.MM.RRRR");
    // Digits go in without dots: 05032026 shows as 05.03.2026 and is stored as 2026-03-05, day
    // before month.
    retype("#conversion-payment-date", "05032026");
    EXPECT_EQ(value_of("#conversion-payment-date"), "05.03.2026");
    click("[data-slot=\"convert-dialog\"] label:nth-of-type(2) input[type=radio]");
    save_screenshot("proforma-convert-payment-date");
    click_button("Wystaw fakturę", "[data-slot=\"convert-dialog\"]");
    EXPECT_TRUE(toast_shown("z pro-formy " + number));
    // The shell opens the new invoice on the invoices page.
    wait_for("nav button[data-page=\"invoices\"][aria-current=\"page\"]");
    // Type and paid flag are joined into one text, so "ADVANCE 1" means an advance invoice already
    // marked as paid. It is found through its link to the pro-forma.
    EXPECT_EQ(sql("SELECT invoice_type || ' ' || is_paid FROM invoices WHERE parent_proforma_id = " + std::to_string(ids[0])), "ADVANCE 1");
    EXPECT_EQ(sql("SELECT payment_date FROM invoices WHERE parent_proforma_id = " + std::to_string(ids[0])), "2026-03-05");
    EXPECT_EQ(sql("SELECT proforma_status FROM invoices WHERE id = " + std::to_string(ids[0])), "realized");
    // The detail's text is checked when it opens within five seconds; the database checks above
    // apply either way.
    if (eventually([] { return present("[data-slot=\"invoice-detail\"]"); }, 5s)) {
        EXPECT_TRUE(eventually([&] {
            const std::string shown = text("[data-slot=\"invoice-detail\"]");
            return shown.find("Wystawiona z pro-formy") != std::string::npos && shown.find(number) != std::string::npos;
        }, 10s)) << text("[data-slot=\"invoice-detail\"]");
    }

    // The second one cancelled: afterwards it offers only the PDF.
    open_page("proformas", "proformas-page");
    click("tr[data-proforma-id=\"" + std::to_string(ids[1]) + "\"]");
    click_button("Anuluj pro-formę", "[data-slot=\"proforma-detail\"]");
    // The first click asks for the cancellation, this one confirms it in the dialog.
    click_button("Anuluj pro-formę", "[data-slot=\"dialog-content\"]");
    EXPECT_TRUE(toast_shown("anulowana"));
    // The page has to show the new state before its buttons are counted, or the old ones could
    // still be there.
    ASSERT_TRUE(eventually([] { return text("[data-slot=\"proforma-detail\"]").find("została anulowana") != std::string::npos; }, 15s));
    EXPECT_EQ(sql("SELECT proforma_status FROM invoices WHERE id = " + std::to_string(ids[1])), "cancelled");
    // Compares whole trimmed labels, so 0 means that neither editing nor registering a payment is
    // offered any more.
    EXPECT_EQ(script("return [...document.querySelectorAll('[data-slot=\"proforma-detail\"] button')].map(b => b.textContent.trim())"
                     ".filter(t => t === 'Edytuj' || t === 'Otrzymano wpłatę').length;"),
              0);
    // Switches the page to dark for the screenshots that follow; the class is taken off again at
    // the end of the test.
    script("document.documentElement.classList.add('dark');");
    save_screenshot("proforma-detail-dark");
    click_button("Wróć", "[data-slot=\"proforma-detail\"]");
    wait_for("tr[data-proforma-id=\"" + std::to_string(ids[1]) + "\"]");
    save_screenshot("proformas-list-dark");
    script("document.documentElement.classList.remove('dark');");
}

TEST_F(DesktopPaymentsProformas, AProformaMadeInTheEditorOpensItsDetail) {
    // Pro-formas from an earlier test are still in the database, so the check is for one more than
    // this count.
    const std::string before = sql("SELECT COUNT(*) FROM invoices WHERE document_kind = 'proforma'");
    open_page("proformas", "proformas-page");
    click_button("Nowa pro-forma", "[data-slot=\"proformas-page\"]");
    // type() does not wait for its field, so the editor's first line has to be on the page before
    // any typing.
    wait_for("#line-0-name");
    type("#contractor-name", "Nabywca z okna sp. z o.o.");
    type("#line-0-name", "Projekt");
    type("#line-0-price", "250");
    click("#editor-submit");
    // Without a due date the editor asks once.
    ASSERT_TRUE(eventually([] {
        // Each round first looks for the detail. If it is not there, the script presses "Zapisz
        // mimo to" when that button exists and returns false either way, so the loop can end only
        // with the detail open.
        return present("[data-slot=\"proforma-detail\"]") ||
               script("const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Zapisz mimo to');"
                      "if (!b) return false; b.click(); return false;") == true;
    }, 20s)) << text("body");
    EXPECT_EQ(std::stoi(sql("SELECT COUNT(*) FROM invoices WHERE document_kind = 'proforma'")), std::stoi(before) + 1);
    // The highest id is the pro-forma just made; the heading of the detail must then show this
    // number.
    const std::string number = sql("SELECT invoice_number FROM invoices WHERE document_kind = 'proforma' ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(number.rfind("PF/", 0), 0u) << number;
    ASSERT_TRUE(eventually([&] { return text("[data-slot=\"proforma-detail\"] h1") == number; }, 15s));
    EXPECT_NE(text("[data-slot=\"proforma-detail\"]").find("Nabywca z okna sp. z o.o."), std::string::npos);
    EXPECT_NE(text("[data-slot=\"proforma-detail\"]").find("Oczekuje na wpłatę"), std::string::npos);
}

TEST_F(DesktopPaymentsProformas, TheDetailStartsAScheduleAndACopy) {
    open_page("invoices", "invoices-page");
    click("tr[data-invoice-id=\"" + std::to_string(issued) + "\"]");
    ASSERT_TRUE(eventually([] { return present("[data-slot=\"invoice-detail\"]"); }, 10s))
        << "the invoice detail screen did not open";
    const std::string before = sql("SELECT COUNT(*) FROM recurring_invoices");
    click_button("Więcej", "[data-slot=\"invoice-detail\"]");
    // Looked up in the whole page, since no scope is given, so it doesn't matter where the opened
    // menu is attached.
    click_button("Utwórz cykliczną");
    wait_for("[data-slot=\"recurring-dialog\"]");
    type("[data-slot=\"recurring-dialog\"] input[placeholder=\"np. Abonament miesięczny\"]", "Z okna");
    // Interval and weekday are found by the position of their labels. Moving a label in the dialog
    // changes what these two lines set.
    choose("[data-slot=\"recurring-dialog\"] label:nth-of-type(2) select", "weekly");
    choose("[data-slot=\"recurring-dialog\"] label:nth-of-type(3) select", "4");
    save_screenshot("invoice-detail-recurring-dialog");
    click_button("Utwórz", "[data-slot=\"recurring-dialog\"]");
    EXPECT_TRUE(toast_shown("Faktura cykliczna utworzona"));
    EXPECT_EQ(std::stoi(sql("SELECT COUNT(*) FROM recurring_invoices")), std::stoi(before) + 1);
    // Reads back as name, interval, weekday and payment days. The 14 days were not entered in this
    // test; they are the value the schedule gets without a choice.
    EXPECT_EQ(sql("SELECT name || ' ' || interval_type || ' ' || day_of_week || ' ' || payment_days FROM recurring_invoices ORDER BY id DESC LIMIT 1"),
              "Z okna weekly 4 14");

    // A copy opens the editor prefilled, nothing stored yet.
    const std::string invoices = sql("SELECT COUNT(*) FROM invoices");
    click_button("Więcej", "[data-slot=\"invoice-detail\"]");
    click_button("Utwórz nową na podstawie");
    wait_for("#line-0-name");
    // The field can exist before the copied values arrive, so its content is awaited and not just
    // its presence.
    ASSERT_TRUE(eventually([] { return script("return document.querySelector('#line-0-name').value;") == "Usługa"; }, 10s));
    // An unchanged count shows that opening the prefilled editor stores no invoice.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM invoices"), invoices);
}

TEST_F(DesktopPaymentsProformas, ARecurringScheduleGeneratedPausedResumedAndRetimed) {
    // Ready to send without an offline certificate: the generated invoice stays a draft.
    const json made = invoke("create_recurring_from_invoice",
                             {{"invoiceId", issued},
                              {"params", {{"name", "Abonament"}, {"interval_type", "weekly"}, {"day_of_month", 1}, {"day_of_week", 2},
                                          {"prefer_business_day", true}, {"mode", "ready_to_send"}, {"payment_days", 14}}}});
    ASSERT_EQ(made["ok"], true) << made;
    const auto id = made["v"]["id"].get<std::int64_t>();
    // Selects this schedule's row by id, because the list can also hold the schedule made from the
    // invoice detail. Button selectors are built by appending to it.
    const std::string row = "tr[data-schedule-id=\"" + std::to_string(id) + "\"]";
    const std::string invoices_before = sql("SELECT COUNT(*) FROM invoices WHERE direction = 'issued' AND document_kind = 'invoice'");

    open_page("recurring", "recurring-page");
    wait_for(row);
    EXPECT_NE(text(row).find("Tygodniowy"), std::string::npos);
    save_screenshot("recurring-list-light");

    click(row + " button[aria-label=\"Generuj teraz\"]");
    EXPECT_TRUE(toast_shown("Wygenerowano fakturę"));
    EXPECT_TRUE(toast_shown("Faktura powstała jako szkic"));
    // Counts issued invoices alone, so pro-formas and the received invoices of the seed don't
    // enter into it.
    EXPECT_EQ(std::stoi(sql("SELECT COUNT(*) FROM invoices WHERE direction = 'issued' AND document_kind = 'invoice'")),
              std::stoi(invoices_before) + 1);
    // Goes through last_generated_invoice_id, so one query proves both that the schedule points at
    // its new invoice and that this invoice is a draft.
    EXPECT_EQ(sql("SELECT i.ksef_status FROM invoices i JOIN recurring_invoices r ON r.last_generated_invoice_id = i.id "
                  "WHERE r.id = " + std::to_string(id)),
              "draft");

    click(row + " button[aria-label=\"Wstrzymaj\"]");
    EXPECT_TRUE(toast_shown("Faktura cykliczna wstrzymana"));
    // Polls the database so that the paused state is known to be stored before the schedule is
    // resumed.
    ASSERT_TRUE(eventually([&] { return sql("SELECT status FROM recurring_invoices WHERE id = " + std::to_string(id)) == "paused"; }));
    click(row + " button[aria-label=\"Wznów\"]");
    EXPECT_TRUE(toast_shown("Faktura cykliczna wznowiona"));
    ASSERT_TRUE(eventually([&] { return sql("SELECT status FROM recurring_invoices WHERE id = " + std::to_string(id)) == "active"; }));

    // Weekly to monthly in the detail's form: the weekday goes, the day of month stays.
    click(row);
    wait_for("[data-slot=\"recurring-detail\"]");
    click("button[aria-label=\"Edytuj harmonogram\"]");
    wait_for("[data-slot=\"schedule-form\"]");
    choose("[data-slot=\"schedule-form\"] label:nth-of-type(2) select", "monthly");
    // Saved once the form shows the choice (the day of the month in place of the weekday).
    ASSERT_TRUE(
        eventually([] { return text("[data-slot=\"schedule-form\"]").find("Dzień miesiąca") != std::string::npos; }));
    click("[data-slot=\"schedule-card\"] button[aria-label=\"Zapisz\"]");
    EXPECT_TRUE(toast_shown("Harmonogram zaktualizowany"));
    // The day of the month, 1, was given when the schedule was created and had no part in the
    // weekly interval. IFNULL is needed because joining a NULL weekday would turn the whole text
    // into NULL.
    EXPECT_EQ(sql("SELECT interval_type || ' ' || IFNULL(day_of_week, 'null') || ' ' || day_of_month FROM recurring_invoices WHERE id = " +
                  std::to_string(id)),
              "monthly null 1");
    ASSERT_TRUE(eventually([] { return text("[data-slot=\"schedule-card\"]").find("Miesięczny") != std::string::npos; }, 15s));
    // The next date is the back-end's (a holiday or weekend moves it), shown as DD.MM.RRRR.
    const std::string next = sql("SELECT substr(next_occurrence_date, 9, 2) || '.' || substr(next_occurrence_date, 6, 2) || "
                                 "'.' || substr(next_occurrence_date, 1, 4) FROM recurring_invoices WHERE id = " +
                                 std::to_string(id));
    // The expected date is rebuilt from the stored YYYY-MM-DD by cutting out day, month and year,
    // so the test needs no calendar of its own.
    EXPECT_NE(text("[data-slot=\"schedule-card\"]").find(next), std::string::npos) << next;

    // An end date: typed as digits, grouped as DD.MM.RRRR, stored as the date, and read back
    // the same way in the detail and in the form opened again.
    click("button[aria-label=\"Edytuj harmonogram\"]");
    wait_for("[data-slot=\"schedule-form\"]");
    // The end conditions are picked by position, the second of three. A different number of radio
    // buttons stops the test here instead of choosing the wrong one.
    ASSERT_EQ(script("const r = [...document.querySelectorAll('[data-slot=\"schedule-form\"] input[name=\"end-condition\"]')];"
                     "if (r.length !== 3) return false; r[1].click(); return true;"),
              true);
    wait_for("#schedule-end-date");
    EXPECT_EQ(script("return document.getElementById('schedule-end-date').placeholder;"), "DD.MM.RRRR");
    // 31122027 is grouped to 31.12.2027 in the field and must reach the database as 2027-12-31.
    retype("#schedule-end-date", "31122027");
    EXPECT_EQ(value_of("#schedule-end-date"), "31.12.2027");
    click("[data-slot=\"schedule-card\"] button[aria-label=\"Zapisz\"]");
    // Waits on the stored value and not on a toast: the message of the previous save could still
    // be in the store and would match at once.
    ASSERT_TRUE(eventually([&] {
        return sql("SELECT IFNULL(end_date, 'null') FROM recurring_invoices WHERE id = " + std::to_string(id)) == "2027-12-31";
    })) << sql("SELECT IFNULL(end_date, 'null') FROM recurring_invoices WHERE id = " + std::to_string(id));
    // Label and date stand together without a space because the text comes from textContent.
    ASSERT_TRUE(eventually([] { return text("[data-slot=\"recurring-detail\"]").find("Data końcowa31.12.2027") != std::string::npos; }, 15s))
        << text("[data-slot=\"recurring-detail\"]");
    click("button[aria-label=\"Edytuj harmonogram\"]");
    // This time the date field appears without touching the radio buttons: the form opens with the
    // stored end condition already chosen.
    wait_for("#schedule-end-date");
    EXPECT_EQ(value_of("#schedule-end-date"), "31.12.2027");
    save_screenshot("recurring-end-date-form");
    // Leaves the form without saving. The edit button's return, awaited next, shows that the form
    // has closed before the screenshots are taken.
    click("[data-slot=\"schedule-card\"] button[aria-label=\"Anuluj\"]");
    wait_for("button[aria-label=\"Edytuj harmonogram\"]");
    save_screenshot("recurring-detail-light");
    script("document.documentElement.classList.add('dark');");
    save_screenshot("recurring-detail-dark");
    click_button("Wróć do listy", "[data-slot=\"recurring-detail\"]");
    wait_for(row);
    save_screenshot("recurring-list-dark");
    // The window is shared by the whole suite, so the light look is put back for whatever runs
    // next.
    script("document.documentElement.classList.remove('dark');");
}

}  // namespace
}  // namespace fakton::e2e
