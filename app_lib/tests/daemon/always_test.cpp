// Enabling the login-start entry and the desktop's check and repair of it at start, against an
// entry whose answers each case sets.

#include "daemon/always.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "support/fake_entry.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fakton::daemon::always {
namespace {

using daemon_link::LoginStartStatus;
using daemon_link::Refusal;
using test::FakeEntry;

// The log target whose lines these cases read. A case that expects silence checks that nothing at
// all was logged under it, so a renamed target would make such a check pass without proof.
constexpr const char* kTarget = "app_lib::daemon::always";

// The last two flags count only for an installed entry: both are and-ed with installed, so
// state(false) yields false for path_matches and up_to_date although their defaults are true, and
// it has no cli_path. The location is filled in either way, because the texts and log lines below
// quote it.
LoginStartStatus state(bool installed, bool path_matches = true, bool up_to_date = true) {
    return {.location = "/home/u/.config/systemd/user/fakton-daemon.service",
            .expected_cli_path = "/opt/fakton-cli",
            .cli_path = installed ? std::optional<std::string>("/opt/fakton-cli") : std::nullopt,
            .installed = installed,
            .path_matches = installed && path_matches,
            .up_to_date = installed && up_to_date};
}

// The text starts with the error handed in and grows by what a fresh status says about the old
// entry. The first row has a status that reports an installed entry, yet its text stays bare: with
// had_entry false the status is not asked for.
TEST(InstallFailure, TellsWhatBecameOfTheEntryThatExistedBefore) {
    struct Case {
        const char* name;
        bool had_entry;
        util::Result<LoginStartStatus> status;
        std::string text;
        // Zero pins that nobody looks up an entry that was not there before; one means that a
        // single read decides the text.
        int status_calls;
    };
    const std::vector<Case> cases = {
        {"no entry before", false, state(true), "zapis nieudany", 0},
        {"entry kept", true, state(true),
         "zapis nieudany. Dotychczasowy wpis startowy został (/home/u/.config/systemd/user/fakton-daemon.service)", 1},
        {"entry gone", true, state(false),
         "zapis nieudany. Dotychczasowy wpis startowy też został usunięty; spróbuj ponownie", 1},
        {"status failing", true, std::unexpected(std::string("brak systemctl")),
         "zapis nieudany. Nie wiadomo, co z dotychczasowym wpisem startowym: brak systemctl", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEntry entry;
        entry.set([&](auto& a) { a.status = c.status; });
        EXPECT_EQ(install_failure(entry, c.had_entry, "zapis nieudany"), c.text);
        EXPECT_EQ(entry.statuses.load(), c.status_calls);
    }
}

// Three ways through enable with a fake entry for each: a refusal at preflight stops before any
// install, a failed install explains the fate of the old entry, and a plain success reports
// whether an entry stood there before.
TEST(Enable, RefusalInstallsNothingAndAFailedInstallSaysWhatBecameOfTheOldEntry) {
    auto refused = std::make_shared<FakeEntry>();
    refused->set([](auto& a) { a.preflight = std::unexpected(Refusal{Refusal::Kind::CliMissing, {}}); });
    auto answer = enable(refused);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), (Refusal{Refusal::Kind::CliMissing, {}}.message()));
    EXPECT_EQ(refused->installs.load(), 0);

    auto failing = std::make_shared<FakeEntry>();
    // The expected text needs an entry that is seen before the attempt and gone after it. The pair
    // of status and status_after supplies both readings, and with one fixed status the answer
    // would be the text for a kept entry.
    failing->set([](auto& a) {
        a.status = state(true);
        a.status_after = state(false);
        a.install = std::unexpected(std::string("daemon-reload nie powiódł się"));
    });
    answer = enable(failing);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(),
              "daemon-reload nie powiódł się. Dotychczasowy wpis startowy też został usunięty; spróbuj ponownie");

    auto fresh = std::make_shared<FakeEntry>();
    // No entry beforehand, and the install keeps the default answer of the fake, so this is the
    // ordinary first enabling.
    fresh->set([](auto& a) { a.status = state(false); });
    answer = enable(fresh);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // Success lies in has_value. The bool inside is a second piece of news and is false here,
    // where the status said that nothing was installed, so the two must not be mixed up in a
    // single check.
    EXPECT_FALSE(*answer);
    // The install gets the CLI path, the same one that state() gives as expected_cli_path.
    EXPECT_EQ(fresh->installed_with, "/opt/fakton-cli");
}

