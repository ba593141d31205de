// The products page, the settings' invoices tab and the invoice template form in the real
// window: typed into, clicked, and checked against the database the program wrote.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "support/desktop_session.hpp"
#include "support/page_session.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;


// All tests in this class drive one program over one database, so what a test stores stays for the
// ones after it. Templates, the payment-day limit and invoices carry over. That is why the invoice
// tests use different invoice numbers, compare the newest id before and after a save, and why some
// checks count on what an earlier test left. The static helpers below drive the editor and the
// settings; the tests then read the result back with SQL or a command.
class ProductsTemplates : public PageSession {
protected:
    // Runs once before the first test of the suite, not before each test, so the rows seeded here
    // are shared and are not put back between tests.
    static void SetUpTestSuite() {
        start([](const fs::path& dir) {
            // The ids are written out because the tests name them in selectors and payloads: bank
            // account 1, buyers 5, 7 and 9, product 3. Buyer 5 is the one with a tax number and a
            // full address; 7 and 9 have just a name and a city. Changing an id here means
            // changing it in the tests too.
            seed_company(dir,
                         "INSERT INTO bank_accounts (id, company_id, account_name, account_number, iban, currency_code, "
                         "is_default, is_active) VALUES (1, 1, 'Główne PLN', '61109010140000071219812874', '', 'PLN', 1, 1);"
                         "INSERT INTO contractors (id, company_id, name, city) VALUES (7, 1, 'Stały klient', 'Poznań');"
                         "INSERT INTO contractors (id, company_id, name, city) VALUES (9, 1, 'Kawiarnia', 'Gdańsk');"
                         "INSERT INTO contractors (id, name, nip, tax_id_type, tax_id_value, city, street, building_number, "
                         "postal_code, country_code, company_id) VALUES (5, 'Klient sp. z o.o.', '1234563218', 'NIP', "
                         "'1234563218', 'Kraków', 'Rynek', '1', '30-001', 'PL', 1);"
                         // A product row written without its codes holds the columns' defaults.
                         "INSERT INTO products (id, company_id, name, unit_net_price, vat_rate) VALUES (3, 1, 'Abonament', 99, '23');");
        });
    }
    static void TearDownTestSuite() { stop(); }

    // ------------------------------------------------------------ the driver

    static void open_settings_tab(const std::string& id) {
        // The tab exists only once the settings screen is open, so the order of the two clicks
        // matters. The id goes into the attribute selector without quotes, so it has to be a plain
        // CSS identifier such as "invoices".
        click_button("Ustawienia");
        click_css("[data-tab=" + id + "]");
    }
    // Takes the same view twice, light and then with the "dark" class on the root element. The
    // class is taken off again at the end because the window is shared: left on, it would turn the
    // later light pictures dark. The page is scrolled to its top first, so a caller that wants
    // another part in view has to scroll and save its own picture.
    static void shot(const std::string& name) {
        script("document.querySelector('[data-slot=page]').scrollTo(0, 0);");
        save_screenshot(name + "-light");
        script("document.documentElement.classList.add('dark');");
        save_screenshot(name + "-dark");
        script("document.documentElement.classList.remove('dark');");
    }


    // ------------------------------------------------------------ the invoice editor

    static void open_editor() {
        // A failed ASSERT here returns from this helper alone and the calling test runs on, so a
        // test that follows may report further failures caused by an editor that never opened. The
        // ASSERT macros also require the function to return void.
        click_css("nav button[data-page=invoices]");
        ASSERT_TRUE(eventually([] { return present("[data-slot=invoices-page]"); }, 15s));
        // The whole trimmed label is compared, so a button whose text merely contains these words
        // is not taken by mistake.
        script("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Nowa faktura').click();");
        ASSERT_TRUE(eventually([] { return present("#invoice-editor"); }, 15s)) << driver_log();
        // The editor can be on screen before its data is. A filled number and more than one
        // contractor option show that both have arrived; a test that chose a buyer earlier could
        // find no such option in the list.
        ASSERT_TRUE(eventually([] { return value_of("#invoice_number") != ""; }));
        ASSERT_TRUE(eventually([] { return script("return document.querySelectorAll('#contractor_id option').length > 1;") == true; }));
    }
    // Saves, answering the reminder of a missing due date and taking the next free number
    // when a draft holds the proposed one; true once the toast says so.
    static bool save_editor(const std::string& done) {
        // Older notices must go first: the wait below ends at the first notice it sees, and one
        // left from an earlier step would end it before this save had answered.
        clear_notices();
        script("document.getElementById('editor-submit').click();");
        // The polled condition also acts. On each pass it answers whichever question is on screen
        // and then looks for a notice, so the two questions may come in either order, or not at
        // all. The result of the wait is not used: an error notice ends it as well, and the check
        // after it decides whether the save succeeded.
        eventually([&] {
            if (present("#duplicate-use-next")) script("document.getElementById('duplicate-use-next').click();");
            if (text_at("body").find("Zapisać bez terminu płatności?") != std::string::npos)
                script("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Zapisz mimo to').click();");
            return notices().size() > 0;
        }, 5s);
        // Only the exact success text counts as saved. On anything else a picture is kept, since
        // the calling test stops at its ASSERT and the state of the editor would otherwise be
        // lost.
        const bool saved = notice("success:" + done);
        if (!saved) save_screenshot("editor-not-saved");
        return saved;
    }
    // Gives 0 for an empty table, because max(id) is NULL there and ifnull replaces it. Cells come
    // back from sql_rows as text, hence the conversion. Tests call it before and after a save: a
    // greater id afterwards proves that a new row was written and names it.
    static int newest_invoice() {
        const json got = sql_rows("SELECT ifnull(max(id), 0) FROM invoices");
        return std::stoi(got[0][0].get<std::string>());
    }
    // Creates the invoice through the program's own command and then marks it as accepted straight
    // in the database, so no sending to KSeF is involved. It returns a value, so it cannot use
    // ASSERT; a refused payload is reported by EXPECT and gives 0, which callers must check for
    // before they use the id.
    static int accepted_invoice(const json& payload) {
        const json made = invoke("create_invoice", {{"payload", payload}});
        EXPECT_EQ(made["ok"], true) << made.dump();
        if (made["ok"] != true) return 0;
        const int id = made["v"]["invoice"]["id"].get<int>();
        // The id is worked into the end of the number so that two invoices never share one: id 3
        // ends in 13, id 12 in 22. Adding 10 keeps the ending at two digits for ids up to 89.
        sql_exec("UPDATE invoices SET ksef_status = 'accepted', ksef_number = '5260250274-20260302-0A1B2C3D4E5F-" +
                 std::to_string(10 + id) + "' WHERE id = " + std::to_string(id));
        return id;
    }
};

