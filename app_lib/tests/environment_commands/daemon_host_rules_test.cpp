// The pure rules of the window's background-work host, as tables: when the variable or the
// preference disables the daemon, which launcher starts it, what the window may stop and when
// the close notice is due.

#include "app_shell/daemon_host.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/prefs.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace fakton::test {
namespace {

using daemon::HostState;
using db::BackgroundMode;

constexpr const char* kTarget = "app_lib::startup::daemon_host";

// Builds the error side of a Result<bool>, so that a table row can hold a failed read where other
// rows hold a plain true or false.
util::Result<bool> failed(std::string text) { return std::unexpected(std::move(text)); }

// The value must be exactly "1" once the blanks around it are gone: " 1 " counts, while "01" and
// "true" do not, so neither a number parser nor a check for truthy words would pass. The null row
// is the unset variable.
TEST(HostRules, TheVariableIsSetOnlyByOneBetweenBlanks) {
    for (const auto& [value, set] : std::vector<std::pair<const char*, bool>>{
             {" 1 ", true}, {"1", true}, {"01", false}, {"true", false}, {"", false}, {nullptr, false}}) {
        ScopedEnv variable("FAKTON_NO_DAEMON", value);
        EXPECT_EQ(app_shell::no_daemon_variable_set(), set) << (value ? value : "(unset)");
    }
}

// With the variable set, the preference does not matter: the second row has a failed read and
// still expects the variable's reason and no warning. With it clear, a failed read disables the
// daemon as well, and the error text becomes part of the reason.
TEST(HostRules, DisabledReasonTakesTheVariableBeforeThePreference) {
    struct Case {
        bool variable;
        util::Result<bool> preference;
        std::optional<std::string> reason;
        bool warned;
    };
    const std::vector<Case> cases{
        {true, false, "zmienna FAKTON_NO_DAEMON=1", false},
        {true, failed("baza zajęta"), "zmienna FAKTON_NO_DAEMON=1", false},
        {false, true, "ustawienie awaryjne w Ustawieniach", false},
        {false, false, std::nullopt, false},
        {false, failed("baza zajęta"), "nie udało się odczytać ustawienia pracy w tle: baza zajęta", true},
    };
    for (const auto& c : cases) {
        // Each row has its own capture, so a warning from one row cannot count for another. The
        // expected line spells out "baza zajęta", so a new failing row needs that same error text.
        LogCapture logs;
        EXPECT_EQ(app_shell::disabled_reason_with(c.variable, c.preference), c.reason);
        EXPECT_EQ(logs.contains(kTarget, "Nie udało się odczytać ustawienia pracy w tle (daemon_disabled): baza zajęta"),
                  c.warned);
    }
}

// A failed read of the mode or of the entry falls back to false, the application as launcher, and
// adds a notice with the error. An entry that is merely not installed gives false without a
// notice.
TEST(HostRules, LauncherChoiceReadsTheEntryOnlyInAlways) {
    using Status = util::Result<daemon_link::LoginStartStatus>;
    struct Case {
        util::Result<BackgroundMode> mode;
        Status status;
        app_shell::LauncherChoice choice;
        int reads;
    };
    daemon_link::LoginStartStatus on;
    on.installed = true;
    const daemon_link::LoginStartStatus off;
    const std::vector<Case> cases{
        {std::unexpected(std::string("brak tabeli")), on,
         {false, "Nie można odczytać trybu pracy w tle (brak tabeli), więc proces pracy w tle uruchomiła aplikacja."},
         0},
        {BackgroundMode::always, std::unexpected(std::string("systemctl milczy")),
         {false, "Nie można sprawdzić wpisu startowego (systemctl milczy), więc proces pracy w tle uruchomiła "
                 "aplikacja."},
         1},
        {BackgroundMode::always, on, {true, std::nullopt}, 1},
        {BackgroundMode::always, off, {false, std::nullopt}, 1},
        {BackgroundMode::with_app, on, {false, std::nullopt}, 0},
        {BackgroundMode::until_logout, on, {false, std::nullopt}, 0},
    };
    for (const auto& c : cases) {
        // The entry is handed over as a callback so that its reads can be counted: one for always,
        // none for the other modes or when the mode itself could not be read.
        int reads = 0;
        const auto choice = app_shell::choose_launcher(c.mode, [&] {
            ++reads;
            return c.status;
        });
        EXPECT_EQ(choice, c.choice);
        EXPECT_EQ(reads, c.reads);
    }
}

// No value means the window may stop the daemon; a text is the reason to leave it running. An
// unreadable mode counts as a reason to leave it, and its error "x" does not appear in the text.
TEST(HostRules, OnlyWithAppLetsTheWindowStopTheDaemon) {
    using app_shell::keeps_running_without_window;
    EXPECT_EQ(keeps_running_without_window(BackgroundMode::with_app), std::nullopt);
    EXPECT_EQ(keeps_running_without_window(BackgroundMode::until_logout), "tryb until_logout");
    EXPECT_EQ(keeps_running_without_window(BackgroundMode::always), "tryb always");
    EXPECT_EQ(keeps_running_without_window(std::unexpected(std::string("x"))),
              "nie udało się odczytać trybu; decyzja po stronie demona");
}

// The mode is judged before the flag: where both reads failed, the result is the mode's error,
// "tryb". A failed flag read is passed on as an error, not taken as shown or not shown.
TEST(HostRules, CloseNoticeIsDueOutsideWithAppUntilShown) {
    struct Case {
        util::Result<BackgroundMode> mode;
        util::Result<bool> shown;
        util::Result<bool> due;
    };
    const std::vector<Case> cases{
        {BackgroundMode::with_app, false, false},
        {BackgroundMode::until_logout, false, true},
        {BackgroundMode::always, false, true},
        {BackgroundMode::always, true, false},
        {std::unexpected(std::string("tryb")), failed("flaga"), failed("tryb")},
        {BackgroundMode::until_logout, failed("flaga"), failed("flaga")},
    };
    for (const auto& c : cases) EXPECT_EQ(app_shell::close_notice_due_with(c.mode, c.shown), c.due);
}

// No value lets the stop go ahead, which includes a daemon still starting or disconnected. The
// refusals are fixed texts: the reason "x" held by the last two states is not repeated in them.
TEST(HostRules, StopIsRefusedWhereNothingRunsToStop) {
    struct Case {
        HostState state;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases{
        {{HostState::Starting{}}, std::nullopt},
        {{HostState::Running{.pid = 5}}, std::nullopt},
        {{HostState::Disconnected{}}, std::nullopt},
        {{HostState::Stopping{}}, "Demon już się zatrzymuje."},
        {{HostState::Stopped{}}, "Demon jest już zatrzymany."},
        {{HostState::Unavailable{"x"}}, "Demon nie działa; pracę w tle wykonuje aplikacja."},
        {{HostState::Disabled{"x"}}, "Praca w tle w demonie jest wyłączona (tryb awaryjny)."},
    };
    for (const auto& c : cases) EXPECT_EQ(app_shell::daemon_stop_refusal(c.state), c.refusal) << debug_text(c.state);
}

}  // namespace
}  // namespace fakton::test
