/*
 * Finds out why SQLite cannot use a database file, collects backup archives and composes the
 * Polish text that reports both. The fault check turns SQLite result codes into short phrases, and
 * a phrase can then serve as the reason in the text. The functions share no state: the caller
 * carries the results from one to the next. The text prints the backups in the order it is given,
 * so its "newest first" wording rests on the sort done by the archive search.
 */
#include "startup/damaged_database.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <system_error>

namespace fakton::startup {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> fault_of_code(int code) {
    // Extended result codes keep the primary code in their low byte: SQLITE_IOERR_READ is 266, and
    // 266 & 0xff is 10, SQLITE_IOERR. Codes not listed, such as SQLITE_BUSY, give none, so a
    // locked file is not called damaged.
    switch (code & 0xff) {
        case SQLITE_NOTADB:
            return "plik nie jest bazą danych programu albo ma uszkodzony nagłówek";
        case SQLITE_CORRUPT:
            return "plik bazy danych jest uszkodzony";
        case SQLITE_FULL:
            return "na dysku zabrakło miejsca";
        case SQLITE_IOERR:
            return "odczyt pliku bazy danych z dysku się nie udaje";
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return "program nie może otworzyć pliku bazy danych (brak uprawnień do pliku albo folderu)";
        default:
            return std::nullopt;
    }
}

std::string local_time_text(fs::file_time_type modified) {
    // The file clock may count from another epoch than the system clock, so it is converted before
    // it becomes calendar time.
    const auto system = std::chrono::file_clock::to_sys(modified);
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(system));
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%d.%m.%Y %H:%M", &local);
    return text;
}

}  // namespace

std::optional<std::string> database_file_fault(const fs::path& db_path) {
    std::error_code ec;
    // Checked first, because a read-only open does not create the file and would report an absent
    // one as SQLITE_CANTOPEN.
    if (!fs::exists(db_path, ec)) return std::nullopt;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::optional<std::string> fault;
    if (rc != SQLITE_OK) {
        fault = fault_of_code(rc);
    } else {
        // A header that reads can still hide damaged pages: the quick check reads every one.
        sqlite3_stmt* check = nullptr;
        // The argument 1 stops the check at the first problem, so one step is enough: its row
        // holds either "ok" or that problem.
        rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &check, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(check);
        if (rc == SQLITE_ROW) {
            const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
            if (verdict == nullptr || std::string_view(verdict) != "ok") fault = fault_of_code(SQLITE_CORRUPT);
        } else {
            // No row came. SQLite reads the file lazily, so a bad header often passes the open and
            // surfaces here as SQLITE_NOTADB.
            fault = fault_of_code(sqlite3_extended_errcode(db));
        }
        // Must come before the close, which refuses while a statement is unfinalized; a null
        // statement is accepted.
        sqlite3_finalize(check);
    }
    sqlite3_close(db);
    return fault;
}

std::vector<BackupArchive> find_backup_archives(const std::vector<fs::path>& folders) {
    std::vector<BackupArchive> found;
    for (const auto& folder : folders) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.starts_with("fakton-") || !name.ends_with(".tgz")) continue;
            // Kept apart from `ec`, so one unreadable entry is skipped without ending the walk
            // through its folder.
            std::error_code entry_ec;
            if (!it->is_regular_file(entry_ec)) continue;
            const auto modified = it->last_write_time(entry_ec);
            if (entry_ec) continue;
            // Compares the files themselves, not the spelling of their paths, so a folder given
            // twice or reached through a symbolic link lists each archive once.
            if (std::ranges::any_of(
                    found, [&](const BackupArchive& b) { return fs::equivalent(b.path, it->path(), entry_ec); }))
                continue;
            found.push_back({it->path(), modified});
        }
    }
    std::ranges::sort(found, [](const BackupArchive& a, const BackupArchive& b) { return a.modified > b.modified; });
    return found;
}

std::string unopenable_database_text(std::string_view reason, std::string_view start_error, const fs::path& db_path,
                                     const std::vector<BackupArchive>& backups, const std::vector<fs::path>& searched) {
    std::string text = fmt::format("Powód: {}.\n\nPlik bazy danych:\n{}\n\n", reason, db_path.string());
    if (backups.empty()) {
        text +=
            "Nie znaleziono kopii zapasowych programu (plików .tgz o nazwie zaczynającej się od „fakton-”) w "
            "folderach:";
        for (const auto& folder : searched) text += "\n" + folder.string();
        text += "\n\n";
    } else {
        text += "Kopie zapasowe programu, od najnowszej:";
        for (const auto& backup : backups)
            text += fmt::format("\n{} (zapisana {})", backup.path.string(), local_time_text(backup.modified));
        text += "\n\n";
    }
    text += fmt::format(
        "Aby wrócić do pracy, przenieś plik {} (razem z plikami -wal i -shm obok niego, jeśli są) w inne miejsce — nie "
        "usuwaj go — i uruchom program ponownie: utworzy nową, pustą bazę",
        db_path.filename().string());
    // Finishes the sentence left open above: a full stop without backups, otherwise the clause on
    // importing one.
    text += backups.empty() ? "." : ", do której przywrócisz kopię w Ustawieniach przyciskiem „Importuj dane”.";
    text += fmt::format("\n\nSzczegóły: {}", start_error);
    return text;
}

}  // namespace fakton::startup