TEST_F(ProductsTemplates, ProductsAreCreatedEditedSearchedAndDeleted) {
    click_button("Produkty");
    ASSERT_TRUE(eventually([] { return present("#products-list [data-product-id='3']"); }));

    // A new product: exempt with its basis, a deposit of its own amount, blanks left empty.
    click_css("#products-toggle");
    type("#product-name", "Woda mineralna 0,5 l");
    type("#product-price", "1.5");
    choose("#product-vat", "zw");
    // The basis field is not on the form until the exempt rate is chosen, so it has to be waited
    // for before typing. The deposit's own amount below works the same way.
    ASSERT_TRUE(eventually([] { return present("#product-basis"); }));
    type("#product-basis", "art. 43 ust. 1 pkt 18 ustawy o VAT");
    choose("#product-deposit", "other");
    ASSERT_TRUE(eventually([] { return present("#product-deposit-other"); }));
    // A deposit with three decimals stops the save and says why under the row.
    type("#product-deposit-other", "0.255");
    clear_notices();
    click_css("#product-submit");
    EXPECT_TRUE(eventually([] { return text_at("#product-deposit-error") == "Najwyżej dwa miejsca po przecinku"; }));
    type("#product-deposit-other", "0.25");
    // Checked without waiting: typing an acceptable amount must take the message away at once, not
    // at the next save.
    EXPECT_FALSE(present("#product-deposit-error"));
    shot("products-form");
    click_css("#product-submit");
    EXPECT_TRUE(notice("success:Produkt został dodany")) << json(notices());
    EXPECT_FALSE(present("#product-form"));
    // Shows what the form fills in by itself: the unit is "szt." and the basis is of type
    // "statute", though neither was entered. The fields left blank must be stored as NULL, not as
    // empty strings.
    EXPECT_EQ(sql_rows("SELECT unit, unit_net_price, vat_rate, vat_exemption_reason_type, vat_exemption_reason, deposit_per_unit, "
                       "pkwiu, gtu_code, quantity FROM products WHERE name = 'Woda mineralna 0,5 l'"),
              json::parse(R"([["szt.", "1.5", "zw", "statute", "art. 43 ust. 1 pkt 18 ustawy o VAT", "0.25", null, null, null]])"));

    // Opened again: the deposit shows as its own amount; the name and price change.
    ASSERT_TRUE(eventually([] { return !button("Woda mineralna 0,5 l").empty() || present("#products-list tr"); }));
    // The new product's id is not known here, so its row is found by its text. The first row that
    // contains the words is taken, which works while a single product has such a name.
    script("[...document.querySelectorAll('#products-list tr')].find(r => r.textContent.includes('Woda mineralna'))"
           ".querySelector('[data-action=edit]').click();");
    ASSERT_TRUE(eventually([] { return value_of("#product-name") == "Woda mineralna 0,5 l"; }));
    // The stored amount leads back to the "other" choice, and the field shows it with a decimal
    // comma although it was typed with a point.
    EXPECT_EQ(value_of("#product-deposit"), "other");
    EXPECT_EQ(value_of("#product-deposit-other"), "0,25");
    type("#product-name", "Woda mineralna 1,5 l");
    // A negative price is accepted and stored as it is; the query below expects -2.0.
    type("#product-price", "-2");
    clear_notices();
    click_css("#product-submit");
    EXPECT_TRUE(notice("success:Produkt został zaktualizowany")) << json(notices());
    EXPECT_EQ(sql_rows("SELECT unit_net_price FROM products WHERE name = 'Woda mineralna 1,5 l'"), json::parse(R"([["-2.0"]])"));

    // The search narrows the list to what matches.
    type("#products-search", "woda");
    // Both halves are needed. The seeded "Abonament" must be gone, and at least one product row
    // must remain, otherwise a list that had merely emptied would pass. The lower-case "woda" has
    // to find "Woda mineralna 1,5 l", so letter case does not count.
    EXPECT_TRUE(eventually([] { return !present("#products-list [data-product-id='3']") && present("#products-list tr[data-product-id]"); }));
    shot("products-list");

    // Escape closes an open form without saving.
    click_css("#products-toggle");
    ASSERT_TRUE(eventually([] { return present("#product-form"); }));
    type("#product-name", "Nie zapisany");
    press_escape();
    EXPECT_TRUE(eventually([] { return !present("#product-form"); }));
    EXPECT_EQ(sql_rows("SELECT count(*) FROM products WHERE name = 'Nie zapisany'"), json::parse(R"([["0"]])"));

    // Deleting the product open in the form closes the form.
    script("[...document.querySelectorAll('#products-list tr')].find(r => r.textContent.includes('Woda mineralna'))"
           ".querySelector('[data-action=edit]').click();");
    ASSERT_TRUE(eventually([] { return present("#product-form"); }));
    script("[...document.querySelectorAll('#products-list tr')].find(r => r.textContent.includes('Woda mineralna'))"
           ".querySelector('[data-action=delete]').click();");
    ASSERT_TRUE(eventually([] { return dialog_shown(); }));
    clear_notices();
    click_button("Usuń");
    EXPECT_TRUE(notice("success:Produkt usunięty")) << json(notices());
    EXPECT_TRUE(eventually([] { return !present("#product-form"); }));
    // Only active rows are counted, so the check holds whether a deletion removes the row or keeps
    // it as inactive.
    EXPECT_EQ(sql_rows("SELECT count(*) FROM products WHERE name LIKE 'Woda%' AND is_active = 1"), json::parse(R"([["0"]])"));
    // Clears the filter, which would otherwise stay in the shared window after this test.
    type("#products-search", "");
}

