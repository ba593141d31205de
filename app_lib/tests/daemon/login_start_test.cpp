// The login-start unit: its text and how it reads back, its state, and every systemctl call
// it makes, against a fake systemctl on PATH that answers what the test planned and records
// each call.

#include "daemon/login_start.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon/always.hpp"
#include "daemon_link/lifecycle.hpp"
#include "records/json_record.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fakton::daemon::login_start {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = Refusal::Kind;

// The stream is a temporary that closes at the end of its statement, so the content is on disk
// before chmod and before a script is run. The chmod sets the mode whatever the umask is.
void write(const fs::path& path, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// The expected unit is spelled out here instead of being taken from render, so a change in its
// wording fails the test. The argument must already be quoted and escaped as the unit should hold
// it.
std::string unit_for(const std::string& exec_start) {
    return "[Unit]\nDescription=Fakton - praca w tle (synchronizacja z KSeF)\nStartLimitIntervalSec=600\n"
           "StartLimitBurst=5\n\n[Service]\nExecStart=" +
           exec_start +
           " serve\nRestart=on-failure\nRestartSec=5\n# 5: demon już działa (np. pod aplikacją)\n"
           "RestartPreventExitStatus=5\n\n[Install]\nWantedBy=default.target\n";
}

TEST(LoginStartText, TheUnitQuotesThePathAndReadsItBack) {
    // The path gathers characters that are legal but awkward in a unit: a space, a percent sign
    // and dollar signs. Only the percent sign changes, 100% becoming 100%%, because systemd reads
    // a single one as the start of a specifier. Parsing has to halve it again.
    const fs::path path = "/home/ala/Moje Programy/100%/$HOME/a$$b/fakton";
    const std::string text = render(Platform::linux, path);
    EXPECT_EQ(text, unit_for("\"/home/ala/Moje Programy/100%%/$HOME/a$$b/fakton\""));
    EXPECT_EQ(parse_cli_path(text), path.string());
    // A quote and a backslash are escaped (such a path is refused before it is written).
    EXPECT_EQ(parse_cli_path(render(Platform::linux, "/a \"b\"\\c")), "/a \"b\"\\c");

    // The platform is an argument, so the macOS and Windows forms are checked on whatever system
    // runs the test. In the plist &, < and > become entities, while the double quote may stand as
    // it is in element text.
    const std::string plist = render(Platform::macos, "/Apps/A&B <x>\"/fakton");
    EXPECT_NE(plist.find("    <string>/Apps/A&amp;B &lt;x&gt;\"/fakton</string>\n    <string>serve</string>\n"),
              std::string::npos);
    EXPECT_TRUE(
        plist.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD "
                          "PLIST 1.0//EN\""));
    EXPECT_NE(plist.find("  <string>pl.quell.fakton.daemon</string>\n"), std::string::npos);
    EXPECT_TRUE(plist.ends_with(
        "  <integer>60</integer>\n  <key>ProcessType</key>\n  <string>Background</string>\n</dict>\n</plist>\n"));
    EXPECT_EQ(render(Platform::windows, "C:\\Fakton\\fakton.exe"),
              "conhost.exe --headless \"C:\\Fakton\\fakton.exe\" serve");
}

