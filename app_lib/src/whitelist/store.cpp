/*
 * Keeps the journal of whitelist answers in two tables, one for searches by NIP and one for
 * account checks, and moves rows between the client's answers, SQLite and memory. The row
 * factories combine an answer or error with a Stamp, the inserts store the row, and the loaders
 * read rows back into a Journal grouped by NIP or into a flat export. Loaders order by checked_at
 * and then id, and the state derivation settles equal stamps by that order. Exceptions thrown
 * while a statement is used are caught here and returned as errors. A restore adds only rows that
 * pass the validators and are not stored yet.
 */
#include "whitelist/store.hpp"

#include <SQLiteCpp/Statement.h>

#include <ctime>
#include <exception>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <spdlog/fmt/fmt.h>

#include "db/models/column_read.hpp"
#include "db/pool.hpp"
#include "util/log.hpp"

namespace fakton::whitelist::store {

namespace {

constexpr const char* kLogTarget = "app_lib::whitelist::store";
// SQLite caps the bound parameters of one statement, so long NIP lists are split; a full chunk
// binds 501 values, the company and 500 NIPs.
constexpr std::size_t kChunk = 500;

// Strict column reads: a missing column or another storage type is the read's error.
struct Columns {
    // The statement is borrowed and must stand on a row while the columns are read.
    SQLite::Statement& row;

