// The login-start unit under a real systemd user manager, one for this program: started in a
// mount namespace of its own (a tmpfs on /run tells it systemd is running) with the test's
// home and runtime folders, so the units it runs see the test's data directory. It needs root
// (for the namespace); elsewhere the tests are skipped and say why.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../cli_fixture.hpp"
#include "app_shell/background_mode.hpp"
#include "commands/cli.hpp"
#include "daemon/always.hpp"
#include "daemon/login_start.hpp"
#include "daemon/tray.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "daemon_link/client.hpp"
#include "daemon_link/daemon_info.hpp"
#include "daemon_link/lifecycle.hpp"
#include "daemon_link/spawn.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "util/child_process.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
namespace ls = daemon::login_start;
using namespace std::chrono_literals;

// Every outcome is folded into one text: standard output followed by standard error when the
// command ran, otherwise the error of the run. The exit code is dropped, so use this for its
// effect or to explain a failed assertion, not to learn whether systemctl succeeded.
std::string systemctl(const std::vector<std::string>& args) {
    std::vector<std::string> full{"--user"};
    full.insert(full.end(), args.begin(), args.end());
    auto ran = util::run_captured("systemctl", full, {.timeout = 20s, .search_path = true});
    return ran ? ran->out + ran->err : ran.error();
}

// One manager and one data directory serve the whole suite. SetUpTestSuite starts them or leaves a
// text in skip_reason or failure, which SetUp turns into a skip or a failed assertion. As the unit
// name and the daemon lock are shared, a test has to begin with no entry and no daemon, and
// TearDown restores that state after it.
class UserManager : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returning here leaves the static pointers null, which TearDownTestSuite allows for.
        if (::geteuid() != 0) {
            skip_reason = "the user manager needs root here (a mount namespace with a tmpfs on /run)";
            return;
        }
        if (!fs::exists("/lib/systemd/systemd") || !fs::exists("/usr/bin/unshare")) {
            skip_reason = "no /lib/systemd/systemd or /usr/bin/unshare on this machine";
            return;
        }
        machine = new CliMachine();
        machine->add_company("Firma");
        machine->write_preferences(R"({"environment":"test"})");
        runtime = machine->home() / "run";
        // The mode is set separately because create_directories goes by the umask, while a runtime
        // folder has to be closed to other users (0700).
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        ProcessSpec spec = machine->spec({});
        spec.program = "/usr/bin/unshare";
        // The mount is seen only inside the new namespace, so the host keeps its own /run. The
        // runtime folder lies below the test's home instead, which lets this process reach the
        // manager's sockets from outside. With exec the manager takes the shell's place, so the
        // process waited for later is systemd itself.
        spec.args = {"-m", "/bin/sh", "-c",
                     "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec /lib/systemd/systemd --user"};
        spec.env["XDG_RUNTIME_DIR"] = runtime.string();
        spec.env["PATH"] = "/usr/bin:/bin";
        // The manager reads units from $XDG_CONFIG_HOME/systemd/user; the entry lies below the home.
        spec.env["XDG_CONFIG_HOME"] = (machine->home() / ".config").string();
        manager = new BackgroundProcess(spec, machine->home() / "manager.out", machine->home() / "manager.err");
        // The manager got its environment through the spec. These three change the test process,
        // because the tests call the login-start code and systemctl from here and must reach this
        // manager, not one of the user who runs the tests.
        home_env = new ScopedEnv("HOME", machine->home().c_str());
        runtime_env = new ScopedEnv("XDG_RUNTIME_DIR", runtime.c_str());
        bus_env = new ScopedEnv("DBUS_SESSION_BUS_ADDRESS", nullptr);
        // systemctl --user talks to the manager through this socket, so commands can be sent once
        // it exists. A timeout is only noted here, with the manager's error output, and SetUp
        // reports it.
        if (!eventually([] { return fs::exists(runtime / "systemd" / "private"); }, 15s))
            failure = "the user manager did not come up: " + read_text(machine->home() / "manager.err");
    }
    static void TearDownTestSuite() {
        // The unit is stopped while the manager can still take commands. Only then is the manager
        // told to exit, and it gets 10 s to do so.
        if (manager != nullptr) {
            systemctl({"stop", std::string(ls::kUnitName)});
            systemctl({"exit"});
            manager->wait_for(10s);
        }
        // A daemon that outlived its unit, or was started without one, is found through the info
        // file and killed before the machine object goes.
        if (machine != nullptr)
            if (auto info = daemon_link::read_info(machine->data_dir()); info && daemon_link::alive(info->pid))
                ::kill(static_cast<pid_t>(info->pid), SIGKILL);
        // This is the reverse of the order of creation. Deleting a null pointer does nothing, so a
        // skipped suite passes through here as well.
        delete bus_env;
        delete runtime_env;
        delete home_env;
        delete manager;
        delete machine;
    }
    // Both checks leave the function when they apply, so the machine is dereferenced only after
    // the suite's setup got through. The skip comes first, because a skipped suite has no machine.
    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
        ASSERT_TRUE(failure.empty()) << failure;
        auto linked = commands::cli::do_install(machine->spec({}).program);
        ASSERT_TRUE(linked) << linked.error();
    }
    // GoogleTest calls this even after SetUp skipped or failed, hence the guard. A test that has
    // already removed its entry comes here too, so removing an absent entry must count as success.
    void TearDown() override {
        if (!skip_reason.empty() || !failure.empty()) return;
        auto removed = ls::remove();
        EXPECT_TRUE(removed) << removed.error();
        EXPECT_TRUE(released());
    }

    // No daemon holds the data directory.
    static bool released() {
        return eventually(
            [] {
                // An info file left behind does not matter as long as the process it names is
                // dead.
                auto info = daemon_link::read_info(machine->data_dir());
                return !info || !daemon_link::alive(info->pid);
            },
            20s);
    }
    // The daemon that answers for the data directory, within 20 s.
    static std::optional<daemon_link::DaemonStatus> answering() {
        std::optional<daemon_link::DaemonStatus> found;
        eventually(
            [&] {
                auto probed = daemon_link::DaemonClient::probe(machine->data_dir());
                // A failed probe and one that found nobody both lead to another try. The result
                // stays empty if the time runs out.
                if (probed && *probed) found = (*probed)->second;
                return found.has_value();
            },
            20s);
        return found;
    }
    static std::string daemon_log() { return read_text(machine->data_dir() / "logs" / "daemon.log"); }

    inline static std::string skip_reason;
    inline static std::string failure;
    inline static CliMachine* machine = nullptr;
    inline static fs::path runtime;
    inline static BackgroundProcess* manager = nullptr;
    inline static ScopedEnv* home_env = nullptr;
    inline static ScopedEnv* runtime_env = nullptr;
    inline static ScopedEnv* bus_env = nullptr;
};

