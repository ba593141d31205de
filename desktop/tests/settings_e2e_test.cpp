// The settings screen in the real window, against a real database and the fakes of this
// process: companies created with the NIP lookup, edited, switched and deleted, their logos
// through the file dialog; the KSeF tab's login, certificates and rewind; the environment
// switch; the background work panel.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "support/command.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Page helpers, one script each: React takes a typed value only through the native setter
// followed by an input (or, for a select, a change) event.
constexpr const char* kHelpers = R"JS(
const H = {
  button(text, scope) {
    const root = scope ? document.querySelector(scope) : document;
    if (!root) return null;
    return [...root.querySelectorAll('button')].find(b => b.textContent.trim() === text) || null;
  },
  set(el, value) {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype
      : el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  },
};
)JS";

class SettingsWindow : public DesktopSession {
protected:
    static void SetUpTestSuite() {
        dialog_queue = fs::temp_directory_path() / ("fakton-settings-dialogs-" + std::to_string(::getpid()));
        // NOLINTNEXTLINE(concurrency-mt-unsafe): set for the program the suite starts; no other thread reads the environment
        ::setenv("FAKTON_DIALOG_QUEUE", dialog_queue.c_str(), 1);
        // A branch with the same NIP, one stored rule and one document waiting for a profile.
        start([](const fs::path& dir) {
            pool.emplace(seed_company(
                dir,
                "INSERT INTO company_config (id, company_name, nip, is_active, street, building_number, postal_code,"
                " city, country_code) VALUES (3, 'Firma Oddział', '5260250274', 1, 'Krótka', '1', '00-001', 'Warszawa',"
                " 'PL');"
                "INSERT INTO profile_name_routes (nip, party_name, company_id) VALUES ('5260250274', 'Firma Centrala', 1);"
                "INSERT INTO pending_invoice_assignments (nip, party_name, direction, ksef_ref, raw_xml) VALUES"
                " ('5260250274', 'Firma Oddział', 'received', '5260250274-20260301-ABCDEF123456-01', '<niepelny');"));
        });
        company_lookup->add_company("1234563218", {{"name", "Nowa Spółka z o.o."},
                                                   {"regon", "123456785"},
                                                   {"street", "Polna"},
                                                   {"building_number", "7"},
                                                   {"apartment_number", ""},
                                                   {"postal_code", "30-001"},
                                                   {"city", "Kraków"}});
        ASSERT_TRUE(eventually([] { return page("return !!document.getElementById('root').firstChild;") == true; }));
    }
    static void TearDownTestSuite() {
        pool.reset();
        stop();
        fs::remove(dialog_queue);
    }

    static json page(const std::string& body, const json& args = json::array()) {
        return script(std::string(kHelpers) + body, args);
    }
    static bool click(const std::string& text, const std::string& scope = "") {
        return page("const b = H.button(arguments[0], arguments[1]); if (!b || b.disabled) return false; b.click(); return true;",
                    {text, scope}) == true;
    }
    static bool click_css(const std::string& css) {
        return page("const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; e.click(); return true;",
                    {css}) == true;
    }
    static bool type(const std::string& css, const std::string& value) {
        return page("const e = document.querySelector(arguments[0]); if (!e) return false; H.set(e, arguments[1]); return true;",
                    {css, value}) == true;
    }
    static std::string value_of(const std::string& css) {
        const json value = page("const e = document.querySelector(arguments[0]); return e ? e.value : null;", {css});
        return value.is_string() ? value.get<std::string>() : "";
    }
    static std::string text(const std::string& css) {
        const json value = page("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", {css});
        return value.is_string() ? value.get<std::string>() : "";
    }
    static std::string dialog_text() {
        const json value = page("return [...document.querySelectorAll('[role=\"dialog\"]')].map(d => d.innerText).join('\\n');");
        return value.is_string() ? value.get<std::string>() : "";
    }
    static std::vector<std::string> toasts() {
        const json value = page("return [...document.querySelectorAll('[data-sonner-toast]')].map(t => t.innerText);");
        return value.is_array() ? value.get<std::vector<std::string>>() : std::vector<std::string>{};
    }
    static bool toast_shown(const std::string& part) {
        return eventually([&] {
            for (const auto& shown : toasts())
                if (shown.find(part) != std::string::npos) return true;
            return false;
        });
    }
    static void clear_toasts() {
        page("window.__faktonPage.notify.dismiss();");
        eventually([] { return toasts().empty(); }, 3s);
    }
    static void open_settings(const std::string& tab) {
        page("const s = document.querySelector('button[aria-label=\"Ustawienia\"]'); if (s) s.click();");
        ASSERT_TRUE(eventually([&] { return click_css("[data-tab=\"" + tab + "\"]"); })) << tab;
    }
    static json query(const std::string& sql) {
        auto conn = pool->acquire();
        auto statement = (*conn)->prepare(sql);
        json rows = json::array();
        while (statement->executeStep()) {
            json row = json::array();
            for (int i = 0; i < statement->getColumnCount(); ++i) {
                const auto column = statement->getColumn(i);
                row.push_back(column.isNull() ? json(nullptr) : json(column.getString()));
            }
            rows.push_back(row);
        }
        return rows;
    }
    static json rows(std::initializer_list<std::vector<std::string>> values) {
        json out = json::array();
        for (const auto& row : values) out.push_back(row);
        return out;
    }
    static void queue_dialog(const json& answer) { std::ofstream(dialog_queue) << answer.dump() << "\n"; }
    // For a person to look at: the screen in light and dark, scrolled down page by page.
    static void shot(const std::string& name) {
        for (const char* theme : {"light", "dark"}) {
            page("window.__faktonPage.stores.themeStore.getState().setTheme(arguments[0]);", {theme});
            std::this_thread::sleep_for(400ms);
            for (int part = 0; part < 4; ++part) {
                const json moved = page(
                    "let e = document.querySelector('[data-page=\"settings\"]');"
                    "while (e && e.scrollHeight <= e.clientHeight) e = e.parentElement;"
                    "if (!e) return arguments[0] === 0;"
                    "const before = e.scrollTop; e.scrollTop = arguments[0] * (e.clientHeight - 60);"
                    "return arguments[0] === 0 || e.scrollTop !== before;",
                    {part});
                if (moved != true) break;
                save_screenshot(name + "-" + theme + (part == 0 ? "" : "-" + std::to_string(part)));
            }
            page("let e = document.querySelector('[data-page=\"settings\"]');"
                 "while (e && e.scrollHeight <= e.clientHeight) e = e.parentElement; if (e) e.scrollTop = 0;");
        }
        page("window.__faktonPage.stores.themeStore.getState().setTheme('light');");
    }

