// "Otwórz Fakton": the gate, the start forms and the report of a failed end, with stub programs.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tray/open_app.hpp"

namespace fakton::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Clicks "Otwórz Fakton" through open() with shell stubs standing in for the desktop program and
// for systemd-run, then judges the result by the log and by the files those stubs write. A Bundle
// keeps one gate and one hand-driven clock across its clicks, so a test decides how much time lies
// between two of them. Started stubs run on their own, so their traces are polled with
// eventually(), while refusals are checked straight after the click. The last test calls the pure
// helpers for the command line and the exit text directly.
const std::string kTarget(kOpenLogTarget);

// The stream is a temporary that closes at the end of its statement, before the file can be run;
// Linux refuses to execute a file still open for writing. With executable false the mode is 0600,
// so a start fails although the file is there.
void script(const fs::path& path, const std::string& body, bool executable = true) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// A missing file counts as 0 lines, because the first getline fails. That lets a test poll before
// the stub has written anything.
std::size_t lines_of(const fs::path& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

struct Bundle {
    test::TempDir dir;
    std::shared_ptr<test_support::ManualClock> clock = std::make_shared<test_support::ManualClock>();
    OpenGate gate;
    // Initialised from dir, so it must stay declared after it.
    fs::path started = dir / "started";

    Bundle() { script(dir / "fakton-tray", "exit 0"); }
    // The stub appends its pid and arguments before running the body, so the line count of
    // `started` is the number of starts, also when the body then exits with an error. Calling
    // app() again replaces the stub but keeps the count.
    void app(const std::string& body, bool executable = true) {
        script(dir / "fakton-app", "echo \"$$ $*\" >> '" + started.string() + "'\n" + body, executable);
    }
    void click() {
        open(gate, {.own_executable = [this]() -> std::expected<fs::path, std::error_code> { return dir / "fakton-tray"; },
                    .clock = clock});
    }
};

TEST(TrayOpenApp, TheGateHoldsThreeSecondsAfterASuccessfulStartOnly) {
    // The test run may itself be inside a systemd unit, where INVOCATION_ID is set and the start
    // would go through systemd-run.
    test::ScopedEnv no_unit("INVOCATION_ID", nullptr);
    test::LogCapture log;
    Bundle b;
    b.app("exit 0");
    b.click();
    b.clock->advance(1s);
    b.click();
    EXPECT_TRUE(log.contains(kTarget, "Otwórz Fakton: pomijam, GUI właśnie się uruchamia"));
    // Clicks fall at 0 s, 1 s and 3 s. The second is skipped and the third starts again, so the
    // hold is over at exactly 3 s and the stub has run twice.
    b.clock->advance(2s);
    b.click();
    ASSERT_TRUE(test::eventually([&] { return lines_of(b.started) == 2; }));
    EXPECT_TRUE(log.contains(kTarget, "przez systemd-run: false"));

    // A start that fails arms nothing: the next click tries again at once.
    Bundle failing;
    // A new Bundle has its own gate, which no earlier start has armed. Both clicks happen at the
    // same clock reading, so two refusals show that the first one left the gate open.
    failing.app("exit 0", false);
    failing.click();
    failing.click();
    std::size_t refusals = 0;
    for (const auto& line : log.lines(kTarget))
        if (line.message.starts_with("Otwórz Fakton: nie udało się uruchomić Binary(")) ++refusals;
    EXPECT_EQ(refusals, 2U);
}

TEST(TrayOpenApp, NoDesktopProgramBesideTheTray) {
    test::LogCapture log;
    Bundle b;
    b.click();
    EXPECT_TRUE(log.contains(kTarget, "Otwórz Fakton: brak fakton-app obok " + fs::canonical(b.dir / "fakton-tray").string()));
    // A directory named fakton-app exists but is no program; the click on it must add a second log
    // line.
    fs::create_directory(b.dir / "fakton-app");
    b.click();
    EXPECT_EQ(log.lines(kTarget).size(), 2U);
}

TEST(TrayOpenApp, InsideAUnitThroughSystemdRunAndWithoutItDirectly) {
    test::LogCapture log;
    Bundle b;
    b.app("exit 0");
    const fs::path bin = b.dir / "bin";
    fs::create_directory(bin);
    // One argument per line, so argv shows where each argument ends. The stub never runs the
    // command it is given, which is why `started` must not appear.
    script(bin / "systemd-run", "for a in \"$@\"; do echo \"$a\"; done > '" + (b.dir / "argv").string() + "'\nexit 5");
    {
        test::ScopedEnv unit("INVOCATION_ID", "abc");
        test::ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
        b.click();
        ASSERT_TRUE(test::eventually([&] {
            return log.contains(kTarget, "Otwórz Fakton: GUI albo systemd-run zakończyło się błędem: kod 5; jeśli okno "
                                         "się nie pokazało, systemd-run nie utworzył zakresu (systemctl --user status, "
                                         "journalctl --user)");
        }));
        // Read after the exit code was logged, when the stub has finished and argv is complete.
        EXPECT_EQ(test::read_text(b.dir / "argv"),
                  "--user\n--scope\n--collect\n--quiet\n--\n" + (fs::canonical(b.dir.path()) / "fakton-app").string() + "\n");
        EXPECT_FALSE(fs::exists(b.started));
    }
    // No systemd-run anywhere on PATH: a warning, then the direct start, whose failure is a warning.
    b.app("exit 4");
    // The start through systemd-run counted as successful and armed the gate, though the program
    // later ended with 5. Without moving past three seconds this click would be skipped.
    b.clock->advance(5s);
    {
        test::ScopedEnv unit("INVOCATION_ID", "abc");
        test::ScopedEnv path("PATH", (b.dir / "nowhere").c_str());
        b.click();
    }
    EXPECT_TRUE(log.contains(kTarget, "Otwórz Fakton: brak systemd-run ("));
    EXPECT_TRUE(log.contains(kTarget, "), uruchamiam GUI wprost; zatrzymanie pracy w tle zamknie okno"));
    ASSERT_TRUE(test::eventually([&] { return log.contains(kTarget, "Otwórz Fakton: GUI zakończyło się błędem: kod 4"); }));
    // The stub writes its line before exiting with 4, so once the exit is logged the count is
    // settled.
    EXPECT_EQ(lines_of(b.started), 1U);
    // An empty INVOCATION_ID is no unit.
    b.app("exit 0");
    b.clock->advance(5s);
    test::ScopedEnv empty("INVOCATION_ID", "");
    b.click();
    ASSERT_TRUE(test::eventually([&] { return lines_of(b.started) == 2; }));
    EXPECT_TRUE(log.contains(kTarget, "przez systemd-run: false"));
}

TEST(TrayOpenApp, CommandFormsAndExitTexts) {
    const Launch launch{.binary = "/opt/f/fakton-app"};
    EXPECT_EQ(command(launch, false), (LaunchCommand{.program = "/opt/f/fakton-app", .args = {}, .search_path = false}));
    EXPECT_EQ(command(launch, true),
              (LaunchCommand{.program = "systemd-run",
                             .args = {"--user", "--scope", "--collect", "--quiet", "--", "/opt/f/fakton-app"},
                             .search_path = true}));
    EXPECT_EQ(debug_form(launch), "Binary(\"/opt/f/fakton-app\")");
    // The argument is a raw wait status, not an exit code: the code sits in the second byte, so 3
    // << 8 (768) reads as code 3, while a plain 9 in the low bits is death by signal 9.
    EXPECT_EQ(exit_status_text(3 << 8), "kod 3");
    EXPECT_EQ(exit_status_text(9), "sygnał 9");
}

}  // namespace
}  // namespace fakton::tray