TEST(LoginStartText, OnlyTheFirstExecStartLineCounts) {
    struct Case {
        const char* text;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"[Service]\r\n   ExecStart=\"/opt/fakton\" serve\r\n", "/opt/fakton"},
        {"ExecStart=/opt/fakton serve\nExecStart=\"/opt/other\" serve\n", std::nullopt},
        {"ExecStart=\"\nExecStart=\"/opt/other\"\n", std::nullopt},
        {"ExecStart=\"/opt/fak\\\"ton\\\\x\" serve", "/opt/fak\"ton\\x"},
        {"ExecStart=\"/opt/100%%\" serve", "/opt/100%"},
        {"ExecStart=\"/opt/fakton\\", std::nullopt},
        {"ExecStart=\"/opt/fakton serve", std::nullopt},
        {"ExecStart=\n", std::nullopt},
        {"# ExecStart=\"/x\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_cli_path(c.text), c.path) << c.text;
}

// A home folder, and a systemctl that answers from files: for `systemctl --user VERB …` it
// prints VERB.out and VERB.err, sleeps VERB.sleep seconds and exits with VERB.code (0).
class LoginStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The script logs its arguments first, so a call that later fails, sleeps or is killed is
        // still recorded. $1 is --user, which is why the verb is $2. Output is printed before the
        // sleep and the kill, so a killed call can still leave text on standard error. The exec
        // makes the sleeper the very process the caller started, so stopping that process leaves
        // no child behind.
        write(fake / "systemctl",
              "#!/bin/sh\necho \"$*\" >> '" + (fake / "calls").string() + "'\nverb=$2\nd='" + fake.string() +
                  "'\n[ -e \"$d/$verb.out\" ] && cat \"$d/$verb.out\"\n[ -e \"$d/$verb.err\" ] && cat \"$d/$verb.err\" "
                  ">&2\n"
                  "[ -e \"$d/$verb.sleep\" ] && exec sleep \"$(cat \"$d/$verb.sleep\")\"\n"
                  "[ -e \"$d/$verb.kill\" ] && kill -9 $$\nexit \"$(cat \"$d/$verb.code\" 2>/dev/null || echo 0)\"\n",
              0755);
        // Only the path is set here. Nothing exists at it until a test creates a file or a link.
        cli = home.path() / ".local" / "bin" / "fakton";
    }
    // A plan stays in force for later calls of that verb until it is overwritten or its file is
    // removed. For "kill" the file's presence is enough, so its value may be empty.
    void plan(const std::string& verb, const std::string& suffix, const std::string& value) {
        write(fake / (verb + "." + suffix), value);
    }
    // One entry per call, oldest first. Before the first call there is no file and the list is
    // empty, which is how tests show that systemctl was not asked.
    [[nodiscard]] std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(fake / "calls");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    [[nodiscard]] fs::path unit() const { return entry_file(home.path()); }

    // The order of these members matters: fake and HOME are built from home, and PATH from search.
    // Destruction runs the other way, so the environment is put back before the folder goes.
    test::TempDir home;
    fs::path fake = home.path() / "fake-bin";
    fs::path cli;
    test::ScopedEnv home_env{"HOME", home.path().c_str()};
    // The fake folder comes first to hide a real systemctl; the system folders stay because the
    // script needs cat and sleep.
    std::string search = fake.string() + ":/usr/bin:/bin";
    test::ScopedEnv path_env{"PATH", search.c_str()};
    test::LogCapture log;
};

TEST_F(LoginStartTest, StatusComparesTheInstalledUnitWithTodaysText) {
    auto none = status();
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(unit(), home.path() / ".config/systemd/user/fakton-daemon.service");
    // The compact text is compared, so the order of the fields counts too. up_to_date is not among
    // them and is checked on the struct alone.
    EXPECT_EQ(records::write_json_compact(*none), nlohmann::ordered_json({{"installed", false},
                                                                          {"location", unit().string()},
                                                                          {"cli_path", nullptr},
                                                                          {"expected_cli_path", cli.string()},
                                                                          {"path_matches", false}})
                                                      .dump());
    EXPECT_FALSE(none->up_to_date);

    // Exactly today's text at the expected path makes all three flags true.
    write(unit(), render(Platform::linux, cli));
    auto current = status();
    ASSERT_TRUE(current);
    EXPECT_TRUE(current->installed && current->path_matches && current->up_to_date);
    EXPECT_EQ(current->cli_path, cli.string());

    // The unit now names another path and has an extra line. It still counts as installed and its
    // path is still reported, but neither of the other flags may hold.
    write(unit(), render(Platform::linux, "/opt/old/fakton") + "# edited\n");
    current = status();
    EXPECT_TRUE(current->installed);
    EXPECT_FALSE(current->path_matches || current->up_to_date);
    EXPECT_EQ(current->cli_path, "/opt/old/fakton");

    // The byte 0xff cannot occur in UTF-8. Such a unit gives an error naming the file, not a
    // status of "not installed".
    write(unit(), "ExecStart=\"/opt/\xff\" serve\n");
    EXPECT_EQ(status().error(), "Nie można odczytać " + unit().string() + ": plik nie jest poprawnym tekstem UTF-8");
    // Status is worked out from files alone, so it gives its answer even where systemctl would
    // not.
    EXPECT_TRUE(calls().empty());
}

