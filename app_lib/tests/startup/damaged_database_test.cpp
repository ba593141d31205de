// A database the start cannot open: what SQLite finds wrong with the file, and the backup
// archives the window can point to.

#include "startup/damaged_database.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "support/temp_dir.hpp"

namespace fakton::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A migrated database of the program, closed again.
fs::path real_database(const fs::path& dir) {
    {
        auto pool = db::create_pool(dir, records::KsefEnvironment::test);
        EXPECT_TRUE(pool.has_value()) << pool.error();
        // Closed before the path is handed out, so that no connection is open while a case damages
        // the file. The test relies on this when it asserts that no -wal file is left.
        pool->close();
    }
    return db::db_path_for_env(dir, records::KsefEnvironment::test);
}

// Opening with in and out together keeps the existing content; out alone would truncate the file.
// Bytes before the offset stay as they were, and so does anything beyond the written range.
void overwrite(const fs::path& file, std::streamoff at, const std::string& bytes) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(at);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(DamagedDatabase, SqliteSaysWhatIsWrongWithTheFile) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> damage;
        // The expected answer; nullopt means no fault is reported, which holds for a sound file
        // and also for an absent one.
        std::optional<std::string> fault;
    } cases[] = {
        {"sound", [](const fs::path&) {}, std::nullopt},
        {"another file's bytes",
         [](const fs::path& db) { std::ofstream(db, std::ios::binary | std::ios::trunc) << std::string(8192, 'Q'); },
         "plik nie jest bazą danych programu albo ma uszkodzony nagłówek"},
        {"its pages after the first overwritten",
         [](const fs::path& db) { overwrite(db, 4096, std::string(fs::file_size(db) - 4096, '\x7f')); },
         "plik bazy danych jest uszkodzony"},
        {"absent", [](const fs::path& db) { fs::remove(db); }, std::nullopt},
    };
    // Each case gets its own folder and a freshly migrated database, so damage done by one case
    // cannot reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path db = real_database(dir.path());
        // The page case keeps the first 4096 bytes and overwrites the rest. A file no longer than
        // that would leave it nothing to damage, and the unsigned size minus 4096 would wrap
        // round.
        ASSERT_GT(fs::file_size(db), 3 * 4096u);
        // SQLite reads newer pages from a -wal file in place of those in the database file, so one
        // left behind could hide the damage.
        ASSERT_FALSE(fs::exists(db.string() + "-wal"));
        c.damage(db);
        // The size is asked for only when the file exists, because this form of fs::file_size
        // throws on a missing path; the absent case counts as 0.
        const auto size_before = fs::exists(db) ? fs::file_size(db) : 0;
        EXPECT_EQ(database_file_fault(db), c.fault);
        // Looking changes nothing.
        EXPECT_EQ(fs::exists(db) ? fs::file_size(db) : 0, size_before);
    }
}

TEST(DamagedDatabase, BackupArchivesOfTheProgramNewestFirst) {
    test::TempDir home;
    const fs::path downloads = home / "Pobrane";
    fs::create_directories(downloads);
    // One reading of the clock serves all archives, so their modification times differ by exactly
    // the ages given.
    const auto now = fs::file_time_type::clock::now();
    // The time is set after the content is written, since writing would move it to the present
    // again.
    const auto archive = [&](const fs::path& path, std::chrono::hours age) {
        std::ofstream(path) << "tgz";
        fs::last_write_time(path, now - age);
    };
    // Written oldest of the two first, so that the expected order, 24h, 72h, 800h, is not simply
    // the order of creation.
    archive(downloads / "fakton-firma-production-2026-03-01.tgz", 72h);
    archive(downloads / "fakton-firma-production-2026-03-03.tgz", 24h);
    archive(home / "fakton-backup-2026-02-01.tgz", 800h);
    // This name lacks the prefix and the next one has the wrong extension. Both are only 1h old,
    // so either would head the list if it were accepted.
    archive(downloads / "inny-program-2026-03-02.tgz", 1h);
    archive(downloads / "fakton-firma-production-2026-03-02.zip", 1h);
    // A folder whose name fits the pattern; it must be left out because it is not a file.
    fs::create_directories(downloads / "fakton-folder.tgz");

    // Each folder once, however often it is named; a missing one adds nothing.
    const auto found = find_backup_archives({downloads, home.path(), downloads, home / "missing"});
    std::vector<std::string> names;
    names.reserve(found.size());
    for (const auto& backup : found) names.push_back(backup.path.filename().string());
    EXPECT_EQ(names,
              (std::vector<std::string>{"fakton-firma-production-2026-03-03.tgz",
                                        "fakton-firma-production-2026-03-01.tgz", "fakton-backup-2026-02-01.tgz"}));
}

// The paths here are plain text and nothing is created on disk, so the whole message can be
// compared literally.
TEST(DamagedDatabase, TheWindowsTextNamesTheFileTheBackupsAndTheWayBack) {
    const fs::path db = "/home/anna/.local/share/pl.quell.fakton/fakton-production.db";
    const std::string error = "Nie udało się utworzyć tabeli migracji: file is not a database";
    const std::string reason = "plik nie jest bazą danych programu albo ma uszkodzony nagłówek";
    // With no archives, the message lists the searched folders one per line, and its advice ends
    // at the new, empty database without mentioning an import.
    EXPECT_EQ(unopenable_database_text(reason, error, db, {}, {"/home/anna/Pobrane", "/home/anna"}),
              "Powód: plik nie jest bazą danych programu albo ma uszkodzony nagłówek.\n\n"
              "Plik bazy danych:\n/home/anna/.local/share/pl.quell.fakton/fakton-production.db\n\n"
              "Nie znaleziono kopii zapasowych programu (plików .tgz o nazwie zaczynającej się od „fakton-”) w "
              "folderach:\n/home/anna/Pobrane\n/home/anna\n\n"
              "Aby wrócić do pracy, przenieś plik fakton-production.db (razem z plikami -wal i -shm obok niego, jeśli "
              "są) w inne miejsce — nie usuwaj go — i uruchom program ponownie: utworzy nową, pustą bazę.\n\n"
              "Szczegóły: Nie udało się utworzyć tabeli migracji: file is not a database");

    // With one archive the list replaces the searched folders. Its time is the present one, so the
    // comparison stops right after "(zapisana " and leaves the changing date out.
    const auto text = unopenable_database_text(
        reason, error, db,
        {{"/home/anna/Pobrane/fakton-firma-production-2026-03-03.tgz", fs::file_time_type::clock::now()}},
        {"/home/anna/Pobrane"});
    EXPECT_NE(text.find("Kopie zapasowe programu, od najnowszej:\n"
                        "/home/anna/Pobrane/fakton-firma-production-2026-03-03.tgz (zapisana "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("utworzy nową, pustą bazę, do której przywrócisz kopię w Ustawieniach przyciskiem „Importuj "
                        "dane”."),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace fakton::startup
