/*
 * Brings a SQLite file to the current schema and records each finished step as a row in
 * _migrations. run_migrations_at_path opens a pool of one connection with foreign keys off, tries
 * to switch the journal to WAL, then hands over to run_migrations. That creates the _migrations
 * table, runs the one-time column repair and applies the pending migrations in list order, each in
 * its own transaction. Failures travel as util::Result texts; a failed WAL switch or repair is
 * logged and the run goes on, while a failed migration stops it. migrations_up_to_date reads the
 * same table to tell whether all this can be skipped.
 */
#include "db/migrations.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <SQLiteCpp/Exception.h>

#include "db/pool.hpp"
#include "util/log.hpp"

namespace fakton::db {

namespace {

constexpr const char* kMigrationsTarget = "app_lib::db::migrations";
constexpr const char* kWalTarget = "app_lib::db::wal";
constexpr const char* kMaintenanceTarget = "app_lib::db::maintenance";

constexpr const char* kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS _migrations (\n"
    "    name TEXT PRIMARY KEY,\n"
    "    applied_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ")";

// Stored in _migrations beside the real migrations, so is_recorded answers for it too.
// migrations_up_to_date looks for it separately from the migration list.
constexpr const char* kRepairFlag = "039_repair_jst_gv_columns";
// The migration that adds the six columns the repair looks for.
constexpr const char* kJstGvMigration = "037_additional_subjects";

struct RepairColumn {
    const char* table;
    const char* column;
};
// One entry per column, so a table with two columns has its table_info read twice, and a failure
// on one column leaves the other to be tried.
constexpr RepairColumn kRepairColumns[] = {
    {"contractors", "is_jst"},
    {"contractors", "is_gv"},
    {"invoices", "contractor_is_jst"},
    {"invoices", "contractor_is_gv"},
    {"invoice_templates", "contractor_is_jst"},
    {"invoice_templates", "contractor_is_gv"},
};
// SQLite accepts ADD COLUMN with NOT NULL only when a non-null default comes with it; existing
// rows then read as 0.
constexpr const char* kRepairDeclaration = "BOOLEAN NOT NULL DEFAULT 0";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes of Polish letters would be where char is signed.
std::string lower_ascii(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

util::Result<void> create_migrations_table(Connection& conn) {
    try {
        // Even IF NOT EXISTS needs write access; an up-to-date file must open read-only.
        if (conn.db().tableExists("_migrations")) return {};
        conn.db().exec(kCreateMigrationsTable);
        return {};
    } catch (const SQLite::Exception& e) {
        std::string text = std::string("Nie udało się utworzyć tabeli migracji: ") + failure_text(conn, e);
        util::log::get(kMigrationsTarget)->error("{}", text);
        return std::unexpected(text);
    }
}

// Count of rows in _migrations with this name; exceptions pass to the caller.
bool is_recorded(Connection& conn, std::string_view name) {
    // COUNT yields one row even when nothing matches, so the step result needs no check. The name
    // is the primary key, which keeps the count at 0 or 1.
    auto stmt = conn.prepare("SELECT COUNT(*) as cnt FROM _migrations WHERE name = ?");
    stmt->bind(1, std::string(name));
    stmt->executeStep();
    return stmt->getColumn(0).getInt64() > 0;
}

// Used after a failure whose text is already saved. An exception from ROLLBACK is swallowed so
// that it can't replace that first cause.
void rollback_quietly(Connection& conn) {
    try {
        conn.db().exec("ROLLBACK");
    } catch (const SQLite::Exception&) {  // NOLINT(bugprone-empty-catch): no transaction was open
        // No transaction was open (the failure came before BEGIN took effect).
    }
}

// Applies one pending migration. Several processes may start on one file at once: the
// write lock is taken first and the name checked again under it, so the loser of the race
// sees the migration as applied instead of failing on its DDL. Returns whether it ran.
util::Result<bool> apply_one(Connection& conn, const Migration& m) {
    try {
        // A plain BEGIN would take the write lock only at the first write, after the name check,
        // and two processes could both find the migration pending.
        conn.db().exec("BEGIN IMMEDIATE");
    } catch (const SQLite::Exception& e) {
        return std::unexpected(failure_text(conn, e));
    }
    try {
        if (is_recorded(conn, m.name)) {
            // Nothing has been written yet; this just ends the transaction and gives up the write
            // lock.
            conn.db().exec("ROLLBACK");
            return false;
        }
        conn.db().exec(std::string(m.sql));
        auto record = conn.prepare("INSERT INTO _migrations (name) VALUES (?)");
        record->bind(1, std::string(m.name));
        record->exec();
        conn.db().exec("COMMIT");
        return true;
    } catch (const SQLite::Exception& e) {
        // Taken before the rollback, because SQLite keeps just the latest error of a connection
        // and another statement would overwrite it.
        std::string cause = failure_text(conn, e);
        rollback_quietly(conn);
        return std::unexpected(cause);
    }
}

// The migration that makes issued numbers unique lists the numbers a file already held twice;
// each is told in the log, since the invoices keep their numbers and someone must look.
constexpr std::string_view kUniqueNumbersMigration = "091_issued_number_unique";

// Runs after the migration has committed, so a failure to read the list is logged and doesn't turn
// the finished migration into an error.
void report_number_clashes(Connection& conn) {
    auto logger = util::log::get(kMigrationsTarget);
    try {
        // Gives one row per company, number and year. If invoices 4 and 9 of one company share a
        // number and year, they make one log line naming both ids.
        auto st = conn.prepare(
            "SELECT company_id, invoice_number, issue_year, group_concat(invoice_id, ', ') FROM "
            "(SELECT * FROM invoice_number_clashes ORDER BY invoice_id) GROUP BY company_id, invoice_number, "
            "issue_year ORDER BY company_id, issue_year, invoice_number");
        while (st->executeStep())
            logger->error(
                "Firma {}: numer '{}' z roku {} mają faktury o id {} — numery wystawionych faktur są odtąd "
                "unikalne; sprawdź te faktury",
                st->getColumn(0).getInt64(), st->getColumn(1).getString(), st->getColumn(2).getString(),
                st->getColumn(3).getString());
    } catch (const SQLite::Exception& e) {
        logger->error("Nie udało się odczytać listy powtórzonych numerów faktur: {}", e.what());
    }
}

}  // namespace

// Succeeds even when SQLite keeps another journal mode; an error means that the mode could not be
// requested or read. Callers that need WAL itself can't rely on the result alone.
util::Result<void> enable_wal(const Pool& pool) {
    auto shot = one_shot_pool(pool, std::chrono::seconds(2));
    if (!shot) return std::unexpected(shot.error());
    std::string mode;
    {
        // The block ends the life of the statement and the connection before the pool is closed
        // below.
        auto conn = shot->acquire();
        if (!conn) return std::unexpected("nie udało się otworzyć połączenia z bazą: " + conn.error());
        try {
            SQLite::Statement stmt((*conn)->db(), "PRAGMA journal_mode=WAL");
            if (!stmt.executeStep()) return std::unexpected(std::string("PRAGMA journal_mode=WAL: brak wiersza"));
            auto column = stmt.getColumn(0);
            if (!column.isText()) {
                return std::unexpected(std::string("PRAGMA journal_mode nie zwrócił nazwy trybu: typ ") +
                                       std::to_string(column.getType()));
            }
            mode = column.getString();
        } catch (const SQLite::Exception& e) {
            return std::unexpected(std::string("PRAGMA journal_mode=WAL: ") + e.what());
        }
    }
    shot->close();
    // An answer of "delete", for instance, gives the warning and still returns success, as the
    // database works in that mode too.
    if (lower_ascii(mode) != "wal") {
        util::log::get(kWalTarget)
            ->warn(
                "Baza pozostaje w trybie journal_mode={}: SQLite nie włączył WAL (system plików bez pamięci "
                "współdzielonej?). Zapis będzie blokować odczyt z innych procesów.",
                mode);
    }
    return {};
}

// Needs the _migrations table to exist, since it first looks up its own flag there. For each
// listed column it compares the table's real columns with the expected one and adds what is
// missing, but only if 037 is recorded as applied. The flag is written at the end when no column
// failed and no table was left for 037, so a later run returns at once.
util::Result<void> repair_missing_jst_gv_columns(const Pool& pool) {
    auto logger = util::log::get(kMaintenanceTarget);
    auto conn = pool.acquire();
    if (!conn) {
        std::string text = "Repair 039: błąd sprawdzania flagi ukończenia: " + conn.error();
        logger->error("{}", text);
        return std::unexpected(text);
    }
    bool migration_037_recorded = false;
    try {
        if (is_recorded(**conn, kRepairFlag)) return {};
        // Read before the loop, so all six columns are judged by the same answer.
        migration_037_recorded = is_recorded(**conn, kJstGvMigration);
    } catch (const SQLite::Exception& e) {
        std::string text = std::string("Repair 039: błąd sprawdzania flagi ukończenia: ") + e.what();
        logger->error("{}", text);
        return std::unexpected(text);
    }

    unsigned added = 0;
    unsigned failed = 0;
    bool tables_without_037 = false;
    for (const auto& entry : kRepairColumns) {
        std::vector<std::string> names;
        bool unreadable = false;
        try {
            SQLite::Statement info((*conn)->db(), std::string("PRAGMA table_info(") + entry.table + ")");
            while (info.executeStep()) {
                auto column = info.getColumn("name");
                if (!column.isText()) {
                    logger->error("Repair 039: nie można odczytać nazwy kolumny z PRAGMA table_info({}): typ {}",
                                  entry.table, column.getType());
                    unreadable = true;
                    break;
                }
                names.push_back(column.getString());
            }
        } catch (const SQLite::Exception& e) {
            logger->error("Repair 039: błąd PRAGMA table_info({}): {}", entry.table, e.what());
            ++failed;
            continue;
        }
        // The break above leaves just the inner loop. This flag carries the failure out, so that a
        // partial column list is never taken for proof that the column is missing.
        if (unreadable) {
            ++failed;
            continue;
        }
        if (names.empty()) {
            logger->debug("Repair 039: tabela {} jeszcze nie istnieje — pominięto kolumnę {}", entry.table,
                          entry.column);
            continue;
        }
        // Compares text, as one side is a std::string. A column already present needs no change,
        // which also makes a repeated run after a partial failure harmless to the columns added
        // before.
        if (std::ranges::find(names, entry.column) != names.end()) continue;
        if (!migration_037_recorded) {
            // The table predates 037, which adds these columns itself; adding them here
            // would make 037 fail on every later start.
            tables_without_037 = true;
            continue;
        }
        try {
            (*conn)->db().exec(std::string("ALTER TABLE ") + entry.table + " ADD COLUMN " + entry.column + " " +
                               kRepairDeclaration);
            logger->warn("Repair 039: dodano brakującą kolumnę {}.{} z migracji 037", entry.table, entry.column);
            ++added;
        } catch (const SQLite::Exception& e) {
            logger->error("Repair 039: błąd dodawania {}.{}: {}", entry.table, entry.column, e.what());
            ++failed;
        }
    }

    // Returns before the flag is stored, which is what makes the next run try again. With five
    // columns added and one refused, that run finds the five present and retries the sixth.
    if (failed > 0) {
        return std::unexpected("Repair 039: zakończono z błędami — dodano " + std::to_string(added) + ", nieudane " +
                               std::to_string(failed) +
                               "; brakujące kolumny mogą powodować błędy synchronizacji KSeF; repair zostanie "
                               "ponowiony przy następnym uruchomieniu");
    }
    // No flag is stored here either: the columns are still to come, and a later run checks them
    // once 037 is recorded.
    if (tables_without_037) {
        logger->debug("Repair 039: migracja 037 jeszcze nie wykonana — kolumny doda ona sama");
        return {};
    }
    if (added > 0) {
        logger->warn("Repair 039: naprawiono {} brakujących kolumn z migracji 037", added);
    } else {
        logger->debug("Repair 039: wszystkie kolumny JST/GV są obecne, nic do naprawy");
    }
    // A new file with none of the tables also arrives here, with nothing added or failed, and gets
    // the flag; 037 brings the columns when the list runs.
    try {
        auto insert = (*conn)->prepare("INSERT INTO _migrations (name) VALUES (?)");
        insert->bind(1, std::string(kRepairFlag));
        insert->exec();
    } catch (const SQLite::Exception& e) {
        std::string text = std::string("Repair 039: nie udało się zapisać flagi ukończenia: ") + e.what();
        logger->error("{}", text);
        return std::unexpected(text);
    }
    return {};
}

// Stops at the first migration that fails. Those before it stay applied, since each was committed
// on its own, and the next run resumes at the failed one.
util::Result<void> run_migration_list(const Pool& pool, std::span<const Migration> list) {
    auto logger = util::log::get(kMigrationsTarget);
    auto conn = pool.acquire();
    if (!conn) {
        std::string text = "Nie udało się utworzyć tabeli migracji: " + conn.error();
        logger->error("{}", text);
        return std::unexpected(text);
    }
    if (auto ok = create_migrations_table(**conn); !ok) return ok;

    unsigned applied = 0;
    for (const auto& m : list) {
        try {
            // A quick look without the write lock, so that an up-to-date file is never locked for
            // writing. apply_one repeats it under the lock, where the answer is binding.
            if (is_recorded(**conn, m.name)) continue;
        } catch (const SQLite::Exception& e) {
            std::string text =
                "Nie udało się sprawdzić statusu migracji " + std::string(m.name) + ": " + failure_text(**conn, e);
            logger->error("{}", text);
            return std::unexpected(text);
        }
        auto ran = apply_one(**conn, m);
        if (!ran) {
            std::string text = "Nie udało się uruchomić migracji " + std::string(m.name) + ": " + ran.error();
            logger->error("{}", text);
            return std::unexpected(text);
        }
        // False means that another process applied it between the two checks; it then counts as
        // that process's work, and the clash report is left out here.
        if (*ran) ++applied;
        if (*ran && m.name == kUniqueNumbersMigration) report_number_clashes(**conn);
    }
    // The foreign key check reads through the tables of the whole database, so it is spared when
    // this run changed nothing.
    if (applied == 0) return {};

    std::vector<std::string> tables;
    std::size_t violations = 0;
    try {
        // With foreign keys off, SQLite lets a migration leave rows whose parent is gone, and this
        // check finds them afterwards. The migrations are committed by now, so the error reports
        // the rows without undoing anything.
        SQLite::Statement check((*conn)->db(), "PRAGMA foreign_key_check");
        while (check.executeStep()) {
            ++violations;
            auto column = check.getColumn(0);
            if (column.isText()) tables.push_back(column.getString());
        }
    } catch (const SQLite::Exception& e) {
        std::string text = std::string("Migracje: foreign_key_check nieudane: ") + e.what();
        logger->error("{}", text);
        return std::unexpected(text);
    }
    if (violations == 0) return {};
    std::ranges::sort(tables);
    // std::unique drops only neighbouring duplicates, so it depends on the sort above.
    tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
    std::string joined;
    for (const auto& t : tables) {
        if (!joined.empty()) joined += ", ";
        joined += t;
    }
    std::string text = "Migracje: foreign_key_check wykrył " + std::to_string(violations) +
                       " osieroconych wierszy po migracjach (tabele: " + joined + ")";
    logger->error("{}", text);
    return std::unexpected(text);
}

bool migrations_up_to_date(const Pool& pool) {
    try {
        auto conn = pool.acquire();
        if (!conn) return false;
        // The journal mode is repeated in each row, which lets one statement answer both
        // questions. An empty table gives no rows, and the flag lookup below then says no; a
        // missing table throws and ends in the same answer.
        auto st = (*conn)->prepare("SELECT (SELECT journal_mode FROM pragma_journal_mode), name FROM _migrations");
        std::vector<std::string> recorded;
        while (st->executeStep()) {
            if (lower_ascii(st->getColumn(0).getString()) != "wal") return false;
            recorded.push_back(st->getColumn(1).getString());
        }
        // binary_search below needs sorted input, and the query sets no order.
        std::ranges::sort(recorded);
        auto known = [&](std::string_view name) { return std::ranges::binary_search(recorded, name); };
        if (!known(kRepairFlag)) return false;
        return std::ranges::all_of(migration_list(), [&](const Migration& m) { return known(m.name); });
    } catch (const std::exception&) {
        return false;
    }
}

// The order matters: the repair and the migration list both query _migrations, and the repair
// comes before the migrations, of which 056 may need the repaired columns. A failed repair is
// logged and the list still runs, so its success isn't implied by the result.
util::Result<void> run_migrations(const Pool& pool) {
    {
        // Kept in a block so that the connection goes back before the next steps acquire theirs;
        // the pool opened by run_migrations_at_path has just one.
        auto conn = pool.acquire();
        if (!conn) {
            std::string text = "Nie udało się utworzyć tabeli migracji: " + conn.error();
            util::log::get(kMigrationsTarget)->error("{}", text);
            return std::unexpected(text);
        }
        if (auto ok = create_migrations_table(**conn); !ok) return ok;
    }
    if (!repair_missing_jst_gv_columns(pool)) {
        util::log::get(kMigrationsTarget)
            ->error("Repair 039 nie powiódł się — migracja 056 może zgłosić brak kolumn; szczegóły wyżej w logu");
    }
    return run_migration_list(pool, migration_list());
}

util::Result<void> run_migrations_at_path(const std::filesystem::path& path) {
    auto logger = util::log::get(kMigrationsTarget);
    // Foreign keys are off from the opening because the setting can't be changed inside the
    // transaction that apply_one holds. run_migration_list makes up for it with its check at the
    // end.
    ConnectionSettings settings{.path = path, .foreign_keys = false, .busy_timeout = std::chrono::seconds(30)};
    PoolOptions options;
    options.max_connections = 1;
    auto pool = Pool::open(settings, options);
    if (!pool) {
        std::string text = "Migracje: nie udało się otworzyć połączenia FK-off: " + pool.error();
        logger->error("{}", text);
        return std::unexpected(text);
    }
    // Done before the migrations and outside any transaction, as SQLite can't enter WAL inside
    // one. Failure costs concurrency but not correctness, hence a warning.
    if (auto wal = enable_wal(*pool); !wal) {
        std::string hint;
        auto lowered = lower_ascii(wal.error());
        // Recognises SQLite's own wording inside the error text: "database is locked" contains
        // "locked" and adds the hint about another process.
        if (lowered.find("locked") != std::string::npos || lowered.find("busy") != std::string::npos) {
            hint = " Bazę trzyma inny proces Fakton (stara wersja aplikacji, CLI albo MCP): zamknij go i uruchom "
                   "aplikację ponownie.";
        }
        logger->warn(
            "{}. Nie udało się włączyć trybu WAL; baza pracuje w dotychczasowym trybie, zapis blokuje odczyt z "
            "innych procesów.{}",
            wal.error(), hint);
    }
    auto result = run_migrations(*pool);
    pool->close();
    return result;
}

}  // namespace fakton::db
