// The window's saved geometry under a real display: oversized entries dropped before the
// window exists, a window off every monitor centred and saved, the scale factor applied,
// and a burst of resizes saved once.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"

// Each test starts the real program in a temporary home, looks at its window through xdotool, and
// checks the result in the log and the saved state file. A test first writes the files the program
// is to find, then calls start(), which passes on this process's environment. Settings such as
// GDK_SCALE must therefore be in place before that call. What the program saves is read back from
// the same home, and TearDown ends the process before that home is removed.
extern char** environ;

namespace fakton::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a program to its end; its standard output.
std::string run(const std::vector<std::string>& argv) {
    // The command goes through a shell, so each argument is quoted to keep characters such as ^
    // and $ in the title pattern literal. When popen fails the result is an empty string, the same
    // as a program that printed nothing.
    std::string command;
    for (const auto& arg : argv) command += "'" + arg + "' ";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (pipe != nullptr) ::pclose(pipe);
    return out;
}

class WindowState : public ::testing::Test {
protected:
    void SetUp() override {
        // gtest builds a new fixture for each test, so each one gets an empty home and no geometry
        // carries over from another.
        for (const auto& [name, sub] : {std::pair{"HOME", ""}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                                        {"XDG_CACHE_HOME", "cache"}})
            ::setenv(name, (home.path() / sub).c_str(), 1);  // NOLINT(concurrency-mt-unsafe): one thread
        config_dir = home.path() / "config" / "pl.quell.fakton";
        fs::create_directories(config_dir);
    }
    void TearDown() override {
        stop();
        ::unsetenv("GDK_SCALE");  // NOLINT(concurrency-mt-unsafe): the test runs one thread
    }

    fs::path state_file() const { return config_dir / ".window-state.json"; }
    // The temporary stream is closed at the end of the statement, so the whole file is on disk
    // before start() runs.
    void save_state(const json& main) { std::ofstream(state_file()) << json{{"main", main}}.dump(); }

