// The e-mail, integrations, attachments, import/export and privacy settings and the contractors
// and bank accounts pages in the real window: typed into, clicked, and checked against the fake
// peers of this process, the database and the files the program wrote.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "support/desktop_session.hpp"
#include "support/e2e_files.hpp"
#include "support/page_session.hpp"
#include "support/fake_smtp.hpp"
#include "support/temp_dir.hpp"
#include "support/webhook_receiver.hpp"
#include "usage/usage.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives one running copy of the program through its real pages and checks what each action leaves
// behind. The suite starts the program once on a seeded database, and the tests then share that
// program, database and page, so what one test stores is there for the next. A test clicks and
// types, waits for the notice or element that shows the step has finished, and then compares
// stored state through invoke(), sql_rows() or the files written. Native file dialogs take their
// answers from a queue file, which has to be filled before the click that opens the dialog.
constexpr const char* kLookupNip = "7010002139";

// Tests here are not isolated from each other. The configuration test expects to export exactly
// one contractor and the bank account test lists three active accounts by name, so a new test that
// leaves such rows behind ahead of them would break them.
class SettingsTabs : public PageSession {
protected:
    static void SetUpTestSuite() {
        // The process id keeps two runs on the same machine from reading each other's dialog
        // answers. The variable is set before start() because a program gets its environment when
        // it is launched.
        dialog_queue = fs::temp_directory_path() / ("fakton-settings-dialogs-" + std::to_string(::getpid()));
        // NOLINTNEXTLINE(concurrency-mt-unsafe): set for the program the suite starts; no other thread reads the environment
        ::setenv("FAKTON_DIALOG_QUEUE", dialog_queue.c_str(), 1);
        // Later tests rely on these rows: the export looks for the account 'Główne PLN' and for a
        // single contractor, and the default switch in EUR must leave this PLN default untouched.
        start([](const fs::path& dir) {
            seed_company(dir,
                         "INSERT INTO bank_accounts (id, company_id, account_name, account_number, iban, currency_code, "
                         "is_default, is_active) VALUES (1, 1, 'Główne PLN', '61109010140000071219812874', '', 'PLN', 1, 1);"
                         "INSERT INTO contractors (id, company_id, name, city) VALUES (7, 1, 'Stały klient', 'Poznań');");
        });
        // The lookup test compares the form with these values. A NIP with a correct check digit
        // that is not registered here, such as 123-456-32-18, gets the "not found" answer instead.
        company_lookup->add_company(kLookupNip, {{"name", "Hurtownia Wschód Sp. z o.o."},
                                                 {"regon", "012345678"},
                                                 {"street", "Lubelska"},
                                                 {"building_number", "12"},
                                                 {"postal_code", "20-001"},
                                                 {"city", "Lublin"}});
    }
    // The program stops first, so the queue file is not removed while a dialog could still read
    // it.
    static void TearDownTestSuite() {
        stop();
        fs::remove(dialog_queue);
    }

    // Takes one JSON value per dialog, in the order the dialogs open. The tests here pass a single
    // path and call this again before the next click that opens a file dialog.
    static void queue_dialog_answers(const std::vector<json>& answers) { write_dialog_answers(dialog_queue, answers); }

    // ------------------------------------------------------------ the driver

    static void open_settings_tab(const std::string& label) {
        // Going through the settings button first lets a test start from whatever page the
        // previous one left open.
        click_button("Ustawienia");
        click_button(label);
    }
    // Saves the current view twice, in light and dark colours. The class is taken off again so
    // that the next test and its first picture start in the light theme.
    static void shot(const std::string& name) {
        save_screenshot(name + "-light");
        script("document.documentElement.classList.add('dark');");
        save_screenshot(name + "-dark");
        script("document.documentElement.classList.remove('dark');");
    }

    static inline fs::path dialog_queue;
};

