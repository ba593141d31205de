// The active company's configuration record, the log tail, the company lookup and the agent
// write switch through the router.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "commands/company_lookup.hpp"
#include "commands/recurring_schedules.hpp"
#include "support/command_db.hpp"
#include "support/fake_company_lookup.hpp"
#include "support/scoped_env.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The configuration commands take no company id and work on the active company, which is A in this
// fixture. LogTail builds on the same helpers.
class ConfigCommands : public CommandDb {
protected:
    std::string error_of(const app_shell::CommandResult& result) const {
        if (result) return "(success)";
        return result.error().is_string() ? result.error().get<std::string>() : result.error().dump();
    }
    // Reads one column of company A. Null comes back as the word NULL, so it cannot be mistaken
    // for empty text. The name is joined into the SQL and has to be a real column name.
    std::string column(const std::string& name) const {
        return scalar("SELECT COALESCE(" + name + ", 'NULL') FROM company_config WHERE id = ?", {a_.id});
    }
    // Gives the current month as in "2024-03", from the same local date function that the
    // recurring schedules use. The first four characters serve as the year.
    static std::string this_month() {
        const auto today = commands::recurring::local_today();
        char text[16];
        std::snprintf(text, sizeof text, "%04d-%02u", static_cast<int>(today.year()),
                      static_cast<unsigned>(today.month()));
        return text;
    }
};

TEST_F(ConfigCommands, CorrectionFieldsAreRefusedBeforeAnythingIsWritten) {
    // The first payload mixes a refused field with an ordinary one. The company name must stay
    // unchanged afterwards, so one such field rejects the whole payload, not just itself.
    for (const json& payload :
         {json{{"next_correction_sequence", 3}, {"company_name", "X"}}, json{{"correction_number_pattern", "K/{N}"}},
          json{{"disable_correction_numbering", false}}}) {
        EXPECT_EQ(error_of(call("update_company_config", {{"payload", payload}})),
                  "Pola numeracji korygujących są obsługiwane przez update_company")
            << payload.dump();
    }
    EXPECT_EQ(column("company_name"), "Firma A");
    // The same holds for a bad value: sequence 0 is refused and the city sent with it is not
    // stored.
    EXPECT_EQ(error_of(call("update_company_config", {{"payload", {{"next_invoice_sequence", 0}, {"city", "Łódź"}}}})),
              "Numer sekwencyjny musi być >= 1");
    EXPECT_EQ(column("city"), "Warszawa");
}

TEST_F(ConfigCommands, TheNumberingPeriodIsResetByThePattern) {
    const auto year = this_month().substr(0, 4);
    struct Case {
        json payload;
        std::string pattern;
        std::string sequence;
        std::string period;
    };
    // The fixture's company numbers by "FV/{NNN}/{YYYY}".
    const std::vector<Case> cases{
        {{{"next_invoice_sequence", 7}}, "FV/{NNN}/{YYYY}", "7", year},
        {{{"invoice_number_pattern", "FV/{YYYY}/{MM}/{NNN}"}}, "FV/{YYYY}/{MM}/{NNN}", "7", this_month()},
        {{{"invoice_number_pattern", "F-{N}"}, {"next_invoice_sequence", 1}}, "F-{N}", "1", ""},
    };
    for (const auto& c : cases) {
        // A value that no pattern produces, so a period left over from the previous case cannot
        // pass for a fresh one.
        run("UPDATE company_config SET last_sequence_period = 'stary' WHERE id = ?", {a_.id});
        auto result = call("update_company_config", {{"payload", c.payload}});
        ASSERT_TRUE(result) << c.payload.dump() << ": " << error_of(result);
        EXPECT_EQ(column("invoice_number_pattern"), c.pattern);
        EXPECT_EQ(column("next_invoice_sequence"), c.sequence);
        EXPECT_EQ(column("last_sequence_period"), c.period) << c.payload.dump();
        // The returned record has to show the new period too, not the one from before the write.
        EXPECT_EQ((*result)["last_sequence_period"], c.period);
    }
    EXPECT_EQ(error_of(call("update_company_config", {{"payload", {{"invoice_number_pattern", "FV/{MM}"}}}})),
              "Wzorzec numeracji faktur musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})");
}