TEST_F(LoginStartTest, InstallWritesTheUnitAndEnablesIt) {
    ASSERT_TRUE(install(cli));
    EXPECT_EQ(test::read_text(unit()), render(Platform::linux, cli));
    // The reload has to come before enable, or systemd would not know the unit just written.
    // reset-failed clears the count of earlier starts, which could otherwise hold the new one back
    // under the unit's StartLimitBurst.
    EXPECT_EQ(calls(), (std::vector<std::string>{"--user daemon-reload", "--user reset-failed fakton-daemon.service",
                                                 "--user enable --now fakton-daemon.service"}));
    // Refresh rewrites the unit and reloads, but neither enables nor starts it: one call on top of
    // the three from install makes 4.
    ASSERT_TRUE(refresh("/opt/fakton"));
    EXPECT_EQ(parse_cli_path(test::read_text(unit())), "/opt/fakton");
    EXPECT_EQ(calls().back(), "--user daemon-reload");
    EXPECT_EQ(calls().size(), 4U);
}

TEST_F(LoginStartTest, AFailedEnableLeavesNoUnitBehind) {
    // An earlier unit is in place, so the test also shows that a failed install removes it and
    // does not bring the old text back.
    write(unit(), render(Platform::linux, "/opt/earlier"));
    plan("enable", "code", "1");
    plan("enable", "err", "  Failed to enable unit: Unit file is masked.\n");
    auto done = install(cli);
    ASSERT_FALSE(done);
    // The message carries systemctl's standard error with the surrounding spaces and newline
    // trimmed.
    EXPECT_EQ(done.error(),
              "systemctl --user enable zakończył się kodem 1: Failed to enable unit: Unit file is masked.");
    EXPECT_FALSE(fs::exists(unit()));
    // The last two calls are the undo: disable, then a reload so that systemd forgets the unit.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"--user daemon-reload", "--user reset-failed fakton-daemon.service",
                                        "--user enable --now fakton-daemon.service",
                                        "--user disable --now fakton-daemon.service", "--user daemon-reload"}));
}

TEST_F(LoginStartTest, APathSystemdCouldNotRunIsRefusedBeforeAnythingIsWritten) {
    for (const char* bad : {"/opt/a\"b/fakton", "/opt/a\\b/fakton", "/opt/a\nb/fakton", "/opt/a\tb"}) {
        SCOPED_TRACE(bad);
        auto done = install(bad);
        ASSERT_FALSE(done);
        // Only the start is compared, since the four paths differ after "/opt/a".
        EXPECT_TRUE(
            done.error().starts_with("Nie mogę włączyć startu po zalogowaniu: nie można ustalić, gdzie leży CLI: "
                                     "ścieżka /opt/a"))
            << done.error();
        // Refresh writes a unit as well, so it has to refuse the same paths.
        EXPECT_FALSE(refresh(bad));
        EXPECT_FALSE(fs::exists(unit()));
    }
    EXPECT_TRUE(calls().empty());
    // Spaces, percent signs and dollar signs can be written into the unit, so no problem is
    // reported for them.
    EXPECT_FALSE(unit_path_problem("/home/ala/Moje Programy/100%/$x/fakton"));
}

