// The daemon's tray child: the back-off and its limits, the session the user manager knows,
// the tray's command line, and the supervisor running real child programs (shell scripts) on
// a real database.

#include "daemon/tray.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_link/tray_args.hpp"
#include "daemon_state.hpp"
#include "db/prefs.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fakton::daemon::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// The log helpers below filter by this target, so lines logged under other targets never affect a
// test.
const std::string kTarget(kLogTarget);
using test::eventually;

// An existing script is truncated and its mode set again, so a test may rewrite the same program.
// Passing executable = false leaves mode 0644, which makes starting it fail with "Permission
// denied".
void script(const fs::path& path, const std::string& body, bool executable = true) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // gets its mode and before a supervisor can execute it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// Only lines ended by a newline are returned: "12\n34\n5" gives 12 and 34. A test polling a file
// that a script is still writing therefore never takes half a PID for a whole one.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A message counts once however often it holds the needle, and a needle that is the start of
// several messages counts them all.
std::size_t count_lines(const test::LogCapture& log, const std::string& needle) {
    std::size_t count = 0;
    for (const auto& line : log.lines(kTarget))
        if (line.message.find(needle) != std::string::npos) ++count;
    return count;
}

// ---------------------------------------------------------------- back-off

TEST(TrayBackOff, SteadyFailuresWaitLongerEachTimeAndStopAtTheSixth) {
    test::LogCapture log;
    RestartHistory history;
    const SteadyTime zero{};
    // Each failure falls exactly when the previous wait ends: 0+2=2, 2+4=6, 6+8=14, 14+16=30. This
    // is the timeline of a tray that dies as soon as it is started.
    const int failures_at[] = {0, 2, 6, 14, 30};
    const int delays[] = {2, 4, 8, 16, 32};
    for (std::size_t i = 0; i < std::size(failures_at); ++i) {
        const auto at = zero + std::chrono::seconds(failures_at[i]);
        // The result is the moment of the next start, not a duration, hence the sum on the right.
        EXPECT_EQ(after_exit(history, 1, false, at), at + std::chrono::seconds(delays[i])) << "failure " << i;
    }
    // The fifth wait ends at 30+32=62 s. All five earlier failures are still inside the ten
    // minutes, so the sixth gets no further start.
    EXPECT_EQ(after_exit(history, 1, false, zero + 62s), std::nullopt);
    EXPECT_EQ(history.stop_reason, StopReason::Exhausted);
    EXPECT_TRUE(log.contains(kTarget, "Proces ikony zakończył się błędem (kod 1); wznowienie za 32 s"));
    EXPECT_TRUE(log.contains(
        kTarget, "Proces ikony wyczerpał 5 wznowień w ciągu 10 min (ostatnio kod 1); demon pracuje bez ikony"));
}

TEST(TrayBackOff, OnlyFailuresOfTheLastTenMinutesCount) {
    RestartHistory history;
    const SteadyTime zero{};
    // An exit code of nullopt counts as a failure like any other. These four, at 0 to 3 s, make
    // the next one the fifth, which waits 32 s.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(after_exit(history, std::nullopt, false, zero + std::chrono::seconds(i)));
    // 599 s after the first: all four still count.
    EXPECT_EQ(after_exit(history, 2, false, zero + 599s), zero + 599s + 32s);
    RestartHistory quiet;
    // The last of these five is at 4 s, so at 604 s it is exactly 600 s old and has already
    // dropped out. Were it and the others still counted, the next call would be the sixth failure
    // and return nullopt.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(after_exit(quiet, 2, false, zero + std::chrono::seconds(i)));
    // Every earlier failure at least 600 s old: back to 2 s.
    EXPECT_EQ(after_exit(quiet, 2, false, zero + 604s), zero + 604s + 2s);
    // Expired failures are removed from the history, not just skipped in the count; only the one
    // at 604 s is left.
    EXPECT_EQ(quiet.exits.size(), 1U);
}