TEST_F(ConfigCommands, TheDownloadPatternIsWrittenAndTheTokenClearsTheSession) {
    state().access_token.set("access-A");
    auto result = call("update_company_config", {{"payload", {{"download_filename_pattern", "{NUMER}"}}}});
    ASSERT_TRUE(result) << error_of(result);
    EXPECT_EQ((*result)["download_filename_pattern"], "{NUMER}");
    EXPECT_EQ(column("download_filename_pattern"), "{NUMER}");
    // A change without a token leaves the session alone; the token update that follows ends it.
    EXPECT_EQ(state().access_token.get(), "access-A");

    ASSERT_TRUE(call("update_company_config", {{"payload", {{"ksef_token", "token-1"}}}}));
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    // The rest of the encrypted text is not compared.
    EXPECT_EQ(column("ksef_token_encrypted").rfind("enc1:", 0), 0u);
    EXPECT_FALSE(state().access_token.get());
    ASSERT_TRUE(call("update_company_config", {{"payload", {{"ksef_token", ""}}}}));
    EXPECT_EQ(column("ksef_token_encrypted"), "");

    // A deleted active company has no configuration, written or read.
    run("UPDATE company_config SET is_active = 0 WHERE id = ?", {a_.id});
    // An empty payload has nothing to write and is refused with the id in the message; the payload
    // with a city gets a different text.
    EXPECT_EQ(error_of(call("update_company_config", {{"payload", json::object()}})),
              "Firma o ID " + std::to_string(a_.id) + " nie istnieje lub jest nieaktywna");
    EXPECT_EQ(error_of(call("update_company_config", {{"payload", {{"city", "Łódź"}}}})),
              "Firma nie istnieje lub została usunięta");
}

// Builds a log directory with files of chosen content and age, then asks for the tail through the
// router.
class LogTail : public ConfigCommands {
protected:
    // The folder is not created here. The test relies on its absence for the first error, and
    // write() makes it later.
    fs::path logs() const { return data_dir() / "logs"; }
    void write(const std::string& name, const std::string& content, int age_seconds) {
        fs::create_directories(logs());
        std::ofstream(logs() / name, std::ios::binary) << content;
        // The newest file is chosen by modification time. Setting the age explicitly keeps the
        // order independent of how quickly the files are written.
        fs::last_write_time(logs() / name, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
    }
    // Numbered lines "line 0001 …" padded to `width` bytes with their line feed.
    static std::string numbered(int count, int width, const std::string& end = "\n") {
        std::string out;
        for (int i = 1; i <= count; ++i) {
            // Adding 10000 and dropping the first digit pads with zeros: 7 becomes 10007, then
            // "0007". This holds up to 9999 lines.
            std::string line = "line " + std::to_string(10000 + i).substr(1);
            // The width includes the line end, so 30 with CRLF leaves 28 characters of text. It
            // must leave room for the nine characters of the label, or resize would cut them.
            line.resize(width - end.size(), '.');
            out += line + end;
        }
        return out;
    }
    // Failures come back with a prefix, so one string comparison covers both outcomes.
    std::string tail(int lines) {
        auto result = call("get_log_tail", {{"lines", lines}});
        if (!result) return "error: " + error_of(result);
        return result->get<std::string>();
    }
};

TEST_F(LogTail, TheNewestDesktopFileEndIsRead) {
    // Asking for no lines succeeds even without a log directory; the same request for five lines
    // fails.
    EXPECT_EQ(tail(0), "");
    EXPECT_EQ(tail(5), "error: Katalog logów nie istnieje");
    // These four are as fresh as possible, so one of them would be picked if its name qualified.
    // The daemon names, the upper-case extension and the text file are all passed over.
    write("daemon.log", "demon\n", 0);
    write("daemon_r1.log", "demon\n", 0);
    write("fakton-app.LOG", "duże\n", 0);
    write("notes.txt", "x\n", 0);
    EXPECT_EQ(tail(5), "error: Brak plików logów");

    write("old.log", "stary\n", 100);
    write("fakton-app.log", "", 10);
    EXPECT_EQ(tail(5), "");  // the newest is empty, the older one with content is not read

    // 3,000 bytes in CRLF lines: all read, nothing dropped.
    write("fakton-app.log", numbered(100, 30, "\r\n"), 10);
    std::string expected;
    // Rebuilds the last ten lines joined by plain line feeds: the carriage returns are removed and
    // no line feed follows the last line.
    for (int i = 91; i <= 100; ++i) {
        std::string line = "line " + std::to_string(10000 + i).substr(1);
        line.resize(28, '.');
        expected += (i > 91 ? "\n" : "") + line;
    }
    EXPECT_EQ(tail(10), expected);
    // The file is shorter than the 8,192 bytes read, so its first line is whole and has to be
    // kept.
    const std::string first = tail(100).substr(0, 9);
    EXPECT_EQ(first, "line 0001");

    // 100,000 bytes: only the last 8,192 are read and the partial first line goes.
    write("fakton-app.log", numbered(2000, 50), 10);
    auto lines = tail(100);
    // A hundred lines joined without a final line feed contain 99 of them.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 99);
    EXPECT_TRUE(lines.ends_with("line 2000" + std::string(40, '.')));
    auto all = tail(500);
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 99);  // capped at 100 lines
    // 8192 bytes hold 163.84 lines of 50: the cut line is dropped, the 163 whole ones stay.
    auto small = call("get_log_tail", {{"lines", 1}});
    ASSERT_TRUE(small);
    EXPECT_EQ(small->get<std::string>(), "line 2000" + std::string(40, '.'));
}