TEST_F(LoginStartTest, RemoveDisablesOnlyAnInstalledUnit) {
    // With no unit there is nothing to disable, yet removal succeeds and still reloads.
    ASSERT_TRUE(remove());
    EXPECT_EQ(calls(), std::vector<std::string>{"--user daemon-reload"});

    write(unit(), render(Platform::linux, cli));
    plan("disable", "code", "4");
    plan("disable", "err", "no bus");
    // When disable fails, the unit file is kept, so the job systemd may still have enabled does
    // not lose its file and removal can be tried again.
    EXPECT_EQ(remove().error(), "systemctl --user disable zakończył się kodem 4: no bus");
    EXPECT_TRUE(fs::exists(unit()));

    // Without its code file the verb exits with 0 again. The planned "no bus" is still printed,
    // but text on standard error alone is no failure.
    fs::remove(fake / "disable.code");
    plan("daemon-reload", "code", "1");
    // By now the unit is gone, so a failed reload is only logged and removal still counts as done.
    EXPECT_TRUE(remove());
    EXPECT_FALSE(fs::exists(unit()));
    EXPECT_TRUE(log.contains(std::string(kLogTarget), "systemctl --user daemon-reload zakończył się kodem 1"));
}

TEST_F(LoginStartTest, TheJobsStateIsWhatSystemdReports) {
    struct Running {
        const char* out;
        std::optional<bool> running;
    };
    // The exit code is 3 in each case, even for "active", so the answer must come from the printed
    // word. Only "active" means running; "activating" does not yet. Blank output is an error that
    // quotes standard error.
    for (const Running& c : {Running{"active\n", true}, Running{"inactive\n", false}, Running{"failed", false},
                             Running{"activating\n", false}, Running{" \n", std::nullopt}}) {
        plan("is-active", "out", c.out);
        plan("is-active", "code", "3");
        plan("is-active", "err", "brak\n");
        auto running = job_running();
        if (c.running) {
            EXPECT_EQ(running, *c.running) << c.out;
        } else {
            EXPECT_EQ(running.error(), "systemctl --user is-active nie podał stanu: brak") << c.out;
        }
    }
    struct State {
        const char* out;
        std::optional<std::int32_t> exit_status;
        std::optional<std::uint32_t> main_pid;
    };
    // An exit status is reported only with ExecMainCode=1, so the 9 beside code 2 is dropped. The
    // first of two equal keys wins and a leading plus is accepted: +7 then 8 gives 7. MainPID=0
    // means no process. Values that do not parse or do not fit are left empty without failing the
    // call: 2147483648 is one above the signed 32-bit maximum, while 4294967295 just fits the
    // unsigned PID.
    for (const State& c : {State{"ExecMainCode=1\nExecMainStatus=5\nMainPID=0\n", 5, std::nullopt},
                           State{"MainPID=4242\nExecMainCode=2\nExecMainStatus=9\n", std::nullopt, 4242},
                           State{"ExecMainCode=1\nExecMainStatus=+7\nExecMainStatus=8\nMainPID=+12\n", 7, 12},
                           State{"ExecMainCode=1\nExecMainStatus=x\nMainPID=-1\n", std::nullopt, std::nullopt},
                           State{"ExecMainCode=1\nExecMainStatus=2147483648\n", std::nullopt, std::nullopt},
                           State{"ExecMainCode=1\nExecMainStatus=-3\nMainPID=4294967295\n", -3, 4294967295U},
                           State{"", std::nullopt, std::nullopt}}) {
        plan("show", "out", c.out);
        auto state = job_state();
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ(state->exit_status, c.exit_status) << c.out;
        EXPECT_EQ(state->main_pid, c.main_pid) << c.out;
    }
    EXPECT_EQ(calls().back(),
              "--user show fakton-daemon.service --property=ExecMainCode --property=ExecMainStatus --property=MainPID");
    plan("show", "code", "1");
    plan("show", "err", "Failed to connect to bus\n");
    EXPECT_EQ(job_state().error(), "systemctl --user show zakończył się kodem 1: Failed to connect to bus");
    // The script now kills itself before reaching its exit line, so the planned code 1 no longer
    // matters and the message speaks of a signal.
    plan("show", "kill", "");
    EXPECT_EQ(job_state().error(), "systemctl --user show został przerwany sygnałem: Failed to connect to bus");
}