// An exception thrown inside the work comes back as an ordinary error with a fixed lead text, so
// callers have one kind of failure to handle. The lambda needs its written return type, since a
// body that just throws would be deduced as void.
TEST(Blocking, AWorkThatThrowsBecomesTheInterruptedText) {
    auto failed = blocking<int>([]() -> util::Result<int> { throw std::runtime_error("przerwane"); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Operacja na wpisie startowym przerwana: przerwane");
    // The plain path through the same family of calls: an entry with its default answers is
    // removed without an error.
    auto removed = remove_entry(std::make_shared<FakeEntry>());
    EXPECT_TRUE(removed.has_value());
}

// Each row sets the answers of the entry and states the notice, the number of installs and
// refreshes, and the log line. A stale but correct entry is refreshed, while a wrong path, a
// missing entry or a broken CLI leads to an install; no row expects both actions.
TEST(CheckAndRepair, EachStateOfTheEntryGetsItsActionAndNotice) {
    // Both refusals are kept outside the table, as several rows capture them and the texts for the
    // missing user manager are built from the message() of the second.
    const Refusal dangling{Refusal::Kind::DanglingCli, "/gone/fakton-cli"};
    const Refusal no_systemd{Refusal::Kind::NoUserSystemd, "brak menedżera"};
    struct Case {
        const char* name;
        std::function<void(FakeEntry::Answers&)> set;
        Repair repair;
        int installs;
        int refreshes;
        std::string log;  // a line of the target that must be there; empty: none at all
    };
    const std::vector<Case> cases = {
        {"healthy", [](auto& a) { a.status = state(true); }, {Repair::NoNotice{}}, 0, 0, ""},
        {"outdated, refreshed",
         [](auto& a) { a.status = state(true, true, false); },
         {Repair::NoNotice{}},
         0,
         1,
         "Start po zalogowaniu: wpis startowy /home/u/.config/systemd/user/fakton-daemon.service zaktualizowany do "
         "bieżącej wersji"},
        {"outdated, refresh failed, entry kept",
         [](auto& a) {
             // The entry is still installed after the failed refresh and merely old, so the user
             // gets no notice and the failure goes to the log alone.
             a.status = state(true, true, false);
             a.refresh = std::unexpected(std::string("EACCES"));
         },
         {Repair::NoNotice{}},
         0,
         1,
         "Aktualizacja wpisu startowego /home/u/.config/systemd/user/fakton-daemon.service nie powiodła się: EACCES"},
        {"outdated, refresh failed, entry gone",
         [](auto& a) {
             // Same failure as in the row before, but status_after reports the entry as gone. That
             // turns a logged failure into a warning for the user, because the start at login is
             // now really missing.
             a.status = state(true, true, false);
             a.status_after = state(false);
             a.refresh = std::unexpected(std::string("EACCES"));
         },
         {Repair::Warning{
             "Start po zalogowaniu może nie działać. Aktualizacja wpisu startowego nie powiodła się i wpis "
             "został usunięty; Fakton doda go ponownie przy następnym starcie. EACCES"}},
         0,
         1,
         "nie powiodła się: EACCES; wpis został usunięty"},
        {"pointing elsewhere",
         [](auto& a) { a.status = state(true, false); },
         {Repair::Repaired{"Wpis startowy wskazywał inną ścieżkę CLI; Fakton go poprawiła."}},
         1,
         0,
         "Start po zalogowaniu naprawiony: Wpis startowy wskazywał inną ścieżkę CLI; Fakton go poprawiła."},
        {"installed, CLI broken",
         [&](auto& a) {
             // The status itself is fully healthy, so the broken CLI is the sole cause of the
             // install in this row.
             a.status = state(true);
             a.check_cli = dangling;
         },
         {Repair::Repaired{"Zainstalowane CLI nie działało (brak pliku, zerwane dowiązanie albo przeniesiona "
                           "aplikacja), więc Fakton zainstalowała je ponownie i poprawiła wpis startowy."}},
         1,
         0,
         "Start po zalogowaniu naprawiony: "},
        {"missing",
         [](auto& a) { a.status = state(false); },
         {Repair::Repaired{"Wpisu startowego nie było w systemie; Fakton dodała go ponownie."}},
         1,
         0,
         "Start po zalogowaniu naprawiony: "},
        {"missing, CLI broken",
         [&](auto& a) {
             // Two faults at once give one install and one notice that names both, not two repairs
             // in a row.
             a.status = state(false);
             a.check_cli = dangling;
         },
         {Repair::Repaired{"Wpisu startowego nie było w systemie, a zainstalowane CLI nie działało; Fakton "
                           "zainstalowała CLI ponownie i dodała wpis."}},
         1,
         0,
         "Start po zalogowaniu naprawiony: "},
        {"no user manager",
         [&](auto& a) {
             // The preflight refuses, so the repair ends before the install and the counter stays
             // at 0. The message of the refusal appears in the notice as well as in the log.
             a.status = state(false);
             a.preflight = std::unexpected(no_systemd);
         },
         {Repair::Warning{"Start po zalogowaniu może nie działać. " + no_systemd.message()}},
         0,
         0,
         "Naprawa wpisu startowego nie powiodła się: " + no_systemd.message()},
        {"install failed",
         [](auto& a) {
             // The count of installs is 1 although the install fails: the attempt is counted, and
             // its error becomes the warning.
             a.status = state(true, false);
             a.install = std::unexpected(std::string("dysk pełny"));
         },
         {Repair::Warning{"Start po zalogowaniu może nie działać. dysk pełny"}},
         1,
         0,
         "Naprawa wpisu startowego nie powiodła się: dysk pełny"},
        {"status unreadable",
         [](auto& a) { a.status = std::unexpected(std::string("brak HOME")); },
         {Repair::Warning{"Nie można sprawdzić wpisu startowego: brak HOME"}},
         0,
         0,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new entry for each row, so that the counters start at zero and no answer leaks from
        // one case to the next.
        FakeEntry entry;
        entry.set(c.set);
        // Capturing starts right before the call, so the lines checked below belong to this row
        // alone.
        test::LogCapture logs;
        EXPECT_EQ(check_and_repair(entry), c.repair);
        EXPECT_EQ(entry.installs.load(), c.installs);
        EXPECT_EQ(entry.refreshes.load(), c.refreshes);
        // An empty expectation is stricter than it looks: no line under the target may exist. The
        // unreadable status is such a row, with a warning for the user and nothing logged. The
        // other rows look for a piece of a line, which is why some give just its beginning.
        if (c.log.empty()) {
            EXPECT_TRUE(logs.lines(kTarget).empty());
        } else {
            EXPECT_TRUE(logs.contains(kTarget, c.log));
        }
    }
}

// Enabling stores the mode "always"; when that write fails, only an entry this call installed
// goes again.
TEST(Enable, AModeThatCannotBeStoredTakesBackOnlyTheEntryThisCallInstalled) {
    // had_entry decides whether a removal is allowed, remove is the answer to that removal, and
    // note is the part of the error in brackets that tells the user what is left on the system.
    struct Case {
        const char* name;
        bool had_entry;
        util::Result<void> remove;
        std::string note;
        int removes;
    };
    const std::vector<Case> cases = {
        {"new entry", false, {}, "wpis startowy usunięty", 1},
        {"new entry not removable", false, std::unexpected(std::string("brak dostępu")),
         "wpisu startowego nie udało się usunąć: brak dostępu", 1},
        {"entry before", true, {}, "wpis startowy został", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // A real database is needed here, since the failure comes from a trigger inside it and not
        // from a fake.
        auto pool = db::create_pool(dir.path(), records::KsefEnvironment::test);
        ASSERT_TRUE(pool) << pool.error();
        (*pool->acquire())
            ->db()
            .exec(
                "CREATE TRIGGER no_mode BEFORE INSERT ON app_preferences BEGIN SELECT RAISE(ABORT, 'zablokowane'); "
                "END");
        auto entry = std::make_shared<FakeEntry>();
        entry->set([&](auto& a) {
            // This status is how enable learns whether an entry existed before its own install,
            // which later decides about taking it back.
            a.status = state(c.had_entry);
            a.remove = c.remove;
        });
        // The trigger aborts any insert into app_preferences, so the entry is installed first and
        // then the write of the mode fails. The text of the abort, zablokowane, has to come
        // through as the end of the error.
        auto enabled = enable(*pool, entry);
        ASSERT_FALSE(enabled);
        EXPECT_EQ(enabled.error(), "Nie udało się zapisać trybu pracy w tle (" + c.note + "): zablokowane");
        // The install runs in each row, even over an entry from before; what differs is the
        // removal afterwards.
        EXPECT_EQ(entry->installs.load(), 1);
        EXPECT_EQ(entry->removes.load(), c.removes);
    }

    // The counterpart without the trigger: the same call succeeds, and the mode read back from the
    // database is always.
    test::TempDir dir;
    auto pool = db::create_pool(dir.path(), records::KsefEnvironment::test);
    ASSERT_TRUE(pool) << pool.error();
    ASSERT_TRUE(enable(*pool, std::make_shared<FakeEntry>()));
    EXPECT_EQ(db::read_background_mode(*pool), db::BackgroundMode::always);
}

// Disabling removes the entry and turns "always" back into "with_app" in every environment
// but the skipped one; a removal that fails changes no database.
TEST(Disable, EveryOtherEnvironmentLeavesAlways) {
    // One directory holds a database for each of the three environments, and the mode is stored
    // separately in each, so disabling has to visit them one by one.
    test::TempDir dir;
    for (const auto env :
         {records::KsefEnvironment::test, records::KsefEnvironment::demo, records::KsefEnvironment::production}) {
        auto pool = db::create_pool(dir.path(), env);
        ASSERT_TRUE(pool) << pool.error();
        ASSERT_TRUE(db::store_background_mode(*pool, db::BackgroundMode::always));
        // disable gets a directory and no pool, so the databases are reached through that path.
        // Closing here leaves no connection of the test open meanwhile.
        pool->close();
    }
    // Opens the database anew for each question, so the answer is what was really stored and not
    // something held by an earlier pool.
    const auto mode_of = [&](records::KsefEnvironment env) {
        auto pool = db::create_pool(dir.path(), env);
        auto mode = db::read_background_mode(*pool);
        pool->close();
        return mode;
    };

    // The failing removal comes first, while all three databases still say always. The mode must
    // survive, which fixes the order: remove the entry, then change the databases. Otherwise a
    // user would see with_app while the entry still starts the daemon.
    auto stuck = std::make_shared<FakeEntry>();
    stuck->set([](auto& a) { a.remove = std::unexpected(std::string("zajęty")); });
    EXPECT_EQ(disable(stuck, dir.path()), util::Result<void>(std::unexpected(std::string("zajęty"))));
    EXPECT_EQ(mode_of(records::KsefEnvironment::test), db::BackgroundMode::always);

    auto entry = std::make_shared<FakeEntry>();
    // The third argument names the environment to leave out. Its mode stays always below, so
    // whoever passes it has to deal with that database separately.
    ASSERT_TRUE(disable(entry, dir.path(), records::KsefEnvironment::demo));
    // There is one entry for the whole system, so a single removal serves all environments.
    EXPECT_EQ(entry->removes.load(), 1);
    EXPECT_EQ(mode_of(records::KsefEnvironment::test), db::BackgroundMode::with_app);
    EXPECT_EQ(mode_of(records::KsefEnvironment::demo), db::BackgroundMode::always);
    EXPECT_EQ(mode_of(records::KsefEnvironment::production), db::BackgroundMode::with_app);
}

}  // namespace
}  // namespace fakton::daemon::always
