// The registry tools through the real program: invoices, contractors and products.

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "cli_fixture.hpp"
#include "support/fake_company_lookup.hpp"

namespace fakton::test {
namespace {

using Tools = CliTest;

// A reference is tried as an id first and as a number second, within the company in use. A number
// that fits several invoices is an error listing their ids, not a silent choice.
TEST_F(Tools, InvoiceReferenceByIdOrNumber) {
    const auto one = machine_.add_invoice(company_, "FV/1/2026");
    const auto dup_a = machine_.add_invoice(company_, "DUP");
    // Two issued invoices never share a number; a received one may share it with them.
    const auto dup_b = machine_.add_invoice(company_, "DUP-B");
    // The row is changed in the database directly, which gives a received invoice the number of an
    // issued one.
    machine_.exec("UPDATE invoices SET direction = 'received', invoice_number = 'DUP' WHERE id = " +
                  std::to_string(dup_b));
    // Another invoice carries the first one's id as its number: the id wins.
    machine_.add_invoice(company_, std::to_string(one));
    const auto other_company = machine_.add_company("Inna");
    const auto foreign = machine_.add_invoice(other_company, "OBCA");

    EXPECT_EQ(data({"get-invoice", "FV/1/2026"})["invoice"]["id"], one);
    EXPECT_EQ(data({"get-invoice", std::to_string(one)})["invoice"]["invoice_number"], "FV/1/2026");
    // A leading plus still reads as an id: with id 1, "+1" finds the same invoice.
    EXPECT_EQ(data({"get-invoice", "+" + std::to_string(one)})["invoice"]["id"], one);
    EXPECT_EQ(error({"get-invoice", "DUP"}), "Znaleziono 2 faktur o numerze 'DUP' (ID: [" + std::to_string(dup_a) +
                                                  ", " + std::to_string(dup_b) + "]). Użyj ID zamiast numeru.");
    // Blanks are not trimmed from a number, so the one in front makes this a different, unknown
    // number.
    EXPECT_EQ(error({"get-invoice", " FV/1/2026"}), "Nie znaleziono faktury o ID lub numerze ' FV/1/2026'");
    // An invoice of another company gets the same answer as one that does not exist, so the reply
    // does not reveal it.
    EXPECT_EQ(error({"get-invoice", std::to_string(foreign)}),
              "Nie znaleziono faktury o ID lub numerze '" + std::to_string(foreign) + "'");
}

// The dates sit on the edges of a month: 29 February of a leap year and 1 February belong to
// 2024-02, while 1 March does not. That leaves FV/1 and FV/3.
TEST_F(Tools, ListInvoicesFilters) {
    machine_.add_invoice(company_, "FV/1", "2024-02-29");
    machine_.add_invoice(company_, "FV/2", "2024-03-01");
    machine_.add_invoice(company_, "FV/3", "2024-02-01");
    const auto february = data({"list-invoices", "--month", "2024-02"});
    ASSERT_EQ(february.size(), 2u);
    EXPECT_EQ(february[0]["invoice_number"], "FV/1");  // newest first
    EXPECT_EQ(data({"list-invoices", "--limit", "1"}).size(), 1u);
    // A limit of 0 means no rows, not "no limit".
    EXPECT_EQ(data({"list-invoices", "--limit", "0"}), nlohmann::json::array());
    EXPECT_EQ(data({"list-invoices", "--status", "accepted"}), nlohmann::json::array());
    EXPECT_EQ(data({"list-invoices", "--only-outside-ksef"}).size(), 3u);
    // A reversed range is an error, where an empty list would look like a search without results.
    EXPECT_EQ(error({"list-invoices", "--value-from", "200", "--value-to", "100"}),
              "value_from (200) nie może być większe niż value_to (100)");
    // "2024-13" has the right shape, so the message adds that the month itself is out of range.
    EXPECT_EQ(error({"list-invoices", "--month", "2024-13"}),
              "Niepoprawny format miesiąca: '2024-13'. Oczekiwany: YYYY-MM (miesiąc spoza zakresu 01-12)");
}

// The invoice has no XML. Asking for that alone fails, because nothing gets written; asking for
// PDF as well succeeds and reports the XML as skipped.
TEST_F(Tools, ExportWritesPdfAndSkipsMissingXml) {
    const auto id = machine_.add_invoice(company_, "FV/7/2026");
    const auto out_dir = machine_.home() / "out";
    std::filesystem::create_directories(out_dir);
    const auto only_xml = cli({"export", std::to_string(id), "--format", "xml", "--output-dir", out_dir.string()});
    EXPECT_EQ(stdout_json(only_xml)["error"], "Nie wyeksportowano żadnego pliku — wszystkie formaty pominięte: Faktura "
                                              "FV/7/2026 nie ma wygenerowanego XML (draft?)");

    const auto both = cli({"export-invoice", "FV/7/2026", "--format", "pdf,xml", "--output-dir", out_dir.string()});
    ASSERT_EQ(both.status, 0) << both.out << both.err;
    const auto files = stdout_json(both)["data"]["files"];
    ASSERT_EQ(files.size(), 2u);
    const std::string pdf = files[0]["path"];
    EXPECT_TRUE(pdf.starts_with(out_dir.string() + "/test-")) << pdf;
    // The size check rules out an empty or barely started file without depending on the exact PDF.
    EXPECT_GT(std::filesystem::file_size(pdf), 1000u);
    EXPECT_EQ(files[1], (nlohmann::json{{"format", "xml"},
                                        {"reason", "Faktura FV/7/2026 nie ma wygenerowanego XML (draft?)"},
                                        {"skipped", true}}));
    // The sentences for a person go to standard error, so standard output stays pure JSON for
    // scripts.
    EXPECT_EQ(both.err, "Zapisano: " + pdf + "\nPominięto xml: Faktura FV/7/2026 nie ma wygenerowanego XML (draft?)\n");

    // Without a directory the command line writes into its current one.
    const auto here = machine_.run(CliRun{.args = {"--env", "test", "export", std::to_string(id)}, .cwd = out_dir});
    ASSERT_EQ(here.status, 0) << here.out;
    // The path is relative to the program's working directory, which is out_dir here, not to that
    // of the test.
    EXPECT_TRUE(stdout_json(here)["data"]["files"][0]["path"].get<std::string>().starts_with("./test-"));
    // Language codes are matched by case: "en" is on the list and "EN" is refused.
    EXPECT_EQ(error({"export", std::to_string(id), "--language", "EN"}), "Nieznany język 'EN'. Dostępne: pl, en, de");
    // The PDF written above serves as a path that exists but is not a directory.
    EXPECT_EQ(error({"export", std::to_string(id), "--output-dir", pdf}),
              "Ścieżka '" + pdf + "' nie jest katalogiem lub nie istnieje");
}

// The command leaves its request in a file in the data directory, starts the app and returns. The
// fake app shows that it ran by creating a marker file.
TEST_F(Tools, OpenInvoiceHandsOverWithoutHoldingOurOutput) {
    machine_.install_fake_app();
    const auto id = machine_.add_invoice(company_, "FV/1");
    const auto result = cli({"open-invoice", std::to_string(id)});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // The window's own output never reaches the caller's pipe.
    EXPECT_EQ(stdout_json(result), (nlohmann::json{{"data", {{"invoice_id", id}}}}));
    EXPECT_NE(result.err.find("Otwieram fakturę #" + std::to_string(id) + " w Fakton..."), std::string::npos);
    std::ifstream pending(machine_.data_dir() / "pending_action.json");
    std::string text((std::istreambuf_iterator<char>(pending)), std::istreambuf_iterator<char>());
    // The file is compared as raw text, which fixes the key order and the absence of blanks along
    // with the values.
    EXPECT_EQ(text, R"({"action":"edit_invoice","invoice_id":)" + std::to_string(id) + "}");
    // The app runs on its own, so its marker may appear after the command has returned. The loop
    // waits up to 5 s (100 times 50 ms) and stops as soon as the file is there.
    for (int i = 0; i < 100 && !std::filesystem::exists(machine_.app_marker()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(std::filesystem::exists(machine_.app_marker()));

    const auto other = machine_.add_invoice(machine_.add_company("Inna"), "X");
    // The earlier request is deleted first, so that the last check proves the refused command
    // wrote none.
    std::filesystem::remove(machine_.data_dir() / "pending_action.json");
    EXPECT_EQ(error({"open-invoice", std::to_string(other)}),
              "Faktura o id=" + std::to_string(other) + " nie istnieje lub nie należy do tej firmy");
    EXPECT_FALSE(std::filesystem::exists(machine_.data_dir() / "pending_action.json"));
}

// A window that ends at once (as one without a display does) is a failure, in a sentence that
// says why and that the request waits for the next start.
TEST_F(Tools, OpenInvoiceWhoseWindowEndsAtOnceFails) {
    // The argument makes the fake app end with code 1, the number the error sentence below
    // repeats.
    machine_.install_fake_app(1);
    const auto id = machine_.add_invoice(company_, "FV/1");
    const std::string next = " Faktura #" + std::to_string(id) + " otworzy się przy następnym uruchomieniu aplikacji.";
    struct Case {
        std::map<std::string, std::string> env;
        std::string reason;
    };
    // Without a display variable the message can name the cause itself. With DISPLAY set the cause
    // is unknown to the command, so it points to what the program printed.
    const Case cases[] = {
        {{}, "Brak ekranu graficznego (nie ustawiono zmiennej DISPLAY ani WAYLAND_DISPLAY) — uruchom polecenie w sesji "
             "graficznej."},
        {{{"DISPLAY", ":97"}}, "Przyczynę podał program powyżej."},
    };
    for (const Case& c : cases) {
        // Each case starts without the file, so finding it afterwards shows that this very run
        // wrote it.
        std::filesystem::remove(machine_.data_dir() / "pending_action.json");
        const auto result = machine_.run(CliRun{.args = {"--env", "test", "open-invoice", std::to_string(id)}, .extra_env = c.env});
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        // The line announcing that the invoice is being opened must not appear when the window is
        // already gone.
        EXPECT_EQ(result.err.find("Otwieram fakturę"), std::string::npos) << result.err;
        const auto reply = stdout_json(result);
        EXPECT_EQ(reply["error"],
                  "Nie udało się otworzyć okna Fakton: program fakton-app zakończył się kodem 1 zaraz po starcie. " +
                      c.reason + next)
            << reply;
        EXPECT_TRUE(std::filesystem::exists(machine_.data_dir() / "pending_action.json"));
    }
}

// --from-json of a pipe, as a shell's `<(…)` hands one over: read to its end within the bound
// a file and standard input have. A device stays refused.
TEST_F(Tools, FromJsonReadsAPipeWithinTheBound) {
    const auto through_shell = [&](const std::string& source) {
        ProcessSpec spec = machine_.spec(CliRun{});
        // The program's path is handed to the shell as $0, which spares quoting it inside the
        // script. It is read here before the next line replaces it with bash, which is needed
        // because a plain sh need not know <(…). With exec the exit status is that of the program
        // under test.
        spec.args = {"-c", "exec \"$0\" --env test create-contractor --from-json " + source, spec.program.string()};
        spec.program = "/bin/bash";
        return run_process(spec);
    };
    const auto made = through_shell(R"(<(printf '{"name": "Z potoku"}'))");
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_EQ(stdout_json(made)["data"]["name"], "Z potoku");

    // 16777300 bytes are 84 more than the bound of 16777216. The zero bytes become blanks, which
    // JSON allows, so the refusal comes from the size and not from strange characters.
    const auto large = through_shell("<(head -c 16777300 /dev/zero | tr '\\0' ' ')");
    EXPECT_EQ(large.status, 1) << large.out << large.err;
    const std::string said = stdout_json(large).value("error", std::string());
    // The number after /dev/fd/ is picked by the shell, so only the text around it is compared.
    EXPECT_TRUE(said.starts_with("Nie udało się odczytać pliku '/dev/fd/")) << said;
    EXPECT_TRUE(said.ends_with("': zawartość przekracza dopuszczalne 16777216 bajtów")) << said;

    // /dev/null would read as an empty file, yet it is refused for being a device before its
    // content matters.
    EXPECT_EQ(error({"create-contractor", "--from-json", "/dev/null"}),
              "Nie udało się odczytać pliku '/dev/null': to nie jest zwykły plik ani potok (urządzenie albo gniazdo)");
}

TEST_F(Tools, ContractorCreateDuplicatesAndFromJson) {
    const auto created = data({"create-contractor", "--name", "ACME", "--nip", "5260250274", "--is-jst"});
    EXPECT_EQ(created["name"], "ACME");
    EXPECT_EQ(created["is_jst"], true);
    EXPECT_EQ(created["country_code"], "PL");
    const std::string hint = "\nUżyj --allow-duplicate żeby mimo to dodać.";
    // The name differs and the number is padded with blanks, so this match rests on the trimmed
    // NIP alone.
    EXPECT_EQ(error({"create-contractor", "--name", "Inna", "--nip", " 5260250274 "}),
              "Kontrahent o NIP 5260250274 już istnieje (id: " + std::to_string(created["id"].get<int>()) +
                  ", nazwa: ACME)." + hint);

    // The switch always wins over the file: absent means false.
    const auto file = machine_.home() / "c.json";
    // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
    // file before the program reads it.
    std::ofstream(file) << R"({"name": "acme", "allow_duplicate": true, "email_language": "de"})";
    // The file gives no NIP, so the name decides, and "acme" counts as equal to "ACME". Its own
    // allow_duplicate is ignored.
    EXPECT_NE(error({"create-contractor", "--from-json", file.string()}).find("Kontrahent o nazwie \"acme\""),
              std::string::npos);
    const auto forced = data({"create-contractor", "--from-json", file.string(), "--allow-duplicate"});
    EXPECT_EQ(forced["email_language"], "de");

    EXPECT_EQ(error({"create-contractor", "--from-json", (machine_.home() / "none.json").string()}),
              "Nie udało się odczytać pliku '" + (machine_.home() / "none.json").string() +
                  "': No such file or directory");
    // This is valid JSON of the wrong type. Opening the stream again replaces the earlier content.
    std::ofstream(file) << "[1,2]";
    EXPECT_EQ(error({"create-contractor", "--from-json", file.string()}), "Niepoprawny JSON: oczekiwano obiektu");
    // Free address lines and a Polish address exclude each other, so the combination is refused
    // instead of one part being dropped.
    EXPECT_EQ(error({"create-contractor", "--name", "DE GmbH", "--country-code", "PL", "--address-line1", "x"}),
              "Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w Polsce wypełnij ulicę, "
              "numer budynku, kod pocztowy i miasto.");
}

// The program is pointed at a local lookup through an environment variable. What the lookup
// returns fills the contractor, and flags given next to it take precedence.
TEST_F(Tools, ContractorFromNipUsesTheLookupAndFlagsWin) {
    FakeCompanyLookup lookup;
    lookup.add_company("5260250274", {{"name", "Urząd"}, {"regon", " "}, {"street", "Prosta"},
                                      {"building_number", "1"}, {"apartment_number", ""},
                                      {"postal_code", "00-001"}, {"city", "Warszawa"}});
    // The dashes in the NIP are removed before the lookup: 526-025-02-74 finds the entry stored as
    // 5260250274.
    const auto result = machine_.run(CliRun{.args = {"--env", "test", "create-contractor", "--from-nip",
                                                     "526-025-02-74", "--city", "Kraków"},
                                            .extra_env = {{"FAKTON_COMPANY_LOOKUP_URL", lookup.base_address()}}});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const auto c = stdout_json(result)["data"];
    EXPECT_EQ(c["name"], "Urząd");
    EXPECT_EQ(c["city"], "Kraków");
    EXPECT_EQ(c["street"], "Prosta");
    // The lookup answered with a blank here and an empty text for the apartment. Both are stored
    // as null, not as empty values.
    EXPECT_TRUE(c["regon"].is_null());
    EXPECT_TRUE(c["apartment_number"].is_null());
}

TEST_F(Tools, ContractorUpdateListAndDelete) {
    const auto id = data({"create-contractor", "--name", "Zeta", "--city", "Gdynia", "--email", "a@b.pl"})["id"]
                        .get<std::int64_t>();
    // Flags change just the fields they name. An empty --email is a value of its own and is stored
    // as an empty text, not taken for a missing flag.
    const auto updated = data({"update-contractor", std::to_string(id), "--city", "Gdańsk", "--email", ""});
    EXPECT_EQ(updated["name"], "Zeta");
    EXPECT_EQ(updated["city"], "Gdańsk");
    EXPECT_EQ(updated["email"], "");

    // The positional id wins over the object's; the rest of the object replaces everything.
    const auto replaced = data({"update-contractor", std::to_string(id), "--from-json", "-"},
                               R"({"id": 999, "name": "Zeta Nowa"})");
    EXPECT_EQ(replaced["id"], id);
    EXPECT_EQ(replaced["name"], "Zeta Nowa");
    // The object had no city, so the Gdańsk set before is gone. Updating from JSON replaces, where
    // flags merge.
    EXPECT_TRUE(replaced["city"].is_null());
    // An id given as a text does not count: "5" is treated like no id at all.
    EXPECT_EQ(error({"update-contractor", "--from-json", "-"}, R"({"id": "5", "name": "X"})"), "Brak ID kontrahenta");

    // A row without a company is shared between companies. It is written straight into the
    // database.
    machine_.exec("INSERT INTO contractors (name, company_id) VALUES ('Alfa wspólna', NULL)");
    const auto list = data({"list-contractors"});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "Zeta Nowa");  // own before shared, whatever the names
    EXPECT_EQ(data({"list-contractors", "--search", "wsp"}).size(), 1u);

    // Deleting twice gives the same answer, so a repeated call does no harm. An id that never
    // existed is still an error, as the last check shows.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(data({"delete-contractor", std::to_string(id)}), (nlohmann::json{{"deleted", true}, {"id", id}}));
    EXPECT_EQ(data({"list-contractors"}).size(), 1u);
    // The row is only marked as deleted: --all still lists it, while get-contractor refuses it.
    EXPECT_EQ(data({"list-contractors", "--all"}).size(), 2u);
    EXPECT_EQ(error({"get-contractor", std::to_string(id)}),
              "Kontrahent o ID " + std::to_string(id) + " nie istnieje lub został usunięty");
    EXPECT_EQ(error({"delete-contractor", "4242"}), "Kontrahent o ID 4242 nie istnieje lub nie należy do tej firmy");
}

TEST_F(Tools, ProductCreateUpdateDelete) {
    const auto created = data({"create-product", "--name", "Szkolenie", "--vat-rate", "zw", "--unit-net-price",
                               "0.125", "--vat-exemption-reason", "  art. 43 ust. 1 pkt 29  ", "--currency", "EUR",
                               "--deposit-per-unit", "0.5"});
    const auto id = created["id"].get<std::int64_t>();
    // The half is rounded up: 0.125 becomes 0.13, where rounding to even would give 0.12.
    EXPECT_EQ(created["unit_net_price"], 0.13);
    // The type was not given; a reason on its own is taken as a statute. The blanks around the
    // reason are trimmed.
    EXPECT_EQ(created["vat_exemption_reason_type"], "statute");
    EXPECT_EQ(created["vat_exemption_reason"], "art. 43 ust. 1 pkt 29");
    EXPECT_EQ(created["currency_code"], "EUR");
    EXPECT_TRUE(created["unit"].is_null());

    // An update that names no change is an error and not a silent success.
    EXPECT_EQ(error({"update-product", std::to_string(id)}),
              "Podaj --from-json lub przynajmniej jedną flagę do aktualizacji (np. --name, --unit-net-price).");
    // Clearing needs a switch of its own. The other fields, such as the exemption reason, stay as
    // they were.
    const auto cleared = data({"update-product", std::to_string(id), "--clear-deposit"});
    EXPECT_TRUE(cleared["deposit_per_unit"].is_null());
    EXPECT_EQ(cleared["vat_exemption_reason"], "art. 43 ust. 1 pkt 29");
    // Moving from the exempt rate to 23 drops the exemption reason, although no flag mentions it.
    const auto rate23 = data({"update-product", std::to_string(id), "--vat-rate", "23"});
    EXPECT_TRUE(rate23["vat_exemption_reason"].is_null());
    // A deposit with three decimals is refused, whereas the net price above was rounded.
    EXPECT_EQ(error({"update-product", std::to_string(id), "--deposit-per-unit", "0.555"}),
              "Produkt: kaucja za sztukę może mieć najwyżej dwa miejsca po przecinku (jest 0.555).");
    EXPECT_EQ(error({"create-product", "--name", "X", "--vat-rate", "23", "--unit-net-price", "1",
                     "--vat-exemption-reason-type", "Statute"}),
              "Nieznany typ podstawy zwolnienia z VAT: 'Statute'. Dozwolone wartości: statute, directive, other.");

    const auto json_update = data({"update-product", "--from-json", "-"},
                                  R"({"id": )" + std::to_string(id) +
                                      R"(, "name": "Nowa", "unit_net_price": 2, "vat_rate": "23", "vat_exemption_reason": "x"})");
    // A reason stated in the object is kept even at rate 23; the automatic clearing seen above
    // does not touch it.
    EXPECT_EQ(json_update["vat_exemption_reason"], "x");
    // The object names no currency, so the default PLN replaces the EUR set at creation.
    EXPECT_EQ(json_update["currency_code"], "PLN");

    EXPECT_EQ(data({"delete-product", std::to_string(id)}), (nlohmann::json{{"deleted", true}, {"id", id}}));
    EXPECT_EQ(data({"list-products"}), nlohmann::json::array());
    // A deleted product leaves the list but can still be fetched by id, marked inactive, unlike a
    // deleted contractor.
    EXPECT_EQ(data({"get-product", std::to_string(id)})["is_active"], false);
    EXPECT_EQ(error({"delete-product", "4242"}), "Produkt nie istnieje lub nie należy do aktywnej firmy");
}

}  // namespace
}  // namespace fakton::test
