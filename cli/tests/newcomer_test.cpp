// The command line as a new user meets it: exports in every status, month texts, NIP forms,
// decimal commas, mistyped subcommands, the parser's messages, the help texts and the one
// shape of the create-invoice reply. Every case runs the real program.

#include <fstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "cli_fixture.hpp"

namespace fakton::test {
namespace {

// Drives the command line against one company that has an address, and checks replies, messages
// and written files word for word. Tests that need an invoice write a JSON file and pass it to
// create-invoice, or insert a row through machine_; states the commands do not reach by themselves
// here, such as a status after sending, are set with SQL. The results are then read from the
// program's output, from the output folder or straight from the database. Texts are compared
// exactly in many places, so rewording a message in the program means changing it here too.
class Newcomer : public CliTest {
protected:
    // The base set-up comes first because the address is added through its machine_ and company_.
    void SetUp() override {
        CliTest::SetUp();
        machine_.add_company_address(company_);
    }

    // The invoice reply of `create-invoice --from-json` with the given lines.
    ProcessResult create(const std::string& lines, const std::string& extra = "") {
        // The same path is written anew on each call, so a later invoice replaces the file of the
        // earlier one.
        const auto file = machine_.home() / "invoice.json";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the program reads it. The extra text lands between two members of the
        // object: it must be empty or whole members ending in a comma, such as "termin":
        // "2026-04-01", or the JSON breaks.
        std::ofstream(file) << R"({"issue_date": "2026-03-10", "sale_date": "2026-03-10", "contractor_name": "Kupiec",
            "contractor_nip": "1234563218", "contractor_street": "Polna", "contractor_building_number": "2",
            "contractor_postal_code": "00-002", "contractor_city": "Kraków", "contractor_country_code": "PL", )"
                            << extra << R"("line_items": )" << lines << "}";
        // Tests create the same invoice several times over, eight times in the export test, so
        // duplicates have to be allowed.
        return cli({"create-invoice", "--from-json", file.string(), "--allow-duplicate"});
    }