TEST_F(SettingsTabs, EmailTestSavesFirstThenConnectsAndAStoredPasswordStays) {
    test::FakeSmtp server(test::FakeSmtp::Mode::plain);
    open_settings_tab("Email");
    ASSERT_TRUE(eventually([] { return text_at("[data-testid=email-tab]").find("Konfiguracja SMTP dla firmy:") != std::string::npos; }));

    // A port out of range stops both buttons before any call.
    type("#smtp-host", "127.0.0.1");
    // These are the nearest values outside the range on either side: 0 is one below 1, and 65536
    // is one above 65535.
    for (const char* port : {"0", "65536"}) {
        clear_notices();
        type("#smtp-port", port);
        click_css("#smtp-save");
        EXPECT_TRUE(notice("error:Port musi być liczbą z zakresu 1-65535")) << port;
        click_css("#smtp-test");
        // The whole list is compared because notice() would already be satisfied by the message
        // from the save button. Two equal entries prove that the test button raised its own.
        EXPECT_EQ(notices(), (std::vector<std::string>{"error:Port musi być liczbą z zakresu 1-65535",
                                                       "error:Port musi być liczbą z zakresu 1-65535"}));
    }
    // Null means no configuration is stored, so neither button got as far as saving. This also
    // needs the test to run before anything else in the suite stores SMTP settings.
    EXPECT_EQ(invoke("smtp_get_config")["v"], nullptr);

    clear_notices();
    // A click toggles the switch, so this relies on it being off at first; the check of "enabled"
    // below would fail if it had been on.
    script("document.getElementById('smtp-enabled').click();");
    type("#smtp-port", std::to_string(server.port()));
    choose("#smtp-encryption", "none");
    type("#smtp-username", "jan");
    type("#smtp-password", "tajne-haslo");
    type("#smtp-sender-email", "faktury@firma.pl");
    // The test saves the unsaved form first, then connects with what was saved.
    click_css("#smtp-test");
    EXPECT_TRUE(notice("success:Połączenie SMTP udane")) << json(notices());
    EXPECT_TRUE(server.connected());
    const json stored = invoke("smtp_get_config")["v"];
    EXPECT_EQ(stored["host"], "127.0.0.1");
    // The port was typed as text but is compared with a number, so this also fails if it was
    // stored as a JSON string.
    EXPECT_EQ(stored["port"], server.port());
    EXPECT_EQ(stored["has_password"], true);
    EXPECT_EQ(stored["enabled"], true);

    // The stored password is never filled in; saving with the field empty keeps it.
    EXPECT_TRUE(eventually([] { return text_at("label[for=smtp-password]").find("(zapisane)") != std::string::npos; }));
    EXPECT_EQ(value_of("#smtp-password"), "");
    // Without clearing, the notices of the first round would still be listed and the wait for the
    // second "Połączenie SMTP udane" would succeed at once.
    clear_notices();
    type("#smtp-sender-name", "Firma");
    click_css("#smtp-save");
    EXPECT_TRUE(notice("success:Konfiguracja SMTP zapisana"));
    EXPECT_EQ(invoke("smtp_get_config")["v"]["has_password"], true);
    EXPECT_TRUE(eventually([] { return text_at("label[for=smtp-password]").find("(zapisane)") != std::string::npos; }));
    click_css("#smtp-test");
    EXPECT_TRUE(notice("success:Połączenie SMTP udane"));
    // One login for each successful test. The second was made while the password field was empty,
    // so it shows that the stored password itself was kept, which has_password alone would not
    // prove.
    EXPECT_EQ(server.logins(), (std::vector<std::string>{"PLAIN jan ok", "PLAIN jan ok"}));
    for (const auto& item : notices()) EXPECT_EQ(item.find("tajne-haslo"), std::string::npos) << item;
    // The password may appear neither in a notice nor in the program's log. This comes after both
    // connections, so the log covers saving as well as logging in.
    EXPECT_EQ(app_log().find("tajne-haslo"), std::string::npos);
    shot("settings-email");
}

