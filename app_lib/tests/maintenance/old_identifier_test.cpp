/*
 * Runs migrate_from_old_identifier and copy_dir_recursive on real files in a temporary directory,
 * then compares the resulting trees, byte contents and log messages. Most tests lay out an old and
 * a new data directory side by side, start a log capture, run the migration and check both sides.
 * Some run it again to show what a later start does: a finished copy leaves a mark file and is
 * never repeated, while a failed one leaves no mark and is retried. Messages are compared as whole
 * strings, so changing a log text in the migration also means changing it here.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/maintenance.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fakton::db {
namespace {

namespace fs = std::filesystem;

// Both log helpers read only the lines logged under this target, so an empty message list means
// silence from the migration, not from the whole process.
constexpr const char* kTarget = "app_lib::db::maintenance";

// A file that cannot be opened reads as an empty string. Where absence matters the tests check
// fs::exists or compare trees instead.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates missing parent folders and truncates an existing file, so a second call on the same path
// replaces its content.
void write_bytes(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Every regular file under `root` (links followed) with its content, by relative path.
std::map<std::string, std::string> tree(const fs::path& root) {
    // The map is sorted by path, so comparisons do not depend on the order in which the file
    // system lists entries.
    std::map<std::string, std::string> out;
    // A missing root gives an empty map instead of the exception the iterator would throw.
    if (!fs::exists(root)) return out;
    // With its default options the iterator does not enter links to directories, so a looping link
    // cannot trap it. Folders are not recorded, so an empty one is invisible in the result.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = read_bytes(it->path());
    return out;
}

std::vector<std::string> messages(const test::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines(kTarget)) out.push_back(line.message);
    return out;
}

// Matches the level and the entire text of one line, wherever it stands in the log.
bool logged(const test::LogCapture& capture, spdlog::level::level_enum level, const std::string& message) {
    for (const auto& line : capture.lines(kTarget))
        if (line.level == level && line.message == message) return true;
    return false;
}

// Today's data directory and the older identifier's beside it.
struct Dirs {
    // Must stay the first member: the two paths below are initialised from it. Neither directory
    // exists until a test creates it.
    test::TempDir root;
    fs::path old_dir = root / "pl.morvel.fakton";
    fs::path new_dir = root / "pl.quell.fakton";
};

TEST(OldIdentifierTest, NothingHappensWithoutAnOldDirectory) {
    Dirs d;
    test::LogCapture capture;
    // Only the new path is passed in; the old directory is looked for beside it, under the same
    // parent.
    migrate_from_old_identifier(d.new_dir);
    EXPECT_TRUE(messages(capture).empty());
    EXPECT_FALSE(fs::exists(d.new_dir));
}

TEST(OldIdentifierTest, NothingHappensWhenTheNewDirectoryHasPreferences) {
    Dirs d;
    write_bytes(d.old_dir / "fakton-production.db", "stare");
    write_bytes(d.new_dir / "preferences.json", "{}");
    test::LogCapture capture;
    migrate_from_old_identifier(d.new_dir);
    EXPECT_TRUE(messages(capture).empty());
    // Not even the completion mark is added, so the directory is exactly as the test wrote it.
    EXPECT_EQ(tree(d.new_dir), (std::map<std::string, std::string>{{"preferences.json", "{}"}}));
}

TEST(OldIdentifierTest, CopiesFilesAndAttachmentsButNotOtherFolders) {
    Dirs d;
    write_bytes(d.old_dir / "fakton-production.db", "baza produkcyjna");
    write_bytes(d.old_dir / "fakton-test.db", "baza testowa");
    write_bytes(d.old_dir / "preferences.json", "{\"environment\": \"test\"}");
    write_bytes(d.old_dir / "attachments" / "2024" / "umowa.pdf", "%PDF");
    write_bytes(d.old_dir / "logos" / "logo.png", "PNG");
    const auto old_before = tree(d.old_dir);

    test::LogCapture capture;
    migrate_from_old_identifier(d.new_dir);
    // The logos folder is missing because attachments is the one folder copied here. The mark is
    // an empty file.
    EXPECT_EQ(tree(d.new_dir), (std::map<std::string, std::string>{
                                   {"fakton-production.db", "baza produkcyjna"},
                                   {"fakton-test.db", "baza testowa"},
                                   {"preferences.json", "{\"environment\": \"test\"}"},
                                   {"attachments/2024/umowa.pdf", "%PDF"},
                                   {".copied-from-pl.morvel.fakton", ""},
                               }));
    EXPECT_EQ(tree(d.old_dir), old_before) << "the old directory is only read";
    EXPECT_TRUE(logged(capture, spdlog::level::info,
                       "Kopiowanie danych z " + d.old_dir.string() + " do " + d.new_dir.string()));
    EXPECT_TRUE(logged(capture, spdlog::level::info, "Pominięto katalog: logos"));
    EXPECT_TRUE(logged(capture, spdlog::level::info, "Skopiowano: preferences.json"));
    // The four are two databases, preferences.json and the attachment. The mark file is not
    // counted.
    EXPECT_EQ(messages(capture).back(), "Migracja danych zakończona pomyślnie: skopiowano 4 plików");

    // A second start copies nothing, even after the old files changed.
    write_bytes(d.old_dir / "fakton-test.db", "zmieniona");
    fs::remove(d.new_dir / "preferences.json");  // the completion mark alone is enough
    test::LogCapture second;
    migrate_from_old_identifier(d.new_dir);
    EXPECT_TRUE(messages(second).empty());
    EXPECT_EQ(read_bytes(d.new_dir / "fakton-test.db"), "baza testowa");
}

TEST(OldIdentifierTest, EmptyOldDirectoryIsCopiedOnceOnly) {
    Dirs d;
    fs::create_directories(d.old_dir);
    test::LogCapture capture;
    migrate_from_old_identifier(d.new_dir);
    EXPECT_TRUE(fs::is_directory(d.new_dir));
    EXPECT_EQ(messages(capture).back(), "Migracja danych zakończona pomyślnie: skopiowano 0 plików");

    // The first run left its mark although it copied nothing, so a file that turns up later in the
    // old directory stays there.
    write_bytes(d.old_dir / "fakton-demo.db", "później");
    test::LogCapture second;
    migrate_from_old_identifier(d.new_dir);
    EXPECT_TRUE(messages(second).empty());
    EXPECT_FALSE(fs::exists(d.new_dir / "fakton-demo.db"));
}

TEST(OldIdentifierTest, FailedFileHoldsBackPreferencesAndTheRetryKeepsDatabasesInUse) {
    Dirs d;
    write_bytes(d.old_dir / "fakton-production.db", "stara baza");
    write_bytes(d.old_dir / "usage.json", "{\"tag\": 1}");
    write_bytes(d.old_dir / "preferences.json", "{\"environment\": \"production\"}");
    fs::create_directories(d.new_dir / "usage.json");  // a folder in the way: the copy of usage.json fails

    test::LogCapture capture;
    migrate_from_old_identifier(d.new_dir);
    // A preferences.json in the new directory stops any later migration, as an earlier test shows.
    // Copying it after a failure would therefore end the retries, so it is held back until the
    // rest has succeeded.
    EXPECT_FALSE(fs::exists(d.new_dir / "preferences.json"));
    EXPECT_FALSE(fs::exists(d.new_dir / ".copied-from-pl.morvel.fakton"));
    EXPECT_TRUE(logged(capture, spdlog::level::warn,
                       "Nie skopiowano preferences.json z powodu wcześniejszych błędów — migracja zostanie ponowiona"));
    // The database is the one copied and usage.json the one failed. The withheld preferences.json
    // appears in neither number.
    EXPECT_EQ(messages(capture).back(), "Migracja zakończona z błędami: skopiowano 1, nie udało się 1 plików");
    EXPECT_EQ(read_bytes(d.new_dir / "fakton-production.db"), "stara baza");

    // The program works on the copied database; the next start retries the rest only.
    write_bytes(d.new_dir / "fakton-production.db", "baza z nowymi fakturami");
    fs::remove(d.new_dir / "usage.json");
    test::LogCapture retry;
    migrate_from_old_identifier(d.new_dir);
    // The database in the new directory wins over the old one. Overwriting it here would lose the
    // invoices entered since the first start.
    EXPECT_EQ(read_bytes(d.new_dir / "fakton-production.db"), "baza z nowymi fakturami");
    EXPECT_EQ(read_bytes(d.new_dir / "usage.json"), "{\"tag\": 1}");
    EXPECT_EQ(read_bytes(d.new_dir / "preferences.json"), "{\"environment\": \"production\"}");
    EXPECT_TRUE(logged(retry, spdlog::level::info, "Pominięto bazę fakton-production.db: nowy katalog danych ma już własną"));
    // Counts usage.json and preferences.json; the skipped database is left out.
    EXPECT_EQ(messages(retry).back(), "Migracja danych zakończona pomyślnie: skopiowano 2 plików");
}

TEST(OldIdentifierTest, DatabaseTravelsWithItsLogUnopened) {
    Dirs d;
    fs::create_directories(d.old_dir);
    const auto old_db = d.old_dir / "fakton-demo.db";
    // The older program still has the file open: its last writes sit in the -wal file.
    SQLite::Database running(old_db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // With automatic checkpoints off, the table and both rows stay in the -wal file. The
    // connection has to remain open during the migration, since closing the last one would move
    // the log into the database and delete it.
    running.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE faktury (nr TEXT);"
                 "INSERT INTO faktury VALUES ('FV/1'), ('FV/2')");
    // Without a filled log the rest of the test would prove nothing.
    ASSERT_GT(fs::file_size(old_db.string() + "-wal"), 0u);
    const auto old_before = tree(d.old_dir);

    test::LogCapture capture;
    migrate_from_old_identifier(d.new_dir);
    EXPECT_EQ(tree(d.old_dir), old_before);
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(read_bytes(d.new_dir / ("fakton-demo.db" + std::string(suffix))), old_before.at("fakton-demo.db" + std::string(suffix)));
    EXPECT_EQ(messages(capture).back(), "Migracja danych zakończona pomyślnie: skopiowano 3 plików");

    // Opened only after the byte comparison, because SQLite may touch the -shm file when it opens
    // a database. The table exists only in the copied log, so finding two rows proves that the log
    // travelled along.
    SQLite::Database copied((d.new_dir / "fakton-demo.db").string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(copied.execAndGet("SELECT COUNT(*) FROM faktury").getInt(), 2);
}

TEST(OldIdentifierTest, DatabaseSetIsSkippedWhenAnyOfItIsAlreadyThere) {
    Dirs d;
    write_bytes(d.old_dir / "fakton-test.db", "baza");
    write_bytes(d.old_dir / "fakton-test.db-wal", "log");
    // Only the log is present on the new side. Placing the old database next to it would pair a
    // database with a log that is not its own, so the whole set is skipped and the migration still
    // counts as finished.
    write_bytes(d.new_dir / "fakton-test.db-wal", "własny log");
    migrate_from_old_identifier(d.new_dir);
    EXPECT_EQ(tree(d.new_dir), (std::map<std::string, std::string>{{"fakton-test.db-wal", "własny log"},
                                                                   {".copied-from-pl.morvel.fakton", ""}}));
}

TEST(OldIdentifierTest, DatabaseSetIsCopiedWholeOrNotAtAll) {
    Dirs d;
    write_bytes(d.old_dir / "fakton-test.db", std::string(100, 'd'));
    write_bytes(d.old_dir / "fakton-test.db-shm", std::string(100, 's'));
    write_bytes(d.old_dir / "fakton-test.db-wal", std::string(100'000, 'w'));
    fs::create_directories(d.new_dir);

    // Files of more than 50 kB cannot be written while this lasts: the log fails, the rest fits.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with an error that the migration can report.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Lowers only the soft limit. The hard one stays as it was, so the saved value can be put back
    // without privileges.
    small.rlim_cur = 50'000;
    ::setrlimit(RLIMIT_FSIZE, &small);
    test::LogCapture capture;
    migrate_from_old_identifier(d.new_dir);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    // The database and its -shm file, 100 bytes each, fit under the limit, yet they are gone too:
    // one failed member takes back the whole set.
    EXPECT_TRUE(tree(d.new_dir).empty()) << "no part of the set and no temporary file is left";
    EXPECT_TRUE(logged(capture, spdlog::level::err, "Nie udało się skopiować fakton-test.db-wal: File too large"));
    EXPECT_EQ(messages(capture).back(), "Migracja zakończona z błędami: skopiowano 0, nie udało się 1 plików");

    migrate_from_old_identifier(d.new_dir);
    // Three files of the set and the mark.
    EXPECT_EQ(tree(d.new_dir).size(), 4u) << "the retry copies the set and marks the copy done";
}

TEST(OldIdentifierTest, LinksAreFollowedAndACycleEnds) {
    Dirs d;
    write_bytes(d.root / "elsewhere" / "real.pdf", "prawdziwy");
    write_bytes(d.old_dir / "attachments" / "a.pdf", "a");
    fs::create_symlink(d.root / "elsewhere" / "real.pdf", d.old_dir / "attachments" / "link.pdf");
    // The link points to the folder that contains it, so a copy that followed it blindly would
    // never end.
    fs::create_directory_symlink(d.old_dir / "attachments", d.old_dir / "attachments" / "loop");
    fs::create_symlink(d.root / "nowhere", d.old_dir / "attachments" / "dangling");

    test::LogCapture capture;
    const auto counts = copy_dir_recursive(d.old_dir / "attachments", d.new_dir / "attachments");
    // The two are a.pdf and the target of link.pdf. The loop and the dangling link are skipped
    // with a message and do not count as failures, so they would not hold back a migration.
    EXPECT_EQ(counts, (CopyCounts{.copied = 2, .failed = 0}));
    EXPECT_EQ(tree(d.new_dir), (std::map<std::string, std::string>{{"attachments/a.pdf", "a"},
                                                                   {"attachments/link.pdf", "prawdziwy"}}));
    EXPECT_FALSE(fs::is_symlink(d.new_dir / "attachments" / "link.pdf"));
    EXPECT_TRUE(logged(capture, spdlog::level::warn,
                       "Pominięto katalog " + (d.old_dir / "attachments" / "loop").string() +
                           ": został już skopiowany (pętla dowiązań symbolicznych)"));
    EXPECT_TRUE(logged(capture, spdlog::level::info,
                       "Pominięto specjalny plik: " + (d.old_dir / "attachments" / "dangling").string()));
}

TEST(OldIdentifierTest, DirectoryWithoutParentIsLeftAlone) {
    test::LogCapture capture;
    // A bare name has an empty parent path, so there is no place to look for the old directory.
    migrate_from_old_identifier("pl.quell.fakton");
    EXPECT_EQ(messages(capture),
              std::vector<std::string>{"Nie udało się określić katalogu nadrzędnego — pominięto migrację"});
}

}  // namespace
}  // namespace fakton::db