TEST_F(LoginStartTest, EveryWayAStartCanFailIsItsOwnSentence) {
    const always::SystemEntry entry;
    ASSERT_TRUE(entry.start());
    // The failed state is cleared before the start, as in install, but nothing is reloaded because
    // the unit has not changed.
    EXPECT_EQ(calls(), (std::vector<std::string>{"--user reset-failed fakton-daemon.service",
                                                 "--user start fakton-daemon.service"}));
    plan("start", "code", "1");
    plan("start", "err", "Job failed.\n");
    EXPECT_EQ(entry.start().error(), "systemctl --user start zakończył się kodem 1: Job failed.");
    plan("start", "kill", "");
    EXPECT_EQ(entry.start().error(), "systemctl --user start został przerwany sygnałem: Job failed.");
    {
        // With no systemctl to be found the program cannot be launched at all, which reads
        // differently from one that ran and failed. The fake is found again once this block ends.
        test::ScopedEnv no_systemctl("PATH", "/nonexistent");
        EXPECT_EQ(entry.start().error(), "Nie udało się uruchomić systemctl --user start: No such file or directory");
        EXPECT_EQ(entry.job_running().error(),
                  "Nie udało się uruchomić systemctl --user is-active: No such file or directory");
    }
    // A manager that does not answer does not hang the caller.
    plan("daemon-reload", "sleep", "20");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(system_systemctl({"daemon-reload"}, "systemctl --user daemon-reload", 1s).error(),
              "systemctl --user daemon-reload nie odpowiedział w ciągu 1 s; przerwano");
    // The limit is 1 s and the fake sleeps for 20 s. A bound of 5 s leaves room for a slow machine
    // and still proves that the sleep was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST_F(LoginStartTest, AnInstalledCliIsCheckedOneLinkDeep) {
    EXPECT_EQ(check_installed_cli_in(cli), (Refusal{Kind::CliMissing, {}}));
    write(home.path() / "app" / "fakton-cli", "#!/bin/sh\n", 0755);
    fs::create_directories(cli.parent_path());
    // A relative target is resolved from the folder of the link: from .local/bin, two steps up is
    // the home folder, then app/fakton-cli.
    fs::create_symlink("../../app/fakton-cli", cli);
    EXPECT_EQ(check_installed_cli_in(cli), std::nullopt);
    fs::remove(home.path() / "app" / "fakton-cli");
    // The refusal gives the link's folder joined with its target as written, so the "../.." stays
    // in the text.
    EXPECT_EQ(check_installed_cli_in(cli),
              (Refusal{Kind::DanglingCli, (cli.parent_path() / "../../app/fakton-cli").string()}));
    // The target exists and is executable here; it is refused for its location alone.
    const fs::path moved = home.path() / "private" / "AppTranslocation" / "X" / "fakton-cli";
    write(moved, "#!/bin/sh\n", 0755);
    fs::remove(cli);
    fs::create_symlink(moved, cli);
    EXPECT_EQ(check_installed_cli_in(cli), (Refusal{Kind::TemporaryLocation, moved.string()}));
    fs::remove(cli);
    // A regular file in place of a link is accepted too.
    write(cli, "plain", 0755);
    EXPECT_EQ(check_installed_cli_in(cli), std::nullopt);
    EXPECT_TRUE(is_temporary_location("/Volumes/Fakton/Fakton.app/x"));
    // The match is case-sensitive.
    EXPECT_FALSE(is_temporary_location("/volumes/x"));
}