TEST_F(SettingsTabs, WebhookIsTestedAgainstALoopbackReceiverAndTheEventLogIsChosenSizedAndCleared) {
    test::WebhookReceiver receiver;
    open_settings_tab("Integracje");
    ASSERT_TRUE(eventually([] { return present("#webhook-url"); }));

    clear_notices();
    type("#webhook-url", receiver.url());
    click_css("#webhook-test");
    EXPECT_TRUE(notice("success:Webhook odpowiedział poprawnie (HTTP 2xx)"));
    // The success notice comes after the receiver has answered, so the count can be read without
    // waiting. Exactly one post shows that a single click sends a single request.
    ASSERT_EQ(receiver.posts().size(), 1u);
    // From here the receiver answers with status 500, which the page must report as a failed test
    // although the connection itself worked.
    receiver.answer(500, "awaria");
    click_css("#webhook-test");
    EXPECT_TRUE(notice_starting("error:Test nie powiódł się: ")) << json(notices());

    // Another scheme cannot be tried, and the back-end refuses to store it.
    type("#webhook-url", "ftp://example.com/hook");
    EXPECT_TRUE(disabled("#webhook-test"));
    // The scheme is compared without regard to letter case: upper-case HTTPS enables the button
    // again, while ftp had disabled it.
    type("#webhook-url", "HTTPS://x");
    EXPECT_FALSE(disabled("#webhook-test"));
    clear_notices();
    type("#webhook-url", "ftp://example.com/hook");
    click_css("#webhook-save");
    EXPECT_TRUE(notice_starting("error:Nie udało się zapisać: Adres webhooka musi zaczynać się od http:// lub https://"))
        << json(notices());
    type("#webhook-url", receiver.url());
    click_css("#webhook-save");
    EXPECT_TRUE(notice("success:Webhook zapisany"));
    EXPECT_EQ(invoke("get_webhook_url")["v"], receiver.url());

    // The event log: its switch waits for a path, which the save dialog gives.
    EXPECT_TRUE(disabled("#event-log-enabled"));
    const fs::path log_file = home->path() / "zdarzenia.jsonl";
    // The answer is queued before the click, since the save dialog looks for it as soon as it
    // opens.
    queue_dialog_answers({log_file.string()});
    click_css("#event-log-choose");
    ASSERT_TRUE(eventually([&] { return value_of("#event-log-path") == log_file.string(); }));
    EXPECT_FALSE(disabled("#event-log-enabled"));
    script("document.getElementById('event-log-enabled').click();");
    click_css("#event-log-save");
    EXPECT_TRUE(notice("success:Konfiguracja event logu zapisana"));
    EXPECT_EQ(invoke("get_event_log_config")["v"], (json{{"path", log_file.string()}, {"enabled", true}}));

    // 1536 bytes are 1.5 times 1024, hence "1.5 KB". The stream is a temporary, so the file is
    // flushed and closed at the end of this statement. Nothing is clicked afterwards: the page has
    // to notice the new size by itself, which is why the wait is longer.
    std::ofstream(log_file) << std::string(1536, 'x');
    EXPECT_TRUE(eventually([] { return text_at("#event-log-size") == "Aktualny rozmiar: 1.5 KB"; }, 12s))
        << text_at("#event-log-size");
    shot("settings-integrations");
    click_css("#event-log-clear");
    EXPECT_TRUE(notice("success:Plik event logu wyczyszczony"));
    // file_size() throws for a missing file, so this also checks that clearing empties the log and
    // does not delete it.
    EXPECT_EQ(fs::file_size(log_file), 0u);
    EXPECT_TRUE(eventually([] { return text_at("#event-log-size") == "Aktualny rozmiar: 0 B"; }));
}

TEST_F(SettingsTabs, TheAttachmentsFolderChangesAfterItsConfirmation) {
    open_settings_tab("Załączniki");
    const fs::path folder = home->path() / "zalaczniki-nowe";
    fs::create_directories(folder);

    // A cancelled confirmation changes nothing.
    queue_dialog_answers({folder.string()});
    click_css("#attachments-change");
    ASSERT_TRUE(eventually([] { return dialog_shown(); }));
    EXPECT_NE(text_at("[data-slot=dialog-content]").find("Zmiana katalogu nie przenosi istniejących plików."), std::string::npos);
    shot("settings-attachments");
    click_button("Anuluj");
    ASSERT_TRUE(eventually([] { return !dialog_shown(); }));
    // Read from the back-end and not from the page, to show that picking a folder stores nothing
    // until it is confirmed.
    EXPECT_NE(invoke("get_attachments_dir")["v"], folder.string());

    clear_notices();
    queue_dialog_answers({folder.string()});
    click_css("#attachments-change");
    click_button("Zmień");
    EXPECT_TRUE(notice("success:Katalog załączników zmieniony"));
    EXPECT_EQ(invoke("get_attachments_dir")["v"], folder.string());
    EXPECT_TRUE(eventually([&] { return text_at("#attachments-dir") == folder.string(); }));
}

