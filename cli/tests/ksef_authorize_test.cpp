// Saving the company's KSeF token: trimmed, encrypted, stored with the environment of the
// call, never shown; agents replace the production token only when the user allowed agent
// writes in production.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/registry/registry.hpp"
#include "cli_fixture.hpp"
#include "nbp/rates.hpp"
#include "crypto/token_crypto.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "support/log_capture.hpp"

namespace fakton::test {
namespace {

using namespace fakton::cli::registry;

// Each test starts with one company in the test database and one in the production database.
// Results are read back with direct SQL and then decrypted, so the assertions rest on what is in
// the row and not on what the command reports.
class KsefAuthorize : public ::testing::Test {
protected:
    void SetUp() override {
        company_ = machine_.add_company("Firma");
        production_company_ = machine_.add_company("Firma", records::KsefEnvironment::production);
    }

    struct Stored {
        std::string encrypted;
        std::string environment;
    };
    // The company id has meaning only within the database of `env`, so pass the environment the
    // company was added to. COALESCE turns a NULL token into an empty string, which is how the
    // tests recognise a company without a token.
    Stored stored(std::int64_t company, records::KsefEnvironment env = records::KsefEnvironment::test) {
        auto conn = machine_.pool(env).acquire();
        SQLite::Statement row(conn->db(),
                              "SELECT COALESCE(ksef_token_encrypted, ''), ksef_environment FROM company_config WHERE id = ?");
        row.bind(1, company);
        // EXPECT is used because ASSERT needs a function returning void; if the row is missing,
        // reading its columns below throws.
        EXPECT_TRUE(row.executeStep());
        return {row.getColumn(0).getString(), row.getColumn(1).getString()};
    }
    std::string plain(const Stored& s) {
        auto token = crypto::decrypt_token(s.encrypted);
        // The streamed error() is evaluated only when the check fails, which matters because
        // error() may not be called on a result that holds a value.
        EXPECT_TRUE(token) << token.error();
        return token.value_or("");
    }