    static inline fs::path dialog_queue;
    static inline std::optional<db::Pool> pool;
};

TEST_F(SettingsWindow, ANewCompanyIsLookedUpByNipAndCreated) {
    open_settings("companies");
    ASSERT_TRUE(eventually([] { return text("[data-view=\"company-list\"]").find("Firma") != std::string::npos; }));
    shot("settings-companies");
    ASSERT_TRUE(click("Dodaj firmę"));

    // Nine digits are refused before any request.
    ASSERT_TRUE(eventually([] { return type("#company-nip", "123-456-78-9"); }));
    ASSERT_TRUE(click_css("[data-form=\"company\"] button[aria-label=\"Szukaj firmy po NIP\"]"));
    EXPECT_TRUE(toast_shown("NIP musi składać się z 10 cyfr"));

    // The service's refusals arrive as its sentences.
    company_lookup->script({test::LookupReply::text(404, "not found"), test::LookupReply::text(429, "slow down")});
    clear_toasts();
    ASSERT_TRUE(type("#company-nip", "123-456-32-18"));
    ASSERT_TRUE(click_css("[data-form=\"company\"] button[aria-label=\"Szukaj firmy po NIP\"]"));
    EXPECT_TRUE(toast_shown("Nie znaleziono firmy o podanym NIP"));
    ASSERT_TRUE(eventually([] { return click_css("[data-form=\"company\"] button[aria-label=\"Szukaj firmy po NIP\"]"); }));
    EXPECT_TRUE(toast_shown("Zbyt wiele zapytań do serwisu wyszukiwania firm. Odczekaj chwilę i spróbuj ponownie."));

    // A found company fills the form; the NIP stays as typed.
    clear_toasts();
    ASSERT_TRUE(eventually([] { return click_css("[data-form=\"company\"] button[aria-label=\"Szukaj firmy po NIP\"]"); }));
    EXPECT_TRUE(toast_shown("Dane firmy zostały pobrane z GUS"));
    EXPECT_TRUE(eventually([] { return value_of("#company-name") == "Nowa Spółka z o.o."; }));
    EXPECT_EQ(value_of("#company-city"), "Kraków");
    EXPECT_EQ(value_of("#company-nip"), "123-456-32-18");
    EXPECT_EQ(company_lookup->request_targets().back(), "/api/company?nip=1234563218");
    shot("settings-company-new");

    ASSERT_TRUE(type("#company-nip", "1234563218"));
    ASSERT_TRUE(click_css("[data-accent=\"teal\"]"));
    ASSERT_TRUE(click("Dodaj firmę", "[data-view=\"company-new\"]"));
    EXPECT_TRUE(toast_shown("Firma została dodana"));
    EXPECT_TRUE(eventually([] { return !query("SELECT id FROM company_config WHERE nip = '1234563218'").empty(); }));
    EXPECT_EQ(query("SELECT company_name, city, accent_color, regon FROM company_config WHERE nip = '1234563218'"),
              rows({{"Nowa Spółka z o.o.", "Kraków", "teal", "123456785"}}));
    EXPECT_TRUE(eventually([] { return text("[data-view=\"company-list\"]").find("Nowa Spółka") != std::string::npos; }));
}