TEST_F(ProductsTemplates, TemplateIsEditedUnderALoweredLimit) {
    // A template with a 150-day term, made while the limit allowed it (before the tab first
    // reads the templates).
    ASSERT_EQ(invoke("set_max_template_payment_days", {{"days", 200}})["ok"], true);
    // The template is made by a command, not in the form, and its 150 days fit only under the 200
    // set just before. It carries a line and an additional subject so that the test can see
    // whether both survive an edit that is about other fields.
    const json created = invoke("create_invoice_template",
                                {{"payload",
                                  {{"name", "Abonament miesięczny"},
                                   {"currency_code", "PLN"},
                                   {"contractor_id", 7},
                                   {"bank_accounts", json::array({{{"bank_account_id", 1}, {"opis_rachunku", nullptr}}})},
                                   {"payment_method", "transfer"},
                                   {"payment_days", 150},
                                   {"invoice_type", "VAT"},
                                   {"line_items", json::array({{{"name", "Usługa"},
                                                                {"unit", "h"},
                                                                {"quantity", 2},
                                                                {"unit_net_price", 100},
                                                                {"vat_rate", "23"},
                                                                {"calc_mode", "od_stu"}}})},
                                   {"additional_subjects", json::array({{{"name", "Odbiorca wewnętrzny"},
                                                                         {"tax_id_type", "NONE"},
                                                                         {"country_code", "PL"},
                                                                         {"city", "Gdańsk"},
                                                                         {"rola", 2}}})}}}});
    ASSERT_EQ(created["ok"], true) << created.dump();

    // The limit goes down to 120 in the settings.
    open_settings_tab("invoices");
    type("#max-template-payment-days", "120");
    clear_notices();
    click_css("#max-template-payment-days-save");
    ASSERT_TRUE(notice("success:Maksymalny termin płatności w szablonie został zapisany")) << json(notices()) << value_of("#max-template-payment-days");

    // The selector names no particular template, so it relies on this one being the only template
    // in the database. The same holds for the queries without a WHERE further down.
    ASSERT_TRUE(eventually([] { return present("#invoice-templates [data-action=edit-template]"); }));
    click_css("#invoice-templates [data-action=edit-template]");
    ASSERT_TRUE(eventually([] { return value_of("#template-name") == "Abonament miesięczny"; }));
    // The form must show the stored 150 as it is, not cut down to the new limit of 120.
    EXPECT_EQ(value_of("#template-payment-days"), "150");
    EXPECT_EQ(value_of("#template-contractor"), "7");
    // A template with subjects opens their card; the subject comes back as stored.
    EXPECT_TRUE(eventually([] { return value_of("#subject-0-name") == "Odbiorca wewnętrzny"; })) << text_at("body").substr(0, 600);
    EXPECT_EQ(value_of("#subject-0-rola"), "2");
    // The form takes the place of the settings screen: the row of tabs is gone while it is open.
    EXPECT_FALSE(present("[role=tablist]"));
    shot("template-form");

    // A term above the limit typed anew is refused with the limit in force.
    type("#template-payment-days", "151");
    clear_notices();
    click_css("#template-save");
    EXPECT_TRUE(notice_starting("error:Nie można zapisać. Popraw: Termin płatności musi być liczbą całkowitą od 0 do 120 dni")) << json(notices());

    // The stored term is kept; a line at "zw" without a basis stops the save until it has one.
    type("#template-payment-days", "150");
    type("#template-name", "Abonament kwartalny");
    choose("#template-line-0-vat", "zw");
    clear_notices();
    click_css("#template-save");
    // Only the start of the notice is compared. That the complaint is now about the basis also
    // shows that the 150 days were accepted.
    EXPECT_TRUE(notice_starting("error:Nie można zapisać. Popraw: Podstawa prawna zwolnienia jest wymagana")) << json(notices());
    type("#template-line-0-basis", "art. 43 ust. 1 ustawy o VAT");
    clear_notices();
    click_css("#template-save");
    EXPECT_TRUE(notice("success:Szablon został zaktualizowany")) << json(notices());
    // Back on the settings screen, on the tab that was open.
    EXPECT_TRUE(eventually([] { return present("[data-tab-content=invoices]"); }));
    // One row in the whole table proves that the save changed the template in place and did not
    // add a second one.
    EXPECT_EQ(sql_rows("SELECT name, payment_days FROM invoice_templates"), json::parse(R"([["Abonament kwartalny", "150"]])"));
    // Read through the command as well, because the lines and subjects come back from it as
    // structured values. The subject was not touched in the form, so its city and role must be
    // what the command stored at the start.
    const json stored = invoke("list_invoice_templates")["v"];
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["line_items"][0]["vat_rate"], "zw");
    EXPECT_EQ(stored[0]["line_items"][0]["vat_exemption_reason"], "art. 43 ust. 1 ustawy o VAT");
    ASSERT_EQ(stored[0]["additional_subjects"].size(), 1u);
    EXPECT_EQ(stored[0]["additional_subjects"][0]["city"], "Gdańsk");
    EXPECT_EQ(stored[0]["additional_subjects"][0]["rola"], 2);

    // Escape leaves an unchanged form at once; with changes it asks, and staying keeps them.
    click_css("#invoice-templates [data-action=edit-template]");
    ASSERT_TRUE(eventually([] { return present("#template-name"); }));
    press_escape();
    EXPECT_TRUE(eventually([] { return present("[data-tab-content=invoices]"); }));
    click_css("#invoice-templates [data-action=edit-template]");
    ASSERT_TRUE(eventually([] { return present("#template-name"); }));
    type("#template-name", "Nie zapisany");
    press_escape();
    ASSERT_TRUE(eventually([] { return dialog_shown(); }));
    // Staying closes the question but not the form, and the typed name is still there. The second
    // Escape must ask again, since the form still has unsaved changes.
    click_button("Anuluj");
    EXPECT_TRUE(eventually([] { return !dialog_shown(); }));
    EXPECT_EQ(value_of("#template-name"), "Nie zapisany");
    press_escape();
    ASSERT_TRUE(eventually([] { return dialog_shown(); }));
    click_button("Wyjdź bez zapisywania");
    EXPECT_TRUE(eventually([] { return present("[data-tab-content=invoices]"); }));
    // Neither of the two ways out wrote anything: the name is still the one from the last save.
    EXPECT_EQ(sql_rows("SELECT name FROM invoice_templates"), json::parse(R"([["Abonament kwartalny"]])"));

    // Deleting asks first.
    click_css("#invoice-templates [data-action=delete-template]");
    ASSERT_TRUE(eventually([] { return dialog_shown(); }));
    clear_notices();
    click_button("Usuń");
    EXPECT_TRUE(notice("success:Szablon został usunięty")) << json(notices());
    // The list says that it is empty, so no template of this test remains for the later ones.
    EXPECT_TRUE(eventually([] { return text_at("[data-tab-content=invoices]").find("Brak szablonów.") != std::string::npos; }));
}

