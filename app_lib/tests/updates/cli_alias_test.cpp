// The command-line alias in a temporary home: status, install as a link (a copy under an
// AppImage), refresh of an older alias, removal, the version a program reports, and the search
// for a program installed by other means.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>

#include "commands/cli.hpp"
#include "minisign_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fakton::commands::cli {
namespace {

namespace fs = std::filesystem;
// Installs, queries, refreshes and removes the `fakton` alias inside a temporary home, with shell
// stubs that print a version in place of the real program. The fixture points HOME at that home,
// PATH at nothing and clears APPIMAGE, so what is installed on the machine cannot affect a result;
// a test that needs other values overrides them for a scope. Calls go through the functions that
// take a host description, or straight to the helpers beneath them, and results are read back from
// the file system, the status and the log.
constexpr const char* kTarget = "app_lib::commands::cli";

// Creates the parent folders too, so a stub can be placed at the alias path before anything was
// installed. Writing follows an existing link, so a linked alias has to be removed first.
void stub(const fs::path& path, const std::string& script) {
    fs::create_directories(path.parent_path());
    test::write_file(path, "#!/bin/sh\n" + script + "\n");
    ::chmod(path.c_str(), 0755);
}

std::string reported(const std::string& version) { return "echo 'fakton " + version + "'"; }

class CliAliasTest : public ::testing::Test {
protected:
    void SetUp() override { stub(shipped, reported("1.2.3")); }

    // The fakton-app file named here is never created; it serves to locate the shipped fakton-cli
    // in the same folder.
    [[nodiscard]] CliHost host() const {
        return CliHost{.executable = app / "fakton-app", .user_database_home = dir / "db-home"};
    }
    [[nodiscard]] std::string status_json() const {
        auto status = cli_get_status(host());
        EXPECT_TRUE(status) << status.error();
        return status ? records::write_json_compact(*status) : std::string();
    }

    test::TempDir dir;
    fs::path home = dir / "home";
    fs::path app = dir / "app";
    fs::path shipped = app / "fakton-cli";
    fs::path alias = home / ".local" / "bin" / "fakton";
    // Members are initialised in declaration order, so the paths must come before the variables
    // that use them.
    test::ScopedEnv home_env{"HOME", home.c_str()};
    // Stubs still run with this PATH, because their interpreter is given by full path and echo is
    // built into the shell. Other tools need a full path, as /bin/sleep below.
    test::ScopedEnv path_env{"PATH", "/nowhere"};
    test::ScopedEnv appimage_env{"APPIMAGE", nullptr};
};

TEST_F(CliAliasTest, InstallLinksTheShippedProgramAndUninstallRemovesIt) {
    EXPECT_EQ(status_json(),
              R"({"bundled_path":")" + shipped.string() +
                  R"(","installed_path":null,"external_path":null,"version":null,"bundled_version":"1.2.3",)"
                  R"("update_available":false,"packaged":false})");
    // The second round finds the alias in place, or already gone in the removal loop further down,
    // and must succeed with the same result.
    for (int round = 0; round < 2; ++round) {
        auto status = cli_install(host());
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->installed_path, alias.string());
        EXPECT_EQ(status->version, "1.2.3");
        EXPECT_FALSE(status->update_available);
        EXPECT_TRUE(fs::is_symlink(alias));
        EXPECT_EQ(fs::read_symlink(alias), shipped);
    }
    for (int round = 0; round < 2; ++round) {
        auto status = cli_uninstall(host());
        ASSERT_TRUE(status) << status.error();
        EXPECT_FALSE(status->installed_path);
        // symlink_status looks at the link itself; plain exists() would also say no for a link
        // left behind with a missing target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(alias)));
    }
    EXPECT_TRUE(fs::exists(shipped));
}

TEST_F(CliAliasTest, WithoutAShippedProgramNothingIsInstalled) {
    fs::remove(shipped);
    auto refused = cli_install(host());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "CLI nie jest dołączone do aplikacji");
    // The refusal comes before any change: not even ~/.local/bin is created.
    EXPECT_FALSE(fs::exists(alias.parent_path()));
}