TEST_F(SettingsWindow, TheEditFormRefusesBadCorrectionPatternsAndKeepsUnsavedEditsOverARefetch) {
    open_settings("companies");
    ASSERT_TRUE(eventually([] { return click_css("[data-company-id=\"1\"] [data-action=\"edit-company\"]"); }));
    ASSERT_TRUE(eventually([] { return value_of("#company-name") == "Firma"; }));

    // An unsaved edit outlives a refetch of the list that brings nothing new for the form: the
    // QR switch's save refreshes the companies, and the window regains focus.
    ASSERT_TRUE(type("#company-city", "Gdańsk"));
    clear_toasts();
    ASSERT_TRUE(click_css("#company-payment-qr"));
    EXPECT_TRUE(toast_shown("Kod QR do zapłaty będzie dodawany do PDF"));
    page("window.dispatchEvent(new Event('focus'));");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(value_of("#company-city"), "Gdańsk");
    EXPECT_EQ(query("SELECT payment_qr_on_pdf, city FROM company_config WHERE id = 1"), rows({{"1", "Warszawa"}}));

    ASSERT_TRUE(click_css("#company-correction-numbering"));
    EXPECT_EQ(value_of("#company-correction-pattern"), "FKOR/{YYYY}/{MM}/{NNN}");
    clear_toasts();
    ASSERT_TRUE(type("#company-correction-pattern", "FKOR/{YYYY}"));
    ASSERT_TRUE(click_css("[data-action=\"save-company\"]"));
    EXPECT_TRUE(toast_shown("Wzorzec korygujących musi zawierać symbol sekwencji ({N}, {NN} lub {NNN})"));
    ASSERT_TRUE(type("#company-correction-pattern", value_of("#company-invoice-pattern")));
    ASSERT_TRUE(click_css("[data-action=\"save-company\"]"));
    EXPECT_TRUE(toast_shown("Wzorzec korygujących musi się różnić od wzorca faktur regularnych"));
    // The back-end's own refusal of a sequence below 1 comes after the page's prefix.
    ASSERT_TRUE(type("#company-correction-pattern", "KOR/{N}"));
    ASSERT_TRUE(type("#company-next-sequence", "0"));
    ASSERT_TRUE(click_css("[data-action=\"save-company\"]"));
    EXPECT_TRUE(toast_shown("Nie udało się zaktualizować firmy: Numer sekwencyjny musi być >= 1"));
    EXPECT_TRUE(text("[data-preview=\"correction-number\"]").find("KOR/1 — Numeracja ciągła (bez resetu).") !=
                std::string::npos);
    shot("settings-company-edit");

    ASSERT_TRUE(type("#company-next-sequence", "4"));
    clear_toasts();
    ASSERT_TRUE(click_css("[data-action=\"save-company\"]"));
    EXPECT_TRUE(toast_shown("Firma została zaktualizowana"));
    EXPECT_TRUE(eventually([] { return !page("return !!document.querySelector('[data-view=\"company-list\"]');").is_null(); }));
    EXPECT_EQ(query("SELECT city, correction_number_pattern, next_invoice_sequence FROM company_config WHERE id = 1"),
              rows({{"Gdańsk", "KOR/{N}", "4"}}));

    // Escape closes the form without saving; editing again starts from the stored record.
    ASSERT_TRUE(eventually([] { return click_css("[data-company-id=\"1\"] [data-action=\"edit-company\"]"); }));
    ASSERT_TRUE(eventually([] { return type("#company-city", "Poznań"); }));

    // The country picker searches folded names; its own Escape puts the label back and leaves
    // the form open.
    const auto options = [] {
        return page("return [...document.querySelectorAll('[role=\"option\"]')].map(o => o.dataset.code);");
    };
    ASSERT_TRUE(type("#company-country", "wegry"));
    EXPECT_TRUE(eventually([&] { return options() == json{"HU"}; })) << options();
    page("document.querySelector('#company-country').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
    EXPECT_TRUE(eventually([] { return value_of("#company-country") == "PL — Polska"; })) << value_of("#company-country");
    EXPECT_EQ(page("return !!document.querySelector('[data-view=\"company-edit\"]');"), true);
    ASSERT_TRUE(type("#company-country", "niem"));
    ASSERT_TRUE(eventually([] { return click_css("[role=\"option\"][data-code=\"DE\"]"); }));
    EXPECT_EQ(value_of("#company-country"), "DE — Niemcy");
    // A foreign country offers the two free lines.
    ASSERT_TRUE(eventually([] { return click_css("#company-free-address"); }));
    EXPECT_TRUE(eventually([] { return page("return !!document.querySelector('#company-address-line1');") == true; }));
    EXPECT_EQ(page("return !!document.querySelector('#company-street');"), false);
    shot("settings-company-free-address");

    page("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
    ASSERT_TRUE(eventually([] { return page("return !!document.querySelector('[data-view=\"company-list\"]');") == true; }));
    ASSERT_TRUE(click_css("[data-company-id=\"1\"] [data-action=\"edit-company\"]"));
    EXPECT_TRUE(eventually([] { return value_of("#company-city") == "Gdańsk"; }));
    EXPECT_EQ(value_of("#company-country"), "PL — Polska");
    EXPECT_EQ(query("SELECT country_code FROM company_config WHERE id = 1"), rows({{"PL"}}));
    page("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
}

TEST_F(SettingsWindow, LogosGoThroughTheFileDialogAndTheBackEndsChecks) {
    const fs::path dir = home->path() / "logos-in";
    fs::create_directories(dir);
    const auto made = test::run_command(
        "python3 -c \"import struct, zlib, sys\n"
        "def png(w, h, path):\n"
        "  raw = b''.join(b'\\x00' + b'\\xff\\x00\\x00' * w for _ in range(h))\n"
        "  chunk = lambda t, d: struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
        "  open(path, 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))"
        " + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))\n"
        "png(800, 300, sys.argv[1]); png(801, 300, sys.argv[2])\" " +
        (dir / "ok.png").string() + " " + (dir / "wide.png").string());
    ASSERT_EQ(made.status, 0) << made.out;
    std::ofstream(dir / "script.svg") << R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)";

    open_settings("companies");
    ASSERT_TRUE(eventually([] { return click_css("[data-company-id=\"1\"] [data-action=\"edit-company\"]"); }));

    queue_dialog((dir / "wide.png").string());
    clear_toasts();
    ASSERT_TRUE(eventually([] { return click_css("[data-action=\"upload-company-logo\"]"); }));
    EXPECT_TRUE(toast_shown("Logo PNG musi mieć wymiary dokładnie 800x300 pikseli (otrzymano: 801x300)"));

    queue_dialog((dir / "script.svg").string());
    ASSERT_TRUE(eventually([] { return click_css("[data-action=\"upload-company-logo\"]"); }));
    EXPECT_TRUE(toast_shown("Logo SVG nie może zawierać skryptów, obsługi zdarzeń ani odwołań do zasobów zewnętrznych"));

    // A cancelled dialog sends nothing.
    queue_dialog(nullptr);
    clear_toasts();
    ASSERT_TRUE(eventually([] { return click_css("[data-action=\"upload-company-logo\"]"); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(toasts().empty());

    queue_dialog((dir / "ok.png").string());
    ASSERT_TRUE(eventually([] { return click_css("[data-action=\"upload-company-logo\"]"); }));
    EXPECT_TRUE(toast_shown("Logo zostało zapisane"));
    EXPECT_TRUE(eventually([] { return page("return !!document.querySelector('img[alt=\"Logo firmy\"]');") == true; }));
    EXPECT_EQ(query("SELECT logo_filename IS NOT NULL FROM company_config WHERE id = 1"), rows({{"1"}}));
    shot("settings-company-logo");
    page("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
}

TEST_F(SettingsWindow, ProfileRoutingAssignsAWaitingNameAndEditsTheRules) {
    open_settings("companies");
    ASSERT_TRUE(eventually([] { return text("[data-panel=\"profile-routing\"]").find("Do przypisania: 1") != std::string::npos; }))
        << text("[data-panel=\"profile-routing\"]");
    ASSERT_TRUE(click("Rozdzielanie firm po nazwieDo przypisania: 1"));
    ASSERT_TRUE(eventually([] { return text("[data-panel=\"profile-routing\"]").find("Wymaga przypisania (1)") != std::string::npos; }));
    const std::string panel = text("[data-panel=\"profile-routing\"]");
    // Two profiles share the NIP: no note about a missing pair.
    EXPECT_EQ(panel.find("Nie wykryto dwóch profili"), std::string::npos);
    EXPECT_NE(panel.find("NIP 5260250274 · 1 faktur · otrzymane"), std::string::npos) << panel;

    ASSERT_TRUE(click_css("#profile-routing-enabled"));
    EXPECT_TRUE(eventually([] { return invoke("get_split_profiles_enabled")["v"] == true; }));

    // The waiting name goes to the branch; its unreadable document stays in the queue.
    ASSERT_TRUE(type("[data-panel=\"profile-routing\"] select[aria-label=\"Profil\"]", "3"));
    clear_toasts();
    ASSERT_TRUE(click("Przypisz", "[data-panel=\"profile-routing\"]"));
    EXPECT_TRUE(toast_shown("Przypisano 0 faktur. 1 dokument został w kolejce."));
    EXPECT_TRUE(eventually([] {
        return text("[data-panel=\"profile-routing\"]").find("Przy ostatnim przypisaniu 1 dokument został w kolejce") !=
               std::string::npos;
    }));
    EXPECT_EQ(query("SELECT company_id FROM profile_name_routes WHERE party_name = 'Firma Oddział'"), rows({{"3"}}));
    ASSERT_TRUE(click("Pokaż szczegóły", "[data-panel=\"profile-routing\"]"));
    EXPECT_TRUE(eventually([] {
        return dialog_text().find("Nazwa \"Firma Oddział\", NIP 5260250274. Aplikacja nie zapisała tych dokumentów") !=
               std::string::npos;
    })) << dialog_text();
    shot("settings-routing-failures");
    ASSERT_TRUE(click("Zamknij", "[data-slot=\"dialog-content\"]"));

    // A rule moves to another profile of its NIP, and goes.
    ASSERT_TRUE(eventually([] { return page("return document.querySelectorAll('select[aria-label=\"Profil reguły\"]').length;") == 2; }));
    ASSERT_TRUE(type("select[aria-label=\"Profil reguły\"]", "3"));
    EXPECT_TRUE(eventually([] {
        return query("SELECT company_id FROM profile_name_routes WHERE party_name = 'Firma Centrala'") == rows({{"3"}});
    }));
    ASSERT_TRUE(click_css("button[aria-label=\"Usuń regułę\"]"));
    EXPECT_TRUE(eventually([] { return query("SELECT count(*) FROM profile_name_routes") == rows({{"1"}}); }));

    ASSERT_TRUE(click("Sprawdź duplikaty"));
    EXPECT_TRUE(eventually([] {
        return text("[data-panel=\"profile-routing\"]").find("Nie znaleziono duplikatów do posprzątania.") != std::string::npos;
    }));
    shot("settings-routing");
    ASSERT_TRUE(click_css("#profile-routing-enabled"));
}

TEST_F(SettingsWindow, SwitchingAndDeletingCompanies) {
    open_settings("companies");
    const json created = query("SELECT id FROM company_config WHERE nip = '1234563218'");
    ASSERT_EQ(created.size(), 1u);
    const std::string id = created[0][0].get<std::string>();

    clear_toasts();
    ASSERT_TRUE(eventually([&] { return click_css("[data-company-id=\"" + id + "\"] [data-action=\"switch-company\"]"); }));
    EXPECT_TRUE(toast_shown("Przełączono na firmę: Nowa Spółka z o.o."));
    EXPECT_EQ(invoke("get_active_company")["v"]["id"].dump(), id);
    // Every cached query was refreshed: the active mark moved without a reload.
    EXPECT_TRUE(eventually([&] {
        return text("[data-company-id=\"" + id + "\"]").find("aktywna") != std::string::npos &&
               page("return !!document.querySelector('[data-company-id=\"1\"] [data-action=\"delete-company\"]');") == true;
    }));
    // The active company has no delete button.
    EXPECT_EQ(page("return !!document.querySelector('[data-company-id=\"" + id + "\"] [data-action=\"delete-company\"]');"),
              false);

    ASSERT_TRUE(click_css("[data-company-id=\"1\"] [data-action=\"delete-company\"]"));
    ASSERT_TRUE(eventually([] { return dialog_text().find("Czy na pewno chcesz usunąć tę firmę?") != std::string::npos; }));
    ASSERT_TRUE(click("Usuń", "[data-slot=\"dialog-content\"]"));
    EXPECT_TRUE(toast_shown("Firma została usunięta"));
    EXPECT_TRUE(eventually([] { return query("SELECT is_active FROM company_config WHERE id = 1") == rows({{"0"}}); }));
    EXPECT_TRUE(eventually([] { return page("return !!document.querySelector('[data-company-id=\"1\"]');") == false; }));
}

TEST_F(SettingsWindow, KsefLoginByTokenCertificatesAndExpiry) {
    open_settings("ksef");
    ASSERT_TRUE(eventually([] { return text("[data-section=\"auth\"]").find("Nieuwierzytelniony") != std::string::npos; }));
    // Without a certificate or a token there is nothing to log in with.
    EXPECT_EQ(page("return document.querySelector('[data-action=\"authenticate\"]').disabled;"), true);
    shot("settings-ksef");

    const std::string token = "token-e2e-" + std::to_string(::getpid());
    ksef->set_ksef_token(token);
    clear_toasts();
    ASSERT_TRUE(type("#ksef-token", token));
    ASSERT_TRUE(click("Zapisz token"));
    EXPECT_TRUE(toast_shown("Token KSeF został zapisany"));
    EXPECT_EQ(value_of("#ksef-token"), "");
    for (const auto& shown : toasts()) EXPECT_EQ(shown.find(token), std::string::npos);
    ASSERT_TRUE(eventually([] { return click_css("[data-action=\"authenticate\"]"); }));
    EXPECT_TRUE(toast_shown("Uwierzytelnianie KSeF zakończone sukcesem"));
    EXPECT_TRUE(eventually([] { return text("[data-section=\"auth\"]").find("Uwierzytelniony (Produkcja)") != std::string::npos; }));
    clear_toasts();
    ASSERT_TRUE(click("Wyloguj"));
    EXPECT_TRUE(toast_shown("Wylogowano z KSeF"));

    // A certificate and its encrypted key, made by openssl; valid for 20 days.
    const fs::path dir = home->path() / "cert-in";
    fs::create_directories(dir);
    const auto made = test::run_command(
        "cd " + dir.string() +
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc -pass pass:Tajne-77 -out key.key 2>&1"
        " && openssl req -x509 -key key.key -passin pass:Tajne-77 -days 20 -subj '/CN=Firma/serialNumber=NIP-1234563218'"
        " -out cert.crt 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    ASSERT_NE(test::read_text(dir / "key.key").find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);

    ASSERT_TRUE(click_css("[data-certificate=\"authentication\"] [data-action=\"add-certificate\"]"));
    ASSERT_TRUE(eventually([] { return page("return !!document.querySelector('[data-dialog=\"certificate-upload\"]');") == true; }));
    const auto send_file = [](const std::string& css, const fs::path& path) {
        const json found = command("/element", {{"using", "css selector"}, {"value", css}});
        const std::string element = found.begin().value().get<std::string>();
        command("/element/" + element + "/value", {{"text", path.string()}});
    };
    send_file("#cert-file-authentication", dir / "cert.crt");
    send_file("#key-file-authentication", dir / "key.key");
    ASSERT_TRUE(type("#key-password-authentication", "zle-haslo"));
    ASSERT_TRUE(eventually([] { return click_css("[data-action=\"upload-certificate\"]"); }));
    ASSERT_TRUE(eventually([] { return !text("[data-upload-error]").empty(); })) << driver_log();
    EXPECT_EQ(text("[data-upload-error]"), "Nieprawidłowe hasło do klucza prywatnego");
    shot("settings-ksef-upload-refused");
    // The password never reaches the log.
    EXPECT_EQ(app_log().find("zle-haslo"), std::string::npos);

    clear_toasts();
    ASSERT_TRUE(type("#key-password-authentication", "Tajne-77"));
    ASSERT_TRUE(click_css("[data-action=\"upload-certificate\"]"));
    EXPECT_TRUE(toast_shown("Certyfikat uwierzytelniania został dodany")) << text("[data-upload-error]");
    EXPECT_TRUE(eventually([] {
        const std::string line = text("[data-certificate=\"authentication\"] [data-certificate-line]");
        return line.find("Certyfikat wygasa za 19 dni") != std::string::npos || line.find("Certyfikat wygasa za 20 dni") != std::string::npos;
    })) << text("[data-certificate=\"authentication\"]");
    EXPECT_EQ(page("return document.querySelector('[data-certificate=\"authentication\"] [data-tone]').dataset.tone;"), "warning");
    EXPECT_EQ(app_log().find("Tajne-77"), std::string::npos);
    shot("settings-ksef-certificate");

    ASSERT_TRUE(click("Usuń", "[data-certificate=\"authentication\"]"));
    ASSERT_TRUE(eventually([] { return click("Usuń", "[data-slot=\"dialog-content\"]"); }));
    EXPECT_TRUE(toast_shown("Certyfikat uwierzytelniania został usunięty"));
    EXPECT_TRUE(eventually([] { return text("[data-certificate=\"authentication\"]").find("Brak certyfikatu") != std::string::npos; }));
}

TEST_F(SettingsWindow, RewindMovesTheMarkAndSynchronisesAgain) {
    open_settings("ksef");
    const auto requests_before = ksef->requests().size();
    // The calendar: Polish, weeks from Monday, nothing after today.
    ASSERT_TRUE(eventually([] { return page("const e = document.querySelector('[data-section=\"sync-rewind\"]');"
                                            "if (!e) return false; e.scrollIntoView(); return true;") == true; }));
    ASSERT_TRUE(eventually([] { return click_css("[data-action=\"rewind-pick-date\"]"); }));
    ASSERT_TRUE(eventually([] { return !text("[data-calendar=\"rewind\"]").empty(); }));
    const std::string calendar = text("[data-calendar=\"rewind\"]");
    EXPECT_NE(calendar.find("pon\twto\tśro\tczw\tpią\tsob\tnie"), std::string::npos) << calendar;
    save_screenshot("settings-ksef-calendar");
    ASSERT_TRUE(click_css("[data-action=\"rewind-pick-date\"]"));
    ASSERT_TRUE(eventually([] { return text("[data-calendar=\"rewind\"]").empty(); }));
    ASSERT_TRUE(eventually([] { return click_css("[data-rewind-days=\"7\"]"); }))
        << page("return window.__faktonPage.stores.ksefStore.getState().activeOps;");
    ASSERT_TRUE(eventually([] { return dialog_text().find("(7 dni). Kontynuować?") != std::string::npos; })) << dialog_text();
    shot("settings-ksef-rewind");
    clear_toasts();
    ASSERT_TRUE(click("Potwierdź", "[data-slot=\"dialog-content\"]"));
    EXPECT_TRUE(toast_shown("Synchronizacja cofnięta. Pobieram faktury..."));
    // The mark moved back for each subject type, and the next export asks from there (the
    // synchronisation may start a little earlier, for overlap).
    const auto day_text = [](std::chrono::system_clock::time_point at) {
        const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(at)};
        char out[16];
        std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()));
        return std::string(out);
    };
    const auto target = std::chrono::system_clock::now() - std::chrono::days(7);
    const std::string day = day_text(target);
    const std::string day_before = day_text(target - std::chrono::days(1));
    EXPECT_TRUE(eventually([&] {
        for (const auto& body : ksef->export_requests())
            if (body.find(day) != std::string::npos || body.find(day_before) != std::string::npos) return true;
        return false;
    }, 20s)) << json(ksef->export_requests()).dump();
    EXPECT_GT(ksef->requests().size(), requests_before);
}

TEST_F(SettingsWindow, TheEnvironmentSwitchOpensAnotherDatabase) {
    open_settings("ksef");
    clear_toasts();
    // Every tab the settings page shows from the click on, "none" while no settings page is
    // drawn: a jump to another tab and back, or a page drawn anew, is seen however brief.
    page(R"JS(
window.__tabsShown = [];
const note = () => {
  const tab = document.querySelector('[data-page="settings"] [role="tab"][aria-selected="true"]');
  const shown = tab ? tab.dataset.tab : 'none';
  if (window.__tabsShown.at(-1) !== shown) window.__tabsShown.push(shown);
};
window.__tabsWatch = new MutationObserver(note);
window.__tabsWatch.observe(document.body, { subtree: true, childList: true, attributes: true });
note();
)JS");
    ASSERT_TRUE(eventually([] { return click_css("[data-environment=\"demo\"]"); }));
    EXPECT_TRUE(toast_shown("Środowisko przełączone, ale brak firm w tym środowisku."));
    EXPECT_TRUE(fs::exists(db::db_path_for_env(data_dir, records::KsefEnvironment::demo)));
    EXPECT_TRUE(eventually([] { return page("return document.querySelector('[data-environment=\"demo\"]').getAttribute('aria-pressed');") == "true"; }));
    // The new environment's empty company list read, the page stays on the tab the switch was
    // made from.
    EXPECT_TRUE(eventually([] { return page("return window.__faktonPage.queryClient.isFetching() === 0;") == true; }));
    EXPECT_EQ(page("window.__tabsWatch.disconnect(); return window.__tabsShown;"), json::array({"ksef"}));
    shot("settings-ksef-demo");

    // The companies tab of an environment without companies opens its new-company form.
    ASSERT_TRUE(click_css("[data-tab=\"companies\"]"));
    EXPECT_TRUE(eventually([] { return page("return !!document.querySelector('[data-view=\"company-new\"]');") == true; }));

    ASSERT_TRUE(click_css("[data-tab=\"ksef\"]"));
    clear_toasts();
    ASSERT_TRUE(eventually([] { return click_css("[data-environment=\"production\"]"); }));
    EXPECT_TRUE(toast_shown("Środowisko KSeF zostało przełączone"));
    EXPECT_EQ(invoke("get_current_environment")["v"], "production");
}

// ---------------------------------------------------------------- the background work panel

// A real `fakton-cli serve` of the data directory, which the window adopts.
class BackgroundPanel : public SettingsWindow {
protected:
    static void SetUpTestSuite() {
        start([](const fs::path& dir) {
            seed_company(dir, "INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false');");
        });
        ASSERT_TRUE(eventually([] { return page("return !!document.getElementById('root').firstChild;") == true; }));
        const json status = invoke("daemon_status");
        served = status["ok"] == true;
        status_said = status.dump();
        if (!served) return;
        daemon_said = cli({"daemon", "start"});
    }
    static void TearDownTestSuite() {
        if (served) cli({"daemon", "stop"});
        stop();
    }
    static std::string cli(const std::vector<std::string>& args) {
        // fakton-cli is built beside the window's program, in its own folder.
        std::string command = (fs::path(app_binary()).parent_path().parent_path() / "cli" / "fakton-cli").string();
        for (const auto& arg : args) command += " " + arg;
        return test::run_command(command + " 2>&1").out;
    }
    static std::string host_state() {
        const json answer = invoke("daemon_status");
        return answer["ok"] == true ? answer["v"]["host"]["state"].get<std::string>() : answer.dump();
    }
    static std::string pill() { return text("[data-panel=\"background-work\"] [data-host-state]"); }
    static void sql_exec(const std::string& statement) {
        auto pool = db::create_pool(data_dir, records::KsefEnvironment::production);
        ASSERT_TRUE(pool) << pool.error();
        (*pool->acquire())->db().exec(statement);
    }

    static inline bool served = false;
    static inline std::string status_said;
    static inline std::string daemon_said;
};

TEST_F(BackgroundPanel, StartStopModeAndTheEmergencySwitch) {
    ASSERT_TRUE(served) << "the window serves no daemon_status: " << status_said;
    open_settings("ksef");
    // The window has no fakton-cli of its own beside it: until it is asked, the work stays here.
    ASSERT_TRUE(eventually([] { return pill() == "Działa" || pill() == "Niedostępny"; }, 20s)) << pill();
    if (pill() == "Niedostępny") {
        EXPECT_NE(text("[data-host-detail]").find("Pracę w tle wykonuje aplikacja. Powód: "), std::string::npos);
        shot("settings-ksef-background-unavailable");
        ASSERT_TRUE(click_css("[data-action=\"daemon-start\"]"));
    }
    ASSERT_TRUE(eventually([] { return pill() == "Działa"; }, 30s)) << pill() << daemon_said << invoke("daemon_status");
    // Started from the command line: the window will not stop it on exit.
    EXPECT_NE(text("[data-host-detail]").find("proces samodzielny (uruchomiony z CLI), aplikacja nie zatrzyma go przy wyjściu."),
              std::string::npos)
        << text("[data-host-detail]");
    EXPECT_EQ(page("return document.querySelector('[data-action=\"daemon-start\"]').disabled;"), true);
    shot("settings-ksef-background");

    // A block KSeF set on one group of its operations says which work waits.
    sql_exec("INSERT INTO ksef_rate_limits (company_id, rate_group, blocked_until) SELECT id, 'invoiceSend', "
             "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+10 minutes') FROM company_config");
    const auto badge = [] { return text("[data-panel=\"background-work\"] [data-rate-limit]"); };
    EXPECT_TRUE(eventually([&] { return badge().find(" s (wysyłka faktur)") != std::string::npos; }, 40s)) << badge();
    EXPECT_TRUE(badge().starts_with("limit KSeF jeszcze ")) << badge();
    shot("settings-ksef-background-rate-limit");
    sql_exec("DELETE FROM ksef_rate_limits");

    ASSERT_TRUE(click_css("[data-action=\"daemon-stop\"]"));
    EXPECT_TRUE(eventually([] { return pill() == "Zatrzymany"; }, 60s)) << pill();
    EXPECT_EQ(host_state(), "stopped");
    EXPECT_EQ(page("return document.querySelector('[data-action=\"daemon-stop\"]').disabled;"), true);

    cli({"daemon", "start"});
    ASSERT_TRUE(eventually([] { return click_css("[data-action=\"daemon-start\"]"); }));
    EXPECT_TRUE(eventually([] { return pill() == "Działa"; }, 30s)) << pill();

    // A mode change is shown at once and stored.
    clear_toasts();
    ASSERT_TRUE(click_css("input[name=\"background-mode\"][value=\"until_logout\"]"));
    EXPECT_TRUE(toast_shown("Tryb pracy w tle zapisany"));
    EXPECT_EQ(invoke("daemon_status")["v"]["background"]["mode"], "until_logout");
    EXPECT_EQ(page("return document.querySelector('input[name=\"background-mode\"][value=\"until_logout\"]').checked;"), true);
    ASSERT_TRUE(eventually([] { return click_css("input[name=\"background-mode\"][value=\"with_app\"]"); }));
    EXPECT_TRUE(eventually([] { return invoke("daemon_status")["v"]["background"]["mode"] == "with_app"; }));

    // The emergency switch works from the next start; the panel says so.
    clear_toasts();
    ASSERT_TRUE(click_css("#daemon-disabled"));
    EXPECT_TRUE(toast_shown("Tryb awaryjny włączony"));
    EXPECT_TRUE(eventually([] {
        return text("[data-panel=\"background-work\"]").find("Zmiana zadziała po ponownym uruchomieniu aplikacji.") !=
               std::string::npos;
    }));
    EXPECT_EQ(invoke("daemon_status")["v"]["daemon_disabled"], true);
    shot("settings-ksef-background-emergency");
    ASSERT_TRUE(eventually([] { return click_css("#daemon-disabled"); }));
    EXPECT_TRUE(toast_shown("Tryb awaryjny wyłączony"));
    EXPECT_TRUE(eventually([] { return invoke("daemon_status")["v"]["daemon_disabled"] == false; }));
}

}  // namespace
}  // namespace fakton::e2e