TEST_F(ProductsTemplates, InvoicesTabSavesCurrenciesAndTheDayLimit) {
    open_settings_tab("invoices");
    ASSERT_TRUE(eventually([] { return present("#allowed-currencies"); }));

    // Lower case, blanks and a repeated code: the back-end stores each code once, upper-cased.
    type("#allowed-currencies", " pln, eur ,pln,usd");
    clear_notices();
    click_css("#allowed-currencies-save");
    EXPECT_TRUE(notice("success:Waluty zostały zapisane")) << json(notices());
    // The field itself is rewritten with what was stored. From " pln, eur ,pln,usd" the blanks go,
    // the second "pln" is dropped, and the codes keep the order in which they first appeared: PLN,
    // EUR, USD.
    EXPECT_TRUE(eventually([] { return value_of("#allowed-currencies") == "PLN, EUR, USD"; })) << value_of("#allowed-currencies");

    // Limits that are not whole positive numbers stop before any call.
    for (const char* typed : {"0", "-5", "1.5", "12345678901"}) {
        type("#max-template-payment-days", typed);
        click_css("#max-template-payment-days-save");
        EXPECT_TRUE(eventually([] { return text_at("[data-tab-content=invoices]").find("Podaj liczbę całkowitą dni większą od zera") != std::string::npos; }))
            << typed;
        // Reading the limit from the program shows that the refused value did not get through. The
        // 120 is what the template test above saved, so this check would fail if a test that
        // leaves another limit ran in between.
        EXPECT_EQ(invoke("get_max_template_payment_days")["v"], 120) << typed;
    }
    type("#max-template-payment-days", "200");
    clear_notices();
    click_css("#max-template-payment-days-save");
    EXPECT_TRUE(notice("success:Maksymalny termin płatności w szablonie został zapisany")) << json(notices());
    // The limit stays at 200 after this test; the last test of the file lowers it again itself.
    EXPECT_EQ(invoke("get_max_template_payment_days")["v"], 200);
    shot("settings-invoices");
}


TEST_F(ProductsTemplates, ACorrectionOfAnAcceptedInvoiceSavesItsPairs) {
    // The two lines are priced in different ways. Towar A is 2 × 10 = 20 net; the second is given
    // by its gross price, and 123 gross at 23% is 100 net. Both figures come back in the total
    // checked at the end.
    const int original = accepted_invoice(
        {{"direction", "issued"}, {"invoice_type", "VAT"}, {"invoice_number", "FV/9/2026"}, {"issue_date", "2026-03-02"},
         {"sale_date", "2026-02-27"}, {"due_date", "2026-03-16"}, {"contractor_id", 5},
         {"line_items", json::array({{{"name", "Towar A"}, {"quantity", 2}, {"unit_net_price", 10}, {"vat_rate", "23"}},
                                     {{"name", "Abonament brutto"}, {"quantity", 1}, {"unit_net_price", 0}, {"vat_rate", "23"},
                                      {"calc_mode", "w_stu"}, {"unit_gross_price", 123}}})}});
    ASSERT_GT(original, 0);
    open_editor();
    choose("#invoice_type", "VAT_CORRECTING");
    ASSERT_TRUE(eventually([] { return present("#correction-section"); }));
    // Until a buyer is chosen there is nothing to tick, just this hint, so the type comes first
    // and the buyer second.
    EXPECT_TRUE(text_at("#correction-section").find("Wybierz kontrahenta, aby zobaczyć dostępne faktury do korekty") != std::string::npos);
    choose("#contractor_id", "5");
    const std::string box = "#correctable-invoices [data-invoice-id='" + std::to_string(original) + "'] input";
    ASSERT_TRUE(eventually([&] { return present(box); })) << text_at("#correction-section");
    click_css(box);
    // Ticking the invoice gives each of its lines a pair: an even index for the state before and
    // the next odd one for the state after. Two lines make #line-0 to #line-3, so waiting for the
    // last means that all four are there.
    ASSERT_TRUE(eventually([] { return present("#line-3-name"); })) << text_at("body");
    EXPECT_EQ(value_of("#line-0-name"), "Towar A");
    EXPECT_EQ(value_of("#line-2-name"), "Abonament brutto");
    EXPECT_TRUE(text_at("#correction-section").find("Wybrano 1 fakturę do korekty") != std::string::npos);
    // The first line goes up to 3; the gross-priced line is withdrawn (quantity 0).
    type("#line-1-quantity", "3");
    type("#line-3-quantity", "0");
    type("#correction_reason", "Zmiana ilości i wycofanie abonamentu");
    choose("#correction_type", "1");
    shot("editor-correction");
    // Taken right before the save, so that the invoices created earlier in this test are not
    // mistaken for the correction.
    const int before = newest_invoice();
    ASSERT_TRUE(save_editor("Faktura została utworzona")) << json(notices());
    const int id = newest_invoice();
    ASSERT_GT(id, before);
    // The withdrawn line is kept as a pair whose after-side has quantity 0; it is not left out.
    // The order by id also fixes that each before-line is written just ahead of its after-line.
    EXPECT_EQ(sql_rows("SELECT name, quantity, is_before_correction FROM invoice_line_items WHERE invoice_id = " + std::to_string(id) +
                       " ORDER BY id"),
              json::parse(R"([["Towar A", "2.0", "1"], ["Towar A", "3.0", "0"], ["Abonament brutto", "1.0", "1"], ["Abonament brutto", "0.0", "0"]])"));
    EXPECT_EQ(sql_rows("SELECT original_invoice_id, original_invoice_number FROM invoice_correction_links WHERE correction_invoice_id = " +
                       std::to_string(id)),
              json::array({json::array({std::to_string(original), "FV/9/2026"})}));
    // 10 net (and 2.30 VAT) more for A, 100 net less for the withdrawn line: the sign follows.
    EXPECT_EQ(sql_rows("SELECT net_total, sale_date, correction_type FROM invoices WHERE id = " + std::to_string(id)),
              json::parse(R"([["-90.0", "2026-02-27", "1"]])"));
}