    CliMachine machine_;
    std::int64_t company_ = 0;
    std::int64_t production_company_ = 0;
};

TEST_F(KsefAuthorize, CommandLineStoresTheTrimmedTokenEncryptedAndNeverShowsIt) {
    struct Case {
        std::vector<std::string> args;
        std::string stdin_text;
        std::string token;  // as stored, after trimming
    };
    const Case cases[] = {
        {{"ksef-authorize", " \ttok-pierwszy-123\n"}, "", "tok-pierwszy-123"},
        // The second save replaces the first; "-" takes the token from standard input.
        {{"ksef-authorize", "-"}, "  tok-drugi-456\r\n", "tok-drugi-456"},
    };
    // Carries the ciphertext from one case to the next, and after the loop stands for the value
    // that the refused blank token must leave in place.
    std::string previous;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        std::vector<std::string> args{"--env", "test"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Debug logging puts the most log text on standard error, so the searches for the token
        // and its ciphertext below cover log lines as well as the command's own output.
        const auto result =
            machine_.run(CliRun{.args = args, .stdin_text = c.stdin_text, .extra_env = {{"FAKTON_LOG", "debug"}}});
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(stdout_json(result)["data"],
                  (nlohmann::json{{"environment", "test"}, {"message", "Token KSeF zapisany"}, {"status", "saved"}}));
        const Stored now = stored(company_);
        EXPECT_TRUE(now.encrypted.starts_with("enc1:")) << now.encrypted;
        EXPECT_NE(now.encrypted, previous);
        EXPECT_EQ(plain(now), c.token);
        EXPECT_EQ(now.environment, "test");
        EXPECT_EQ((result.out + result.err).find(c.token), std::string::npos) << result.out << result.err;
        EXPECT_EQ((result.out + result.err).find(now.encrypted), std::string::npos);
        EXPECT_NE(result.err.find("KSeF token saved for company " + std::to_string(company_) + " (env=test)"),
                  std::string::npos)
            << result.err;
        // Only the positional form is told that its token shows in the process list.
        EXPECT_EQ(result.err.find("Uwaga: token podany jako argument zostaje w historii powłoki") != std::string::npos,
                  c.args[1] != "-")
            << result.err;
        previous = now.encrypted;
    }
    // The production database is another file: its company keeps having no token.
    EXPECT_EQ(stored(production_company_, records::KsefEnvironment::production).encrypted, "");

    const auto blank = machine_.run({"--env", "test", "ksef-authorize", " \n\t "});
    EXPECT_EQ(blank.status, 1);
    EXPECT_EQ(stdout_json(blank)["error"], "Token nie może być pusty.");
    // Equal ciphertext shows that the row still holds the second token exactly as it was saved.
    EXPECT_EQ(stored(company_).encrypted, previous);
}

// The argument text of a running child of this process whose arguments hold `word`.
std::optional<std::string> child_arguments_with(std::string_view word) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        // Process folders in /proc have purely numeric names; everything else there is skipped.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process may end between the listing and this read. The line then stays empty, no
        // parenthesis is found and the entry is skipped.
        std::getline(stat, line);
        // The process name stands in parentheses and may itself hold spaces or parentheses, so the
        // fields are counted from the last one. From "42 (a) b) S 7 ..." the text after close + 2
        // is "S 7 ...", giving state S and parent 7.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        if (parent != ::getpid()) continue;
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        // The arguments are separated by NUL bytes. The string keeps them, so the search covers
        // all arguments and not just the first.
        std::string args((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (args.find(word) != std::string::npos) return args;
    }
    return std::nullopt;
}

TEST_F(KsefAuthorize, ATokenGivenAsAnArgumentLeavesTheProcessListOnceParsed) {
    const std::string token = "tok-z-argumentu-789";
    // The write waits for this transaction, so the process is seen while it runs.
    SQLite::Database holder(db::db_path_for_env(machine_.data_dir(), records::KsefEnvironment::test).string(),
                            SQLite::OPEN_READWRITE);
    holder.exec("BEGIN EXCLUSIVE");
    // The command runs on another thread because this one has to poll /proc while the child is
    // still waiting for the lock.
    auto finished = std::async(std::launch::async, [&] { return machine_.run({"--env", "test", "ksef-authorize", token}); });
    std::optional<std::string> seen;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
         std::chrono::steady_clock::now() < deadline;) {
        // The search goes by the command name, since the token is what should vanish. Early rounds
        // may still see it; the loop ends at the first view without it, or after 8 seconds with
        // the last view kept for the check below.
        seen = child_arguments_with("ksef-authorize");
        if (seen && seen->find(token) == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The lock has to go before get(): otherwise the child would wait for the database while this
    // thread waits for the child.
    holder.exec("ROLLBACK");
    const auto result = finished.get();
    ASSERT_TRUE(seen) << "the command was never seen running";
    EXPECT_EQ(seen->find(token), std::string::npos) << *seen;
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(plain(stored(company_)), token);
}

TEST_F(KsefAuthorize, AgentCallsAndRefusals) {
    const Entry* tool = nullptr;
    for (const Entry* e : all())
        if (e->name() == "ksef_authorize") tool = e;
    ASSERT_NE(tool, nullptr);
    const auto definition = tool->mcp_tool();
    EXPECT_EQ(definition["inputSchema"]["required"], nlohmann::json::array({"token"}));
    EXPECT_EQ(definition["annotations"],
              (nlohmann::json{{"readOnlyHint", false}, {"destructiveHint", true}, {"idempotentHint", true}}));

    nbp::NbpRates nbp{nbp::NbpSettings{.base_address = std::nullopt}};
    const auto data_dir = machine_.data_dir();
    // Runs the two steps of an agent call, preparing and then executing, and folds a failure of
    // either into one result, so the tests need not know which step refused.
    auto call = [&](records::KsefEnvironment env, std::int64_t company, const nlohmann::json& args) {
        Ctx ctx{.data_dir = data_dir, .company_id = company, .pool = machine_.pool(env), .nbp = nbp, .env = env,
                .via_mcp = true};
        auto prepared = tool->prepare_mcp(ctx, args);
        if (!prepared) return util::Result<nlohmann::json>(std::unexpected(prepared.error().message));
        return (*prepared)();
    };

    auto saved = call(records::KsefEnvironment::test, company_, {{"token", "agent-tok\n"}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["environment"], "test");
    EXPECT_EQ(plain(stored(company_)), "agent-tok");
    // A company id with no configuration row in this database changes nothing.
    EXPECT_EQ(call(records::KsefEnvironment::test, 999, {{"token", "x"}}),
              std::unexpected(std::string("Nie znaleziono konfiguracji firmy — token nie został zapisany.")));

    // Capturing starts before the first production call, so both the refused and the accepted one
    // are covered by the search at the end.
    LogCapture logs;
    auto& production_pool = machine_.pool(records::KsefEnvironment::production);
    auto production = call(records::KsefEnvironment::production, production_company_, {{"token", "prod-tok"}});
    ASSERT_FALSE(production);
    // This refusal's error text is itself JSON, and its code is what identifies the reason.
    EXPECT_EQ(nlohmann::json::parse(production.error())["code"], "PRODUCTION_WRITES_DISABLED") << production.error();
    EXPECT_EQ(stored(production_company_, records::KsefEnvironment::production).encrypted, "");

    // The permission is written to the production database, after the refusal was checked, so the
    // setting is the difference between the two calls.
    ASSERT_TRUE(db::set_pref_string(production_pool, db::pref_keys::mcp_production_writes_enabled, "true"));
    production = call(records::KsefEnvironment::production, production_company_, {{"token", " prod-tok "}});
    ASSERT_TRUE(production) << production.error();
    EXPECT_EQ(*production,
              (nlohmann::json{{"environment", "production"}, {"message", "Token KSeF zapisany"}, {"status", "saved"}}));
    EXPECT_EQ(plain(stored(production_company_, records::KsefEnvironment::production)), "prod-tok");
    // Without this check the loop below would pass on an empty capture and prove nothing.
    EXPECT_FALSE(logs.lines().empty());
    for (const LogLine& line : logs.lines()) EXPECT_EQ(line.message.find("prod-tok"), std::string::npos) << line.message;
}

}  // namespace
}  // namespace fakton::test