    // The exception carries the column name and is caught in subject_from_row or account_from_row,
    // which turn it into the error of the whole row.
    std::string text(const char* column) const {
        auto value = db::models::read_text_column(row, column);
        if (!value) throw std::runtime_error(std::string(column) + ": " + value.error());
        std::optional<std::string>& text = *value;
        if (!text) throw std::runtime_error(std::string(column) + ": unexpected NULL");
        return std::move(*text);
    }
    // NULL is a regular value here and gives an empty optional; only a failed read throws.
    std::optional<std::string> opt_text(const char* column) const {
        auto value = db::models::read_text_column(row, column);
        if (!value) throw std::runtime_error(std::string(column) + ": " + value.error());
        return std::move(*value);
    }
    // Flags are stored as 0 or 1, and a reader takes any non-zero number as true.
    bool flag(const char* column) const {
        auto value = db::models::read_integer_column(row, column);
        if (!value) throw std::runtime_error(std::string(column) + ": " + value.error());
        const std::optional<std::int64_t>& number = *value;
        if (!number) throw std::runtime_error(std::string(column) + ": unexpected NULL");
        return *number != 0;
    }
};

// A count of 3 gives "?,?,?", the inside of an IN list; zero gives an empty string.
std::string placeholders(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += i ? ",?" : "?";
    return out;
}

// The call without a value binds NULL, so an absent text stays distinct from an empty one when the
// row is read again.
void bind_text(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
    if (value)
        st.bind(index, *value);
    else
        st.bind(index);
}

// The answer is stored as the word TAK or NIE, which account_from_row compares with. A null
// pointer means no answer and is bound as NULL.
const char* assigned_text(const std::optional<bool>& assigned) {
    if (!assigned) return nullptr;
    return *assigned ? "TAK" : "NIE";
}

// The column order fixes the bind numbers in insert_subject_check: company_id is 1 and error is
// 15. A new column needs its place in the list, a placeholder and a bind, and the numbers after it
// move.
constexpr const char* kInsertSubject =
    "INSERT INTO whitelist_subject_checks (company_id, nip, check_date, checked_at, source, found, status_vat, "
    "removal_date, restoration_date, has_virtual_accounts, account_numbers, request_id, request_date_time, "
    "error_kind, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Here the bind numbers run from 1 for company_id to 11 for error, with account_assigned at 7.
constexpr const char* kInsertAccount =
    "INSERT INTO whitelist_account_checks (company_id, nip, nrb, check_date, checked_at, source, account_assigned, "
    "request_id, request_date_time, error_kind, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// These are the error kinds a restore accepts; a kind added elsewhere must be added here too, or
// its rows are skipped when they are restored.
bool known_kind(const std::string& kind) {
    return kind == "temporary" || kind == "permanent" || kind == "rate_limited";
}
// The two words must match those source_text writes, otherwise a restore would reject the
// journal's own rows.
bool known_source(const std::string& source) { return source == "auto" || source == "manual"; }

}  // namespace

std::string_view source_text(CheckSource source) { return source == CheckSource::automatic ? "auto" : "manual"; }

Stamp Stamp::now() { return at(std::chrono::system_clock::now()); }

// The date is local and the time stamp is UTC, so their days can differ. In a zone two hours ahead
// of UTC, 00:30 on 2024-05-10 gives the check date 2024-05-10 and the stamp
// 2024-05-09T22:30:00.000Z.
Stamp Stamp::at(std::chrono::system_clock::time_point instant) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
    std::tm local{};
    std::tm utc{};
    // The _r variants write to the caller's own structures, whereas the plain functions share a
    // static one between threads.
    localtime_r(&seconds, &local);
    gmtime_r(&seconds, &utc);
    char date[16];
    char time[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%S", &utc);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count() % 1000;
    if (millis < 0) millis += 1000;
    // The milliseconds are padded to three digits, so 7 becomes ".007Z". The equal width lets
    // stamps be compared and sorted as plain text, which the SQL ordering and the search for the
    // newest row depend on.
    return Stamp{.check_date = date, .checked_at = fmt::format("{}.{:03}Z", time, millis)};
}

// The absent error kind is what marks a row as a successful search for the readers. A NIP the list
// does not know is also a success, with found false.
SubjectCheckRow SubjectCheckRow::from_subject(std::string nip, const client::Subject& subject, std::string request_id,
                                              std::string request_date_time, CheckSource source, const Stamp& stamp) {
    return SubjectCheckRow{.nip = std::move(nip),
                           .check_date = stamp.check_date,
                           .checked_at = stamp.checked_at,
                           .source = std::string(source_text(source)),
                           .found = subject.found,
                           .status_vat = subject.status_vat,
                           .removal_date = subject.removal_date,
                           .restoration_date = subject.restoration_date,
                           .has_virtual_accounts = subject.has_virtual_accounts,
                           .account_numbers = subject.account_numbers,
                           .request_id = std::move(request_id),
                           .request_date_time = std::move(request_date_time),
                           .error_kind = std::nullopt,
                           .error = std::nullopt};
}

// The answer fields keep their defaults and mean nothing in a failed row, so a reader must look at
// error_kind before it uses found or the account list.
SubjectCheckRow SubjectCheckRow::failed(std::string nip, const client::MfError& error, CheckSource source,
                                        const Stamp& stamp) {
    return SubjectCheckRow{.nip = std::move(nip),
                           .check_date = stamp.check_date,
                           .checked_at = stamp.checked_at,
                           .source = std::string(source_text(source)),
                           .error_kind = std::string(client::kind_text(error.kind)),
                           .error = error.message};
}

AccountCheckRow AccountCheckRow::from_check(std::string nip, std::string nrb, const client::CheckOutcome& outcome,
                                            CheckSource source, const Stamp& stamp) {
    return AccountCheckRow{.nip = std::move(nip),
                           .nrb = std::move(nrb),
                           .check_date = stamp.check_date,
                           .checked_at = stamp.checked_at,
                           .source = std::string(source_text(source)),
                           .account_assigned = outcome.account_assigned,
                           .request_id = outcome.request_id,
                           .request_date_time = outcome.request_date_time,
                           .error_kind = std::nullopt,
                           .error = std::nullopt};
}

// The answer is left absent because a row may hold an answer or an error but not both;
// validate_account refuses such a row on restore.
AccountCheckRow AccountCheckRow::failed(std::string nip, std::string nrb, const client::MfError& error,
                                        CheckSource source, const Stamp& stamp) {
    return AccountCheckRow{.nip = std::move(nip),
                           .nrb = std::move(nrb),
                           .check_date = stamp.check_date,
                           .checked_at = stamp.checked_at,
                           .source = std::string(source_text(source)),
                           .account_assigned = std::nullopt,
                           .request_id = std::nullopt,
                           .request_date_time = std::nullopt,
                           .error_kind = std::string(client::kind_text(error.kind)),
                           .error = error.message};
}

// This writes on the caller's connection, so the row belongs to whatever transaction is open there
// and is undone with it.
util::Result<void> insert_subject_check(db::Connection& conn, std::int64_t company_id, const SubjectCheckRow& row) {
    std::string accounts;
    try {
        // The account list goes into a single text column as a JSON array, and an empty list is
        // written as "[]". Serialising throws on text that is not valid UTF-8, which gets its own
        // message here, before any statement is prepared.
        accounts = nlohmann::json(row.account_numbers).dump();
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Błąd serializacji listy rachunków: {}", e.what()));
    }
    try {
        auto st = conn.prepare(kInsertSubject);
        st->bind(1, company_id);
        st->bind(2, row.nip);
        st->bind(3, row.check_date);
        st->bind(4, row.checked_at);
        st->bind(5, row.source);
        st->bind(6, row.found ? 1 : 0);
        bind_text(*st, 7, row.status_vat);
        bind_text(*st, 8, row.removal_date);
        bind_text(*st, 9, row.restoration_date);
        st->bind(10, row.has_virtual_accounts ? 1 : 0);
        st->bind(11, accounts);
        bind_text(*st, 12, row.request_id);
        bind_text(*st, 13, row.request_date_time);
        bind_text(*st, 14, row.error_kind);
        bind_text(*st, 15, row.error);
        st->exec();
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Błąd zapisu sprawdzenia białej listy (NIP {}): {}", row.nip, e.what()));
    }
    return {};
}

util::Result<void> insert_account_check(db::Connection& conn, std::int64_t company_id, const AccountCheckRow& row) {
    try {
        auto st = conn.prepare(kInsertAccount);
        st->bind(1, company_id);
        st->bind(2, row.nip);
        st->bind(3, row.nrb);
        st->bind(4, row.check_date);
        st->bind(5, row.checked_at);
        st->bind(6, row.source);
        // The branch is needed because a null pointer has to reach the overload that binds NULL
        // and not the one that takes text.
        if (const char* assigned = assigned_text(row.account_assigned))
            st->bind(7, assigned);
        else
            st->bind(7);
        bind_text(*st, 8, row.request_id);
        bind_text(*st, 9, row.request_date_time);
        bind_text(*st, 10, row.error_kind);
        bind_text(*st, 11, row.error);
        st->exec();
    } catch (const std::exception& e) {
        return std::unexpected(
            fmt::format("Błąd zapisu sprawdzenia rachunku na białej liście (NIP {}): {}", row.nip, e.what()));
    }
    return {};
}

// A single row on a connection of its own needs no explicit transaction, as SQLite makes each lone
// statement atomic.
util::Result<void> insert_subject_check(const db::Pool& pool, std::int64_t company_id, const SubjectCheckRow& row) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fmt::format("Błąd zapisu sprawdzenia białej listy (NIP {}): {}", row.nip, conn.error()));
    return insert_subject_check(**conn, company_id, row);
}