// Lines given gross prices (as the command line and an agent give them) are corrected as they
// are stored: the before-line shows and sends its gross price, the after-line starts as its
// copy and stays priced from gross as its quantity changes, and the save takes the correction
// with the change as its totals. At 3 × 27.10 the net price beside the gross one (22.03) does
// not give the line's net (66.10).
TEST_F(ProductsTemplates, AGrossPricedLineIsCorrectedAsItIsStored) {
    // Builds a line of quantity 3 whose net price is 0, so the gross price alone carries the
    // value. The discount key is left out entirely when none is given.
    const auto gross = [](const char* name, double price, std::optional<double> discount = {}) {
        json line{{"name", name}, {"quantity", 3}, {"unit_net_price", 0}, {"unit_gross_price", price}, {"vat_rate", "23"}};
        if (discount) line["discount_percent"] = *discount;
        return line;
    };
    // (A buyer of its own: the window keeps another's list of invoices for a while.)
    const int original = accepted_invoice({{"direction", "issued"}, {"invoice_type", "VAT"}, {"invoice_number", "FV/12/2026"},
                                           {"issue_date", "2026-03-02"}, {"due_date", "2026-03-16"}, {"contractor_id", 9},
                                           {"line_items", json::array({gross("Kawa", 27.10), gross("Cukier", 10.00, 10)})}});
    ASSERT_GT(original, 0);
    open_editor();
    choose("#invoice_type", "VAT_CORRECTING");
    ASSERT_TRUE(eventually([] { return present("#correction-section"); }));
    choose("#contractor_id", "9");
    const std::string box = "#correctable-invoices [data-invoice-id='" + std::to_string(original) + "'] input";
    ASSERT_TRUE(eventually([&] { return present(box); })) << text_at("#correction-section");
    click_css(box);
    ASSERT_TRUE(eventually([] { return present("#line-3-name"); })) << text_at("body");
    // Both sides of the first pair show the gross price: the before-line as stored and the
    // after-line as its copy.
    for (const char* line : {"#line-0-gross", "#line-1-gross"}) EXPECT_EQ(value_of(line), "27,10") << line;
    EXPECT_EQ(value_of("#line-2-gross"), "10,00");
    // Before anything is changed each after-line equals its before-line, so the difference is
    // zero. The amount and the currency are separated by a no-break space; an ordinary space in
    // the expected text would not match.
    EXPECT_EQ(text_at("#total-gross"), "0,00\u00a0zł");
    // One coffee back: 2 × 27.10 = 54.20 holds 10.13 of VAT, 81.30 held 15.20.
    type("#line-1-quantity", "2");
    EXPECT_TRUE(eventually([] { return text_at("#total-gross") == "-27,10\u00a0zł"; })) << text_at("#total-gross");
    // The net is what remains after the VAT: 54.20 - 10.13 = 44.07 now against 81.30 - 15.20 =
    // 66.10 before, a difference of -22.03.
    EXPECT_EQ(text_at("#total-net"), "-22,03\u00a0zł");
    type("#correction_reason", "Zwrot części towaru");
    choose("#correction_type", "1");
    // The lines are scrolled into view and a single picture is taken, because shot() would go back
    // to the top of the page.
    script("document.getElementById('section-lines').scrollIntoView();");
    save_screenshot("editor-correction-gross-priced");
    const int before = newest_invoice();
    ASSERT_TRUE(save_editor("Faktura została utworzona")) << json(notices());
    const int id = newest_invoice();
    ASSERT_GT(id, before);
    // The stored net amounts come from the gross ones: 66.10 for three coffees, where 3 × 22.03
    // would give 66.09. The sugar pair is the same on both sides, so it adds nothing to the
    // totals.
    EXPECT_EQ(sql_rows("SELECT name, quantity, unit_gross_price, net_amount, is_before_correction FROM invoice_line_items "
                       "WHERE invoice_id = " + std::to_string(id) + " ORDER BY id"),
              json::parse(R"([["Kawa", "3.0", "27.1", "66.1", "1"], ["Kawa", "2.0", "27.1", "44.07", "0"],
                              ["Cukier", "3.0", "10.0", "24.39", "1"], ["Cukier", "3.0", "10.0", "24.39", "0"]])"));
    // The three totals must agree with each other: -22.03 net and -5.07 VAT (10.13 - 15.20) make
    // -27.10 gross.
    EXPECT_EQ(sql_rows("SELECT net_total, vat_total, gross_total FROM invoices WHERE id = " + std::to_string(id)),
              json::parse(R"([["-22.03", "-5.07", "-27.1"]])"));
}