// The third argument decides what exit code 3 means: with false it ends restarting at once, with
// true it is an ordinary failure that may be retried up to the limit.
TEST(TrayBackOff, ACleanEndAndAMissingScreenStopRestartingButALearnedSessionRetries) {
    test::LogCapture log;
    const SteadyTime zero{};
    RestartHistory clean;
    EXPECT_EQ(after_exit(clean, 0, false, zero), std::nullopt);
    EXPECT_EQ(clean.stop_reason, StopReason::CleanExit);
    EXPECT_TRUE(log.contains(kTarget, "Proces ikony zakończył się bez błędu; demon pracuje bez ikony"));

    RestartHistory own_session;
    EXPECT_EQ(after_exit(own_session, 3, false, zero), std::nullopt);
    EXPECT_EQ(own_session.stop_reason, StopReason::NoDisplay);
    EXPECT_TRUE(log.contains(kTarget,
                             "Proces ikony nie znalazł ekranu ani obsługi ikon w pasku (kod 3, na Linuksie np. "
                             "brak libayatana-appindicator3); demon pracuje bez ikony"));

    // Code 3 at 0 to 4 s uses up the five restarts, and the sixth at 10 s is refused. The stop
    // reason is then Exhausted rather than NoDisplay, while the message still explains what code 3
    // means.
    RestartHistory learned;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(after_exit(learned, 3, true, zero + std::chrono::seconds(i)));
    EXPECT_EQ(after_exit(learned, 3, true, zero + 10s), std::nullopt);
    EXPECT_EQ(learned.stop_reason, StopReason::Exhausted);
    EXPECT_TRUE(log.contains(kTarget,
                             "(ostatnio kod 3: brak ekranu albo obsługi ikon w pasku, na Linuksie np. brak "
                             "libayatana-appindicator3); demon pracuje bez ikony"));
}

// ---------------------------------------------------------------- the session

