// What the manual page (packaging/fakton-cli.1) promises, against the program: each exit code
// with where its report goes, and which log lines reach the terminal.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/lock.hpp"
#include "scripted_daemon.hpp"
#include "support/temp_dir.hpp"

namespace fakton::test {
namespace {

class ManualPage : public ScriptedDaemonTest {
protected:
    ProcessResult cli(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                      std::string stdin_text = {}) const {
        return machine_.run(CliRun{.args = std::move(args), .stdin_text = std::move(stdin_text), .extra_env = std::move(env)});
    }
};

// KOD WYJŚCIA: 0 done (a queue handed to the daemon, the status of whatever daemon runs); 1 with
// {"error"} on standard output; 2 bad arguments; 3 part of the work failed, the reasons on
// standard error; 4 no daemon, or for sync and send one of another environment named in the
// sentence; 5 serve against a data folder another daemon holds.
TEST_F(ManualPage, EachExitCodeIsWhatThePageSays) {
    register_daemon();
    (void)machine_.add_company("Firma", records::KsefEnvironment::demo);
    daemon_.answer("POST", "/data-changed", {202, R"({"accepted":true})"});
    set_status(invoice_, "ready_to_send");
    daemon_.answer("POST", "/send-now", {200, R"({"ksef_status":"rejected","error":"Błędny NIP nabywcy"})"});
    enum class Out { data, error, none };
    struct Case {
        const char* promise;
        std::vector<std::string> args;
        int status;
        Out out;
        std::string said;  // in the error text (Out::error), else on standard error
    };
    const Case cases[] = {
        {"0: done", {"--env", "test", "list-contractors"}, 0, Out::data, ""},
        {"1: an error object on standard output", {"--env", "test", "get-contractor", "987654"}, 1, Out::error, ""},
        {"1 under mcp: the sentence on standard error", {"--env", "production", "mcp"}, 1, Out::none,
         "Baza danych nie istnieje"},
        {"2: bad arguments", {"--env", "nowhere", "list-contractors"}, 2, Out::none, ""},
        {"3: a document KSeF rejected", {"--env", "test", "send", "--invoice-id", std::to_string(invoice_)}, 3,
         Out::data, "KSeF nie przyjął faktury: Błędny NIP nabywcy"},
        {"0: the queue handed to the daemon", {"--env", "test", "send"}, 0, Out::data, ""},
        {"0: the status of the environment's daemon", {"--env", "test", "daemon", "status"}, 0, Out::data, ""},
        {"0: the status of another environment's daemon", {"--env", "production", "daemon", "status"}, 0, Out::data,
         ""},
        {"4: sync against a daemon of another environment", {"--env", "demo", "sync"}, 4, Out::error,
         "Demon działa w środowisku test, a komenda używa demo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.promise);
        const auto result = cli(c.args);
        ASSERT_EQ(result.status, c.status) << result.out << result.err;
        switch (c.out) {
            case Out::data: EXPECT_TRUE(stdout_json(result).contains("data")) << result.out; break;
            case Out::error: {
                const auto error = stdout_json(result);
                ASSERT_TRUE(error.contains("error") && error["error"].is_string()) << result.out;
                EXPECT_NE(error["error"].get<std::string>().find(c.said), std::string::npos) << result.out;
                break;
            }
            case Out::none: EXPECT_EQ(result.out, ""); break;
        }
        if (c.out != Out::error && !c.said.empty()) {
            EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
        } else if (c.status == 2) {
            EXPECT_NE(result.err, "");
        } else {
            // No log line on the terminal by default: what a command writes there is its own.
            EXPECT_EQ(result.err, "") << result.err;
        }
    }
    // Whatever environment the command names, the status is the running daemon's own.
    for (const char* env : {"test", "production"}) {
        const auto status = stdout_json(cli({"--env", env, "daemon", "status"}))["data"];
        EXPECT_EQ(status["running"], true);
        EXPECT_EQ(status["environment"], "test");
    }

    // No daemon at all: 4 with its answer printed, for status, sync and send alike.
    std::filesystem::remove(daemon_link::info_path(machine_.data_dir()));
    const auto absent = cli({"--env", "test", "daemon", "status"});
    EXPECT_EQ(absent.status, 4);
    EXPECT_EQ(stdout_json(absent), (nlohmann::json{{"data", {{"running", false}}}}));
    for (const char* command : {"sync", "send"}) {
        SCOPED_TRACE(command);
        const auto refused = cli({"--env", "test", command});
        EXPECT_EQ(refused.status, 4) << refused.out;
        EXPECT_TRUE(stdout_json(refused).contains("error")) << refused.out;
    }

    // 5: another daemon holds the data folder.
    auto held = daemon::DaemonLock::acquire(machine_.data_dir(), "1");
    ASSERT_TRUE(held.has_value());
    const auto second = cli({"--env", "test", "serve"});
    EXPECT_EQ(second.status, 5) << second.out << second.err;
    EXPECT_TRUE(stdout_json(second).contains("error")) << second.out;
}

// OPIS and FAKTON_LOG: log lines, errors too, go to the log file; the terminal shows them only
// with --verbose or a FAKTON_LOG that names a level.
TEST_F(ManualPage, LogLinesReachTheTerminalOnlyWhenAskedFor) {
    const auto log_file = machine_.data_dir() / "logs" / "fakton-cli.log";
    const std::string logged = "Using fallback salt";  // a warning of the key's fallback
    struct Case {
        const char* promise;
        bool verbose;
        std::map<std::string, std::string> env;
        bool on_terminal;
    };
    const Case cases[] = {
        {"default: none on the terminal", false, {}, false},
        {"--verbose", true, {}, true},
        {"FAKTON_LOG=warn", false, {{"FAKTON_LOG", "warn"}}, true},
        {"FAKTON_LOG=error: the level named, no lower", false, {{"FAKTON_LOG", "error"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.promise);
        std::filesystem::remove(log_file);
        auto env = c.env;
        env["FAKTON_MACHINE_ID_FILE"] = "/dev/zero";
        std::vector<std::string> args{"--env", "test", "ksef-authorize", "-"};
        if (c.verbose) args.insert(args.begin(), "--verbose");
        const auto result = cli(args, env, "tok-123\n");
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err.find(logged) != std::string::npos, c.on_terminal) << result.err;
        if (!c.on_terminal) {
            EXPECT_EQ(result.err, "");
        }
        if (c.env.empty() || c.verbose) {
            EXPECT_NE(read_text(log_file).find(logged), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace fakton::test