TEST_F(SettingsTabs, ThePrivacyResetGivesANewInstallTag) {
    // The tag is read straight from the data directory, so the comparison does not depend on what
    // the page shows.
    const auto before = usage::read_install_tag(data_dir);
    open_settings_tab("Prywatność");
    click_css("#usage-reset");
    ASSERT_TRUE(eventually([] { return dialog_shown(); }));
    shot("settings-privacy");
    clear_notices();
    click_button("Resetuj");
    EXPECT_TRUE(notice("success:Identyfikator użycia został zresetowany"));
    const auto after = usage::read_install_tag(data_dir);
    // A reset has to write a new tag, not just remove the old one. An empty value would also
    // differ from the earlier tag, so its presence is checked first.
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(before, after);
}

TEST_F(SettingsTabs, TheAiSwitchIsStoredInProduction) {
    open_settings_tab("CLI");
    ASSERT_TRUE(eventually([] { return present("#cli-status"); })) << text_at("[data-testid=cli-tab]");
    // The switch starts out disabled until its state is known; a click before that would have no
    // effect.
    ASSERT_TRUE(eventually([] { return !disabled("#mcp-production-writes"); }));
    EXPECT_EQ(text_at("[data-testid=cli-tab]").find("Ustawienie dotyczy środowiska produkcyjnego."), std::string::npos);
    clear_notices();
    script("document.getElementById('mcp-production-writes').click();");
    EXPECT_TRUE(notice("success:Asystent AI może zatwierdzać dokumenty w produkcji po potwierdzeniu w czacie"));
    EXPECT_EQ(invoke("get_mcp_write_settings")["v"]["production_writes_enabled"], true);
    shot("settings-cli");
    // The second click checks the way back and also leaves the setting off for the tests that
    // follow.
    script("document.getElementById('mcp-production-writes').click();");
    EXPECT_TRUE(notice("success:Asystent AI nie zatwierdza już dokumentów w produkcji"));
    EXPECT_EQ(invoke("get_mcp_write_settings")["v"]["production_writes_enabled"], false);
}