TEST_F(CliAliasTest, AnOlderAliasIsOfferedAndRefreshedAtStart) {
    stub(alias, reported("1.0.0"));
    auto status = cli_get_status(host());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->version, "1.0.0");
    EXPECT_TRUE(status->update_available);
    EXPECT_FALSE(status->external_path);

    test::LogCapture logs;
    auto_update_cli(host());
    EXPECT_TRUE(logs.contains(kTarget, "Auto-updating CLI: 1.0.0 → 1.2.3"));
    EXPECT_TRUE(fs::is_symlink(alias));
    EXPECT_EQ(cli_get_status(host())->version, "1.2.3");

    // A newer alias is left alone.
    fs::remove(alias);
    stub(alias, reported("2.0.0"));
    auto_update_cli(host());
    EXPECT_FALSE(fs::is_symlink(alias));
}

TEST_F(CliAliasTest, UnderAnAppImageTheAliasIsAnExecutableCopy) {
    // An AppImage is mounted for as long as it runs, so a link into it would dangle afterwards;
    // the alias has to be a copy. The source is set to 0644 first, so the 0755 expected below
    // proves that the install sets the mode itself instead of taking it over.
    test::ScopedEnv appimage("APPIMAGE", (dir / "Fakton.AppImage").c_str());
    ::chmod(shipped.c_str(), 0644);
    ASSERT_TRUE(do_install(shipped));
    EXPECT_FALSE(fs::is_symlink(alias));
    EXPECT_EQ(test::read_text(alias), test::read_text(shipped));
    struct stat info {};
    ASSERT_EQ(::stat(alias.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(CliAliasTest, ADanglingLinkCountsAsNoAliasAndIsReplacedOrRemoved) {
    fs::create_directories(alias.parent_path());
    fs::create_symlink(dir / "gone", alias);
    EXPECT_FALSE(cli_present(false, alias));
    EXPECT_TRUE(cli_present(true, alias));
    EXPECT_FALSE(cli_get_status(host())->installed_path);
    // A new link cannot be created where one exists, even a dangling one, so the install has to
    // clear the old link although the status reports no alias.
    ASSERT_TRUE(do_install(shipped));
    EXPECT_EQ(fs::read_symlink(alias), shipped);

    fs::remove(alias);
    fs::create_symlink(dir / "gone", alias);
    test::LogCapture logs;
    ASSERT_TRUE(uninstall_at(false, alias));
    EXPECT_FALSE(fs::exists(fs::symlink_status(alias)));
    EXPECT_TRUE(logs.contains(kTarget, "CLI usunięte z "));
}

TEST_F(CliAliasTest, TheVersionIsWhatTheProgramPrints) {
    struct Case {
        const char* script;
        std::optional<std::string> version;
    };
    // A leading "fakton " is dropped and surrounding white space trimmed; a lone "fakton" has
    // nothing to drop and stays. A non-zero exit or death by a signal gives no version, even when
    // the output looked right.
    const std::vector<Case> cases{
        {"echo 'fakton 1.2.3'", "1.2.3"}, {"printf '  1.2.3\\n\\n'", "1.2.3"},
        {"echo fakton", "fakton"},        {"echo 'fakton 1.2.3'; exit 3", std::nullopt},
        {"kill -9 $$", std::nullopt},     {"echo 'fakton 0.19.1'", "0.19.1"},
    };
    for (const auto& c : cases) {
        stub(dir / "probe", c.script);
        EXPECT_EQ(get_cli_version((dir / "probe").string()), c.version) << c.script;
    }
    EXPECT_FALSE(get_cli_version((dir / "missing").string()));

    // A program that does not answer is killed at the limit, also one that closed its outputs.
    for (const char* sleeper : {"exec /bin/sleep 60", "exec >/dev/null 2>&1; exec /bin/sleep 60"}) {
        // The second sleeper closes its outputs, so a reader sees the end of the output at once;
        // the time limit must then also cover the wait for the exit.
        SCOPED_TRACE(sleeper);
        const fs::path pid_file = dir / "slow.pid";
        // exec replaces the shell with sleep under the same pid, so the number written to the file
        // is that of the process to be killed.
        stub(dir / "slow", "echo $$ > '" + pid_file.string() + "'; " + sleeper);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(get_cli_version((dir / "slow").string()));
        const auto waited = std::chrono::steady_clock::now() - start;
        // A little under five seconds, to leave room for timer rounding.
        EXPECT_GE(waited, std::chrono::milliseconds(4900));
        EXPECT_LT(waited, std::chrono::seconds(10));
        const pid_t pid = std::stoi(test::read_text(pid_file));
        // Signal 0 delivers nothing and just tests whether the pid exists. A killed child that
        // nobody has waited for still exists as a zombie, so this demands that it was reaped as
        // well.
        EXPECT_NE(::kill(pid, 0), 0) << "the version query left its child running";
    }
}

TEST(CliVersionOrder, NumbersCompareByPosition) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // Positions compare as numbers, so 10 beats 9, and a missing position equals 0, so 1.2 and
    // 1.2.0 are level. The piece "3-beta" does not count as 3, otherwise 1.2.3-beta would be newer
    // than 1.2.2.
    for (const Case& c : {Case{"1.10.0", "1.9.9", true}, Case{"1.2", "1.2.0", false}, Case{"1.2.1", "1.2", true},
                          Case{"1.2.3-beta", "1.2.2", false}, Case{"1.2.3", "1.2.3", false}, Case{"2", "10", false}})
        EXPECT_EQ(is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST_F(CliAliasTest, AProgramInstalledByOtherMeansIsFoundOnTheSearchPath) {
    const fs::path plain = dir / "plain";
    const fs::path tools = dir / "tools";
    fs::create_directories(plain);
    test::write_file(plain / "fakton", "not executable");
    stub(tools / "fakton-cli", reported("0.9.0"));
    {
        // The search has to get past a relative entry, an empty one and a folder whose `fakton` is
        // not executable before it reaches tools.
        const std::string search = "relative/bin::" + plain.string() + ":" + tools.string();
        test::ScopedEnv path("PATH", search.c_str());
        EXPECT_EQ(detect_external(host(), shipped.string()), (tools / "fakton-cli").string());
        // The user database's home comes first.
        stub(dir / "db-home" / ".local" / "bin" / "fakton", reported("0.8.0"));
        EXPECT_EQ(cli_get_status(host())->external_path, (dir / "db-home" / ".local" / "bin" / "fakton").string());
    }
    {
        // The desktop's own folder on PATH: its fakton-cli is the shipped one, not another.
        fs::remove_all(dir / "db-home");
        const std::string search = app.string();
        test::ScopedEnv path("PATH", search.c_str());
        EXPECT_FALSE(cli_get_status(host())->external_path);
    }
    {
        // A system folder linking the shipped CLI, as an installed package does, holds no other
        // CLI; a link there to another program does.
        const fs::path system_bin = dir / "usr-bin";
        fs::create_directories(system_bin);
        // Its target is the shipped program, so comparing the path as found would wrongly report
        // another CLI; the link has to be resolved.
        fs::create_symlink(shipped, system_bin / "fakton-cli");
        const std::string search = system_bin.string();
        test::ScopedEnv path("PATH", search.c_str());
        EXPECT_FALSE(cli_get_status(host())->external_path);
        fs::create_symlink(tools / "fakton-cli", system_bin / "fakton");
        // The path reported is that of the link, not of the program it leads to.
        EXPECT_EQ(cli_get_status(host())->external_path, (system_bin / "fakton").string());
    }
}

}  // namespace
}  // namespace fakton::commands::cli
