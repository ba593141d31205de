// Input the command line must survive: files that are not files, documents nested past any
// sense, error texts that are not UTF-8, and a link planted where an export is written.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_fixture.hpp"
#include "support/fake_company_lookup.hpp"
#include "support/temp_dir.hpp"

namespace fakton::test {
namespace {

using OutsideInput = CliTest;

TEST_F(OutsideInput, FromJsonRefusesWhatIsNotARegularFileOfSaneSize) {
    const auto home = machine_.home();
    const auto fifo = home / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A sparse file past the limit: refused by its size, nothing read.
    const auto huge = home / "huge.json";
    std::ofstream(huge).close();
    std::filesystem::resize_file(huge, (16u << 20) + 1);
    // Deep enough to overflow the stack of any recursive copy or walk.
    const auto deep = home / "deep.json";
    std::ofstream(deep) << std::string(200000, '[') + std::string(200000, ']');
    const auto too_deep_at = [](int column) {
        return "Zbyt głębokie zagnieżdżenie danych JSON (dopuszczalne 64 poziomy), wiersz 1, kolumna " +
               std::to_string(column) + ".";
    };
    const std::string too_deep = too_deep_at(65);

    const struct {
        std::filesystem::path file;
        std::string expected;
    } cases[] = {
        {home, "Nie udało się odczytać pliku '" + home.string() + "': to jest katalog"},
        {"/dev/zero", "Nie udało się odczytać pliku '/dev/zero': to nie jest zwykły plik ani potok (urządzenie albo gniazdo)"},
        // A pipe is read to its end; this one has no writer, so it ends at once, empty.
        {fifo, "Tekst nie jest poprawnym dokumentem JSON: tekst jest pusty (wiersz 1, kolumna 1)."},
        {huge, "Nie udało się odczytać pliku '" + huge.string() + "': zawartość przekracza dopuszczalne 16777216 bajtów"},
        {deep, too_deep},
    };
    for (const auto& c : cases) {
        for (const char* command : {"update-contractor", "update-product", "create-contractor", "create-invoice"}) {
            EXPECT_EQ(error({command, "--from-json", c.file.string()}), c.expected) << command << " " << c.file;
        }
    }
    // Standard input is bounded the same way.
    EXPECT_EQ(error({"update-product", "--from-json", "-"}, std::string((16u << 20) + 1, ' ')),
              "Nie udało się odczytać stdin: zawartość przekracza dopuszczalne 16777216 bajtów");
    EXPECT_EQ(error({"update-contractor", "--from-json", "-"}, R"({"id": )" + std::string(100, '[')), too_deep_at(71));
}

TEST_F(OutsideInput, AMachineIdPathThatIsNoFileFallsBackInsteadOfAbortingOrWaiting) {
    const auto fifo = machine_.home() / "machine-id-fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& odd : {machine_.home().string(), std::string("/dev/zero"), fifo.string()}) {
        SCOPED_TRACE(odd);
        const auto result = machine_.run(CliRun{.args = {"--env", "test", "ksef-authorize", "-"},
                                                .stdin_text = "tok-123\n",
                                                .extra_env = {{"FAKTON_MACHINE_ID_FILE", odd}, {"FAKTON_LOG", "warn"}}});
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(stdout_json(result)["data"]["status"], "saved");
        EXPECT_NE(result.err.find("Using fallback salt"), std::string::npos) << result.err;
    }
}

// Log lines, warnings and errors alike, are the log file's; the terminal shows them only when
// asked (--verbose), and a failing command says what failed in its own Polish sentence.
TEST_F(OutsideInput, LogLinesGoToTheLogFileAndToTheTerminalOnlyWithVerbose) {
    const auto log_file = machine_.data_dir() / "logs" / "fakton-cli.log";
    FakeCompanyLookup lookup;
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string stdin_text;
        std::map<std::string, std::string> env;
        int status;
        std::string logged;  // the log line's text
        std::string said;    // the program's own sentence, on standard output; empty: none
    } cases[] = {
        {"a warning",
         {"--env", "test", "ksef-authorize", "-"},
         "tok-123\n",
         {{"FAKTON_MACHINE_ID_FILE", "/dev/zero"}},
         0,
         "Using fallback salt",
         ""},
        {"an error",
         {"--env", "test", "create-contractor", "--from-nip", "5260250274"},
         "",
         {{"FAKTON_COMPANY_LOOKUP_URL", lookup.base_address()}},
         1,
         "Company lookup server error HTTP 500",
         "Błąd serwisu wyszukiwania (HTTP 500"},
    };
    for (const auto& c : cases) {
        for (const bool verbose : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (verbose ? " --verbose" : " default"));
            std::filesystem::remove(log_file);
            lookup.script({LookupReply::text(500, "awaria")});
            std::vector<std::string> args = c.args;
            if (verbose) args.insert(args.begin(), "--verbose");
            const auto result = machine_.run(CliRun{.args = args, .stdin_text = c.stdin_text, .extra_env = c.env});
            ASSERT_EQ(result.status, c.status) << result.out << result.err;
            EXPECT_EQ(result.err.find(c.logged) != std::string::npos, verbose) << result.err;
            if (!verbose) {
                EXPECT_EQ(result.err, "");
            }
            if (!c.said.empty()) {
                EXPECT_NE(result.out.find(c.said), std::string::npos) << result.out;
            }
            const std::string logged = read_text(log_file);
            EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
            EXPECT_EQ(logged.find("tok-123"), std::string::npos);
        }
    }
}