    // Starts the program and waits until its window is visible; the X window id.
    std::string start() {
        std::vector<char*> args{const_cast<char*>(app_binary()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output is opened as descriptor 1 first and then copied to 2, so both streams end up in
        // app.out; the actions run in the order they were added.
        posix_spawn_file_actions_addopen(&actions, 1, (home.path() / "app.out").c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        EXPECT_EQ(posix_spawn(&app, args[0], &actions, nullptr, args.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Polled rather than --sync: a window of an earlier run vanishing mid-search ends xdotool.
        for (int i = 0; i < 100; ++i) {
            const std::string id = run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Fakton$"});
            if (!id.empty()) return id.substr(0, id.find('\n'));
            std::this_thread::sleep_for(200ms);
        }
        // After 100 tries 200 ms apart, about 20 s plus the searches themselves, an empty id tells
        // the caller that no window came.
        return {};
    }
    void stop() {
        // The guard matters because kill with -1 would signal every process the user may signal.
        // It also makes a second stop() harmless.
        if (app <= 0) return;
        ::kill(app, SIGTERM);
        int status = 0;
        ::waitpid(app, &status, 0);
        app = -1;
    }
    // "WIDTHxHEIGHT" of the window as the X server has it.
    static std::string geometry(const std::string& window) {
        const auto out = run({"/usr/bin/xdotool", "getwindowgeometry", window});
        const auto at = out.find("Geometry: ");
        // The 10 skips "Geometry: " itself, so a line "Geometry: 1280x800" gives "1280x800".
        // Without that marker the whole output is returned, and a failed comparison then shows it.
        return at == std::string::npos ? out : out.substr(at + 10, out.find('\n', at) - at - 10);
    }
    std::string log() const { return test::read_text(home.path() / "data" / "pl.quell.fakton" / "logs" / "fakton-app.log"); }
    json saved_main() const {
        // Parsing without exceptions turns broken JSON into a discarded value, which is not an
        // object, so the caller gets null.
        auto state = json::parse(test::read_text(state_file()), nullptr, false);
        return state.is_object() && state.contains("main") ? state["main"] : json();
    }

    test::TempDir home;
    fs::path config_dir;
    pid_t app = -1;
};

TEST_F(WindowState, AnOversizedEntryIsDroppedBeforeTheWindowExists) {
    // 12000 breaks the side limit of 10922, while the area, 9600000, stays under 59652323: the
    // side alone causes the drop.
    save_state({{"width", 12000}, {"height", 800}, {"x", 0}, {"y", 0}});
    const auto window = start();
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(geometry(window), "1280x800");
    EXPECT_NE(log().find("Zapisany rozmiar okna przekraczał maksimum (10922 px na bok albo 59652323 px pola)"),
              std::string::npos);
}

TEST_F(WindowState, ASavedSizeIsRestoredAndAWindowOffScreenIsCentredAndSaved) {
    save_state({{"width", 1000}, {"height", 700}, {"x", 5000}, {"y", 4000}});
    const auto window = start();
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(geometry(window), "1000x700");
    EXPECT_NE(log().find("Okno poza obszarem monitorów — centrowanie"), std::string::npos);
    const json saved = saved_main();
    ASSERT_TRUE(saved.is_object());
    EXPECT_LT(saved["x"].get<int>(), 1920);
    EXPECT_LT(saved["y"].get<int>(), 1080);
}

// At scale 2 the saved 2000x1400 becomes 1000x700 logical. The width is cut to 960, and the height
// stops at 600 although the screen has 540. Saved again in pixels, that is 1920x1200.
TEST_F(WindowState, TheScaleFactorTurnsSavedPixelsIntoLogicalOnes) {
    ::setenv("GDK_SCALE", "2", 1);  // NOLINT(concurrency-mt-unsafe): the test runs one thread
    // 1000 x 700 logical does not fit the 960 x 540 logical screen: clamped, never below the minimum.
    save_state({{"width", 2000}, {"height", 1400}, {"x", 0}, {"y", 0}});
    const auto window = start();
    ASSERT_FALSE(window.empty());
    EXPECT_NE(log().find("Przywrócone okno: rozmiar 1000x700 nie mieści się na ekranie — poprawiam na 960x600"),
              std::string::npos)
        << log();
    const json saved = saved_main();
    EXPECT_EQ(saved["width"], 1920);
    EXPECT_EQ(saved["height"], 1200);
}

TEST_F(WindowState, TenResizesAreSavedOnceHalfASecondAfterTheLast) {
    const auto window = start();
    ASSERT_FALSE(window.empty());
    std::this_thread::sleep_for(1500ms);  // the saves of the first show are done
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The directory is watched, not the file, because a rename puts a new file under the name and
    // a watch on the old one would miss it.
    ASSERT_GE(inotify_add_watch(watch, config_dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    // One xdotool run keeps the 100 ms rhythm even on a busy machine.
    std::vector<std::string> resizes{"/usr/bin/xdotool"};
    // The widths run from 1000 to 1090, the steps 100 ms apart, well inside the half second, so
    // the last width is the one to be saved.
    for (int i = 0; i < 10; ++i)
        for (const std::string& word : {std::string("windowsize"), window, std::to_string(1000 + 10 * i),
                                        std::string("700"), std::string("sleep"), std::string("0.1")})
            resizes.push_back(word);
    run(resizes);
    std::this_thread::sleep_for(1200ms);
    int saves = 0;
    alignas(inotify_event) char buffer[4096];
    // The descriptor does not block, so read fails once the queue is empty and the loop ends.
    for (ssize_t length; (length = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            if ((event->mask & IN_MOVED_TO) && event->len > 0 && std::string(event->name) == ".window-state.json") ++saves;
            // Events vary in length: the header is followed by len bytes of padded name, and both
            // must be skipped to reach the next one.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    ::close(watch);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(saved_main()["width"], 1090);
}

TEST_F(WindowState, APendingActionLeftWhileClosedIsTakenAtFirstFocus) {
    const fs::path data_dir = home.path() / "data" / "pl.quell.fakton";
    fs::create_directories(data_dir);
    std::ofstream(data_dir / "pending_action.json") << R"({"action":"edit_invoice","invoice_id":5})";
    const auto window = start();
    ASSERT_FALSE(window.empty());
    run({"/usr/bin/xdotool", "windowactivate", "--sync", window});
    // Waits at most about 5 s for the file to go after the window is activated.
    for (int i = 0; i < 100 && fs::exists(data_dir / "pending_action.json"); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(data_dir / "pending_action.json"));
    EXPECT_FALSE(fs::exists(data_dir / "pending_action.json.bak"));
}

}  // namespace
}  // namespace fakton::e2e