// A second correction of an invoice starts from the invoice as the finalised first one left it,
// says so, and is saved as the window filled it in.
TEST_F(ProductsTemplates, ASecondCorrectionStartsFromTheInvoiceAsTheFirstLeftIt) {
    // The before mark is written only when asked for, so an ordinary line and an after-line look
    // the same in the payload.
    const auto item = [](const char* name, int quantity, int price, bool before = false) {
        json line{{"name", name}, {"quantity", quantity}, {"unit_net_price", price}, {"vat_rate", "23"}};
        if (before) line["is_before_correction"] = true;
        return line;
    };
    // (Another buyer than the test before's: the window keeps that one's list for a while.)
    const int original = accepted_invoice({{"direction", "issued"}, {"invoice_type", "VAT"}, {"invoice_number", "FV/10/2026"},
                                           {"issue_date", "2026-03-02"}, {"due_date", "2026-03-16"}, {"contractor_id", 7},
                                           {"line_items", json::array({item("Towar E", 5, 20), item("Towar F", 1, 40)})}});
    ASSERT_GT(original, 0);
    // The first: Towar E 5 → 6, Towar F taken off; then finalised and accepted.
    const json first = invoke(
        "create_invoice",
        {{"payload",
          {{"direction", "issued"}, {"invoice_type", "VAT_CORRECTING"}, {"invoice_number", "KOR/E/1"},
           {"issue_date", "2026-03-05"}, {"sale_date", "2026-03-05"}, {"due_date", "2026-03-16"}, {"contractor_id", 7},
           {"original_invoice_ids", json::array({original})}, {"correction_reason", "Zmiana ilości"}, {"correction_type", "1"},
           {"line_items", json::array({item("Towar E", 5, 20, true), item("Towar E", 6, 20), item("Towar F", 1, 40, true)})}}}});
    ASSERT_EQ(first["ok"], true) << first.dump();
    // The status has to be set: the editor is expected to build on a first correction that is
    // finalised, and this one was only just created.
    sql_exec("UPDATE invoices SET ksef_status = 'accepted' WHERE id = " +
             std::to_string(first["v"]["invoice"]["id"].get<int>()));

    open_editor();
    choose("#invoice_type", "VAT_CORRECTING");
    ASSERT_TRUE(eventually([] { return present("#correction-section"); }));
    choose("#contractor_id", "7");
    const std::string box = "#correctable-invoices [data-invoice-id='" + std::to_string(original) + "'] input";
    ASSERT_TRUE(eventually([&] { return present(box); })) << text_at("#correction-section");
    click_css(box);
    // One pair is all there should be now, so #line-1 is the last line to wait for. The check that
    // #line-2 is absent makes sense only after this wait.
    ASSERT_TRUE(eventually([] { return present("#line-1-name"); })) << text_at("body");
    EXPECT_EQ(value_of("#line-0-name"), "Towar E");
    // 6 is the quantity the first correction left; the original invoice still says 5.
    EXPECT_EQ(value_of("#line-0-quantity"), "6");
    EXPECT_FALSE(present("#line-2-name")) << "the line the first correction took off is not stated again";
    EXPECT_TRUE(eventually([] {
        return text_at("#correction-section")
                   .find("Stan przed korektą faktury FV/10/2026 uwzględnia korektę KOR/E/1.") != std::string::npos;
    })) << text_at("#correction-section");
    type("#line-1-quantity", "8");
    type("#correction_reason", "Dalsza zmiana ilości");
    choose("#correction_type", "1");
    const int before = newest_invoice();
    ASSERT_TRUE(save_editor("Faktura została utworzona")) << json(notices());
    const int id = newest_invoice();
    ASSERT_GT(id, before);
    EXPECT_EQ(sql_rows("SELECT name, quantity, is_before_correction FROM invoice_line_items WHERE invoice_id = " +
                       std::to_string(id) + " ORDER BY id"),
              json::parse(R"([["Towar E", "6.0", "1"], ["Towar E", "8.0", "0"]])"));
    // Tells which state was the base: from 6 to 8 pieces at 20 each is 40 net, while counting from
    // the original 5 would give 60.
    EXPECT_EQ(sql_rows("SELECT net_total FROM invoices WHERE id = " + std::to_string(id)),
              json::parse(R"([["40.0"]])"));
}

// The same begun from the invoice's detail ("Więcej → Wystaw korektę"): the before-state is the
// invoice as its finalised correction left it, the editor says so, and the save takes it.
TEST_F(ProductsTemplates, ASecondCorrectionFromTheDetailStartsFromTheInvoiceAsTheFirstLeftIt) {
    // Same shape as in the test before: the before mark is present only on lines that state the
    // earlier quantity.
    const auto item = [](const char* name, int quantity, int price, bool before = false) {
        json line{{"name", name}, {"quantity", quantity}, {"unit_net_price", price}, {"vat_rate", "23"}};
        if (before) line["is_before_correction"] = true;
        return line;
    };
    const int original = accepted_invoice({{"direction", "issued"}, {"invoice_type", "VAT"}, {"invoice_number", "FV/11/2026"},
                                           {"issue_date", "2026-03-02"}, {"due_date", "2026-03-16"}, {"contractor_id", 7},
                                           {"line_items", json::array({item("Towar G", 20, 10), item("Towar H", 2, 40)})}});
    ASSERT_GT(original, 0);
    // The first: Towar G 20 → 40, Towar H taken off; accepted.
    const json first = invoke(
        "create_invoice",
        {{"payload",
          {{"direction", "issued"}, {"invoice_type", "VAT_CORRECTING"}, {"invoice_number", "KOR/G/1"},
           {"issue_date", "2026-03-05"}, {"sale_date", "2026-03-05"}, {"due_date", "2026-03-16"}, {"contractor_id", 7},
           {"original_invoice_ids", json::array({original})}, {"correction_reason", "Zmiana ilości"}, {"correction_type", "1"},
           {"line_items", json::array({item("Towar G", 20, 10, true), item("Towar G", 40, 10), item("Towar H", 2, 40, true)})}}}});
    ASSERT_EQ(first["ok"], true) << first.dump();
    sql_exec("UPDATE invoices SET ksef_status = 'accepted' WHERE id = " + std::to_string(first["v"]["invoice"]["id"].get<int>()));

    // Opens the detail through the page's own store, so the test does not depend on finding the
    // invoice in the list. The id is passed as a script argument, not pasted into the text.
    script("window.__faktonPage.stores.shellStore.getState().openInDetail(arguments[0]);", {original});
    ASSERT_TRUE(eventually([&] {
        // Waits for this invoice's id and not just for a detail, so another invoice's detail would
        // not do. While no detail is there the ?. gives undefined and the poll goes on. Data
        // attributes hold text, hence the comparison with a string.
        return script("return document.querySelector('[data-slot=\"invoice-detail\"]')?.dataset.invoiceId;") == std::to_string(original);
    }, 15s));
    click_css("[data-slot=more-menu]");
    ASSERT_TRUE(eventually([] {
        // The menu item may not be there on the first pass. The script answers false until it
        // finds the button, then clicks and answers true, which ends the wait, so the click
        // happens once.
        return script("const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Wystaw korektę');"
                      "if (!b) return false; b.click(); return true;") == true;
    }));
    // The lines must come filled in without a buyer or an original invoice being chosen here: the
    // editor takes both from the detail it was opened from.
    ASSERT_TRUE(eventually([] { return present("#invoice-editor") && present("#line-1-name"); }, 15s)) << text_at("body").substr(0, 800);
    EXPECT_EQ(text_at("h1"), "Nowa faktura korygująca");
    EXPECT_EQ(value_of("#line-0-name"), "Towar G");
    EXPECT_EQ(value_of("#line-0-quantity"), "40");
    EXPECT_FALSE(present("#line-2-name")) << "the line the first correction took off is not stated again";
    EXPECT_TRUE(eventually([] {
        return text_at("#correction-section").find("Stan przed korektą faktury FV/11/2026 uwzględnia korektę KOR/G/1.") !=
               std::string::npos;
    })) << text_at("#correction-section");
    script("document.getElementById('correction-section').scrollIntoView({block: 'start'});");
    save_screenshot("correction-from-the-detail");
    type("#line-1-quantity", "45");
    type("#correction_reason", "Dalsza zmiana ilości");
    choose("#correction_type", "1");
    const int before = newest_invoice();
    ASSERT_TRUE(save_editor("Faktura została utworzona")) << json(notices());
    const int id = newest_invoice();
    ASSERT_GT(id, before);
    // The pair starts at 40, the quantity the first correction left, and not at the original 20.
    EXPECT_EQ(sql_rows("SELECT name, quantity, is_before_correction FROM invoice_line_items WHERE invoice_id = " +
                       std::to_string(id) + " ORDER BY id"),
              json::parse(R"([["Towar G", "40.0", "1"], ["Towar G", "45.0", "0"]])"));
}