TEST_F(SettingsTabs, ConfigurationAndBackupGoOutAndComeBackThroughTheDialogs) {
    open_settings_tab("Import / Eksport");
    ASSERT_TRUE(eventually([] { return text_at("#backup-description").find("(Firma)") != std::string::npos; }));
    EXPECT_NE(text_at("#backup-description").find("(Produkcja)"), std::string::npos);
    shot("settings-export");

    clear_notices();
    const fs::path config = home->path() / "invoices-config.json";
    queue_dialog_answers({config.string()});
    click_css("#config-export");
    EXPECT_TRUE(notice("success:Konfiguracja wyeksportowana"));
    ASSERT_TRUE(fs::exists(config));
    json exported = json::parse(test::read_text(config));
    EXPECT_EQ(exported["bank_accounts"][0]["account_name"], "Główne PLN");
    // A language the program does not know comes back as Polish, with a warning.
    ASSERT_EQ(exported["contractors"].size(), 1u);
    exported["contractors"][0]["email_language"] = "fr";
    // The temporary stream closes here, so the complete file is on disk before the import reads
    // it.
    std::ofstream(config, std::ios::trunc) << exported.dump(2);

    // The file comes back after its confirmation; the account it holds is there already.
    sql_exec("UPDATE company_config SET company_name = 'Zmieniona' WHERE id = 1");
    clear_notices();
    queue_dialog_answers({config.string()});
    click_css("#config-import");
    ASSERT_TRUE(eventually([] { return dialog_shown(); }));
    click_button("Importuj");
    EXPECT_TRUE(notice("success:Konfiguracja zaimportowana")) << json(notices());
    EXPECT_TRUE(notice_starting("warning:Kontrahenci")) << json(notices());
    EXPECT_EQ(sql_rows("SELECT company_name FROM company_config WHERE id = 1"), (json{{"Firma"}}));

    clear_notices();
    const fs::path archive = home->path() / "kopia.tgz";
    queue_dialog_answers({archive.string()});
    click_css("#data-export");
    EXPECT_TRUE(notice("success:Dane wyeksportowane")) << json(notices());
    ASSERT_TRUE(fs::exists(archive));

    // This contractor is created after the archive and so is not in it. It works as a marker: the
    // count stays 1 after the cancelled import and drops to 0 after the real one, which shows that
    // the archive replaces the data and is not merged into it.
    invoke("create_contractor", {{"payload", {{"name", "Po kopii"}, {"allow_duplicate", true}}}});
    // Cancelled: nothing is restored.
    queue_dialog_answers({archive.string()});
    click_css("#data-import");
    ASSERT_TRUE(eventually([] { return dialog_shown(); }));
    click_button("Anuluj");
    EXPECT_EQ(sql_rows("SELECT count(*) FROM contractors WHERE name = 'Po kopii' AND is_active = 1"), (json{{"1"}}));

    queue_dialog_answers({archive.string()});
    click_css("#data-import");
    ASSERT_TRUE(eventually([] { return dialog_shown(); }));
    click_button("Importuj");
    EXPECT_TRUE(notice("success:Dane zaimportowane")) << json(notices());
    EXPECT_EQ(sql_rows("SELECT count(*) FROM contractors WHERE name = 'Po kopii' AND is_active = 1"), (json{{"0"}}));
}

