// The daemon's tray child as a process sees it: fakton-tray found beside the daemon's own
// (canonical) executable, started with the daemon's id and data directory and the session
// the user manager knows, relayed into daemon.log, and gone with the daemon.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "serve_fixture.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes an executable shell script, replacing one already there. The temporary stream is closed
// at the end of its statement, so the text is on disk before the mode is set and before anything
// can run the file.
void script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

class ServeTrayTest : public ServeTest {
protected:
    void SetUp() override {
        ServeTest::SetUp();
        fs::create_directories(app);
        // The daemon runs from a copy so that the test alone decides what lies beside its
        // executable: no tray until tray() writes one.
        fs::copy_file(machine_.spec({}).program, app / "fakton-cli");
        ::chmod((app / "fakton-cli").c_str(), 0755);
        // Started through a link elsewhere: the tray is looked for beside the real file.
        fs::create_directories(machine_.home() / "links");
        fs::create_symlink(app / "fakton-cli", machine_.home() / "links" / "fakton-cli");
    }
    void tray(const std::string& body) { script(app / "fakton-tray", body); }
    // The values in env replace those serve_run() set under the same names. Each start takes the
    // next number for its output files, so a second daemon in one test does not write over the
    // first one's out1 and err1.
    std::unique_ptr<BackgroundProcess> start_copy(const std::map<std::string, std::string>& env = {}) {
        CliRun run = serve_run();
        for (auto& [key, value] : env) run.extra_env[key] = value;
        ProcessSpec spec = machine_.spec(run);
        spec.program = machine_.home() / "links" / "fakton-cli";
        ++started_;
        return std::make_unique<BackgroundProcess>(spec, machine_.home() / ("out" + std::to_string(started_)),
                                                   machine_.home() / ("err" + std::to_string(started_)));
    }
    // Gives 0 while the file has no text, which the tests poll on as "no tray yet". The shell
    // creates the file before echo fills it, so an empty one is a normal moment. std::stoi stops
    // at the newline: "4321\n" gives 4321.
    [[nodiscard]] pid_t tray_pid(const std::string& file = "tray.pid") const {
        const std::string text = read_text(machine_.home() / file);
        return text.empty() ? 0 : std::stoi(text);
    }
    // A shell fragment to put before the rest of a tray body. A body that goes on with exec keeps
    // the shell's PID, so the number recorded is that of the lasting process.
    [[nodiscard]] std::string records() const {
        return "echo $$ > '" + (machine_.home() / "tray.pid").string() + "'; ";
    }

    fs::path app = machine_.home() / "app";
};

// The fake systemctl answers one exact command line and prints the display in shell quoting,
// DISPLAY=$':5'; the tray must receive it as plain :5.
TEST_F(ServeTrayTest, TheTrayRunsWithTheSessionTheUserManagerKnowsAndEndsWithTheDaemon) {
    // No display of its own: the daemon asks the user manager.
    script(machine_.home() / "bin" / "systemctl",
           "[ \"$*\" = '--user show-environment' ] || exit 9\nprintf "
           "'HOME=/x\\nDISPLAY=$'\"'\"':5'\"'\"'\\nXAUTHORITY=/run/a\\n'");
    // The arguments are written under a temporary name and moved into place, so the wait for
    // tray.args cannot end on a half-written file.
    tray(records() + "printf '%s\\n' \"$@\" \"$DISPLAY\" \"$XAUTHORITY\" > '" +
         (machine_.home() / "tray.args").string() + ".tmp'; mv '" + (machine_.home() / "tray.args").string() +
         ".tmp' '" + (machine_.home() / "tray.args").string() + "'; echo 'ikona gotowa' >&2; exec sleep 60");
    auto daemon = start_copy({{"DISPLAY", ""}});
    published(daemon->pid());
    ASSERT_TRUE(eventually([&] { return fs::exists(machine_.home() / "tray.args"); }, 20s)) << log_text();
    EXPECT_EQ(read_text(machine_.home() / "tray.args"), "--follow-parent\n" + std::to_string(daemon->pid()) +
                                                            "\n--data-dir\n" + machine_.data_dir().string() +
                                                            "\n:5\n/run/a\n");
    // The tray writes this line after tray.args is in place and the daemon relays it in its own
    // time, so it needs a wait of its own.
    EXPECT_TRUE(eventually([&] { return log_text().find("ikona: ikona gotowa") != std::string::npos; }, 10s))
        << log_text();
    const std::string log = log_text();
    EXPECT_NE(log.find("Sesja graficzna pojawiła się (DISPLAY, XAUTHORITY)"), std::string::npos) << log;
    EXPECT_NE(log.find("Uruchomiono proces ikony w pasku menu (PID " + std::to_string(tray_pid()) + ")"),
              std::string::npos);

    const pid_t child = tray_pid();
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
    EXPECT_TRUE(process_gone(child));
    EXPECT_EQ(log_text().find("wymuszam"), std::string::npos);
}

TEST_F(ServeTrayTest, ATrayLeftByAKilledDaemonDoesNotKeepTheNextOneOut) {
    tray(records() + "exec sleep 60");
    auto first = start_copy({{"DISPLAY", ":99"}});
    published(first->pid());
    ASSERT_TRUE(eventually([&] { return tray_pid() != 0; }, 20s)) << log_text();
    const pid_t orphan = tray_pid();
    first->signal(SIGKILL);
    ASSERT_TRUE(first->wait_for(10s));
    EXPECT_FALSE(process_gone(orphan));

    // Without this the wait below would end at once on the first tray's number.
    fs::remove(machine_.home() / "tray.pid");
    auto second = start_copy({{"DISPLAY", ":99"}});
    published(second->pid());
    EXPECT_TRUE(eventually([&] { return tray_pid() != 0; }, 20s)) << log_text();
    EXPECT_NE(tray_pid(), orphan);
    second->signal(SIGTERM);
    expect_clean_stop(*second);
    ::kill(orphan, SIGKILL);
}

TEST_F(ServeTrayTest, WithoutATrayProgramTheDaemonSaysSoOnce) {
    auto daemon = start_copy({{"DISPLAY", ":99"}});
    published(daemon->pid());
    // The message shows that the search for the tray is over; a tray installed before it could
    // still be found and started.
    ASSERT_TRUE(eventually([&] { return log_text().find("Brak fakton-tray") != std::string::npos; }, 10s))
        << log_text();
    // Installed later, it is not started by this daemon.
    tray(records() + "exec sleep 60");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(tray_pid(), 0);
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
    const std::string log = log_text();
    // The first and last match are the same place, so the message stands there once; the wait
    // above rules out that both are npos.
    EXPECT_EQ(log.find("Brak fakton-tray"), log.rfind("Brak fakton-tray"));
}

}  // namespace
}  // namespace fakton::test