TEST(TraySession, TheManagersEnvironmentIsReadLineByLine) {
    struct Case {
        const char* text;
        // Pairs are expected in the order of the input, with repeated names kept; choosing between
        // repeats is left to session_from_environment.
        EnvPairs pairs;
    };
    // A line that cannot be read is dropped alone and the ones after it still count, which is what
    // LAST=ok shows. Names may not be empty, start with a digit or hold a dash. Inside $'...'
    // octal 101 is 65, an A, while octal 400 is 256 and does not fit a byte. The bytes 305 201
    // form the UTF-8 letter Ł, but a lone ff is not valid UTF-8 and loses its line. A $' that does
    // not open the value, as in a$'b', is plain text.
    const Case cases[] = {
        {"HOME=/home/ala\nEMPTY=\n", {{"HOME", "/home/ala"}, {"EMPTY", ""}}},
        {"A=1\r\n=x\n1A=2\nA-B=3\nno equals\n_x9=4\n", {{"A", "1"}, {"_x9", "4"}}},
        {"NL=$'a\\nb'\nOCT=$'\\101'\nHEX=$'\\x41\\x4a'\nQ=$'\\\"\\'\\?\\\\'\nBELL=$'\\a\\e\\t'\n",
         {{"NL", "a\nb"}, {"OCT", "A"}, {"HEX", "AJ"}, {"Q", "\"'?\\"}, {"BELL", "\a\x1b\t"}}},
        {"UNKNOWN=$'\\q'\nOPEN=$'abc\nSHORT=$'\nBIG=$'\\400'\nLATIN=$'\\xff'\nBARE=$'a'b'\nLAST=ok\n",
         {{"LAST", "ok"}}},
        {"EMPTY=$''\nPLAIN=a$'b'\nUTF=$'\\305\\201'\n", {{"EMPTY", ""}, {"PLAIN", "a$'b'"}, {"UTF", "Ł"}}},
        {"A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_environment(c.text), c.pairs) << c.text;
}

TEST(TraySession, OnlyADisplayMakesASessionAndOnlyItsVariablesAreTaken) {
    // The last value of a repeated name wins, so the empty DISPLAY cancels :0 and no display is
    // left.
    EXPECT_EQ(session_from_environment({{"DISPLAY", ":0"}, {"DISPLAY", ""}}), std::nullopt);
    EXPECT_EQ(session_from_environment({{"PATH", "/bin"}}), std::nullopt);
    // The emptied XAUTHORITY is left out and PATH is not a session variable. DISPLAY comes first
    // in the result although it is last in the input, so the order does not follow the input.
    EXPECT_EQ(session_from_environment({{"XAUTHORITY", "/a"},
                                        {"WAYLAND_DISPLAY", "wayland-0"},
                                        {"PATH", "/bin"},
                                        {"XDG_RUNTIME_DIR", "/run/user/1"},
                                        {"XAUTHORITY", ""},
                                        {"DISPLAY", ":1"}}),
              (EnvPairs{{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1"}}));
    // With false there is a command for asking the user manager; with true there is nothing to ask
    // and no probe.
    EXPECT_TRUE(session_probe_for(false));
    EXPECT_EQ(session_probe_for(false)->command, (std::vector<std::string>{"systemctl", "--user", "show-environment"}));
    EXPECT_FALSE(session_probe_for(true));
}

TEST(TrayArgsTest, TheFourArgumentsReadBackAsTheyWereWritten) {
    // The byte ff is not valid UTF-8. A path may hold it, so it has to pass through the arguments
    // unchanged in both directions.
    const daemon_link::TrayArgs args{.data_dir = fs::path("/home/ala/dane \xff"), .follow_parent = 4242};
    const auto written = args.to_args();
    EXPECT_EQ(written, (std::vector<std::string>{"--follow-parent", "4242", "--data-dir", "/home/ala/dane \xff"}));
    auto read = daemon_link::TrayArgs::parse(written);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->data_dir, args.data_dir);
    EXPECT_EQ(read->follow_parent, 4242U);
    // The options are recognised by name, so their order is free when reading even though to_args
    // writes a fixed one.
    const std::vector<std::string> swapped{"--data-dir", "/d", "--follow-parent", "7"};
    EXPECT_TRUE(daemon_link::TrayArgs::parse(swapped));
    // Both options are required, each with its value, and an unknown option is refused even when
    // the rest is right. 4294967296 is 2^32, one more than an unsigned 32-bit number can hold.
    const std::vector<std::vector<std::string>> refused{
        {},
        {"--follow-parent", "7"},
        {"--follow-parent", "x", "--data-dir", "/d"},
        {"--follow-parent", "4294967296", "--data-dir", "/d"},
        {"--follow-parent", "7", "--data-dir"},
        {"--follow-parent", "7", "--data-dir", "/d", "--verbose", "1"},
    };
    for (const auto& line : refused) EXPECT_FALSE(daemon_link::TrayArgs::parse(line)) << line.size();
}

TEST(TrayBinary, OnlyARegularFileBesideTheDaemonCounts) {
    test::TempDir dir;
    EXPECT_FALSE(locate_binary(dir.path()));
    // A directory of the right name exists but cannot be run, so existence alone must not be
    // enough.
    fs::create_directories(dir / "fakton-tray");
    EXPECT_FALSE(locate_binary(dir.path()));
    fs::remove(dir / "fakton-tray");
    script(dir / "real-tray", "exit 0");
    // The link is followed to decide whether it is a regular file, yet the path returned is the
    // link itself, not real-tray.
    fs::create_symlink(dir / "real-tray", dir / "fakton-tray");
    EXPECT_EQ(locate_binary(dir.path()), dir / "fakton-tray");
}

// ---------------------------------------------------------------- the supervisor

class TraySupervisorTest : public ::testing::Test {
protected:
    // The script is written before the launch is returned, so the program exists by the time a
    // supervisor starts it. With has_session = true no session has to be looked for first.
    TrayLaunch launch_of(const std::string& body, bool executable = true) {
        script(bin / "fakton-tray", body, executable);
        return TrayLaunch{.program = bin / "fakton-tray", .has_session = true};
    }
    // At the default period of 300 s no repeated check falls within a test. Tests that depend on
    // such checks, like the one switching the setting, pass a short period.
    TraySupervisor run(TrayLaunch launch, std::chrono::milliseconds period = 300s) {
        return spawn(state.ctx->state, std::move(launch), period);
    }
    // One line per start, written by the started() fragment; a script without that fragment is not
    // counted here.
    [[nodiscard]] std::size_t starts() const { return lines_of(test::read_text(bin / "starts")).size(); }
    // $$ is the PID of the shell, and a following "exec sleep" keeps it. The recorded PID is then
    // that of the process the supervisor started, so signals reach the sleep itself and no child
    // is left behind.
    [[nodiscard]] std::string started() const { return "echo $$ >> '" + (bin / "starts").string() + "'; "; }
    // Without a recorded start this is 0, and kill(0, 0) would address the test's own process
    // group and succeed. Wait for a start before using the result with kill.
    [[nodiscard]] pid_t last_pid() const {
        const auto lines = lines_of(test::read_text(bin / "starts"));
        return lines.empty() ? 0 : std::stoi(lines.back());
    }

    daemon_test::DaemonState state;
    test::TempDir tmp;
    // Initialised from tmp, so it has to stay declared after it.
    fs::path bin = tmp / "bin";
    test::LogCapture log;
};

TEST_F(TraySupervisorTest, TheTrayGetsItsOptionsItsEnvironmentAndALogForItsDiagnostics) {
    // The script writes its arguments and environment to files first and only then to stderr. Once
    // the first stderr line is seen in the log, both files are complete and can be read without
    // further waiting.
    auto launch = launch_of(started() + "printf '%s\\n' \"$@\" > '" + (bin / "args").string() +
                            "'; echo \"$FAKTON_X|$DISPLAY\" > '" + (bin / "env").string() +
                            "'; echo 'Brak  ikony  ' >&2; printf 'bez końca\\377' >&2; exec sleep 30");
    launch.environment = {{"FAKTON_X", "1"}, {"DISPLAY", ":7"}};
    auto supervisor = run(std::move(launch));
    ASSERT_TRUE(eventually([&] { return log.contains(kTarget, "ikona: Brak  ikony"); }, 5s));
    // The supervisor runs inside this test process, so the parent to follow is the test's own PID.
    EXPECT_EQ(test::read_text(bin / "args"),
              "--follow-parent\n" + std::to_string(::getpid()) + "\n--data-dir\n" + state.dir.path().string() + "\n");
    EXPECT_EQ(test::read_text(bin / "env"), "1|:7\n");
    EXPECT_TRUE(
        log.contains(kTarget, "Uruchomiono proces ikony w pasku menu (PID " + std::to_string(last_pid()) + ")"));
    // Trailing blanks go; the line is logged as it stands otherwise.
    bool exact = false;
    // contains() would also accept the line with its trailing blanks, so the whole message is
    // compared.
    for (const auto& line : log.lines(kTarget)) exact = exact || line.message == "ikona: Brak  ikony";
    EXPECT_TRUE(exact);

    const pid_t pid = last_pid();
    // Stopping closes the tray's stderr, which releases its last line, written without a newline.
    // Octal 377 is the byte ff, invalid in UTF-8, and is logged as the replacement character ef bf
    // bd.
    supervisor.request_stop();
    EXPECT_TRUE(supervisor.wait_for(5s));
    // Signal 0 delivers nothing and only asks whether the PID exists. An ended but uncollected
    // child would still exist, so the failure also shows that the supervisor has reaped it.
    EXPECT_NE(::kill(pid, 0), 0) << "the tray outlived its supervisor";
    EXPECT_FALSE(log.contains(kTarget, "wymuszam"));
    // The unfinished last line is relayed when the stream closes.
    EXPECT_TRUE(eventually([&] { return log.contains(kTarget, "ikona: bez końca\xef\xbf\xbd"); }, 2s));
}

TEST_F(TraySupervisorTest, HowTheTrayEndsDecidesWhetherItComesBack) {
    struct Case {
        const char* exit;
        std::size_t starts;
        const char* line;
    };
    const Case cases[] = {
        {"exit 0", 1, "Proces ikony zakończył się bez błędu; demon pracuje bez ikony"},
        {"exit 3", 1, "Proces ikony nie znalazł ekranu ani obsługi ikon w pasku (kod 3"},
        {"exit 1", 2, "Proces ikony zakończył się błędem (kod 1); wznowienie za 2 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exit);
        // The starts of the previous case must not be added to this one, and a fresh capture below
        // keeps its log lines out as well.
        fs::remove(bin / "starts");
        test::LogCapture seen;
        auto supervisor = run(launch_of(started() + c.exit));
        EXPECT_TRUE(eventually([&] { return seen.contains(kTarget, c.line); }, 5s));
        // A restart comes 2 s after the first end.
        std::this_thread::sleep_for(2500ms);
        // For "exit 1" the second start comes at about 2 s and the next wait is 4 s, so at 2.5 s
        // there are exactly two starts. The other two cases must still have one.
        EXPECT_EQ(starts(), c.starts);
    }
}

TEST_F(TraySupervisorTest, AProgramThatCannotRunIsRetriedLikeATrayKilledByASignal) {
    // The script lacks the execute bit, so it never runs. There is no exit code to report, hence
    // the "sygnał" wording and the usual first wait of 2 s.
    auto supervisor = run(launch_of("exit 0", /*executable=*/false));
    EXPECT_TRUE(eventually(
        [&] { return log.contains(kTarget, "Proces ikony zakończył się błędem (sygnał); wznowienie za 2 s"); }, 5s));
    EXPECT_TRUE(
        log.contains(kTarget, "Nie udało się uruchomić " + (bin / "fakton-tray").string() + ": Permission denied"));
}

TEST_F(TraySupervisorTest, ATrayIgnoringSigtermIsKilledTwoSecondsLater) {
    // An ignored SIGTERM stays ignored in the children of the shell, so the short sleeps do not
    // end on it either.
    auto supervisor = run(launch_of(started() + "trap '' TERM; while :; do sleep 0.1; done"));
    ASSERT_TRUE(eventually([&] { return starts() == 1; }, 5s));
    const pid_t pid = last_pid();
    const auto begin = std::chrono::steady_clock::now();
    supervisor.request_stop();
    EXPECT_TRUE(supervisor.wait_for(5s));
    // The 100 ms below the two seconds are slack for measuring; ending sooner would mean the tray
    // was not given its time after SIGTERM.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1900ms);
    EXPECT_TRUE(log.contains(kTarget, "Proces ikony nie zakończył się po SIGTERM; wymuszam"));
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(TraySupervisorTest, SwitchingTheSettingOffEndsTheTrayAndOnStartsItAfresh) {
    auto supervisor = run(launch_of(started() + "exec sleep 30"), 200ms);
    ASSERT_TRUE(eventually([&] { return starts() == 1; }, 5s));
    const pid_t pid = last_pid();
    // The blanks around the value are deliberate: it must still be read as off.
    ASSERT_TRUE(db::set_pref_string(state.pool, db::pref_keys::tray_icon, " off "));
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 5s));
    EXPECT_TRUE(log.contains(kTarget, "Ikona w pasku menu wyłączona w ustawieniach"));
    // Long enough for at least two more checks at 200 ms, none of which may start the tray again
    // while the setting is off.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(starts(), 1U);
    // Logged once, not at every check.
    EXPECT_EQ(count_lines(log, "Ikona w pasku menu wyłączona w ustawieniach"), 2U);
    ASSERT_TRUE(db::set_pref_string(state.pool, db::pref_keys::tray_icon, "on"));
    EXPECT_TRUE(eventually([&] { return starts() == 2; }, 5s));
}

TEST_F(TraySupervisorTest, AMissingTrayProgramIsReportedOnce) {
    // The launch has no program path, which is how a tray that was not found is passed on. At 100
    // ms several checks fit into the 600 ms below, yet the notice may appear once.
    auto supervisor = run(TrayLaunch{.has_session = true}, 100ms);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(
        count_lines(log,
                    "Brak fakton-tray (na macOS w Helpers/Fakton Tray.app pakietu, poza tym obok binarki demona); "
                    "demon pracuje bez ikony w pasku menu"),
        1U);
}

TEST_F(TraySupervisorTest, ALongLineOfTheTrayIsLoggedInBoundedPieces) {
    auto supervisor =
        run(launch_of("head -c 1500000 /dev/zero | tr '\\0' 'a' >&2; printf '\\nkoniec\\n' >&2; exec sleep 30"));
    // This line follows the long one in the same stream, so once it is logged every piece of the
    // long line is in the log too.
    ASSERT_TRUE(eventually([&] { return log.contains(kTarget, "ikona: koniec"); }, 10s));
    std::size_t longest = 0;
    std::size_t relayed = 0;
    for (const auto& line : log.lines(kTarget))
        if (line.message.starts_with("ikona: a")) {
            longest = std::max(longest, line.message.size());
            // Seven characters are the "ikona: " prefix and do not come from the tray.
            relayed += line.message.size() - 7;
        }
    // At least one piece fills the cap exactly and none exceeds it. The sum below then shows that
    // cutting neither lost nor repeated a byte.
    EXPECT_EQ(longest, 7 + kRelayLineCap);
    EXPECT_EQ(relayed, 1500000U);
}

// The user manager's environment, from a fake systemctl on PATH.
class TrayProbeTest : public TraySupervisorTest {
protected:
    void fake_systemctl(const std::string& body) { script(bin / "fake" / "systemctl", body); }
    // With has_session = false the tray has to wait for the probe, here asked every 200 ms to keep
    // the tests short.
    TrayLaunch probing(const std::string& tray_body) {
        auto launch = launch_of(tray_body);
        launch.has_session = false;
        launch.probe = SessionProbe{.command = {"systemctl", "--user", "show-environment"}, .interval = 200ms};
        return launch;
    }
    // Declared before the variable that reads it. The fake directory comes first so that its
    // systemctl is found, and the system directories stay for cat, sleep and touch.
    std::string path_ = (bin / "fake").string() + ":/usr/bin:/bin";
    test::ScopedEnv path{"PATH", path_.c_str()};
};

TEST_F(TrayProbeTest, ALearnedSessionIsAddedToTheTraysEnvironment) {
    // The fake fails unless it gets the expected arguments. The quoted 'EOF' stops the shell from
    // expanding the text, so the $'...' escapes reach the parser: \x2e is a dot and gives :1.0,
    // \101 is an A and gives GNOMEA.
    fake_systemctl(
        "[ \"$*\" = '--user show-environment' ] || exit 9\n"
        "cat <<'EOF'\nPATH=/opt\nDISPLAY=$':1\\x2e0'\nWAYLAND_DISPLAY=\nXAUTHORITY=$'/tmp/a b\\\\c'\n"
        "XDG_CURRENT_DESKTOP=$'GNOME\\101'\nEOF");
    // ${WAYLAND_DISPLAY-unset} prints "unset" only for a missing variable, not for an empty one,
    // so it shows that the manager's empty value was not handed on. PATH stays that of the test,
    // not the manager's /opt.
    auto supervisor = run(probing(
        started() + "printf '%s\\n' \"$DISPLAY|$XAUTHORITY|$XDG_CURRENT_DESKTOP|${WAYLAND_DISPLAY-unset}|$PATH\" > '" +
        (bin / "env").string() + "'; exec sleep 30"));
    // The shell creates the file before printf fills it, so existence alone would let the test
    // read it empty.
    ASSERT_TRUE(eventually([&] { return fs::exists(bin / "env") && !test::read_text(bin / "env").empty(); }, 5s));
    EXPECT_EQ(test::read_text(bin / "env"), ":1.0|/tmp/a b\\c|GNOMEA|unset|" + path_ + "\n");
    // The message lists the names of the variables learned, without their values.
    EXPECT_TRUE(log.contains(kTarget, "Sesja graficzna pojawiła się (DISPLAY, XDG_CURRENT_DESKTOP, XAUTHORITY)"));
    // The interval of 200 ms is printed in whole seconds, hence "co 0 s".
    EXPECT_EQ(
        count_lines(log, "Brak sesji graficznej (DISPLAY, WAYLAND_DISPLAY); demon sprawdza co 0 s, czy się pojawi"),
        1U);
}

TEST_F(TrayProbeTest, NoDisplayInTheManagerMeansNoTrayAndOneNotice) {
    // The manager answers successfully but its last DISPLAY is empty, which counts as no display.
    fake_systemctl("echo call >> '" + (bin / "calls").string() + "'; printf 'DISPLAY=:0\\nDISPLAY=\\n'");
    auto supervisor = run(probing(started() + "exec sleep 30"), 100ms);
    // Three calls show that asking goes on after an answer without a display, so the single notice
    // below is not due to a single probe.
    ASSERT_TRUE(eventually([&] { return lines_of(test::read_text(bin / "calls")).size() >= 3; }, 5s));
    EXPECT_EQ(starts(), 0U);
    EXPECT_EQ(count_lines(log, "Brak sesji graficznej (DISPLAY, WAYLAND_DISPLAY)"), 1U);
    EXPECT_FALSE(log.contains(kTarget, "Sesja graficzna"));
}

TEST_F(TrayProbeTest, AProbeThatHangsIsCutAtTwoSecondsAndFailuresAreReportedOnce) {
    // The first call creates this marker and hangs; later calls find it and fail at once. One
    // supervisor thus meets both kinds of failure.
    const fs::path marker = bin / "hung";
    fake_systemctl("echo call >> '" + (bin / "calls").string() + "'\nif [ ! -e '" + marker.string() +
                   "' ]; then touch '" + marker.string() +
                   "'; exec sleep 3; fi\necho 'Failed to connect to bus' >&2; exit 1");
    const auto begin = std::chrono::steady_clock::now();
    auto supervisor = run(probing("exit 0"));
    ASSERT_TRUE(eventually([&] { return lines_of(test::read_text(bin / "calls")).size() >= 3; }, 10s));
    // The cut at 2 s and two intervals of 200 ms put the third call at about 2.4 s, leaving room
    // for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
    EXPECT_TRUE(log.contains(kTarget,
                             "Nie udało się odczytać środowiska sesji (systemctl --user show-environment): brak "
                             "odpowiedzi w 2000 ms; sprawdzam dalej co 0 s"));
    // The later failures have another cause, the bus error, and are still not reported again.
    EXPECT_EQ(count_lines(log, "Nie udało się odczytać środowiska sesji"), 1U);
    supervisor.request_stop();
    EXPECT_TRUE(supervisor.wait_for(3s));
}

}  // namespace
}  // namespace fakton::daemon::tray
