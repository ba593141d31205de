// The frame of fakton-cli as a user meets it: arguments, start-up, output and exit status.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli_fixture.hpp"
#include "support/case_name.hpp"

namespace fakton::test {
namespace {

using records::KsefEnvironment;

// One command line and the way the argument parser must end it. With help_on_stdout set, the test
// asks for text on stdout and leaves stderr unchecked; without it, stdout must be empty and stderr
// must not be. A new row for a refused line therefore takes status 2 and false.
struct StatusCase {
    std::vector<std::string> args;
    int status;
    bool help_on_stdout;  // else the parser's text is on stderr and stdout stays empty
};

class ParseStatus : public ::testing::TestWithParam<StatusCase> {};

// The machine gets no database here, so a row proves that the parser decided before any data was
// looked for. A well-formed `list-invoices` on such a machine ends with 1 for the missing file,
// whereas `--limit -1` has to end with 2.
TEST_P(ParseStatus, ExitStatusAndStream) {
    CliMachine machine;
    const auto& c = GetParam();
    const auto result = machine.run(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.help_on_stdout) {
        EXPECT_FALSE(result.out.empty());
    } else {
        // Usage errors differ from later failures here: those put a JSON error object on stdout,
        // so a script that parses stdout must find nothing at all after a usage error.
        EXPECT_TRUE(result.out.empty()) << result.out;
        EXPECT_FALSE(result.err.empty());
    }
}

// Besides unknown options and bad numbers, the rows pin three quieter rules. Values are
// case-sensitive (`Test`, `Issued` and `List` are refused). Options that contradict each other are
// refused together, such as `--deposit-per-unit` with `--clear-deposit`, or `--from-json` with a
// single field. An update that names no field to change is a usage error too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseStatus,
    ::testing::Values(StatusCase{{}, 2, false}, StatusCase{{"--help"}, 0, true}, StatusCase{{"help"}, 0, true},
                      StatusCase{{"help", "list-invoices"}, 0, true}, StatusCase{{"-V"}, 0, true},
                      StatusCase{{"--env", "Test", "list-invoices"}, 2, false},
                      StatusCase{{"--company-id", "abc", "list-invoices"}, 2, false},
                      StatusCase{{"list-invoices", "--limit", "-1"}, 2, false},
                      StatusCase{{"list-invoices", "--direction", "Issued"}, 2, false},
                      StatusCase{{"open-invoice", "FV/1"}, 2, false},
                      // `mcp` takes no option; `daemon` alone shows its help as a usage error.
                      StatusCase{{"sync", "--invoice-id", "3"}, 2, false}, StatusCase{{"mcp", "--wait"}, 2, false},
                      StatusCase{{"daemon"}, 2, false}, StatusCase{{"send", "--invoice-id", "x"}, 2, false},
                      StatusCase{{"list-contractors", "list-products"}, 2, false},
                      StatusCase{{"create-contractor", "--from-json", "f.json", "--postal-code", "00-950"}, 2, false},
                      StatusCase{{"create-product", "--name", "X"}, 2, false},
                      StatusCase{{"update-product", "7", "--deposit-per-unit", "0.5", "--clear-deposit"}, 2, false},
                      StatusCase{{"update-contractor", "5"}, 2, false},
                      StatusCase{{"proforma"}, 2, false}, StatusCase{{"proforma", "--help"}, 0, true},
                      StatusCase{{"proforma", "help"}, 0, true}, StatusCase{{"proforma", "List"}, 2, false},
                      StatusCase{{"proforma", "status"}, 2, false}, StatusCase{{"proforma", "--env"}, 2, false}),
    [](const ::testing::TestParamInfo<StatusCase>& info) {
        // GoogleTest accepts just letters, digits and underscores in a test name and needs names
        // unique within the suite. The joined arguments give neither, and the first row joins to
        // an empty string, so the row's index goes to case_name along with the text.
        std::string args;
        for (const auto& arg : info.param.args) args += arg + " ";
        return case_name(args, info.index);
    });

// The version line is compared whole, so a new version or build time in the program has to be
// entered here too.
TEST(Frame, VersionAndHelpTexts) {
    CliMachine machine;
    EXPECT_EQ(machine.run({"-V"}).out, "fakton 0.19.1 (2026-12-06 22:00 UTC)\n");
    const auto help = machine.run({"--help"});
    // Hidden names stay hidden: the legacy form and the aliases.
    EXPECT_EQ(help.out.find("\n  proforma "), std::string::npos) << help.out;
    // The searches for absent names would also pass on empty help; finding these listed commands
    // shows that the list was really printed.
    EXPECT_NE(help.out.find("list-proformas"), std::string::npos);
    // The comma aims at a name inside a list of names: a plain `export` would also match
    // `export-invoice` itself.
    EXPECT_EQ(machine.run({"help", "export-invoice"}).out.find("export,"), std::string::npos);
    EXPECT_NE(help.out.find("list-invoices"), std::string::npos);
    // MCP-only entries have no subcommand.
    EXPECT_EQ(help.out.find("lookup-company-by-nip"), std::string::npos);
}

// The warning goes to stderr, so stdout still parses as the data document of the command that
// replaced the old form. With no pro-forma stored, the result is an empty array and status 0.
TEST(Frame, ProformaKnownActionWarnsThenRunsItsTarget) {
    CliMachine machine;
    machine.add_company("Firma");
    const auto result = machine.run({"--env", "test", "proforma", "list", "--status", "pending"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(stdout_json(result)["data"], nlohmann::json::array());
    EXPECT_NE(result.err.find("Uwaga: `fakton-cli proforma list` jest przestarzałe i zniknie w kolejnym wydaniu; użyj "
                              "`fakton-cli list-proformas`."),
              std::string::npos)
        << result.err;
    EXPECT_NE(machine.run({"proforma", "List"}).err.find("nieznana akcja pro-formy 'List'"), std::string::npos);
}

// The invoice exists in demo alone and test has a company without invoices, so finding FV/DEMO/1
// proves which database was opened. The option works on either side of the subcommand. An
// environment named on the command line gives no notice, while one taken from the preferences is
// announced on stderr.
TEST(Frame, EnvironmentFromOptionOrPreferences) {
    CliMachine machine;
    const auto demo = machine.add_company("Demo sp. z o.o.", KsefEnvironment::demo);
    machine.add_invoice(demo, "FV/DEMO/1", "2026-03-10", KsefEnvironment::demo);
    machine.add_company("Test sp. z o.o.", KsefEnvironment::test);
    for (const auto& args : std::vector<std::vector<std::string>>{{"list-invoices", "--env", "demo"},
                                                                  {"--env", "demo", "list-invoices"}}) {
        const auto result = machine.run(args);
        ASSERT_EQ(result.status, 0) << result.err << result.out;
        EXPECT_EQ(result.err, "");
        const auto data = stdout_json(result)["data"];
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(data[0]["invoice_number"], "FV/DEMO/1");
    }
    machine.write_preferences(R"({"environment":"demo"})");
    const auto from_prefs = machine.run({"list-invoices"});
    EXPECT_EQ(from_prefs.status, 0);
    EXPECT_EQ(from_prefs.err, "Środowisko: demo (z preferencji, użyj --env aby zmienić)\n");
}

TEST(Frame, OutputIsTheDataDocumentPrettyPrinted) {
    CliMachine machine;
    const auto company = machine.add_company("Firma");
    machine.add_invoice(company, "FV/1");
    const auto result = machine.run({"--env", "test", "list-invoices"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto document = nlohmann::json::parse(result.out);
    // Parsing and dumping again gives the reference text. As nlohmann::json keeps object keys
    // sorted, equality also fixes the key order, besides the indent of two and the single final
    // newline.
    EXPECT_EQ(result.out, document.dump(2) + "\n");
    ASSERT_TRUE(document.contains("data"));
    EXPECT_EQ(document.size(), 1u);
}

// The blocks follow the order of start-up: data directory, database file, company. Each machine
// has just enough in place to reach the next failure.
TEST(Frame, StartUpFailuresAreErrorObjects) {
    {
        CliMachine machine(false);
        const auto result = machine.run({"list-invoices"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(stdout_json(result),
                  (nlohmann::json{{"error", "Katalog danych aplikacji nie istnieje: " + machine.data_dir().string() +
                                                ". Uruchom najpierw aplikację Fakton."}}));
        EXPECT_EQ(result.err, "");
    }
    {
        CliMachine machine;
        const auto result = machine.run({"list-invoices"});
        EXPECT_EQ(result.status, 1);
        // The notice comes first, then the failure.
        EXPECT_EQ(result.err, "Środowisko: production (z preferencji, użyj --env aby zmienić)\n");
        EXPECT_EQ(stdout_json(result)["error"], "Baza danych nie istnieje: " +
                                                    (machine.data_dir() / "fakton-production.db").string() +
                                                    ". Uruchom najpierw aplikację Fakton.");
    }
    {
        CliMachine machine;
        // Asking for the pool creates the test database without a company. Without this call the
        // run would stop at the missing file, as in the block above.
        machine.pool();
        const auto result = machine.run({"--env", "test", "list-invoices"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(stdout_json(result)["error"],
                  "Brak aktywnej firmy. Użyj --company-id lub skonfiguruj firmę w aplikacji.");
        // An id given explicitly gets its own message, which names the id, instead of the one
        // about having no active company.
        const auto inactive = machine.run({"--env", "test", "--company-id", "7", "list-invoices"});
        EXPECT_EQ(stdout_json(inactive)["error"], "Firma o ID 7 nie istnieje lub jest nieaktywna");
    }
}

TEST(Frame, ADamagedDatabaseIsNamedAsDamagedByReadsAndWrites) {
    CliMachine machine;
    machine.add_company("Firma");
    const auto file = machine.data_dir() / "fakton-test.db";
    // The pool has to let go of the file before it is overwritten. The -wal and -shm files go as
    // well, because SQLite could otherwise recover pages from a leftover log and hide the damage.
    machine.pool().close();
    for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(file.string() + side);
    // The content must be there and lack SQLite's header: a file cut to zero bytes would count as
    // a new database, not a damaged one.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
    const std::string damaged = "Plik bazy danych " + file.string() +
                                " jest uszkodzony albo nie jest bazą danych Fakton. Przywróć go z kopii zapasowej.";
    // A read opens the file for reading only, a write migrates it first.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--env", "test", "list-invoices"},
          std::vector<std::string>{"--env", "test", "create-product", "--name", "X", "--vat-rate", "23",
                                   "--unit-net-price", "1"}}) {
        SCOPED_TRACE(args[2]);
        const auto result = machine.run(args);
        EXPECT_EQ(result.status, 1);
        const std::string error = stdout_json(result)["error"];
        EXPECT_NE(error.find(damaged), std::string::npos) << error;
        EXPECT_EQ(error.find("file is not a database"), std::string::npos) << error;
        // The raw text is the log file's, not the terminal's.
        EXPECT_EQ(result.err.find("file is not a database"), std::string::npos) << result.err;
        std::ifstream log(machine.data_dir() / "logs" / "fakton-cli.log");
        const std::string logged{std::istreambuf_iterator<char>(log), {}};
        EXPECT_NE(logged.find("file is not a database"), std::string::npos) << logged;
    }
}

TEST(Frame, CorruptPreferencesRefuseWritesButNotReads) {
    CliMachine machine;
    // The company is in production because the runs below name no environment and the unreadable
    // preferences leave them there.
    machine.add_company("Firma", KsefEnvironment::production);
    machine.write_preferences("{not json");
    const auto read = machine.run({"list-products"});
    EXPECT_EQ(read.status, 0) << read.out;
    const auto write = machine.run({"create-product", "--name", "X", "--vat-rate", "23", "--unit-net-price", "1"});
    EXPECT_EQ(write.status, 1);
    EXPECT_NE(stdout_json(write)["error"].get<std::string>().find("preferences.json"), std::string::npos) << write.out;
    // The refusal must come before the insert, so the product list is read back. The quotes make
    // the search match the whole name X.
    EXPECT_EQ(machine.run({"--env", "production", "list-products"}).out.find("\"X\""), std::string::npos);
}

TEST(Frame, ReadsDoNotMigrateWritesDo) {
    CliMachine machine;
    machine.add_company("Firma");
    // The index and its record are removed together, so the database looks like one from before
    // migration 085 and that migration can run again.
    machine.exec("DROP INDEX idx_invoices_company_issued_period; DELETE FROM _migrations WHERE name LIKE '085%'");
    auto migrated = [&] {
        auto conn = machine.pool().acquire();
        SQLite::Statement st(conn->db(), "SELECT COUNT(*) FROM _migrations WHERE name LIKE '085%'");
        st.executeStep();
        return st.getColumn(0).getInt() == 1;
    };
    // The read has to come first: after the write the migration is in place, and the check that a
    // read leaves it out would mean nothing.
    ASSERT_EQ(machine.run({"--env", "test", "list-products"}).status, 0);
    EXPECT_FALSE(migrated());
    const auto write = machine.run({"--env", "test", "create-product", "--name", "X", "--vat-rate", "23",
                                    "--unit-net-price", "1"});
    ASSERT_EQ(write.status, 0) << write.out;
    EXPECT_TRUE(migrated());
}

TEST(Frame, AnEmptyDatabaseFileIsANewDatabase) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--env", "test", "list-invoices"}, "Brak aktywnej firmy. Użyj --company-id lub skonfiguruj firmę w aplikacji."},
        {{"--env", "test", "--company-id", "1", "list-invoices"}, "Firma o ID 1 nie istnieje lub jest nieaktywna"},
        {{"--env", "test", "create-product", "--name", "X", "--vat-rate", "23", "--unit-net-price", "1"},
         "Brak aktywnej firmy. Użyj --company-id lub skonfiguruj firmę w aplikacji."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        // A run fills the empty file, so each case needs a machine of its own.
        CliMachine machine;
        const auto file = machine.data_dir() / "fakton-test.db";
        { std::ofstream created{file}; }
        ASSERT_EQ(std::filesystem::file_size(file), 0u);
        const auto result = machine.run(c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(stdout_json(result), (nlohmann::json{{"error", c.error}}));
        // Nothing of the database's own English reaches the terminal.
        EXPECT_EQ(result.err.find("no such table"), std::string::npos) << result.err;
        // Even `list-invoices` gives an empty file its tables, although a read leaves an older
        // database unmigrated. That is why the failure is about the company and not a missing
        // table.
        EXPECT_GT(std::filesystem::file_size(file), 0u);
    }
}

TEST(Frame, UnwritableOutputKeepsTheStatus) {
    CliMachine machine;  // no database: a failure with a message
    const auto closed = machine.run(CliRun{.args = {"list-invoices"}, .stdout_mode = StdoutMode::closed});
    EXPECT_EQ(closed.status, 1);
    // When the reader has closed the pipe, the message is dropped and the status alone reports the
    // failure.
    EXPECT_EQ(closed.err.find("Baza danych"), std::string::npos) << "a closed pipe is not reported elsewhere";
    const auto full = machine.run(CliRun{.args = {"list-invoices"}, .stdout_mode = StdoutMode::full});
    EXPECT_EQ(full.status, 1);
    // A full disk is different: the user would lose the message without knowing, so it goes to
    // stderr.
    EXPECT_NE(full.err.find("Baza danych nie istnieje"), std::string::npos) << full.err;

    machine.add_company("Firma");
    const auto success = machine.run(CliRun{.args = {"--env", "test", "list-invoices"}, .stdout_mode = StdoutMode::closed});
    // A reader that stops early does not turn a successful command into a failed one.
    EXPECT_EQ(success.status, 0);
    const auto success_full = machine.run(CliRun{.args = {"--env", "test", "list-invoices"}, .stdout_mode = StdoutMode::full});
    // Here the data itself was lost, so a command that otherwise succeeded ends with 1 and gives
    // the reason in Polish, without the system's English text.
    EXPECT_EQ(success_full.status, 1);
    EXPECT_NE(success_full.err.find("brak miejsca na dysku"), std::string::npos) << success_full.err;
    EXPECT_EQ(success_full.err.find("No space left"), std::string::npos) << success_full.err;
}

}  // namespace
}  // namespace fakton::test