TEST_F(SettingsTabs, AContractorIsLookedUpCreatedAndWarnedAboutAsADuplicate) {
    click_button("Kontrahenci");
    click_css("#contractors-toggle");
    ASSERT_TRUE(eventually([] { return present("#contractor-form"); }));

    clear_notices();
    type("#contractor-tax-id-value", "12345");
    click_css("[aria-label=\"Szukaj firmy po NIP\"]");
    EXPECT_TRUE(notice("error:NIP musi składać się z 10 cyfr"));
    // A NIP that cannot exist (its check digit is wrong) is not asked about.
    const std::size_t asked = company_lookup->request_targets().size();
    type("#contractor-tax-id-value", "526-025-02-75");
    click_css("[aria-label=\"Szukaj firmy po NIP\"]");
    EXPECT_TRUE(notice("error:Ten NIP ma błędną cyfrę kontrolną, więc nie ma go w rejestrze — sprawdź, czy nie ma pomyłki."))
        << json(notices());
    EXPECT_EQ(company_lookup->request_targets().size(), asked);
    // This check digit is right (118 mod 11 is 8), so the number does reach the lookup, which does
    // not know it.
    type("#contractor-tax-id-value", "123-456-32-18");
    click_css("[aria-label=\"Szukaj firmy po NIP\"]");
    EXPECT_TRUE(notice("error:Nie znaleziono firmy o podanym NIP")) << json(notices());
    // The scripted reply is used up by one request: the next click gets the 502, and the same NIP
    // then succeeds below.
    company_lookup->script({test::LookupReply::text(502, "Bad Gateway")});
    type("#contractor-tax-id-value", kLookupNip);
    click_css("[aria-label=\"Szukaj firmy po NIP\"]");
    EXPECT_TRUE(notice("error:Serwis GUS jest chwilowo niedostępny, spróbuj ponownie")) << json(notices());
    EXPECT_EQ(value_of("#contractor-name"), "");

    type("#contractor-tax-id-value", kLookupNip);
    click_css("[aria-label=\"Szukaj firmy po NIP\"]");
    EXPECT_TRUE(notice("success:Dane firmy zostały pobrane z GUS"));
    EXPECT_TRUE(eventually([] { return value_of("#contractor-name") == "Hurtownia Wschód Sp. z o.o."; }));
    EXPECT_EQ(value_of("#contractor-city"), "Lublin");
    EXPECT_EQ(value_of("#contractor-postal-code"), "20-001");
    shot("contractors-form");
    click_css("#contractor-submit");
    EXPECT_TRUE(notice("success:Kontrahent został dodany")) << json(notices());
    EXPECT_TRUE(eventually([] { return !present("#contractor-form"); }));
    EXPECT_TRUE(eventually([] { return text_at("#contractors-list").find("Hurtownia Wschód") != std::string::npos; }));

    // The same NIP again: the dialog; Escape closes only the dialog.
    click_css("#contractors-toggle");
    type("#contractor-tax-id-value", kLookupNip);
    type("#contractor-name", "Inna nazwa");
    type("#contractor-postal-code", "00-001");
    type("#contractor-city", "Warszawa");
    type("#contractor-building-number", "1");
    click_css("#contractor-submit");
    ASSERT_TRUE(eventually([] { return present("#duplicate-dialog"); }));
    EXPECT_NE(text_at("#duplicate-dialog").find(std::string("Kontrahent z tym samym NIP-em (") + kLookupNip + ") już istnieje:"),
              std::string::npos)
        << text_at("#duplicate-dialog");
    shot("contractors-duplicate");
    press_escape();
    ASSERT_TRUE(eventually([] { return !present("#duplicate-dialog"); }));
    EXPECT_TRUE(present("#contractor-form"));
    // The dialog appears before anything is stored, so closing it must leave just the first
    // contractor with this NIP.
    EXPECT_EQ(sql_rows("SELECT count(*) FROM contractors WHERE is_active = 1 AND nip = '" + std::string(kLookupNip) + "'"),
              (json{{"1"}}));

    // "Utwórz mimo to" stores the second one (the first one's notice is still listed).
    clear_notices();
    // Nothing is typed again before this click: closing the dialog has to leave the form open with
    // its values.
    click_css("#contractor-submit");
    click_button("Utwórz mimo to");
    EXPECT_TRUE(notice("success:Kontrahent został dodany"));
    EXPECT_EQ(sql_rows("SELECT count(*) FROM contractors WHERE is_active = 1 AND nip = '" + std::string(kLookupNip) + "'"),
              (json{{"2"}}));

    // Another NIP but the same name in other letter case: matched by name (the back-end folds
    // only ASCII letters, so the ó keeps its case).
    click_css("#contractors-toggle");
    // A valid number that no stored contractor has, so only the name can cause the match.
    type("#contractor-tax-id-value", "5260250274");
    type("#contractor-name", "HURTOWNIA WSCHóD SP. Z O.O.");
    type("#contractor-postal-code", "00-001");
    type("#contractor-city", "Warszawa");
    type("#contractor-building-number", "1");
    click_css("#contractor-submit");
    ASSERT_TRUE(eventually([] { return present("#duplicate-dialog"); }));
    EXPECT_NE(text_at("#duplicate-dialog").find("Kontrahent o tej samej nazwie już istnieje:"), std::string::npos)
        << text_at("#duplicate-dialog");
    press_escape();
    ASSERT_TRUE(eventually([] { return !present("#duplicate-dialog"); }));
    // With no dialog open, Escape cancels the form.
    press_escape();
    EXPECT_TRUE(eventually([] { return !present("#contractor-form"); }));
    shot("contractors-list");

    // Editing runs no duplicate check (the name is its own); deleting the open one closes the form.
    const std::string id = sql_rows("SELECT id FROM contractors WHERE name = 'Inna nazwa'")[0][0];
    const std::string row = "tr[data-contractor-id=\"" + id + "\"]";
    click_css(row + " td:first-child");
    ASSERT_TRUE(eventually([] { return text_at("#contractor-form").find("Edycja kontrahenta") != std::string::npos; }));
    type("#contractor-city", "Gdańsk");
    clear_notices();
    click_css("#contractor-submit");
    EXPECT_TRUE(notice("success:Kontrahent został zaktualizowany")) << json(notices());
    // The success notice is already there, so the save has passed the point where a duplicate
    // dialog would have opened.
    EXPECT_FALSE(present("#duplicate-dialog"));
    EXPECT_EQ(sql_rows("SELECT city FROM contractors WHERE id = " + id), (json{{"Gdańsk"}}));
    click_css(row + " td:first-child");
    ASSERT_TRUE(eventually([] { return present("#contractor-form"); }));
    click_css(row + " [data-action=delete]");
    click_button("Usuń");
    EXPECT_TRUE(notice("success:Kontrahent usunięty"));
    EXPECT_TRUE(eventually([] { return !present("#contractor-form"); }));
    // Deleting only marks the row as inactive. That is why the counts in this file filter on
    // is_active.
    EXPECT_EQ(sql_rows("SELECT is_active FROM contractors WHERE id = " + id), (json{{"0"}}));
}