// The entry goes through its whole life here: preflight yields the path of the command line,
// install writes and starts the unit, and remove must undo both.
TEST_F(UserManager, InstallingTheUnitStartsTheDaemonAndRemovingItStopsIt) {
    const daemon::always::SystemEntry entry;
    auto cli = entry.preflight();
    ASSERT_TRUE(cli) << cli.error().message();
    auto installed = entry.install(*cli);
    ASSERT_TRUE(installed) << installed.error();
    auto state = entry.status();
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(state->installed && state->path_matches && state->up_to_date);

    const auto status = answering();
    ASSERT_TRUE(status) << daemon_log();
    // A daemon run by the manager follows no parent process, unlike the one started with
    // --follow-parent further down.
    EXPECT_FALSE(status->parent_pid);
    // install is told no environment. The test one matches the preferences file written in
    // SetUpTestSuite.
    EXPECT_EQ(status->environment, records::KsefEnvironment::test);
    EXPECT_EQ(entry.job_running(), true);
    EXPECT_TRUE(daemon_link::from_entry_job(entry, *status));

    ASSERT_TRUE(entry.remove());
    EXPECT_TRUE(released()) << daemon_log();
    EXPECT_FALSE(fs::exists(ls::entry_file(machine->home())));
    EXPECT_FALSE(entry.status()->installed);
    // An unknown state would not equal false, so this also requires that the manager could be
    // asked.
    EXPECT_EQ(entry.job_running(), false);
}

// In a unit's command line a blank separates arguments, a percent sign begins a specifier and a
// dollar sign a variable. The path has to be escaped for all three, and only a daemon that starts
// proves that systemd reads it back unchanged.
TEST_F(UserManager, PathsWithABlankAPercentAndADollarStartForReal) {
    for (const char* folder : {"Moje programy", "100%", "a$x$$b"}) {
        SCOPED_TRACE(folder);
        const fs::path link = machine->home() / folder / "fakton";
        fs::create_directories(link.parent_path());
        fs::create_symlink(machine->spec({}).program, link);
        auto installed = ls::install(link);
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(ls::status()->cli_path, link.string());
        const auto status = answering();
        ASSERT_TRUE(status) << systemctl({"status", std::string(ls::kUnitName)}) << daemon_log();
        auto job = ls::job_state();
        ASSERT_TRUE(job) << job.error();
        // The daemon must be the unit's main process itself, not a child of some wrapper, or the
        // manager would watch the wrong process.
        EXPECT_EQ(job->main_pid, status->pid);
        // The next folder installs a unit of the same name on the same data directory, so both
        // must be free again.
        ASSERT_TRUE(ls::remove());
        ASSERT_TRUE(released());
    }
    // A quote, a backslash and a line break are refused outright, and no entry file may be left
    // behind.
    for (const char* bad : {"/opt/a\"b/fakton", "/opt/a\\b/fakton", "/opt/a\nb/fakton"}) {
        EXPECT_FALSE(ls::install(bad)) << bad;
        EXPECT_FALSE(fs::exists(ls::entry_file(machine->home())));
    }
}

