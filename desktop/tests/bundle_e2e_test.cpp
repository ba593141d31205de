// fakton-app as a user runs it once installed: started from the bundle, where fakton-cli,
// fakton-tray and the PDF module lie beside it. In the background mode "with_app" the window
// starts its own daemon (nothing started one before), the daemon shows the tray icon, the tray's
// "Otwórz Fakton" brings the window back to the front, "Zainstaluj CLI" links the alias to the
// bundle's CLI, and closing the window ends the daemon and the tray with it.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_link/client.hpp"
#include "support/desktop_session.hpp"
#include "support/sni_panel.hpp"
#include "support/temp_dir.hpp"

namespace fakton::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kBundle = fs::path(FAKTON_BUNDLE_DIR) / "lib" / "fakton";

// What a program printed, once it ended.
std::string run(const std::vector<std::string>& argv) {
    static int runs = 0;
    const fs::path out = fs::temp_directory_path() /
                         ("fakton-bundle-run-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
    const pid_t pid = spawn(argv, out);
    if (pid <= 0) return "(not started)";
    if (!wait_exit(pid, 30s)) ::kill(pid, SIGKILL);
    std::string text = test::read_text(out);
    fs::remove(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

fs::path program_of(pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
}

bool running(pid_t pid) { return ::kill(pid, 0) == 0 && fs::exists("/proc/" + std::to_string(pid) + "/exe"); }

class Bundle : public DesktopSession {
protected:
    static void SetUpTestSuite() {
        // The tray keeps its icon files in the session's runtime folder, as under a desktop.
        runtime = std::make_unique<test::TempDir>();
        ::chmod(runtime->path().c_str(), 0700);
        // NOLINTNEXTLINE(concurrency-mt-unsafe): set for the program the suite starts; no other thread reads the environment
        ::setenv("XDG_RUNTIME_DIR", runtime->path().c_str(), 1);
        // The panel is there before anything starts, as on a desktop.
        panel = std::make_unique<test::SniPanel>(FAKTON_GI_PYTHON, FAKTON_SNI_WATCHER);
        program = (kBundle / "fakton-app").string();
        start([](const fs::path& dir) { seed_company(dir); });
    }
    static void TearDownTestSuite() {
        stop();
        panel.reset();
        runtime.reset();
    }
    static json status() { return invoke("daemon_status"); }
    static std::string main_window() {
        std::string found;
        eventually([&] {
            found = run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Fakton$"});
            return !found.empty();
        });
        return found.substr(0, found.find('\n'));
    }
    static std::string active_window() { return run({"/usr/bin/xdotool", "getactivewindow"}); }
    static pid_t tray_pid() {
        for (const auto& [pid, name] : descendants(app_pid()))
            if (name == "fakton-tray") return pid;
        return -1;
    }

    static inline std::unique_ptr<test::TempDir> runtime;
    static inline std::unique_ptr<test::SniPanel> panel;
};

TEST_F(Bundle, TheWindowStartsItsOwnDaemonFromTheBundle) {
    json answer;
    ASSERT_TRUE(eventually(
        [&] {
            answer = status();
            return answer["ok"] == true && answer["v"]["host"]["state"] == "running";
        },
        30s))
        << answer << app_log();
    const json& report = answer["v"];
    EXPECT_EQ(report["host"]["hosted"], true) << report;
    EXPECT_EQ(report["background"]["mode"], "with_app");
    EXPECT_EQ(report["daemon"]["parent_pid"], app_pid()) << report;
    const auto daemon = report["daemon"]["pid"].get<pid_t>();
    EXPECT_EQ(program_of(daemon), fs::canonical(kBundle / "fakton-cli"));
    EXPECT_NE(app_log().find("Uruchomiono demona " + (kBundle / "fakton-cli").string()), std::string::npos)
        << app_log();
}

TEST_F(Bundle, TheDaemonShowsTheTrayFromTheBundle) {
    json item;
    ASSERT_TRUE(eventually(
        [&] {
            item = panel->ask("item");
            return item.value("Id", "") == "fakton-tray";
        },
        30s))
        << item << test::read_text(data_dir / "logs" / "daemon.log");
    ASSERT_GT(tray_pid(), 0);
    EXPECT_EQ(program_of(tray_pid()), fs::canonical(kBundle / "fakton-tray"));
}

TEST_F(Bundle, OpenFromTheTrayBringsTheWindowToTheFront) {
    const std::string window = main_window();
    ASSERT_FALSE(window.empty());
    run({"/usr/bin/xdotool", "windowminimize", "--sync", window});
    ASSERT_TRUE(eventually([&] { return active_window() != window; })) << active_window();

    const json clicked = panel->ask("click Otwórz Fakton");
    ASSERT_TRUE(clicked.contains("clicked")) << clicked;
    EXPECT_TRUE(eventually([&] { return active_window() == window; }, 20s))
        << "active: " << active_window() << ", main: " << window << "\n"
        << app_log();
    EXPECT_NE(app_log().find("Wykryto drugą instancję"), std::string::npos);
    EXPECT_EQ(main_window(), window) << "one window, the first";
    save_screenshot("bundle-opened-from-tray");
}

TEST_F(Bundle, InstallingTheCliLinksTheAliasToTheBundle) {
    const json before = invoke("cli_get_status");
    ASSERT_EQ(before["ok"], true) << before;
    EXPECT_EQ(before["v"]["bundled_path"], (kBundle / "fakton-cli").string());
    const std::string version = before["v"].value("bundled_version", "");
    EXPECT_TRUE(version.starts_with(FAKTON_VERSION)) << before;
    EXPECT_TRUE(before["v"]["installed_path"].is_null()) << before;

    const json installed = invoke("cli_install");
    ASSERT_EQ(installed["ok"], true) << installed;
    const fs::path alias = home->path() / ".local" / "bin" / "fakton";
    EXPECT_EQ(installed["v"]["installed_path"], alias.string());
    EXPECT_EQ(installed["v"]["version"], version);
    EXPECT_EQ(installed["v"]["update_available"], false);
    EXPECT_EQ(fs::read_symlink(alias), kBundle / "fakton-cli");
    EXPECT_EQ(run({alias.string(), "--version"}), "fakton " + version);
}

TEST_F(Bundle, ClosingTheWindowEndsItsDaemonAndTray) {
    const auto info = daemon_link::DaemonClient::live_info(data_dir);
    ASSERT_TRUE(info);
    const auto daemon = static_cast<pid_t>(info->pid);
    const pid_t tray = tray_pid();
    ASSERT_GT(tray, 0);
    const pid_t app = app_pid();
    ::kill(app, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !running(app); }, 15s));
    EXPECT_TRUE(eventually([&] { return !running(daemon) && !running(tray); }, 30s))
        << test::read_text(data_dir / "logs" / "daemon.log");
    EXPECT_FALSE(fs::exists(data_dir / "daemon.json"));
}

}  // namespace
}  // namespace fakton::e2e