TEST_F(ConfigCommands, CompanyLookupAgainstTheFakeService) {
    // Declared before the environment override, so the override is undone first and the service
    // outlives every request made to it.
    FakeCompanyLookup service;
    service.add_company("5260250274", {{"name", "Firma Testowa"},
                                       {"regon", "012345678"},
                                       {"street", "Długa"},
                                       {"building_number", "5"},
                                       {"apartment_number", ""},
                                       {"postal_code", "00-950"},
                                       {"city", "Warszawa"}});
    const test::ScopedEnv lookup(commands::company_lookup_base_address_env, service.base_address().c_str());
    auto found = call("search_company_by_nip", {{"nip", " 526-025-02 74 "}});
    ASSERT_TRUE(found) << error_of(found);
    EXPECT_EQ((*found)["name"], "Firma Testowa");
    // In an object sorted by key, "name" would come before "nip". Finding "nip" first shows that
    // the answer keeps the order in which its fields were added.
    EXPECT_EQ(found->begin().key(), "nip");
    // Spaces and dashes are stripped before the request, so the service receives ten plain digits.
    EXPECT_EQ(service.request_targets(), (std::vector<std::string>{"/api/company?nip=5260250274"}));
    EXPECT_EQ(error_of(call("search_company_by_nip", {{"nip", "52602502"}})), "NIP musi składać się z 10 cyfr");
}

TEST_F(ConfigCommands, AgentWritesAreSetOnlyInProduction) {
    for (auto environment : {records::KsefEnvironment::test, records::KsefEnvironment::demo}) {
        state().environment.set(environment);
        const std::string code(records::to_code(environment));
        EXPECT_EQ(error_of(call("set_mcp_production_writes", {{"enabled", true}})),
                  "Ustawienie dotyczy środowiska produkcyjnego, a aktywne jest " + code +
                      ". Przełącz środowisko na produkcję w zakładce KSeF i spróbuj ponownie.");
    }
    // The refused calls must not leave a row behind, not even one holding false.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_preferences WHERE key = 'mcp_production_writes_enabled'"), "0");
    state().environment.set(records::KsefEnvironment::production);
    ASSERT_TRUE(call("set_mcp_production_writes", {{"enabled", true}}));
    // Converts the answer to plain json so that it can be compared with the literal.
    EXPECT_EQ(json(*call("get_mcp_write_settings")), (json{{"production_writes_enabled", true}}));
    ASSERT_TRUE(call("set_mcp_production_writes", {{"enabled", false}}));
    EXPECT_EQ(json(*call("get_mcp_write_settings")), (json{{"production_writes_enabled", false}}));
    // Values written past the command: blanks around the word are ignored, but anything other than
    // lower-case "true" counts as off. The update needs the row that the accepted calls above have
    // created.
    for (const auto& [stored, on] :
         std::vector<std::pair<std::string, bool>>{{" true ", true}, {"TRUE", false}, {"1", false}}) {
        run("UPDATE app_preferences SET value = ? WHERE key = 'mcp_production_writes_enabled'", {stored});
        EXPECT_EQ((*call("get_mcp_write_settings"))["production_writes_enabled"], on) << stored;
    }
}

}  // namespace
}  // namespace fakton::test