TEST_F(UserManager, AnEntryStartedWhileAnotherDaemonHoldsTheDataDirectoryEndsWithFive) {
    // A daemon of the desktop (it follows this process) holds the lock.
    CliRun run{.args = {"--env", "test", "serve", "--follow-parent", std::to_string(::getpid())}};
    BackgroundProcess hosted(machine->spec(run), machine->home() / "hosted.out", machine->home() / "hosted.err");
    // The hosted daemon must answer before the entry starts, or the unit could take the lock first
    // and the roles would be swapped.
    ASSERT_TRUE(answering()) << daemon_log();

    auto cli = commands::cli::install_path();
    ASSERT_TRUE(ls::refresh(*cli));
    const daemon::always::SystemEntry entry;
    auto started = daemon_link::start_entry(entry, machine->data_dir(), records::KsefEnvironment::test, 3s);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, daemon_link::EntryStartError::Kind::LockHeld) << started.error().message;
    // The Polish text says that the entry's job ended with code 5, so the user sees the exit code
    // as well as the kind of error.
    EXPECT_NE(started.error().message.find("a zadanie wpisu zakończyło się kodem 5"), std::string::npos);
    auto job = entry.job_state();
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(job->exit_status, 5);
    // The job has ended, so it has no main process, yet the manager still remembers its exit
    // status.
    EXPECT_FALSE(job->main_pid);
    // Not restarted: 5 means another daemon serves.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(entry.job_running(), false);
    EXPECT_EQ(entry.job_state()->exit_status, 5);

    // The hosted daemon belongs to no unit, so removing the entry would not end it. It has to go
    // before TearDown waits for the data directory to be free.
    hosted.signal(SIGTERM);
    EXPECT_EQ(hosted.wait_for(40s), 0);
}

TEST_F(UserManager, TheSessionEnvironmentOfTheManagerIsWhatTheTrayAdopts) {
    // The systemctl helper would mix error output into the text and hide a failed run, while this
    // output is parsed.
    const auto show = [] {
        return util::run_captured("systemctl", {"--user", "show-environment"}, {.timeout = 5s, .search_path = true});
    };
    // The manager names its session bus once its socket unit listens, a moment after it answers.
    ASSERT_TRUE(eventually([&] {
        auto now = show();
        return now && now->out.find("DBUS_SESSION_BUS_ADDRESS=") != std::string::npos;
    }));
    systemctl({"set-environment", "DISPLAY=:99", "XAUTHORITY=/run/user/a b"});
    auto shown = show();
    ASSERT_TRUE(shown);
    const auto session = daemon::tray::session_from_environment(daemon::tray::parse_environment(shown->out));
    // The variables are taken back before the session is checked, since a failed assertion leaves
    // the test and the manager goes on to serve others.
    systemctl({"unset-environment", "DISPLAY", "XAUTHORITY"});
    ASSERT_TRUE(session) << shown->out;
    // The comparison is exact: the manager's environment holds more, such as PATH, and none of
    // that may be adopted. The blank in XAUTHORITY must survive however systemctl prints it.
    EXPECT_EQ(*session, (daemon::tray::EnvPairs{{"DISPLAY", ":99"},
                                                {"XDG_RUNTIME_DIR", runtime.string()},
                                                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "bus").string()},
                                                {"XAUTHORITY", "/run/user/a b"}}));
}

// The background mode's change against the real unit: "always" installs a unit the manager
// runs, "with_app" removes it and the daemon ends.
TEST_F(UserManager, TheModeAlwaysInstallsARunningUnitAndWithAppRemovesIt) {
    // Only the lock does anything here. The other members are stubs, as there is no window whose
    // notices would need refreshing.
    struct Host final : app_shell::ModeHost {
        std::unique_lock<std::mutex> lock_mode() override { return std::unique_lock(lock); }
        void refresh_close_notice(const db::Pool&) override {}
        void clear_mode_reverted() override {}
        std::optional<std::string> login_start_notice() const override { return std::nullopt; }
        std::mutex lock;
    } host;
    auto pool = db::create_pool(machine->data_dir(), records::KsefEnvironment::test);
    ASSERT_TRUE(pool) << pool.error();
    const auto access = app_shell::LoginStartAccess::system();
    // The result is an error text, so nullopt means that the change went through.
    const auto change = [&](db::BackgroundMode mode) {
        return app_shell::apply_mode(host, access, *pool, records::KsefEnvironment::test, machine->data_dir(), mode);
    };

    ASSERT_EQ(change(db::BackgroundMode::always), std::nullopt);
    EXPECT_EQ(db::read_background_mode(*pool), db::BackgroundMode::always);
    auto info = app_shell::background_info(*pool, host, access);
    ASSERT_TRUE(info.login_start) << info.login_start_notice.value_or("");
    EXPECT_TRUE(info.login_start->installed);
    ASSERT_TRUE(answering()) << daemon_log();

    // Going back must change three things together: the stored mode, the entry file and the
    // running daemon.
    ASSERT_EQ(change(db::BackgroundMode::with_app), std::nullopt);
    EXPECT_EQ(db::read_background_mode(*pool), db::BackgroundMode::with_app);
    EXPECT_FALSE(fs::exists(ls::entry_file(machine->home())));
    EXPECT_TRUE(released()) << daemon_log();
    pool->close();
}

}  // namespace
}  // namespace fakton::test