TEST_F(LoginStartTest, PreflightReinstallsTheCliFromBesideTheProgramThenAsksTheManager) {
    fs::create_directories(cli.parent_path());
    fs::create_symlink(home.path() / "gone" / "fakton-cli", cli);
    // No fakton-cli lies beside this program, so the dangling link cannot be repaired. Preflight
    // then reports the original refusal and does not go on to ask systemctl.
    const commands::cli::CliHost alone{.executable = home.path() / "lonely" / "fakton-app"};
    write(*alone.executable, "", 0755);
    EXPECT_EQ(preflight(alone).error(), (Refusal{Kind::DanglingCli, (home.path() / "gone" / "fakton-cli").string()}));
    EXPECT_TRUE(calls().empty());

    const commands::cli::CliHost bundle{.executable = home.path() / "bundle" / "fakton-app"};
    write(*bundle.executable, "", 0755);
    write(home.path() / "bundle" / "fakton-cli", "#!/bin/sh\n", 0755);
    auto ready = preflight(bundle);
    ASSERT_TRUE(ready) << ready.error().message();
    // The result is the path of the link, not of its target, even though the link has just been
    // pointed at the bundle.
    EXPECT_EQ(*ready, cli);
    EXPECT_EQ(fs::read_symlink(cli), home.path() / "bundle" / "fakton-cli");
    EXPECT_TRUE(log.contains(std::string(kLogTarget), "Start po zalogowaniu: CLI zainstalowane ponownie (" +
                                                          cli.string() + " -> " +
                                                          (home.path() / "bundle" / "fakton-cli").string() + ")"));
    // show-environment serves as the probe for a working user manager; it changes nothing.
    EXPECT_EQ(calls(), std::vector<std::string>{"--user show-environment"});

    plan("show-environment", "code", "1");
    plan("show-environment", "err", "Failed to connect to bus: No medium found\n");
    // An alias that was in place stays; one this refusal put there goes again.
    EXPECT_EQ(preflight(bundle).error().kind, Kind::NoUserSystemd);
    EXPECT_EQ(fs::read_symlink(cli), home.path() / "bundle" / "fakton-cli");
    // The same refusal, but now starting from a dangling link: preflight repairs it first, then
    // the manager fails, and the new link has to be taken away.
    fs::remove(cli);
    fs::create_symlink(home.path() / "gone" / "fakton-cli", cli);
    const auto refused = preflight(bundle).error();
    // symlink_status looks at the link itself. A plain exists would follow it and also say false
    // for a link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(cli))) << cli;
    EXPECT_EQ(refused, (Refusal{Kind::NoUserSystemd, "Failed to connect to bus: No medium found"}));
    EXPECT_EQ(refused.message(),
              "Nie mogę włączyć startu po zalogowaniu: ten system nie ma usług użytkownika systemd "
              "(Failed to connect to bus: No medium found). Uruchamiaj demona sam: fakton-cli daemon start");
}

TEST_F(LoginStartTest, AHomeSystemdCouldNotNameIsRefused) {
    const fs::path odd = home.path() / "a\"b";
    fs::create_directories(odd);
    // Overrides the fixture's HOME, so the CLI path worked out from it contains a double quote.
    test::ScopedEnv quoted("HOME", odd.c_str());
    const auto refused = preflight(commands::cli::CliHost{}).error();
    EXPECT_EQ(refused.kind, Kind::CliPathUnavailable);
    EXPECT_EQ(refused.message(),
              "Nie mogę włączyć startu po zalogowaniu: nie można ustalić, gdzie leży CLI: ścieżka " +
                  (odd / ".local/bin/fakton").string() +
                  " zawiera cudzysłów, ukośnik wsteczny albo znak sterujący, których wpis systemd nie "
                  "zapisze. Zainstaluj CLI w Ustawieniach aplikacji");
    // The path is checked before the manager is asked.
    EXPECT_TRUE(calls().empty());
}

