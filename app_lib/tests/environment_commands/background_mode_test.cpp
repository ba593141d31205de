// The background mode command on the commands' fixture, with an entry whose answers each case
// sets and a host that records what the change asked of it: which entry operations and which
// other environments' files each change touches, the failures and their texts, and the record
// it answers with.

#include "app_shell/background_mode.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "support/command_db.hpp"
#include "support/fake_entry.hpp"
#include "support/log_capture.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
using app_shell::BackgroundInfo;
using app_shell::LoginStartAccess;
using daemon_link::Refusal;
using db::BackgroundMode;
using nlohmann::json;
using records::KsefEnvironment;

// Stands in for the host that a mode change works with: it counts the calls, hands out a real
// mutex as the mode lock and keeps the notice in a field the tests set directly. The counters show
// which steps a change reached, and the notice shows whether it was dropped or kept.
class RecordingHost final : public app_shell::ModeHost {
public:
    std::unique_lock<std::mutex> lock_mode() override {
        ++locks;
        // Ownership of the lock passes to the caller, who holds the mode until the returned object
        // is destroyed.
        return std::unique_lock(mode_lock);
    }
    void refresh_close_notice(const db::Pool&) override {
        // The change holds the mode lock while it refreshes.
        held_while_refreshing = !mode_lock.try_lock();
        // A try that succeeds has taken the mutex, so it must be given back or the next change
        // would wait forever.
        if (!held_while_refreshing) mode_lock.unlock();
        ++refreshes;
    }
    void clear_mode_reverted() override {
        // Counts the call and drops the notice, so a test can tell a notice cleared here from one
        // that was never set.
        ++clears;
        notice.reset();
    }
    std::optional<std::string> login_start_notice() const override { return notice; }

    std::mutex mode_lock;
    std::optional<std::string> notice;
    int locks = 0;
    int refreshes = 0;
    int clears = 0;
    bool held_while_refreshing = false;
};

// An entry in good order: the path it runs equals the expected one. A default-constructed status
// is used in the tests for the opposite, no entry at all.
daemon_link::LoginStartStatus installed() {
    return {.location = "/home/u/.config/systemd/user/fakton-daemon.service",
            .expected_cli_path = "/opt/fakton-cli",
            .cli_path = "/opt/fakton-cli",
            .installed = true,
            .path_matches = true,
            .up_to_date = true};
}

// Fixture for mode changes: it runs them on the fixture's state with a fake entry and a recording
// host, and reads the result back from the databases. Modes are kept per environment, each in its
// own database file, while the login entry is shared, which is why a change here can concern the
// other environments too.
class BackgroundModeTest : public CommandDb {
protected:
    void SetUp() override {
        CommandDb::SetUp();
        env_ = state().environment.get();
    }
    // Built again for each call, so replacing `entry_` takes effect at the next change. The status
    // function holds its own share of the entry, which therefore lives as long as the function
    // does.
    LoginStartAccess access() const {
        return {.entry = entry_, .status = [e = entry_] { return e->status(); }};
    }
    std::expected<BackgroundInfo, util::AppError> change(BackgroundMode mode) {
        // Calls the function itself, because the command row refuses to run without a registered
        // host.
        return app_shell::set_background_mode(state(), host_, mode, access());
    }
    void store(BackgroundMode mode) const { ASSERT_TRUE(db::store_background_mode(pool(), mode)); }
    // Reads the database each time, so it shows what was stored and not what the change answered.
    BackgroundMode stored() const { return *db::read_background_mode(pool()); }
    // Another environment's database with this mode.
    void other(KsefEnvironment env, BackgroundMode mode) const {
        // Creating the pool also creates that environment's database. It is closed again here, so
        // the change under test finds only a file, as it would for an environment that is not
        // running.
        auto made = db::create_pool(data_dir(), env);
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(db::store_background_mode(*made, mode));
        made->close();
    }
    BackgroundMode mode_of(KsefEnvironment env) const {
        auto opened = db::create_pool(data_dir(), env);
        auto mode = *db::read_background_mode(*opened);
        opened->close();
        return mode;
    }
    // Names only, as a set, so two snapshots compare regardless of directory order. A database
    // created by accident for another environment shows up as an extra name.
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& item : fs::directory_iterator(data_dir())) names.insert(item.path().filename().string());
        return names;
    }
    // The two environments other than the fixture's, in their order.
    std::vector<KsefEnvironment> others() const {
        // With the fixture on test this gives demo and then production. Two always remain, so
        // `front()` and `back()` are different environments.
        std::vector<KsefEnvironment> found;
        for (auto env : {KsefEnvironment::test, KsefEnvironment::demo, KsefEnvironment::production})
            if (env != env_) found.push_back(env);
        return found;
    }
    KsefEnvironment other_env() const { return others().front(); }

    KsefEnvironment env_{};
    std::shared_ptr<FakeEntry> entry_ = std::make_shared<FakeEntry>();
    RecordingHost host_;
};