// A log file that cannot be opened is the one failure told only on the terminal: the log has
// nowhere to keep it.
TEST_F(OutsideInput, ALogFileThatCannotBeOpenedIsToldOnTheTerminal) {
    std::ofstream(machine_.data_dir() / "logs") << "to nie katalog";
    const auto result = machine_.run({"--env", "test", "list-products"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(result.err.starts_with("Uwaga: nie udało się otworzyć pliku logów, więc komunikaty diagnostyczne tego "
                                       "polecenia nie zostaną zapisane. Nie udało się utworzyć katalogu logów " +
                                       (machine_.data_dir() / "logs").string()))
        << result.err;
    EXPECT_EQ(stdout_json(result)["data"], nlohmann::json::array());
}

TEST_F(OutsideInput, TextThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
    // CP1250 "ł" (0xB3) and "ś" (0x9C): what a terminal or file in the old Windows encoding gives.
    const std::string cp1250 = "Kie\xB3" "basa \x9C" "wie\xBF" "a";
    const std::string shown = "Kie\xEF\xBF\xBD" "basa \xEF\xBF\xBD" "wie\xEF\xBF\xBD" "a";
    const auto file = machine_.home() / "cp1250.json";
    std::ofstream(file, std::ios::binary) << R"({"name": ")" + cp1250 + R"(", "nip": "5260250274"})";
    const std::string argument = "') nie jest poprawnym tekstem UTF-8";
    const std::string json_text = "Dane JSON nie są poprawnym tekstem UTF-8 (bajt ";

    const struct {
        std::vector<std::string> args;
        std::string stdin_text;
        std::string expected;  // a part of the error text
    } cases[] = {
        {{"create-product", "--name", cp1250, "--vat-rate", "23", "--unit-net-price", "1"},
         "",
         "('" + shown + argument},
        {{"create-contractor", "--name", cp1250, "--nip", "5260250274"}, "", "('" + shown + argument},
        {{"get-invoice", "faktura-\x9c"}, "", "('faktura-\xEF\xBF\xBD" + argument},
        {{"create-contractor", "--from-json", file.string()}, "", json_text},
        {{"create-product", "--from-json", "-"}, R"({"name": ")" + cp1250 + R"(", "vat_rate": "23"})", json_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto result = cli(c.args, c.stdin_text);
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        // The error document is readable JSON however the text came.
        EXPECT_NE(stdout_json(result).value("error", std::string()).find(c.expected), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(data({"list-products"}).size(), 0u);
    EXPECT_EQ(data({"list-contractors"}).size(), 0u);
}

TEST_F(OutsideInput, StoredTextThatIsNotUtf8IsPrintedWithReplacements) {
    // A row written before the arguments were checked.
    const auto id = machine_.exec("INSERT INTO products (company_id, name, unit_net_price, vat_rate) VALUES (" +
                                  std::to_string(company_) + ", CAST(X'4B6965B3626173619C' AS TEXT), 1, '23')");
    const std::string shown = "Kie\xEF\xBF\xBD" "basa\xEF\xBF\xBD";
    const auto listed = data({"list-products"});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], shown);
    EXPECT_EQ(data({"get-product", std::to_string(id)})["name"], shown);
}

// A search text longer than any typed search is refused in words, on the command line and for
// an agent alike, before SQLite would refuse its pattern in English.
TEST_F(OutsideInput, ASearchTextPastTheBoundIsRefusedInWords) {
    const auto refusal = [](std::size_t given) {
        return "Szukany tekst jest za długi: wyszukiwanie przyjmuje najwyżej 1000 znaków, a podano " +
               std::to_string(given) + ". Wpisz krótszy fragment.";
    };
    // As long as one argument of a command line may be.
    const std::string typed(100'000, 'a');
    for (const auto& args : std::vector<std::vector<std::string>>{{"list-invoices", "--invoice-number", typed},
                                                                  {"list-invoices", "--contractor-search", typed},
                                                                  {"list-contractors", "--search", typed},
                                                                  {"list-products", "--search", typed}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        EXPECT_EQ(error(args), refusal(100'000));
    }
    const std::string pasted(5'000'000, 'a');
    for (const auto& [tool, key] : std::vector<std::pair<std::string, std::string>>{{"list_invoices", "invoice_number"},
                                                                                   {"list_invoices", "contractor_search"},
                                                                                   {"list_contractors", "search"},
                                                                                   {"list_products", "search"}}) {
        SCOPED_TRACE(tool + " " + key);
        auto reply = call_as_agent(machine_, tool, {{key, pasted}}, records::KsefEnvironment::test, company_);
        ASSERT_FALSE(reply.value.has_value());
        EXPECT_NE(reply.value.error().find(refusal(5'000'000)), std::string::npos) << reply.value.error().substr(0, 300);
    }
}

TEST_F(OutsideInput, ExportReplacesAPlantedLinkInsteadOfWritingThroughIt) {
    const auto id = machine_.add_invoice(company_, "FV/9/2026");
    const auto out_dir = machine_.home() / "out";
    std::filesystem::create_directories(out_dir);
    const auto first = data({"export-invoice", std::to_string(id), "--output-dir", out_dir.string()});
    const std::filesystem::path pdf = first["files"][0]["path"].get<std::string>();
    std::filesystem::remove(pdf);

    // Someone who can write the folder points the predictable name at a file of the user's.
    const auto victim = machine_.home() / "victim.txt";
    std::ofstream(victim) << "do not touch";
    std::filesystem::create_symlink(victim, pdf);
    const auto again = data({"export-invoice", std::to_string(id), "--output-dir", out_dir.string()});
    EXPECT_EQ(again["files"][0]["path"], pdf.string());

    EXPECT_EQ(read_text(victim), "do not touch");
    EXPECT_FALSE(std::filesystem::is_symlink(pdf));
    EXPECT_TRUE(read_text(pdf).starts_with("%PDF"));
    struct stat st {};
    ASSERT_EQ(::stat(pdf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary sibling is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out_dir), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace fakton::test
