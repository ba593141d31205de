// The start of `fakton-cli mcp`: each refusal is plain text on standard error, status 1,
// nothing on standard output (the protocol's) and no banner.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_fixture.hpp"

namespace fakton::test {
namespace {

// Puts a machine into a chosen state, runs the mcp subcommand on it and compares the exit status
// and both output streams. The table-driven suite walks through starts that lack a data folder, a
// database or a usable company, while the two single tests turn on the preferences file. All of
// them end with status 1, even the start that gets as far as serving, so the banner text on
// standard error is what tells a refused start from one that got further.
constexpr const char* kBanner = "Fakton MCP server v0.19.1 uruchomiony";

// The three flags build on one another: a database needs the data folder and a company needs the
// database, so a row sets a flag only when the ones before it are set.
struct StartCase {
    const char* name;
    bool data_dir;
    bool database;
    bool company;
    std::vector<std::string> args;
    std::string expected;  // the start of the sentence on standard error
};

class McpStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(McpStart, RefusesOnStderrWithoutBanner) {
    const StartCase& c = GetParam();
    CliMachine machine(c.data_dir);
    if (c.database) machine.pool();
    if (c.company) machine.add_company("Firma");
    const auto result = machine.run(CliRun{.args = c.args});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.find(kBanner), std::string::npos) << result.err;
    // The folder's path is known only once the machine exists, so the table holds the marker
    // "<data>" and the full sentence is put together here.
    const std::string expected = c.expected == "<data>" ? "Katalog danych aplikacji nie istnieje: " +
                                                              machine.data_dir().string() +
                                                              ". Uruchom najpierw aplikację Fakton.\n"
                                                        : c.expected;
    EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
}

// The last row does add a company, so its refusal is about the id 4242 and not about having no
// company. The names become parts of GoogleTest test names, so they must be unique and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, McpStart,
    ::testing::Values(
        StartCase{"no_data_folder", false, false, false, {"--env", "test", "mcp"}, "<data>"},
        StartCase{"no_database_file", true, false, false, {"--env", "test", "mcp"}, "Baza danych nie istnieje: "},
        StartCase{"no_active_company",
                  true,
                  true,
                  false,
                  {"--env", "test", "mcp"},
                  "Brak aktywnej firmy. Użyj --company-id lub skonfiguruj firmę w aplikacji.\n"},
        StartCase{"company_id_of_none", true, true, true, {"--env", "test", "--company-id", "4242", "mcp"},
                  "Firma o ID 4242 nie istnieje lub jest nieaktywna\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(McpStartNotice, PreferencesNoticeComesBeforeTheBanner) {
    CliMachine machine;
    machine.write_preferences(R"({"environment": "test"})");
    machine.pool();
    const auto company = machine.add_company("Firma");
    // Input ends at once: the banner is written, the handshake then fails.
    const auto result = machine.run(CliRun{.args = {"mcp"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    const std::string expected = "Środowisko: test (z preferencji, użyj --env aby zmienić)\n" + std::string(kBanner) +
                                 "\nŚrodowisko startowe: test, Firma ID: " + std::to_string(company) + "\n";
    // rfind from position 0 matches only at the very start, so nothing may precede the notice, and
    // the order of notice, banner and environment line is fixed.
    EXPECT_EQ(result.err.rfind(expected, 0), 0u) << result.err;
    EXPECT_NE(result.err.find("Błąd serwera MCP: "), std::string::npos);
}

TEST(McpStartNotice, CorruptPreferencesWithoutEnvRefuse) {
    CliMachine machine;
    machine.write_preferences("{not json");
    // Production gets a database and a company, so a start that ignored the broken file and fell
    // back to production would print the banner and fail this test.
    machine.pool(records::KsefEnvironment::production);
    machine.add_company("Firma", records::KsefEnvironment::production);
    const auto result = machine.run(CliRun{.args = {"mcp"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.find(kBanner), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("preferences.json"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace fakton::test
