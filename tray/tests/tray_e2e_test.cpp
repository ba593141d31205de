// fakton-tray as a desktop sees it: the real program in a display and session bus of their own
// (with_display.sh), its item read and clicked through a StatusNotifierWatcher like a panel's,
// against a scripted daemon; and its exit codes.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon_link/status.hpp"
#include "support/eventually.hpp"
#include "support/fake_daemon.hpp"
#include "support/process.hpp"
#include "support/sni_panel.hpp"
#include "support/temp_dir.hpp"

// Four tests run a copied tray binary as a child process and judge it from outside: by what the
// panel helper reads of its item, by the requests a fake daemon records, by its stderr and exit
// status, and by the files it leaves. Install lays out the folders and builds the launch spec, and
// desktop_env supplies the variables. The tests that need a daemon set its answers and write its
// port into the data folder before the tray starts. What the tray does arrives asynchronously, so
// checks poll with eventually rather than read once.
extern char** environ;

namespace fakton {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The panel side, as a desktop's panel reads the item.
struct Watcher : test::SniPanel {
    Watcher() : SniPanel(FAKTON_GI_PYTHON, FAKTON_SNI_WATCHER) {}
};

// Builds the map from nothing, so a variable outside the list is not in it, and a listed one that
// is unset here stays absent rather than becoming an empty string. XDG_RUNTIME_DIR points into the
// test's own folder, which lets tests find the icon files and check that they are gone.
std::map<std::string, std::string> desktop_env(const fs::path& runtime) {
    std::map<std::string, std::string> env;
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND", "PATH", "HOME"})
        if (const char* value = std::getenv(name)) env[name] = value;
    env["XDG_RUNTIME_DIR"] = runtime.string();
    env["FAKTON_LOG"] = "info";
    return env;
}

// The two arguments are what the tests vary: fresh becomes the unread count in title and menu, and
// followed decides whether a parent PID is reported. Without one the menu gains its stop item.
std::string status_body(std::int64_t fresh, bool followed) {
    daemon_link::DaemonStatus status;
    status.version = "0.19.1";
    status.pid = 1;
    status.environment = records::KsefEnvironment::test;
    if (followed) status.parent_pid = 77;
    daemon_link::CompanyStatus company;
    company.id = 1;
    // The name holds both characters that menu labels may treat specially; the first test expects
    // it back as "A&B__C".
    company.name = "A&B_C";
    company.background = true;
    company.unread_received = fresh;
    status.companies.push_back(company);
    return daemon_link::format_status(status);
}

// A copy of the program in a folder of its own, with a stub desktop program beside it.
struct Install {
    // Must stay the first member: the paths below are initialized from it, in declaration order.
    test::TempDir dir;
    fs::path tray = dir / "fakton-tray";
    fs::path data = dir / "data";
    fs::path run = dir / "run";
    fs::path opened = dir / "opened";