    // Gives the first column of the first row as text; a query without a row throws. SQL NULL
    // comes back as the word NULL, so it cannot pass for an empty string.
    std::string stored(const std::string& sql) {
        auto conn = machine_.pool().acquire();
        const SQLite::Column value = conn->db().execAndGet(sql);
        return value.isNull() ? "NULL" : value.getString();
    }
};

// One line of 100.00 net at 23%, which makes 23.00 VAT and 123.00 gross, already wrapped in the
// array that create() expects.
constexpr const char* kLine = R"([{"name": "Usługa", "quantity": 1, "unit_net_price": 100, "vat_rate": "23"}])";

// The file name's prefix has to follow the environment of the database that is open, not the
// ksef_environment column of the company row.
TEST_F(Newcomer, AnExportKeepsItsNameWhateverTheCompanyRowSays) {
    const auto created = create(kLine);
    ASSERT_EQ(created.status, 0) << created.out << created.err;
    const std::string id = std::to_string(stdout_json(created)["data"]["invoice"]["id"].get<std::int64_t>());
    const std::string number = stored("SELECT invoice_number FROM invoices WHERE id = " + id);
    std::string name = "test-wystawiona-" + number + ".pdf";
    // A slash would split the name into folders, so a number like FV/1 is expected as
    // test-wystawiona-FV-1.pdf.
    std::replace(name.begin(), name.end(), '/', '-');
    const auto out_dir = machine_.home() / "out";
    std::filesystem::create_directories(out_dir);
    // The column is set where a token is stored; the database is the test environment's all along.
    for (const std::string stored_env : {"production", "test", "demo"}) {
        SCOPED_TRACE(stored_env);
        machine_.exec("UPDATE company_config SET ksef_environment = '" + stored_env + "'");
        // The folder is not emptied between the three runs, so the later exports meet the file of
        // the first and must still report the same path. No format is given, and the first file
        // listed is the PDF.
        const auto exported = cli({"export-invoice", id, "--output-dir", out_dir.string()});
        ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
        EXPECT_EQ(stdout_json(exported)["data"]["files"][0]["path"], (out_dir / name).string());
    }
}

TEST_F(Newcomer, ExportOfEveryStatusAndFormat) {
    struct Case {
        std::string status;
        bool xml_stored;    // the status of a document that has been through the send
        bool xml_exported;  // a draft has no document to export
    };
    // Three kinds of row: the draft has no document and gets none, ready_to_send has none stored
    // but its export builds one, and the others export the document they have stored.
    const Case cases[] = {{"draft", false, false},        {"local", true, true},    {"ready_to_send", false, true},
                          {"sending", true, true},        {"pending", true, true},  {"accepted", true, true},
                          {"rejected", true, true},       {"synced", true, true}};
    const auto out_dir = machine_.home() / "out";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto created = create(kLine);
        ASSERT_EQ(created.status, 0) << created.out << created.err;
        const std::string id = std::to_string(stdout_json(created)["data"]["invoice"]["id"].get<std::int64_t>());
        // The stored text is a stub no generator would produce, so finding exactly these bytes in
        // the exported file proves that the stored document was copied and not built again. NULL
        // is written for the other rows, so they start without a document.
        machine_.exec("UPDATE invoices SET ksef_status = '" + c.status + "', xml_content = " +
                      (c.xml_stored ? "'<Faktura>zapisana</Faktura>'" : "NULL") + " WHERE id = " + id);
        for (const std::string format : {"xml", "pdf"}) {
            SCOPED_TRACE(format);
            // Emptying the folder before each format keeps a file from the previous turn from
            // being taken for this one's.
            std::filesystem::remove_all(out_dir);
            std::filesystem::create_directories(out_dir);
            const auto exported = cli({"export-invoice", id, "--format", format, "--output-dir", out_dir.string()});
            // Only the draft's XML is refused. As the single requested format is skipped, no file
            // is left to write and the whole command fails, with the reason in the JSON on
            // standard output; the draft's PDF still goes through below.
            if (format == "xml" && !c.xml_exported) {
                EXPECT_EQ(exported.status, 1);
                EXPECT_EQ(stdout_json(exported)["error"],
                          "Nie wyeksportowano żadnego pliku — wszystkie formaty pominięte: Faktura " +
                              stored("SELECT invoice_number FROM invoices WHERE id = " + id) +
                              " nie ma wygenerowanego XML (draft?)");
                continue;
            }
            ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
            const std::string path = stdout_json(exported)["data"]["files"][0]["path"];
            // Binary mode keeps line ends as they are, since the bytes are compared with the
            // stored document.
            std::ifstream file(path, std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            if (format == "pdf") {
                EXPECT_TRUE(bytes.starts_with("%PDF-")) << path;
            } else if (c.xml_stored) {
                EXPECT_EQ(bytes, "<Faktura>zapisana</Faktura>");
            } else {
                // The queued invoice's document is built, stored and exported: the bytes its send carries.
                EXPECT_NE(bytes.find("<Faktura"), std::string::npos) << bytes.substr(0, 200);
                // The column was NULL before the export, so this equality also shows that the
                // export saved what it built.
                EXPECT_EQ(bytes, stored("SELECT xml_content FROM invoices WHERE id = " + id));
            }
        }
    }
}

TEST_F(Newcomer, ListIsWrittenAsTheSameDocument) {
    // The list goes out row by row; the bytes are those of the whole document written at once.
    for (int rows = 0; rows < 3; ++rows) {
        const auto result = cli({"list-invoices"});
        ASSERT_EQ(result.status, 0) << result.err;
        // Parsing the output and writing it again with an indent of two must give the same bytes,
        // final newline included.
        EXPECT_EQ(result.out, stdout_json(result).dump(2) + "\n");
        EXPECT_EQ(stdout_json(result)["data"].size(), static_cast<std::size_t>(rows));
        // The quotation marks and the line break in the number make the row-by-row writer escape
        // its strings.
        machine_.add_invoice(company_, "FV/\"" + std::to_string(rows) + "\"\nx");
    }
}

TEST_F(Newcomer, MonthTexts) {
    machine_.add_invoice(company_, "FV/1", "2026-01-15");
    // The year is judged before the month: 12-2026 breaks both rules and is refused for its year.
    // In 2026-01-15 everything after the first hyphen counts as the month, so the reason given is
    // the number of digits.
    const std::pair<std::string, std::string> refused[] = {
        {"2026-1", "miesiąc ma mieć dwie cyfry"},   {"12-2026", "rok ma mieć cztery cyfry"},
        {"2026-13", "miesiąc spoza zakresu 01-12"}, {"grudzień", "brak myślnika między rokiem a miesiącem"},
        {"2026-01-15", "miesiąc ma mieć dwie cyfry"}, {"2026-00", "miesiąc spoza zakresu 01-12"},
    };
    for (const auto& [month, reason] : refused)
        for (const std::string command : {"list-invoices", "monthly-summary"})
            EXPECT_EQ(error({command, "--month", month}),
                      "Niepoprawny format miesiąca: '" + month + "'. Oczekiwany: YYYY-MM (" + reason + ")");
    EXPECT_EQ(data({"list-invoices", "--month", "2026-01"}).size(), 1u);
}

// The last digit of a NIP is a weighted sum of the first nine (weights 6, 5, 7, 2, 3, 4, 5, 6, 7)
// modulo 11. For 5260250274 the sum is 169, which leaves 4, the last digit. For 1234567890 it is
// 230, which leaves 10, so no last digit could make it valid.
TEST_F(Newcomer, ContractorNipForms) {
    struct Case {
        std::vector<std::string> args;
        std::string stored_nip;  // "" when refused
        std::string error;
    };
    // Begins with the quotation mark that closes the refused value, which the message repeats as
    // it was typed.
    const std::string bad = "': oczekiwano 10 cyfr z poprawną sumą kontrolną (myślniki i spacje są dozwolone)";
    const Case cases[] = {
        {{"--nip", "526-025-02-74"}, "5260250274", ""},
        {{"--nip", "PL 1234563218"}, "1234563218", ""},
        {{"--nip", "1234567890"}, "", "Niepoprawny NIP '1234567890" + bad},
        {{"--nip", "12345"}, "", "Niepoprawny NIP '12345" + bad},
        {{"--nip", "ABCDEFGHIJ"}, "", "Niepoprawny NIP 'ABCDEFGHIJ" + bad},
        // A foreign identifier is not held to the Polish checksum.
        {{"--nip", "DE123456789", "--tax-id-type", "VAT_EU", "--country-code", "DE"}, "DE123456789", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        // The counter gives the contractors different names, so the cases differ in more than
        // their NIP.
        std::vector<std::string> args = {"create-contractor", "--name", "Firma " + std::to_string(++n)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.error.empty())
            EXPECT_EQ(data(args)["nip"], c.stored_nip);
        else
            EXPECT_EQ(error(args), c.error);
    }
    EXPECT_EQ(error({"create-contractor", "--name", " "}), "Nazwa kontrahenta nie może być pusta");
    const auto file = machine_.home() / "c.json";
    // The same check has to hold for a NIP that comes from a file and, below, for one given in an
    // update.
    std::ofstream(file) << R"({"name": "Z pliku", "nip": "1234567890"})";
    EXPECT_EQ(error({"create-contractor", "--from-json", file.string()}), "Niepoprawny NIP '1234567890" + bad);
    const auto id = std::to_string(data({"create-contractor", "--name", "Do zmiany"})["id"].get<std::int64_t>());
    // This number differs from the valid one in its last digit alone, so it is the checksum that
    // refuses it, not the length. The update after it shows that spaces are dropped like hyphens.
    EXPECT_EQ(error({"update-contractor", id, "--nip", "5260250275"}), "Niepoprawny NIP '5260250275" + bad);
    EXPECT_EQ(data({"update-contractor", id, "--nip", "526 025 02 74"})["nip"], "5260250274");
}

TEST_F(Newcomer, DecimalCommaAndNegativePrices) {
    EXPECT_EQ(data({"create-product", "--name", "A", "--vat-rate", "23", "--unit-net-price", "12,50"})["unit_net_price"],
              12.5);
    const auto id = std::to_string(
        data({"create-product", "--name", "B", "--vat-rate", "23", "--unit-net-price", "1"})["id"].get<std::int64_t>());
    EXPECT_EQ(data({"update-product", id, "--unit-net-price", "0,99"})["unit_net_price"], 0.99);
    // A value that starts with a hyphen must reach the price check and not be read as an option.
    // The message shows the parsed number, hence -5.0 for -5 and -0.5 for -0,5.
    EXPECT_EQ(error({"create-product", "--name", "C", "--vat-rate", "23", "--unit-net-price", "-5"}),
              "Cena netto nie może być ujemna: -5.0");
    EXPECT_EQ(error({"update-product", id, "--unit-net-price", "-0,5"}), "Cena netto nie może być ujemna: -0.5");
    machine_.add_invoice(company_, "FV/9", "2026-01-15");  // gross 123
    // The two limits lie on either side of 123. The second one matters most: if the part after the
    // comma were cut off, 123,01 would become 123 and the invoice would still be listed.
    EXPECT_EQ(data({"list-invoices", "--value-from", "122,5"}).size(), 1u);
    EXPECT_EQ(data({"list-invoices", "--value-from", "123,01"}).size(), 0u);
    // A thousands separator is not guessed at.
    const auto grouped = cli({"list-invoices", "--value-from", "1,234.5"});
    // Text that is not a number is refused by the parser with status 2, before the command runs.
    EXPECT_EQ(grouped.status, 2);
    EXPECT_NE(grouped.err.find("--value-from: niepoprawna liczba: '1,234.5' (np. 12.50 albo 12,50)"), std::string::npos)
        << grouped.err;
}

TEST_F(Newcomer, ParserMessagesInPolish) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the line after "błąd: "
    };
    // Near misses get a suggestion, while faktury and --nieznana are too far from any known name
    // and get none. The last case names a file the test does not create, so the clash of options
    // has to be reported without reading it.
    const Case cases[] = {
        {{"list-invoice"}, "nieznane polecenie 'list-invoice'; czy chodziło o 'list-invoices'?"},
        {{"--env", "test", "lsit-products"}, "nieznane polecenie 'lsit-products'; czy chodziło o 'list-products'?"},
        {{"faktury"}, "nieznane polecenie 'faktury'"},
        {{"--env", "test"}, "brak polecenia"},
        {{"create-product", "--name", "X", "--vat-rate", "23"}, "brak wymaganego argumentu --unit-net-price"},
        {{"list-invoices", "--direction", "Issued"}, "--direction: niedozwolona wartość 'Issued'; dozwolone: issued, received"},
        {{"list-invoices", "--limit", "dużo"}, "--limit: niepoprawna liczba całkowita nieujemna: 'dużo'"},
        {{"list-invoices", "--month"}, "brak wartości dla --month"},
        {{"list-invoices", "--nieznana"}, "nieznana opcja '--nieznana'"},
        {{"list-invoices", "--mont", "2026-12"}, "nieznana opcja '--mont'; czy chodziło o '--month'?"},
        {{"list-invoices", "--limt=3"}, "nieznana opcja '--limt'; czy chodziło o '--limit'?"},
        {{"--en", "test", "list-invoices"}, "nieznana opcja '--en'; czy chodziło o '--env'?"},
        {{"list-invoices", "2026-12"}, "nieoczekiwane argumenty: 2026-12"},
        {{"help", "foo"}, "nieznane polecenie 'foo'"},
        {{"help", "list-invoice"}, "nieznane polecenie 'list-invoice'; czy chodziło o 'list-invoices'?"},
        {{"create-contractor", "--from-json", "f.json", "--postal-code", "00-950"},
         "--from-json nie może wystąpić razem z --postal-code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // The arguments go to machine_.run as they stand, because some cases bring their own --env
        // and others are about its absence or its misspelling.
        const auto result = machine_.run(c.args);
        EXPECT_EQ(result.status, 2);
        // Equality with the whole text means nothing else may appear on standard error, such as a
        // notice about the environment.
        EXPECT_EQ(result.err, "błąd: " + c.message + "\n\nWięcej informacji: --help\n");
    }
}

TEST_F(Newcomer, HelpTexts) {
    const auto create = machine_.run({"create-invoice", "--help"});
    ASSERT_EQ(create.status, 0);
    EXPECT_NE(create.out.find("correction_type (TypKorekty: 1 = skutek w dacie faktury pierwotnej, 2 = w dacie faktury "
                              "korygującej, 3 = w innej dacie)"),
              std::string::npos)
        << create.out;
    // The invoice format, as agents get it, where a user of the command line looks.
    EXPECT_NE(create.out.find("Format pliku --from-json"), std::string::npos);
    EXPECT_NE(create.out.find("REQUIRED fields inside this object:"), std::string::npos);
    EXPECT_NE(create.out.find("\"1\" (in the date of the original invoice)"), std::string::npos);
    EXPECT_EQ(create.out.find("1=dane"), std::string::npos);
    // Each option says what it does and where a file goes on the command line.
    struct HelpCase {
        std::vector<std::string> args;
        std::string text;
    };
    // Both ways of asking, help before the subcommand and --help after it, are covered by these
    // rows.
    const HelpCase helps[] = {
        {{"help", "export-invoice"}, "Default: the current directory (command line)"},
        {{"payment-file", "--help"}, "Default: the current directory (command line)"},
        {{"list-invoices", "--help"}, "draft, local, ready_to_send, sending"},
        {{"list-invoices", "--help"}, "VAT, VAT_CORRECTING, ADVANCE"},
        {{"list-invoices", "--help"}, "Only invoices not sent to KSeF: status draft or local"},
    };
    for (const HelpCase& h : helps) {
        const auto shown = machine_.run(h.args);
        EXPECT_EQ(shown.status, 0) << h.args[0];
        EXPECT_NE(shown.out.find(h.text), std::string::npos) << h.args[0] << ": " << shown.out;
    }
    // The default folder shown must be the command line's own; the system temp folder must not be
    // named in this help.
    EXPECT_EQ(machine_.run({"payment-file", "--help"}).out.find("Default: system temp dir"), std::string::npos);
    for (const std::string english : {"Usage:", "Options:", "Subcommands:", "Print this help", "REQUIRED"}) {
        EXPECT_EQ(machine_.run({"--help"}).out.find(english), std::string::npos) << english;
        // Here a word is refused only at the end of a line, since this help also carries the
        // agents' English format text, where "REQUIRED fields inside this object:" is expected
        // above. The main help may not contain these words anywhere.
        EXPECT_EQ(create.out.find(english + "\n"), std::string::npos) << english;
    }
}

TEST_F(Newcomer, CreateInvoiceReplyHasOneShape) {
    // 7 x 100 gross at 23% has no net price in grosze that reaches it; the line is priced from
    // its gross and keeps 700.00, so nothing snaps and the reply is the plain invoice.
    struct Case {
        std::string lines;
        // 0.0 means the total is not compared, as in the first case.
        double gross_total;
    };
    // For the second case, 100 / 1.23 is about 81.3008. A net price of 81.30 gives 569.10 net and
    // 699.99 gross, and 81.31 gives 569.17 net and 700.08 gross, so 700.00 can only come from the
    // gross price.
    const Case cases[] = {
        {kLine, 0.0},
        {R"([{"name": "Brutto", "quantity": 7, "unit_gross_price": 100, "vat_rate": "23"}])", 700.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const auto result = create(c.lines);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        const auto reply = stdout_json(result)["data"];
        EXPECT_TRUE(reply["invoice"]["invoice_number"].is_string()) << reply.dump(2);
        EXPECT_EQ(reply["line_items"].size(), 1u);
        EXPECT_FALSE(reply.contains("line_snap_info")) << reply.dump(2);
        if (c.gross_total != 0.0) {
            EXPECT_DOUBLE_EQ(reply["invoice"]["gross_total"].get<double>(), c.gross_total);
        }
    }
}

TEST_F(Newcomer, UnknownKeysOfTheInvoiceFileAreNamed) {
    // One unknown key sits inside a line and the other at the top level, so both depths are
    // covered.
    const auto result = create(R"([{"name": "A", "quantity": 1, "unit_net_price": 1, "vat_rate": "23", "ilosc": 3}])",
                               R"("termin": "2026-04-01", )");
    // Unknown keys are skipped with a warning and the invoice is still created.
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // The top-level key comes first and the nested one carries its full path with the index of the
    // line, counted from zero.
    EXPECT_EQ(result.err, "Uwaga: nieznane pole 'termin' w --from-json zostało pominięte\n"
                          "Uwaga: nieznane pole 'line_items[0].ilosc' w --from-json zostało pominięte\n");
}

}  // namespace
}  // namespace fakton::test