TEST(LoginStartRefusal, EachRefusalTellsTheUserWhatToDo) {
    const std::string head = "Nie mogę włączyć startu po zalogowaniu: ";
    // One kind gives two sentences, chosen by the path: a disk image under /Volumes here, the
    // temporary copy macOS runs from in the next check.
    EXPECT_EQ(Refusal({Kind::TemporaryLocation, "/Volumes/Fakton/Fakton.app"}).message(),
              head +
                  "Fakton leży na obrazie dysku (/Volumes/Fakton/Fakton.app). Przenieś ją do folderu Programy, otwórz "
                  "stamtąd, zainstaluj CLI w Ustawieniach i spróbuj ponownie");
    EXPECT_EQ(Refusal({Kind::TemporaryLocation, "/private/AppTranslocation/x"}).message(),
              head +
                  "Fakton leży w tymczasowej kopii, którą macOS uruchomił zamiast oryginału (np. z Pobranych) "
                  "(/private/AppTranslocation/x). Przenieś ją do folderu Programy, otwórz stamtąd, zainstaluj CLI w "
                  "Ustawieniach i spróbuj ponownie");
    EXPECT_EQ(Refusal({Kind::DanglingCli, "/x"}).message(),
              head +
                  "zainstalowane CLI wskazuje plik, którego już nie ma (/x). Otwórz Fakton i zainstaluj CLI ponownie w "
                  "Ustawieniach");
    EXPECT_EQ(Refusal({Kind::CliMissing, {}}).message(),
              head + "CLI nie jest zainstalowane. Zainstaluj je w Ustawieniach aplikacji");
    EXPECT_EQ(Refusal({Kind::CliInstallFailed, "brak miejsca"}).message(),
              head +
                  "nie udało się zainstalować CLI: brak miejsca. Sprawdź uprawnienia i wolne miejsce, potem zainstaluj "
                  "CLI w Ustawieniach aplikacji");
}

// The daemon started through the entry: what start_entry makes of a job that did not bring it up.
TEST_F(LoginStartTest, AJobThatEndedIsToldApartByItsExitCode) {
    const always::SystemEntry entry;
    const fs::path data = home.path() / "data";
    fs::create_directories(data);
    // The job is reported as not running for all the cases below, so the outcome depends on what
    // show prints.
    plan("is-active", "out", "inactive\n");
    struct Case {
        const char* show;
        daemon_link::EntryStartError::Kind kind;
        const char* text;
    };
    // Exit code 5 is the one the unit excludes from restarts, for a daemon that is already
    // running, so it becomes LockHeld. Status 9 comes with ExecMainCode=2, so it is not taken as
    // an exit status and falls under JobFailed like exit code 1.
    const Case cases[] = {
        {"ExecMainCode=1\nExecMainStatus=5\n", daemon_link::EntryStartError::Kind::LockHeld,
         "demon ze wpisu startowego nie odpowiedział w 0 s, a zadanie wpisu zakończyło się kodem 5: blokadę katalogu "
         "danych trzyma inny demon"},
        {"ExecMainCode=1\nExecMainStatus=1\n", daemon_link::EntryStartError::Kind::JobFailed,
         "demon ze wpisu startowego nie odpowiedział w 0 s, a zadanie wpisu się zakończyło; szczegóły w daemon.log"},
        {"ExecMainCode=2\nExecMainStatus=9\n", daemon_link::EntryStartError::Kind::JobFailed,
         "demon ze wpisu startowego nie odpowiedział w 0 s, a zadanie wpisu się zakończyło; szczegóły w daemon.log"},
    };
    for (const auto& c : cases) {
        plan("show", "out", c.show);
        // The fake only records the start, so no daemon comes up and the wait runs out. The short
        // times keep the test quick, and 300 ms is shown in the messages as 0 whole seconds.
        auto started = daemon_link::start_entry(entry, data, records::KsefEnvironment::test, 300ms, {.poll = 50ms});
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().kind, c.kind) << c.show;
        EXPECT_EQ(started.error().message, c.text);
    }
    plan("is-active", "out", "active\n");
    auto running = daemon_link::start_entry(entry, data, records::KsefEnvironment::test, 300ms, {.poll = 50ms});
    EXPECT_EQ(running.error().kind, daemon_link::EntryStartError::Kind::StillRunning);
    EXPECT_EQ(running.error().message, "demon ze wpisu startowego nie odpowiedział w 0 s, ale zadanie wpisu działa");
    // A running job is waited for, not started again.
    std::size_t starts = 0;
    for (const auto& call : calls()) starts += call == "--user start fakton-daemon.service" ? 1 : 0;
    // The three cases with an inactive job make one start call each and the active one adds none,
    // so the count is 3.
    EXPECT_EQ(starts, std::size(cases));
}

}  // namespace
}  // namespace fakton::daemon::login_start