TEST_F(SettingsTabs, BankAccountsShowTheChecksumMessageAndTheDefaultMovesWithinItsCurrency) {
    click_button("Konta bankowe");
    click_css("#bank-accounts-toggle");
    type("#account-name", "Konto EUR");
    // The seeded account number with its last digit changed from 4 to 5, which is enough to break
    // the checksum.
    type("#account-number", "61 1090 1014 0000 0712 1981 2875");
    EXPECT_TRUE(eventually([] {
        return text_at("#account-number-message") == "Nieprawidłowa suma kontrolna — sprawdź, czy nie ma pomyłki w cyfrach";
    }));
    EXPECT_TRUE(disabled("#bank-account-submit"));
    shot("bank-accounts-form");
    // The wrong number is removed so that the account can be stored with its IBAN alone.
    type("#account-number", "");
    // Typed in lower case with spaces, and expected in the database as DE89370400440532013000.
    type("#account-iban", "de89 3704 0044 0532 0130 00");
    EXPECT_FALSE(present("#account-iban-message"));
    choose("#account-currency", "EUR");
    script("document.getElementById('account-default').click();");
    clear_notices();
    click_css("#bank-account-submit");
    EXPECT_TRUE(notice("success:Konto bankowe zostało dodane")) << json(notices());
    EXPECT_EQ(sql_rows("SELECT coalesce(account_number, ''), iban, is_default FROM bank_accounts WHERE account_name = 'Konto EUR'"),
              (json{{"", "DE89370400440532013000", "1"}}));

    click_css("#bank-accounts-toggle");
    type("#account-name", "Drugie EUR");
    type("#account-iban", "GB82 WEST 1234 5698 7654 32");
    choose("#account-currency", "EUR");
    // The first account's notice is still listed: only the second one's tells it is stored.
    clear_notices();
    click_css("#bank-account-submit");
    EXPECT_TRUE(notice("success:Konto bankowe zostało dodane"));
    const json second = sql_rows("SELECT id FROM bank_accounts WHERE account_name = 'Drugie EUR'");
    ASSERT_EQ(second.size(), 1u);
    const std::string row = "tr[data-account-id=\"" + second[0][0].get<std::string>() + "\"]";
    ASSERT_TRUE(eventually([&] { return present(row); }, 15s));
    clear_notices();
    click_css(row + " [data-action=default]");
    EXPECT_TRUE(notice("success:Konto ustawiono jako domyślne"));
    // The PLN account stays the default while the mark moves between the two EUR accounts. The
    // rows are built with json::array because a braced list of pairs that start with a string
    // would become a JSON object.
    EXPECT_EQ(sql_rows("SELECT account_name, is_default FROM bank_accounts WHERE is_active = 1 ORDER BY id"),
              json::array({json::array({"Główne PLN", "1"}), json::array({"Konto EUR", "0"}), json::array({"Drugie EUR", "1"})}));
    EXPECT_TRUE(eventually([&] { return script("return document.querySelector(arguments[0]).dataset.default;", {row}) == "true"; }));
    shot("bank-accounts-list");
}