util::Result<void> insert_account_check(const db::Pool& pool, std::int64_t company_id, const AccountCheckRow& row) {
    auto conn = pool.acquire();
    if (!conn)
        return std::unexpected(
            fmt::format("Błąd zapisu sprawdzenia rachunku na białej liście (NIP {}): {}", row.nip, conn.error()));
    return insert_account_check(**conn, company_id, row);
}

// The rows are stored together or not at all: if the 12th of 30 fails, the first 11 are gone too.
// The caller can therefore treat a failed batch as not written.
util::Result<void> insert_subject_batch(const db::Pool& pool, std::int64_t company_id,
                                        std::span<const SubjectCheckRow> rows) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Błąd transakcji dziennika białej listy: " + conn.error());
    // The transaction is declared after the connection and so is destroyed first, which lets an
    // unfinished one roll back while the connection is still held.
    auto transaction = db::Transaction::immediate(**conn);
    if (!transaction) return std::unexpected("Błąd transakcji dziennika białej listy: " + transaction.error());
    for (const SubjectCheckRow& row : rows)
        if (auto inserted = insert_subject_check(transaction->connection(), company_id, row); !inserted)
            return inserted;  // the transaction rolls back as it ends
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected("Błąd zapisu dziennika białej listy: " + committed.error());
    return {};
}

// An empty result means the row is acceptable; otherwise the text names the first broken rule and
// ends up in the log.
std::optional<std::string_view> validate_subject(const SubjectCheckRow& row) {
    if (!known_source(row.source)) return "nieznane źródło";
    if (row.error_kind && !known_kind(*row.error_kind)) return "nieznany rodzaj błędu";
    // A successful answer must carry the request id of the list, since that is the proof of the
    // query; a failed row may lack it.
    if (!row.error_kind && !row.request_id) return "wynik bez potwierdzenia MF";
    return std::nullopt;
}