TEST_F(ProductsTemplates, ASettlementDeductsAnEuroAdvanceAtTheNbpRateAndTakesASuggestedCharge) {
    nbp->script({test::NbpReply::rate("EUR", "2026-02-09", 4.25, "027/A/NBP/2026")});
    // The advance is 1000 EUR net at a rate of 4.25, while the settlement is left in the editor's
    // own currency. That difference makes the deduction depend on an exchange rate.
    const int advance = accepted_invoice(
        {{"direction", "issued"}, {"invoice_type", "ADVANCE"}, {"invoice_number", "FZ/1/2026"}, {"issue_date", "2026-02-10"},
         {"contractor_id", 5}, {"currency_code", "EUR"}, {"due_date", "2026-02-24"},
         {"exchange_rate_info", {{"rate", 4.25}, {"date", "2026-02-09"}, {"table_no", "027/A/NBP/2026"}}},
         {"line_items", json::array({{{"name", "Zaliczka"}, {"quantity", 1}, {"unit_net_price", 1000}, {"vat_rate", "23"}}})}});
    ASSERT_GT(advance, 0);
    // A charge stored on an earlier invoice is what the reason field suggests.
    const json earlier = invoke("create_invoice",
                                {{"payload",
                                  {{"direction", "issued"}, {"invoice_type", "VAT"}, {"invoice_number", "FV/20/2026"},
                                   {"issue_date", "2026-03-01"}, {"contractor_id", 5}, {"due_date", "2026-03-15"},
                                   {"line_items", json::array({{{"name", "A"}, {"quantity", 1}, {"unit_net_price", 1}, {"vat_rate", "23"}}})},
                                   {"payment_adjustments", json::array({{{"kind", "charge"}, {"amount", 12.5}, {"reason", "Kaucja za skrzynkę"}}})}}}});
    ASSERT_EQ(earlier["ok"], true) << earlier.dump();
    // The rate scripted for the settlement differs from the advance's own on purpose of the check
    // below: 1000 × 4.3 = 4300, whereas the advance's 4.25 would give 4250.
    nbp->script({test::NbpReply::rate("EUR", "2026-03-02", 4.3, "042/A/NBP/2026")});
    // Requests made so far are counted here, so that the later check sees only those caused by the
    // editor.
    const std::size_t asked = nbp->request_count();

    open_editor();
    choose("#invoice_type", "SETTLEMENT");
    choose("#contractor_id", "5");
    const std::string box = "#advance-invoices [data-invoice-id='" + std::to_string(advance) + "'] input";
    // The box can be on screen and still be disabled, and a click on it would then do nothing, so
    // both conditions are waited for.
    ASSERT_TRUE(eventually([&] { return present(box) && !disabled(box); })) << text_at("#settlement-section");
    type("#line-0-name", "Towar końcowy");
    type("#line-0-price", "5000");
    click_css(box);
    ASSERT_TRUE(eventually([] { return present("#line-1-name"); })) << text_at("#settlement-section");
    EXPECT_EQ(value_of("#line-1-name"), "Rozliczenie zaliczki nr FZ/1/2026 (z EUR)");
    EXPECT_EQ(value_of("#line-1-price"), "-4300");
    EXPECT_TRUE(text_at("#settlement-section").find("Wybrano 1 zaliczkę — pozycje odliczenia zostaną dodane automatycznie") != std::string::npos);
    EXPECT_EQ(nbp->request_count(), asked + 1);

    // A charge whose reason is taken from the suggestions, with its amount.
    click_css("#adjustments-section button[aria-expanded=false]");
    script("[...document.querySelectorAll('#adjustments-section button')].find(b => b.textContent.includes('Dodaj obciążenie')).click();");
    ASSERT_TRUE(eventually([] { return present("#adjustment-0-reason"); }));
    // Part of the reason in lower case is enough to bring up the stored "Kaucja za skrzynkę".
    type("#adjustment-0-reason", "kaucja");
    ASSERT_TRUE(eventually([] { return present("#adjustments-section [role=option]"); })) << text_at("#adjustments-section");
    // U+E007 is the WebDriver code for the Enter key. It is sent to the field itself, so the
    // suggestion is taken from the keyboard and not by a click.
    command("/element/" + css("#adjustment-0-reason") + "/value", {{"text", "\uE007"}});
    EXPECT_TRUE(eventually([] { return value_of("#adjustment-0-reason") == "Kaucja za skrzynkę"; })) << value_of("#adjustment-0-reason");
    // The amount was not typed: it comes with the suggestion, from the 12.5 stored on the earlier
    // invoice.
    EXPECT_EQ(value_of("#adjustment-0-amount"), "12,50");
    shot("editor-settlement");

    const int before = newest_invoice();
    ASSERT_TRUE(save_editor("Faktura została utworzona")) << json(notices());
    const int id = newest_invoice();
    ASSERT_GT(id, before);
    // The raw string needs the delimiter j because its text contains a closing bracket followed by
    // a quote, in "(z EUR)", which would end a plain raw string early.
    EXPECT_EQ(sql_rows("SELECT name, unit_net_price FROM invoice_line_items WHERE invoice_id = " + std::to_string(id) + " ORDER BY id"),
              json::parse(R"j([["Towar końcowy", "5000.0"], ["Rozliczenie zaliczki nr FZ/1/2026 (z EUR)", "-4300.0"]])j"));
    EXPECT_EQ(sql_rows("SELECT advance_invoice_id FROM invoice_advance_links WHERE settlement_invoice_id = " + std::to_string(id)),
              json::array({json::array({std::to_string(advance)})}));
    // Limited to the charges entered by hand, so rows of another origin on the same invoice do not
    // affect the comparison.
    EXPECT_EQ(sql_rows("SELECT kind, amount, reason FROM invoice_payment_adjustments WHERE invoice_id = " + std::to_string(id) +
                       " AND origin = 'manual'"),
              json::parse(R"([["charge", "12.5", "Kaucja za skrzynkę"]])"));
}

