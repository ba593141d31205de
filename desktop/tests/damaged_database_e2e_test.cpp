// A database the program cannot open at start: a window says why, names the file and the
// backups, and the program ends only once it is closed.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"

namespace fakton::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds a home folder whose database file is plain text, starts the program there inside its own
// D-Bus session, and follows the error window through xdotool and the log. The window has to
// appear, name the file and the one backup, keep the process alive while open, and end it with
// exit code 1 when Return is pressed.
TEST(DamagedDatabase, AFileThatIsNoDatabaseGetsAWindowWithTheFileAndTheBackups) {
    test::TempDir home;
    const fs::path data = home.path() / "data" / "pl.quell.fakton";
    fs::create_directories(data);
    const fs::path db = data / "fakton-production.db";
    // The sentence is 32 bytes long, so the loop stops after 512 copies at exactly 16384 bytes.
    // The file starts with words instead of the header an SQLite file begins with.
    std::string damaged;
    while (damaged.size() < 16384) damaged += "To nie jest baza danych SQLite. ";
    std::ofstream(db, std::ios::binary) << damaged;
    fs::create_directories(home.path() / "Pobrane");
    const fs::path backup = home.path() / "Pobrane" / "fakton-firma-production-2026-03-03.tgz";
    std::ofstream(backup) << "tgz";
    const fs::path log = data / "logs" / "fakton-app.log";

    const pid_t session = spawn(
        {"/usr/bin/env", "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
         "XDG_CONFIG_HOME=" + (home.path() / "config").string(), "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
         "FAKTON_LOG=debug", "/usr/bin/dbus-run-session", "--", app_binary()},
        home.path() / "app.out");
    ASSERT_GT(session, 0);
    pid_t app = -1;
    // A shared_ptr runs its deleter even for a null pointer, so this works as a scope guard, also
    // when an ASSERT returns early. It captures app by reference and therefore sees the pid found
    // later.
    const std::shared_ptr<void> end_all(nullptr, [&](void*) {
        if (app > 0) ::kill(app, SIGTERM);
        if (!wait_exit(session, 15s)) ::kill(session, SIGKILL);
    });
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& [pid, name] : descendants(session))
                if (name == "fakton-app") app = pid;
            return app > 0;
        },
        30s));
    const fs::path found = home.path() / "window.txt";
    // The old output is removed first, so a stale id cannot be read. A search that does not end
    // with 0 within five seconds counts as no window.
    const auto window = [&] {
        fs::remove(found);
        const pid_t search = spawn(
            {"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(app), "--name", "^Fakton$"}, found);
        return search > 0 && wait_exit(search, 5s) == 0 ? test::read_text(found) : std::string();
    };
    ASSERT_TRUE(eventually([&] { return !window().empty(); }, 30s)) << test::read_text(home.path() / "app.out");

    const std::string shown = test::read_text(log);
    for (const std::string& part :
         {std::string("Okno błędu startu: Nie udało się otworzyć bazy danych: Powód: plik nie jest bazą danych "
                      "programu albo ma uszkodzony nagłówek."),
          "Plik bazy danych:\n" + db.string(),
          "Kopie zapasowe programu, od najnowszej:\n" + backup.string() + " (zapisana ",
          std::string("przywrócisz kopię w Ustawieniach przyciskiem „Importuj dane”")})
        EXPECT_NE(shown.find(part), std::string::npos) << part << "\n---\n" << shown;
    // No silent exit: the window waits for the person.
    EXPECT_FALSE(wait_exit(session, 2s).has_value());

    // The search prints one window id per line; only the first is used.
    const std::string id = window().substr(0, window().find('\n'));
    const pid_t close =
        spawn({"/usr/bin/xdotool", "windowfocus", "--sync", id, "key", "Return"}, home.path() / "xdotool.log");
    ASSERT_GT(close, 0);
    EXPECT_EQ(wait_exit(close, 10s), 0);
    // dbus-run-session passes on the exit status of the program it ran, so this 1 is the program's
    // own.
    EXPECT_EQ(wait_exit(session, 15s), 1);
    // The process has ended and its pid may be reused, so the guard must not signal it.
    app = -1;
    // The damaged file is left for the person to move or repair.
    EXPECT_EQ(test::read_text(db), damaged);
}

}  // namespace
}  // namespace fakton::e2e