// As the user types, narrows, goes back and clears: after each text the list shows the rows the
// list statement gives for it, the company's own first and then the shared ones, each in the
// statement's order, as many as a list draws at once; the others follow as it scrolls.
TEST_F(SettingsTabs, TheContractorsSearchShowsTheStatementsRowsAfterEachText) {
    // Adds 260 contractors named "Szukany 001" to "Szukany 260". Every fortieth (40, 80, 120, 160,
    // 200 and 240) has no company and is therefore shared; the other 254 belong to company 1.
    sql_exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 260) "
        "INSERT INTO contractors (company_id, name, nip, city, country_code, notes) "
        "SELECT CASE WHEN i % 40 = 0 THEN NULL ELSE 1 END, printf('Szukany %03d', i), printf('%010d', 2000000000 + i), "
        "'Kraków', 'PL', 'uwaga ' || i FROM n;");
    // The rows were written behind the page's back, so it is loaded again before the list is used.
    reload_page();
    click_button("Kontrahenci");
    ASSERT_TRUE(eventually([] { return present("#contractors-list"); }));

    const auto drawn = [] {
        return script("return [...document.querySelectorAll('#contractors-list tbody tr')].map(r => Number(r.dataset.contractorId));");
    };
    // Builds the expected ids from the back-end's own answer. A null company_id is not equal to 1,
    // so such rows go to the shared part; both parts keep the order they came in, and the result
    // is cut at 200. For "Szukany 12" the matches are 120 to 129, and the shared 120 comes after
    // the other nine.
    const auto expected = [](const std::string& text) {
        const json rows = invoke("list_contractors", {{"search", text.empty() ? json(nullptr) : json(text)}, {"activeOnly", true}});
        json own = json::array();
        json shared = json::array();
        for (const json& row : rows["v"]) (row["company_id"] == 1 ? own : shared).push_back(row["id"]);
        for (const json& id : shared) own.push_back(id);
        if (own.size() > 200) own.erase(own.begin() + 200, own.end());
        return own;
    };
    struct Step {
        std::string text;
        std::size_t rows;
    };
    // The counts follow from the three-digit names: "Szukany 1" matches 100 to 199, "Szukany 2"
    // matches 200 to 260, which is 61, and "zukany 04" matches 040 to 049 from inside the name.
    // "Szukany" and the empty text find more than 200 and are cut.
    for (const Step& step : {Step{"Szukany", 200}, Step{"Szukany 1", 100}, Step{"Szukany 12", 10}, Step{"Szukany 1", 100},
                             Step{"Szukany 2", 61}, Step{"zukany 04", 10}, Step{"", 200}}) {
        SCOPED_TRACE("\"" + step.text + "\"");
        type("#contractors-search", step.text);
        const json want = expected(step.text);
        // Fixing the size first keeps the comparison below from passing on two lists that are
        // equally empty or too short.
        ASSERT_EQ(want.size(), step.rows);
        // Polled, because the list may still show the rows of the previous text just after typing.
        EXPECT_TRUE(eventually([&] { return drawn() == want; })) << drawn() << "\n" << want;
    }
    type("#contractors-search", "Szukany 12");
    ASSERT_TRUE(eventually([&] { return drawn().size() == 10; }));
    shot("contractors-search");

    // A click on the notes opens nothing; the delete button asks, and does not open the row.
    const std::string id = sql_rows("SELECT id FROM contractors WHERE name = 'Szukany 121'")[0][0];
    const std::string row = "tr[data-contractor-id=\"" + id + "\"]";
    click_css(row + " td:nth-child(5)");
    click_css(row + " [data-action=delete]");
    ASSERT_TRUE(eventually([] { return dialog_shown(); }));
    // Checked once the delete dialog is open, so both the click on the notes and the click on the
    // button have had their effect by then.
    EXPECT_FALSE(present("#contractor-form"));
    press_escape();
    ASSERT_TRUE(eventually([] { return !dialog_shown(); }));
    EXPECT_FALSE(present("#contractor-form"));
    click_css(row + " [data-action=edit]");
    EXPECT_TRUE(eventually([] { return value_of("#contractor-name") == "Szukany 121"; }));
    press_escape();
    EXPECT_TRUE(eventually([] { return !present("#contractor-form"); }));
    type("#contractors-search", "");
    // Removes the rows for good, unlike the delete button, so the shared database does not keep
    // 260 extra contractors.
    sql_exec("DELETE FROM contractors WHERE name LIKE 'Szukany %'");
}

}  // namespace
}  // namespace fakton::e2e