TEST_F(ProductsTemplates, TheCataloguePickerFillsALineThatSaves) {
    // Product 3 was written without its codes: they hold '' and must not reach the invoice.
    open_editor();
    choose("#contractor_id", "5");
    script("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Z katalogu').click();");
    // The dialog can open before its products are loaded, so the product's name is waited for too;
    // the script after this clicks the button it finds without checking that there is one.
    ASSERT_TRUE(eventually([] { return dialog_shown() && text_at("[data-slot=dialog-content]").find("Abonament") != std::string::npos; }));
    script("[...document.querySelectorAll('[data-slot=dialog-content] button')].find(b => b.textContent.includes('Abonament')).click();");
    ASSERT_TRUE(eventually([] { return value_of("#line-0-name") == "Abonament"; }));
    EXPECT_EQ(value_of("#line-0-price"), "99,00");
    const int before = newest_invoice();
    ASSERT_TRUE(save_editor("Faktura została utworzona")) << text_at("body").substr(0, 1500);
    const int id = newest_invoice();
    ASSERT_GT(id, before);
    // The codes must arrive as NULL. An empty string in any of them would make this comparison
    // fail.
    EXPECT_EQ(sql_rows("SELECT name, gtu_code, pkwiu, cn_code FROM invoice_line_items WHERE invoice_id = " + std::to_string(id)),
              json::parse(R"([["Abonament", null, null, null]])"));
}

TEST_F(ProductsTemplates, ATemplateSavedFromTheEditorIsEditedUnderALowerLimitAndStartsAnInvoice) {
    open_editor();
    choose("#contractor_id", "5");
    type("#line-0-name", "Hosting");
    type("#line-0-price", "50");
    clear_notices();
    script("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Zapisz jako szablon').click();");
    // The name field of the dialog has the same id as the one in the template form, so the
    // selectors are tied to the dialog's content.
    ASSERT_TRUE(eventually([] { return dialog_shown() && present("[data-slot=dialog-content] #template-name"); }));
    type("[data-slot=dialog-content] #template-name", "Hosting dla Klienta");
    click_button("Zapisz");
    ASSERT_TRUE(notice("success:Szablon został utworzony")) << json(notices());

    // Leaving the unsaved invoice asks; the template is edited under a limit lowered to 30.
    click_button("Ustawienia");
    // The question is answered if it shows within three seconds, and the test goes on if it does
    // not. It comes between the two clicks, which is why open_settings_tab is not used here.
    if (eventually([] { return dialog_shown(); }, 3s)) click_button("Wyjdź bez zapisywania");
    click_css("[data-tab=invoices]");
    type("#max-template-payment-days", "30");
    clear_notices();
    click_css("#max-template-payment-days-save");
    ASSERT_TRUE(notice("success:Maksymalny termin płatności w szablonie został zapisany"));
    ASSERT_TRUE(eventually([] { return text_at("#invoice-templates").find("Hosting dla Klienta") != std::string::npos; }));
    // The template is found by its name, so this works even if other templates are in the list.
    script("[...document.querySelectorAll('#invoice-templates tr')].find(r => r.textContent.includes('Hosting dla Klienta'))"
           ".querySelector('[data-action=edit-template]').click();");
    ASSERT_TRUE(eventually([] { return value_of("#template-name") == "Hosting dla Klienta"; }));
    EXPECT_EQ(value_of("#template-line-0-name"), "Hosting");
    // 45 is over the limit of 30 and is refused with that limit in the message; 14 is within it
    // and is what the invoice's due date is computed from below.
    type("#template-payment-days", "45");
    clear_notices();
    click_css("#template-save");
    EXPECT_TRUE(notice_starting("error:Nie można zapisać. Popraw: Termin płatności musi być liczbą całkowitą od 0 do 30 dni")) << json(notices());
    type("#template-payment-days", "14");
    clear_notices();
    click_css("#template-save");
    ASSERT_TRUE(notice("success:Szablon został zaktualizowany")) << json(notices());

    // A new invoice from it: the buyer, the line and a due date 14 days after today.
    click_css("nav button[data-page=invoices]");
    ASSERT_TRUE(eventually([] { return present("button[aria-label='Nowa faktura z szablonu']"); }, 15s));
    // The menu is opened from the keyboard: the button gets the focus and then an Enter keydown.
    // The event has to bubble to reach handlers placed higher up in the page.
    script("const t = document.querySelector('button[aria-label=\"Nowa faktura z szablonu\"]'); t.focus();"
           "t.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));");
    ASSERT_TRUE(eventually([] { return present("[role=menuitem]"); }));
    script("[...document.querySelectorAll('[role=menuitem]')].find(m => m.textContent.includes('Hosting dla Klienta')).click();");
    // The line's name shows that the template has been applied; the buyer and the due date are
    // read only after that.
    ASSERT_TRUE(eventually([] { return value_of("#line-0-name") == "Hosting"; }, 15s));
    EXPECT_EQ(value_of("#contractor_id"), "5");
    // The expected date is computed inside the page, so it follows the same clock and time zone as
    // the editor. setDate carries over the end of a month: 25 January plus 14 is day 39, which
    // becomes 8 February. getMonth counts from 0, hence the added 1.
    const std::string due = script(
        "const d = new Date(); d.setDate(d.getDate() + 14);"
        "return String(d.getDate()).padStart(2, '0') + '.' + String(d.getMonth() + 1).padStart(2, '0') + '.' + d.getFullYear();");
    EXPECT_EQ(value_of("#due_date"), due);
    const int before = newest_invoice();
    ASSERT_TRUE(save_editor("Faktura została utworzona")) << text_at("body").substr(0, 800);
    // The contents were checked in the editor, so here it is enough that the save added an
    // invoice.
    EXPECT_GT(newest_invoice(), before);
}

}  // namespace
}  // namespace fakton::e2e