    Install() {
        fs::copy_file(FAKTON_TRAY_BINARY, tray);
        fs::create_directories(data);
        fs::create_directories(run);
        // The stream is a temporary, closed at the end of this statement, so the script is
        // complete before it is made executable. It appends, so a second start would leave two
        // lines and no longer equal "started\n".
        std::ofstream(dir / "fakton-app") << "#!/bin/sh\necho started >> '" << opened.string() << "'\n";
        fs::permissions(dir / "fakton-app", fs::perms::owner_all);
    }
    // Empty args mean the normal launch, with this test process named as the parent, which it
    // really is when it starts the tray directly. A run with no arguments at all therefore cannot
    // be asked for here.
    test::ProcessSpec spec(std::vector<std::string> args = {}) const {
        if (args.empty()) args = {"--follow-parent", std::to_string(::getpid()), "--data-dir", data.string()};
        return {.program = tray, .args = std::move(args), .env = desktop_env(run)};
    }
};

// Flattens the menu into strings that compare in one go: a separator becomes "---", and a disabled
// entry gets " (off)" after its label.
std::vector<std::string> labels(const json& layout) {
    std::vector<std::string> out;
    for (const auto& e : layout) {
        const bool separator = e["type"] == "separator";
        out.push_back(separator ? "---" : e["label"].get<std::string>() + (e["enabled"].get<bool>() ? "" : " (off)"));
    }
    return out;
}

TEST(TrayProgram, MenuIconAndTooltipFollowTheDaemonAndClicksReachIt) {
    Install install;
    test::FakeDaemon daemon;
    daemon.answer("GET", "/status", {.status = 200, .body = status_body(2, true)});
    daemon.answer("POST", "/sync-now", {.status = 202, .body = "{}"});
    daemon.answer("POST", "/shutdown", {.status = 202, .body = "{}"});
    test::write_daemon_json(install.data, daemon.port());
    Watcher watcher;
    test::BackgroundProcess tray(install.spec(), install.dir / "out", install.dir / "err");

    json item;
    // The item is captured by reference, so on a timeout the message shows the last answer the
    // panel gave.
    ASSERT_TRUE(test::eventually([&] {
        item = watcher.ask("item");
        return item.value("Title", "") == "Fakton: nowe 2";
    })) << item.dump() << test::read_text(install.dir / "err");
    EXPECT_EQ(item["Id"], "fakton-tray");
    EXPECT_EQ(item["Status"], "Active");
    // The exporter doubles GTK's "_" for its own mnemonic marker; "&" passes as it is.
    const std::vector<std::string> expected{"Otwórz Fakton",
                                            "---",
                                            "Środowisko: Test (off)",
                                            "---",
                                            "A&B__C: nowe 2 (off)",
                                            "---",
                                            "Ostatnia synchronizacja: jeszcze nie było (off)",
                                            "---",
                                            "Synchronizuj teraz"};
    EXPECT_EQ(labels(watcher.ask("layout")), expected);
    // The icon file carries the badge.
    const std::string icon = item["IconName"];
    EXPECT_TRUE(icon.starts_with(install.run.string())) << icon;
    // The four points run from the badge inwards: solid red, its almost transparent edge (alpha
    // 4), a fully clear gap, then the blue of the icon beneath.
    EXPECT_EQ(watcher.ask("pixels " + icon + " 25,6 19,6 18,6 17,6"),
              json::parse("[[229,57,53,255],[229,57,53,4],[26,95,180,0],[26,95,180,190]]"));

    watcher.ask("click Synchronizuj teraz");
    ASSERT_TRUE(test::eventually([&] { return daemon.seen("/sync-now").size() == 1; }));
    // Once the request is accepted, the entry changes its label and is disabled, which the layout
    // shows a little later.
    ASSERT_TRUE(test::eventually([&] {
        const auto l = labels(watcher.ask("layout"));
        return std::find(l.begin(), l.end(), "Synchronizacja zlecona (off)") != l.end();
    }));
    watcher.ask("click Otwórz Fakton");
    ASSERT_TRUE(test::eventually([&] { return test::read_text(install.opened) == "started\n"; }));

    // Nothing new and no parent: no badge under a new name, and the stop item.
    daemon.answer("GET", "/status", {.status = 200, .body = status_body(0, false)});
    // The new answer is set before this event is pushed. The other way round, the tray could fetch
    // the old status in response and keep showing 2. The blank line ends the event.
    daemon.push("event: ksef:queue-processed\ndata: {}\n\n");
    ASSERT_TRUE(test::eventually([&] {
        item = watcher.ask("item");
        return item.value("Title", "") == "Fakton: nic nowego";
    }));
    EXPECT_NE(item["IconName"], icon);
    // The point that was badge red before is now the icon's own opaque blue.
    EXPECT_EQ(watcher.ask("pixels " + item["IconName"].get<std::string>() + " 25,6"), json::parse("[[26,95,180,255]]"));
    EXPECT_EQ(labels(watcher.ask("layout")).back(), "Zatrzymaj pracę w tle");
    watcher.ask("click Zatrzymaj pracę w tle");
    ASSERT_TRUE(test::eventually([&] { return daemon.seen("/shutdown").size() == 1; }));
    tray.signal(SIGTERM);
    tray.wait_for(5s);
    EXPECT_TRUE(test::read_text(install.dir / "err").find("ikona w pasku menu: pozycja nieznana") != std::string::npos);
}

TEST(TrayProgram, ExitCodesForTheDaemonToRead) {
    Install install;
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env_change;  // empty value: unset
        int status;
        std::string err;
    };
    const std::string pid = std::to_string(::getpid());
    const std::string dir = install.data.string();
    // Status 2 stands for bad arguments, 3 for a desktop that cannot show the icon, and 1 for a
    // PID that is well formed but not the parent's. In that last case "1" is named while the real
    // parent is this test process, whose PID the message must give.
    const std::vector<Case> cases{
        {{"--data-dir", dir}, {}, 2, "fakton-tray: brak --follow-parent\n"},
        {{"--follow-parent", "x", "--data-dir", dir}, {}, 2, "fakton-tray: --follow-parent: niepoprawny PID \"x\"\n"},
        {{"--follow-parent", pid, "--data-dir", dir}, {{"DISPLAY", ""}}, 3, "brak sesji graficznej"},
        {{"--follow-parent", pid, "--data-dir", dir}, {{"FAKTON_TRAY_APPINDICATOR", "libnie-ma-takiej.so.1"}}, 3,
         "brak obsługi ikon w pasku: libnie-ma-takiej.so.1"},
        {{"--follow-parent", "1", "--data-dir", dir}, {}, 1,
         "--follow-parent: proces 1 nie jest rodzicem demona (rodzic: " + pid + ")"},
        {{"--follow-parent", pid, "--data-dir", dir}, {{"DISPLAY", ":12345"}}, 3, "nie udało się uruchomić pętli zdarzeń"},
    };
    for (const auto& c : cases) {
        auto spec = install.spec(c.args);
        for (const auto& [name, value] : c.env_change) {
            if (value.empty())
                spec.env.erase(name);
            else
                spec.env[name] = value;
        }
        const auto result = test::run_process(spec);
        EXPECT_EQ(result.status, c.status) << result.err;
        // A substring is enough, since stderr may carry log lines around the message.
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
}

// The daemon ends its tray with SIGTERM: the icon files go with it, in the runtime folder as
// in a folder of its own under TMPDIR.
TEST(TrayProgram, ItsIconFilesAreGoneAfterTheDaemonEndsIt) {
    for (const bool runtime : {true, false}) {
        SCOPED_TRACE(runtime ? "XDG_RUNTIME_DIR" : "TMPDIR");
        Install install;
        test::FakeDaemon daemon;
        daemon.answer("GET", "/status", {.status = 200, .body = status_body(1, true)});
        test::write_daemon_json(install.data, daemon.port());
        const fs::path temp = install.dir / "tmp";
        fs::create_directories(temp);
        auto spec = install.spec();
        spec.env["TMPDIR"] = temp.string();
        if (!runtime) spec.env.erase("XDG_RUNTIME_DIR");
        const fs::path folder = runtime ? install.run : temp;
        test::BackgroundProcess tray(spec, install.dir / "out", install.dir / "err");
        // The icon is drawn into a file before the panel is told.
        const auto icon_written = [&] {
            // Searches recursively because under TMPDIR the files lie in a subfolder.
            for (const auto& entry : fs::recursive_directory_iterator(folder))
                if (entry.path().extension() == ".png") return true;
            return false;
        };
        // Without waiting for an icon to exist, the emptiness check below could pass on a tray
        // that had not drawn anything yet.
        ASSERT_TRUE(test::eventually(icon_written, 20s)) << test::read_text(install.dir / "err");
        // SIGTERM is 15, so the expected status is 143.
        tray.signal(SIGTERM);
        // Ended by the signal, as before, once its files are gone.
        EXPECT_EQ(tray.wait_for(10s), std::optional<int>(128 + SIGTERM)) << "the tray did not end on SIGTERM";
        // The streamed part is evaluated only when the check fails, so the iterator is
        // dereferenced only when the folder has an entry.
        EXPECT_TRUE(fs::is_empty(folder)) << fs::begin(fs::directory_iterator(folder))->path();
    }
}

TEST(TrayProgram, EndsWithZeroSoonAfterItsParentHasGone) {
    Install install;
    // When the shell ends, its orphaned tray is handed to this process instead of init. Otherwise
    // waitpid below would fail with ECHILD and the exit status would be out of reach.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path pid_file = install.dir / "tray.pid";
    auto spec = install.spec();
    spec.program = "/bin/sh";
    // The words after the script become $0, $1 and $2: the tray, the data folder and the PID file.
    // $$ is the shell itself, the tray's true parent, and $! is the tray just put in the
    // background. The sleep keeps that parent alive for a second, so the tray can start before
    // losing it.
    spec.args = {"-c", "\"$0\" --follow-parent $$ --data-dir \"$1\" & echo $! > \"$2\"; sleep 1",
                 install.tray.string(), install.data.string(), pid_file.string()};
    test::BackgroundProcess parent(spec, install.dir / "out", install.dir / "err");
    ASSERT_EQ(parent.wait_for(5s), 0);
    const auto gone = std::chrono::steady_clock::now();
    const pid_t tray = std::stoi(test::read_text(pid_file));
    int status = -1;
    // WNOHANG gives 0 while the tray runs, so the poll goes on; the call that returns its PID also
    // reaps it and fills status.
    ASSERT_TRUE(test::eventually([&] { return ::waitpid(tray, &status, WNOHANG) == tray; }, 8s));
    // Tighter than the 8 seconds of polling, so a tray that ends late fails here but still has its
    // exit status checked.
    EXPECT_LT(std::chrono::steady_clock::now() - gone, 6500ms);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The tray inherits the shell's stderr, so its log is in the same file.
    EXPECT_NE(test::read_text(install.dir / "err").find("zakończył pracę; zamykam ikonę"), std::string::npos);
    // Its icon files are gone with it.
    EXPECT_TRUE(fs::is_empty(install.run));
}

}  // namespace
}  // namespace fakton