// The rules leave two valid shapes: an answer with a request id and no error, or a known error
// kind with no answer.
std::optional<std::string_view> validate_account(const AccountCheckRow& row) {
    if (!known_source(row.source)) return "nieznane źródło";
    if (!row.error_kind && !row.account_assigned) return "brak wyniku i błędu";
    if (!row.error_kind && !row.request_id) return "wynik bez potwierdzenia MF";
    if (row.error_kind && !known_kind(*row.error_kind)) return "nieznany rodzaj błędu";
    if (row.error_kind && row.account_assigned) return "wynik i błąd jednocześnie";
    return std::nullopt;
}

// Both tables are read for one company, each in order of time. A row that cannot be read ends the
// load with an error instead of being left out, so an export is not silently short.
util::Result<JournalExport> load_company_journal(db::Connection& conn, std::int64_t company_id) {
    JournalExport out;
    try {
        auto subjects =
            conn.prepare("SELECT * FROM whitelist_subject_checks WHERE company_id = ? ORDER BY checked_at, id");
        subjects->bind(1, company_id);
        while (subjects->executeStep()) {
            auto row = subject_from_row(*subjects);
            if (!row) return std::unexpected(std::move(row.error()));
            out.subjects.push_back(std::move(*row));
        }
        auto accounts =
            conn.prepare("SELECT * FROM whitelist_account_checks WHERE company_id = ? ORDER BY checked_at, id");
        accounts->bind(1, company_id);
        while (accounts->executeStep()) {
            auto row = account_from_row(*accounts);
            if (!row) return std::unexpected(std::move(row.error()));
            out.accounts.push_back(std::move(*row));
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Błąd odczytu dziennika białej listy: ") + e.what());
    }
    return out;
}

util::Result<JournalExport> load_company_journal(const db::Pool& pool, std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Błąd odczytu dziennika białej listy: " + conn.error());
    return load_company_journal(**conn, company_id);
}

namespace {

// One row: the rules, the existence probe on the company and `keys` (an absent request id
// matches only an absent one), then the insert on the restore's transaction.
util::Result<void> insert_check(db::Connection& conn, std::int64_t company_id, const SubjectCheckRow& row) {
    return insert_subject_check(conn, company_id, row);
}
util::Result<void> insert_check(db::Connection& conn, std::int64_t company_id, const AccountCheckRow& row) {
    return insert_account_check(conn, company_id, row);
}

// The result has three meanings: true when the row is in the journal afterwards, whether inserted
// now or present before, false when a rule rejected it, and an error when the database failed. A
// rejected row thus does not stop a restore, while a database error is passed to the caller.
template <class Row>
util::Result<bool> restore_row(db::Connection& transaction, std::int64_t company_id, const Row& row,
                               std::optional<std::string_view> problem, const char* probe,
                               std::initializer_list<std::string_view> keys) {
    try {
        // The rules come first, so a rejected row causes no database access and is only logged.
        if (problem) {
            util::log::get(kLogTarget)->warn("Biała lista: pomijam wiersz kopii (NIP {}): {}", row.nip, *problem);
            return false;
        }
        auto exists = transaction.prepare(probe);
        exists->bind(1, company_id);
        // Parameter 1 is the company, the keys follow from 2, and the request id takes the number
        // after the last key: 4 for a search and 5 for an account check. The order of `keys` must
        // be that of the placeholders in `probe`.
        int next = 2;
        for (const std::string_view key : keys) exists->bind(next++, std::string(key));
        bind_text(*exists, next, row.request_id);
        // A row that is found ends the work, so restoring the same journal twice adds nothing the
        // second time.
        if (exists->executeStep()) return true;
        if (auto inserted = insert_check(transaction, company_id, row); !inserted)
            return std::unexpected("Błąd importu dziennika białej listy: " + inserted.error());
        return true;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Błąd importu dziennika białej listy: ") + e.what());
    }
}

}  // namespace

// The probe uses IS for the request id because in SQL "= NULL" is never true; with "=" a failed
// row without an id would be inserted again at each restore.
util::Result<bool> restore_journal_row(db::Connection& transaction, std::int64_t company_id,
                                       const SubjectCheckRow& row) {
    return restore_row(transaction, company_id, row, validate_subject(row),
                       "SELECT 1 FROM whitelist_subject_checks WHERE company_id = ? AND nip = ? AND checked_at = ? "
                       "AND request_id IS ?",
                       {row.nip, row.checked_at});
}

// The account number is part of the key, since two accounts of one NIP can be checked with the
// same stamp and are separate rows.
util::Result<bool> restore_journal_row(db::Connection& transaction, std::int64_t company_id,
                                       const AccountCheckRow& row) {
    return restore_row(transaction, company_id, row, validate_account(row),
                       "SELECT 1 FROM whitelist_account_checks WHERE company_id = ? AND nip = ? AND nrb = ? AND "
                       "checked_at = ? AND request_id IS ?",
                       {row.nip, row.nrb, row.checked_at});
}

// No skipped rows give no warning, so the caller can show the result whenever there is one.
std::optional<std::string> restore_warning(std::size_t skipped) {
    if (skipped == 0) return std::nullopt;
    return fmt::format("Pominięto uszkodzone wpisy dziennika białej listy VAT: {}.", skipped);
}

// The span points into the journal and copies nothing. A later push_subject for the same NIP may
// move the rows, so a span must not be kept across it. An unknown NIP gives an empty span, the
// same as a NIP without rows.
std::span<const SubjectCheckRow> Journal::subjects_for(std::string_view nip) const {
    auto it = subjects_.find(nip);
    if (it == subjects_.end()) return {};
    return it->second;
}

std::span<const AccountCheckRow> Journal::accounts_for(std::string_view nip) const {
    auto it = accounts_.find(nip);
    if (it == accounts_.end()) return {};
    return it->second;
}

// The row goes to the end of its NIP's list, and on equal stamps the state derivation prefers the
// later entry, so rows must be pushed in the order they were made. The key is a copy because the
// stored row keeps its own NIP.
void Journal::push_subject(SubjectCheckRow row) {
    std::string nip = row.nip;
    subjects_[std::move(nip)].push_back(std::move(row));
}

void Journal::push_account(AccountCheckRow row) {
    std::string nip = row.nip;
    accounts_[std::move(nip)].push_back(std::move(row));
}

// Reads the row the statement stands on. A missing or mistyped column makes the whole read fail,
// but a damaged account list alone does not: the row is kept and passed on as a failed search.
util::Result<SubjectCheckRow> subject_from_row(SQLite::Statement& row) {
    try {
        const Columns c{row};
        SubjectCheckRow out;
        const std::string accounts_text = c.text("account_numbers");
        bool damaged = false;
        // The inner try limits a parse error to the list, so that the remaining columns are still
        // read.
        try {
            const nlohmann::json parsed = nlohmann::json::parse(accounts_text);
            if (!parsed.is_array())
                throw std::runtime_error("expected a JSON array, found " + std::string(parsed.type_name()));
            for (const auto& item : parsed) {
                if (!item.is_string())
                    throw std::runtime_error("expected a string, found " + std::string(item.type_name()));
                out.account_numbers.push_back(item.get<std::string>());
            }
        } catch (const std::exception& e) {
            util::log::get(kLogTarget)->error("Biała lista: uszkodzona lista rachunków w dzienniku: {}", e.what());
            // Entries ahead of the bad one may already have been added, and a partial list would
            // make the accounts missing from it look unlisted.
            out.account_numbers.clear();
            damaged = true;
        }
        out.nip = c.text("nip");
        out.check_date = c.text("check_date");
        out.checked_at = c.text("checked_at");
        out.source = c.text("source");
        out.found = c.flag("found");
        out.status_vat = c.opt_text("status_vat");
        out.removal_date = c.opt_text("removal_date");
        out.restoration_date = c.opt_text("restoration_date");
        out.has_virtual_accounts = c.flag("has_virtual_accounts");
        out.request_id = c.opt_text("request_id");
        out.request_date_time = c.opt_text("request_date_time");
        out.error_kind = c.opt_text("error_kind");
        out.error = c.opt_text("error");
        // This comes after the columns are read because it must override the stored error fields.
        // With an error kind set, the row no longer counts as a success, so it gives no verdict
        // and does not spare the NIP a new search.
        if (damaged) {
            out.error_kind = "temporary";
            out.error = "Uszkodzony wpis dziennika białej listy";
        }
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

util::Result<AccountCheckRow> account_from_row(SQLite::Statement& row) {
    try {
        const Columns c{row};
        AccountCheckRow out;
        // NULL leaves the answer absent, TAK reads as true and other text as false.
        if (auto assigned = c.opt_text("account_assigned")) out.account_assigned = *assigned == "TAK";
        out.nip = c.text("nip");
        out.nrb = c.text("nrb");
        out.check_date = c.text("check_date");
        out.checked_at = c.text("checked_at");
        out.source = c.text("source");
        out.request_id = c.opt_text("request_id");
        out.request_date_time = c.opt_text("request_date_time");
        out.error_kind = c.opt_text("error_kind");
        out.error = c.opt_text("error");
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

namespace {

// The rows of one of the two journal tables for the NIPs, added to `journal`.
util::Result<void> read_checks(db::Connection& conn, std::int64_t company_id, std::span<const std::string> nips,
                               bool subjects, Journal& journal) {
    // With 1200 NIPs the loop runs three statements, for 500, 500 and 200. Each NIP should occur
    // once in the list, as one that falls into two chunks would have its rows added twice; an
    // empty list runs no statement.
    for (std::size_t start = 0; start < nips.size(); start += kChunk) {
        const auto chunk = nips.subspan(start, std::min(kChunk, nips.size() - start));
        // Only the table name, chosen from two constants, and the question marks are put into the
        // text; the company and the NIPs are bound as values.
        const std::string sql = std::string("SELECT * FROM ") +
                                (subjects ? "whitelist_subject_checks" : "whitelist_account_checks") +
                                " WHERE company_id = ? AND nip IN (" + placeholders(chunk.size()) +
                                ") ORDER BY checked_at, id";
        try {
            auto st = conn.prepare(sql);
            st->bind(1, company_id);
            // Numbering starts again at 2 for each chunk, because 1 is the company of the new
            // statement.
            int index = 2;
            // `nips` outlives the statement's steps.
            for (const std::string& nip : chunk) st->bindNoCopy(index++, nip);
            while (st->executeStep()) {
                if (subjects) {
                    auto row = subject_from_row(*st);
                    if (!row) return std::unexpected(std::move(row.error()));
                    journal.push_subject(std::move(*row));
                } else {
                    auto row = account_from_row(*st);
                    if (!row) return std::unexpected(std::move(row.error()));
                    journal.push_account(std::move(*row));
                }
            }
        } catch (const std::exception& e) {
            return std::unexpected(std::string("Błąd odczytu dziennika białej listy: ") + e.what());
        }
    }
    return {};
}

// The subject rows of the NIPs, and the account rows of all of them or only of those with a
// successful search.
util::Result<Journal> load(const db::Pool& pool, std::int64_t company_id, std::span<const std::string> nips,
                           bool searched_only) {
    Journal journal;
    // Returning here spares the pool a connection when there is nothing to ask for.
    if (nips.empty()) return journal;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Błąd odczytu dziennika białej listy: " + conn.error());
    // The searches must be read first, since the choice of NIPs below looks at them in the
    // journal.
    if (auto read = read_checks(**conn, company_id, nips, true, journal); !read)
        return std::unexpected(std::move(read.error()));
    std::vector<std::string> searched;
    if (searched_only)
        for (const std::string& nip : nips) {
            const auto rows = journal.subjects_for(nip);
            // Without a successful search verdict returns unchecked whatever the account rows say,
            // so for states built on it these rows are left out of the read. Rows marked as
            // damaged count as failed here.
            if (std::any_of(rows.begin(), rows.end(), [](const SubjectCheckRow& row) { return !row.error_kind; }))
                searched.push_back(nip);
        }
    // If no NIP had a successful search the span is empty, and the second read does nothing.
    if (auto read = read_checks(**conn, company_id, searched_only ? std::span<const std::string>(searched) : nips,
                                false, journal);
        !read)
        return std::unexpected(std::move(read.error()));
    return journal;
}

}  // namespace

// This loads the account rows of every NIP given, including those of NIPs whose searches have all
// failed.
util::Result<Journal> load_journal(const db::Pool& pool, std::int64_t company_id, std::span<const std::string> nips) {
    return load(pool, company_id, nips, false);
}

// In this variant an empty accounts_for may also mean that the NIP has no successful search, so it
// does not prove that the account was never checked.
util::Result<Journal> load_searched_journal(const db::Pool& pool, std::int64_t company_id,
                                            std::span<const std::string> nips) {
    return load(pool, company_id, nips, true);
}

}  // namespace fakton::whitelist::store