// Neither the old nor the new mode uses the login entry, so the change must stay within this
// environment's own database, even with an entry installed.
TEST_F(BackgroundModeTest, WithAppFromUntilLogoutTouchesNoEntryAndNoOtherFile) {
    store(BackgroundMode::until_logout);
    // Set beforehand so that its absence from the answer proves the change cleared it.
    host_.notice = "wpis startowy naprawiony";
    entry_->set([](auto& a) { a.status = installed(); });
    const auto before = files();
    LogCapture capture;
    auto info = change(BackgroundMode::with_app);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(*info, (BackgroundInfo{BackgroundMode::with_app, std::nullopt, std::nullopt}));
    EXPECT_EQ(stored(), BackgroundMode::with_app);
    // The counters only go up, so a sum of zero means none of the four operations ran. Even the
    // status is left unread.
    EXPECT_EQ(entry_->preflights + entry_->statuses + entry_->installs + entry_->removes, 0);
    EXPECT_EQ(files(), before);
    // One lock, one refresh of the close notice and one clearing for a successful change.
    EXPECT_EQ((std::array{host_.locks, host_.refreshes, host_.clears}), (std::array{1, 1, 1}));
    EXPECT_TRUE(host_.held_while_refreshing);
    EXPECT_TRUE(capture.contains("app_lib::commands::daemon", "Tryb pracy w tle ustawiony na with_app"));
}

// Leaving "always" removes the shared entry, so another environment still set to "always" would
// add it back when started. Only such environments are reset.
TEST_F(BackgroundModeTest, UntilLogoutFromAlwaysRemovesTheEntryAndResetsTheOtherEnvironments) {
    store(BackgroundMode::always);
    const auto third = others().back();
    other(other_env(), BackgroundMode::always);
    other(third, BackgroundMode::until_logout);
    auto info = change(BackgroundMode::until_logout);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->mode, BackgroundMode::until_logout);
    EXPECT_EQ(info->login_start, std::nullopt);
    EXPECT_EQ(entry_->removes.load(), 1);
    EXPECT_EQ(entry_->installs.load(), 0);
    EXPECT_EQ(stored(), BackgroundMode::until_logout);
    // Reset to with_app, not to the until_logout chosen here. The third environment was not in
    // "always", so its mode is left alone.
    EXPECT_EQ(mode_of(other_env()), BackgroundMode::with_app);
    EXPECT_EQ(mode_of(third), BackgroundMode::until_logout);
}

TEST_F(BackgroundModeTest, AlwaysThenWithAppLeavesNoEntryAndTheRowAnswersTheRecord) {
    // No entry yet, so turning "always" on has to install one.
    entry_->set([](auto& a) { a.status = daemon_link::LoginStartStatus{}; });
    auto on = change(BackgroundMode::always);
    ASSERT_TRUE(on) << on.error().message;
    EXPECT_EQ(entry_->installs.load(), 1);
    EXPECT_EQ(stored(), BackgroundMode::always);
    // The record reads the entry's status in "always"; a failing read replaces the notice.
    entry_->set([](auto& a) { a.status = installed(); });
    host_.notice = "stara informacja";
    // Reading the record passes the host's notice on and does not clear it, so the same text
    // appears in the JSON below.
    EXPECT_EQ(app_shell::background_info(pool(), host_, access()),
              (BackgroundInfo{BackgroundMode::always, installed(), "stara informacja"}));
    // Compared as text, so key names and their order count. `up_to_date` is part of the status but
    // not of the written record.
    EXPECT_EQ(records::write_json_compact(app_shell::background_info(pool(), host_, access())),
              R"({"mode":"always","login_start":{"installed":true,"location":"/home/u/.config/systemd/user/)"
              R"(fakton-daemon.service","cli_path":"/opt/fakton-cli","expected_cli_path":"/opt/fakton-cli",)"
              R"("path_matches":true},"login_start_notice":"stara informacja"})");
    // The read failure gives a null entry and its own text in place of the older notice; the mode
    // is still answered.
    entry_->set([](auto& a) { a.status = std::unexpected(std::string("brak systemctl")); });
    EXPECT_EQ(app_shell::background_info(pool(), host_, access()),
              (BackgroundInfo{BackgroundMode::always, std::nullopt,
                              "Nie można sprawdzić wpisu startowego: brak systemctl"}));

    // The status read still fails at this point, yet leaving "always" succeeds: the entry is
    // removed regardless, and the host's old notice is cleared.
    auto off = change(BackgroundMode::with_app);
    ASSERT_TRUE(off) << off.error().message;
    EXPECT_EQ(entry_->removes.load(), 1);
    EXPECT_EQ(off->login_start, std::nullopt);
    EXPECT_EQ(off->login_start_notice, std::nullopt);

    // The row: without a registered host the call is refused before its body; the mode argument
    // is checked by name.
    auto refused = call("set_background_mode", {{"mode", "always"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "state not managed for field `daemon_host` on command `set_background_mode`");
    // The mode name is case-sensitive. The check after it confirms that neither refused call
    // changed what was stored.
    EXPECT_FALSE(call("set_background_mode", {{"mode", "Always"}}));
    EXPECT_EQ(stored(), BackgroundMode::with_app);
}

// Failures: the mode stays as it was, the entry goes only where this change made it or was
// leaving it, the host's notices are kept, and the error is the coded object of the command.
TEST_F(BackgroundModeTest, FailuresKeepTheModeAndSayWhatBecameOfTheEntry) {
    // Blocks updates of the mode's row only, so other preferences can still be written. The mode
    // must already have a row for this to act, which storing the starting mode ensures.
    const std::string refuse_writes =
        "CREATE TRIGGER refuse_mode BEFORE UPDATE ON app_preferences WHEN NEW.key = 'background_mode' "
        "BEGIN SELECT RAISE(ABORT, 'zablokowane'); END";
    struct Case {
        const char* name;
        BackgroundMode before;
        BackgroundMode requested;
        bool had_entry;
        util::Result<void> remove;
        bool refuse_preflight;
        bool refuse_write;
        std::string error;
        BackgroundMode after;
        int removes;
    };
    const Refusal no_systemd{Refusal::Kind::NoUserSystemd, "brak"};
    // The two refused writes into "always" differ in one thing. An entry this change installed is
    // removed again (1 removal), but one that was there before stays (0). When leaving "always",
    // the entry goes first: if it cannot be removed the mode is not touched, and if the write then
    // fails the mode remains "always" with the entry gone.
    const std::vector<Case> cases = {
        {"always without user systemd", BackgroundMode::until_logout, BackgroundMode::always, false, {}, true, false,
         no_systemd.message(), BackgroundMode::until_logout, 0},
        {"always, write refused, fresh entry", BackgroundMode::with_app, BackgroundMode::always, false, {}, false,
         true, "Nie udało się zapisać trybu pracy w tle (wpis startowy usunięty): zablokowane",
         BackgroundMode::with_app, 1},
        {"always, write refused, entry existed", BackgroundMode::with_app, BackgroundMode::always, true, {}, false,
         true, "Nie udało się zapisać trybu pracy w tle (wpis startowy został): zablokowane", BackgroundMode::with_app,
         0},
        {"leaving always, entry stuck", BackgroundMode::always, BackgroundMode::with_app, true,
         std::unexpected(std::string("zajęty")), false, false, "zajęty", BackgroundMode::always, 1},
        {"leaving always, write refused", BackgroundMode::always, BackgroundMode::until_logout, true, {}, false, true,
         "Wpis startowy został usunięty, ale nie udało się zapisać wybranego trybu (zostaje \"zawsze\", więc "
         "aplikacja doda wpis przy następnym uruchomieniu): zablokowane",
         BackgroundMode::always, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: the trigger left by the previous case goes first, then the starting
        // mode is stored, and only then may writes be refused.
        run("DROP TRIGGER IF EXISTS refuse_mode");
        store(c.before);
        if (c.refuse_write) run(refuse_writes);
        // A new entry per case, so its counters start at zero and no earlier answer carries over.
        entry_ = std::make_shared<FakeEntry>();
        entry_->set([&](auto& a) {
            a.status = c.had_entry ? installed() : daemon_link::LoginStartStatus{};
            a.remove = c.remove;
            if (c.refuse_preflight) a.preflight = std::unexpected(no_systemd);
        });
        // The host is shared by the cases, so its counter and notice are set again before each
        // change.
        host_.clears = 0;
        host_.notice = "naprawiony wpis";
        auto info = change(c.requested);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().code, "UNKNOWN");
        // The full text is compared because it tells the user whether the entry is still there,
        // which differs between otherwise similar failures.
        EXPECT_EQ(info.error().message, c.error);
        EXPECT_EQ(stored(), c.after);
        EXPECT_EQ(entry_->removes.load(), c.removes);
        // The notice is cleared only by a change that succeeds; after a failure the user still has
        // it to read.
        EXPECT_EQ(host_.notice, "naprawiony wpis");
        EXPECT_EQ(host_.clears, 0);
    }
}

// Another environment that cannot be reset: this one still gets the new mode, and the change
// fails with the warning naming it.
TEST_F(BackgroundModeTest, AnUnopenableOtherEnvironmentIsTheWarningButTheModeIsWritten) {
    store(BackgroundMode::always);
    const auto broken = other_env();
    {
        // The inner block closes the stream, so the text is on disk before the change tries to
        // open it as a database.
        std::ofstream garbage(db::db_path_for_env(data_dir(), broken));
        garbage << "to nie jest baza danych, tylko tekst dłuższy niż nagłówek pliku SQLite: 0123456789";
    }
    auto info = change(BackgroundMode::with_app);
    ASSERT_FALSE(info);
    const std::string name(records::to_code(broken));
    // Only the two ends are compared: between them stands the cause reported by the database
    // layer, whose wording is not fixed here. The environment's code in the prefix shows which one
    // failed.
    EXPECT_TRUE(info.error().message.starts_with(
        "Wpis startowy usunięty, ale nie udało się przywrócić trybu \"tylko gdy aplikacja jest otwarta\" (" + name +
        ": "))
        << info.error().message;
    EXPECT_TRUE(info.error().message.ends_with(
        "); te środowiska zostały w trybie \"zawsze\", więc aplikacja uruchomiona na nich doda wpis ponownie"));
    // An error answer does not mean nothing happened: the entry is gone and the new mode is
    // stored, unlike in the failures above.
    EXPECT_EQ(stored(), BackgroundMode::with_app);
    EXPECT_EQ(entry_->removes.load(), 1);
}

// Every key of the status record is present, in its order, null where nothing is known.
TEST(DaemonHostStatusJson, KeysInOrderWithNulls) {
    // A disabled host with no daemon answer, so both the outer record and the background part
    // inside it have fields with nothing to report.
    app_shell::DaemonHostStatus status{.host = daemon::HostState{.state = daemon::HostState::Disabled{"zmienna FAKTON_NO_DAEMON=1"}},
                                       .daemon = std::nullopt,
                                       .daemon_error = "demon wyłączony",
                                       .background = {BackgroundMode::until_logout, std::nullopt, std::nullopt},
                                       .disabled_reason = "zmienna FAKTON_NO_DAEMON=1",
                                       .daemon_disabled = false};
    // Text comparison tells a null from a missing key, which a reader of the record might treat
    // differently. The host's state is written as a name with its reason beside it, not as a
    // nested object.
    EXPECT_EQ(records::write_json_compact(status),
              R"({"host":{"state":"disabled","reason":"zmienna FAKTON_NO_DAEMON=1"},"daemon":null,)"
              R"("daemon_error":"demon wyłączony","background":{"mode":"until_logout","login_start":null,)"
              R"("login_start_notice":null},"disabled_reason":"zmienna FAKTON_NO_DAEMON=1","daemon_disabled":false})");
}

}  // namespace
}  // namespace fakton::test
