#pragma once

// The whitelist check journal as the readers see it: every query the system made of the VAT
// taxpayer list, per company, one row per NIP (subject searches) or per NIP and account
// (account checks). Rows are only ever added, so states derived from them are recomputed
// on every read.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_record.hpp"
#include "util/error.hpp"
#include "whitelist/client.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db {
class Pool;
class Connection;
}

namespace fakton::whitelist::store {

// Who made a query: the automatic pass or a check the user started.
enum class CheckSource { automatic, manual };
std::string_view source_text(CheckSource source);  // "auto" or "manual"

// The time of one batch of queries; every row of the batch carries it.
struct Stamp {
    std::string check_date;  // local date, YYYY-MM-DD
    std::string checked_at;  // UTC, YYYY-MM-DDTHH:MM:SS.mmmZ
    static Stamp now();
    static Stamp at(std::chrono::system_clock::time_point instant);
    bool operator==(const Stamp&) const = default;
};

// A row of `whitelist_subject_checks` without its id and company.
struct SubjectCheckRow {
    std::string nip;
    std::string check_date;  // local date, YYYY-MM-DD
    std::string checked_at;  // UTC, YYYY-MM-DDTHH:MM:SS.mmmZ: text order is time order
    std::string source;      // "auto" or "manual"
    bool found = false;
    std::optional<std::string> status_vat;
    std::optional<std::string> removal_date;
    std::optional<std::string> restoration_date;
    bool has_virtual_accounts = false;
    std::vector<std::string> account_numbers;
    std::optional<std::string> request_id;
    std::optional<std::string> request_date_time;
    std::optional<std::string> error_kind;  // a failed attempt: "rate_limited", "temporary", "permanent"
    std::optional<std::string> error;
    bool operator==(const SubjectCheckRow&) const = default;

    static SubjectCheckRow from_subject(std::string nip, const client::Subject& subject, std::string request_id,
                                        std::string request_date_time, CheckSource source, const Stamp& stamp);
    static SubjectCheckRow failed(std::string nip, const client::MfError& error, CheckSource source,
                                  const Stamp& stamp);

    static const records::RecordSpec<SubjectCheckRow>& json_spec();
};

// A row of `whitelist_account_checks` without its id and company.
struct AccountCheckRow {
    std::string nip;
    std::string nrb;
    std::string check_date;
    std::string checked_at;
    std::string source;
    std::optional<bool> account_assigned;  // 'TAK' true, 'NIE' false
    std::optional<std::string> request_id;
    std::optional<std::string> request_date_time;
    std::optional<std::string> error_kind;
    std::optional<std::string> error;
    bool operator==(const AccountCheckRow&) const = default;

    static AccountCheckRow from_check(std::string nip, std::string nrb, const client::CheckOutcome& outcome,
                                      CheckSource source, const Stamp& stamp);
    static AccountCheckRow failed(std::string nip, std::string nrb, const client::MfError& error,
                                  CheckSource source, const Stamp& stamp);

    static const records::RecordSpec<AccountCheckRow>& json_spec();
};

// The journal of one company as it travels in a backup ("whitelist_checks.json").
struct JournalExport {
    std::vector<SubjectCheckRow> subjects;
    std::vector<AccountCheckRow> accounts;
    bool operator==(const JournalExport&) const = default;
    static const records::RecordSpec<JournalExport>& json_spec();
};

// The rows of some NIPs, each NIP's rows in the order they were added.
class Journal {
public:
    [[nodiscard]] std::span<const SubjectCheckRow> subjects_for(std::string_view nip) const;
    [[nodiscard]] std::span<const AccountCheckRow> accounts_for(std::string_view nip) const;
    void push_subject(SubjectCheckRow row);
    void push_account(AccountCheckRow row);

private:
    std::map<std::string, std::vector<SubjectCheckRow>, std::less<>> subjects_;
    std::map<std::string, std::vector<AccountCheckRow>, std::less<>> accounts_;
};

// Adds one row on the given connection (a caller's transaction, or a borrowed one).
util::Result<void> insert_subject_check(db::Connection& conn, std::int64_t company_id, const SubjectCheckRow& row);
util::Result<void> insert_account_check(db::Connection& conn, std::int64_t company_id, const AccountCheckRow& row);
// The same on a connection of the pool.
util::Result<void> insert_subject_check(const db::Pool& pool, std::int64_t company_id, const SubjectCheckRow& row);
util::Result<void> insert_account_check(const db::Pool& pool, std::int64_t company_id, const AccountCheckRow& row);

// The subject rows of one search in one transaction: all of them or, on any failure, none.
util::Result<void> insert_subject_batch(const db::Pool& pool, std::int64_t company_id,
                                        std::span<const SubjectCheckRow> rows);

// Every row of the company whose NIP is in the list, by `checked_at`, then `id`; two
// statements per started 500 NIPs, none for an empty list.
util::Result<Journal> load_journal(const db::Pool& pool, std::int64_t company_id, std::span<const std::string> nips);
// The same subject rows, and the account rows only of the NIPs with a successful search: what
// can tell an account off the list.
util::Result<Journal> load_searched_journal(const db::Pool& pool, std::int64_t company_id,
                                            std::span<const std::string> nips);

// A stored row by column names. A subject row whose account list is no JSON array of
// strings reads as a temporary failure (logged), never as an error.
util::Result<SubjectCheckRow> subject_from_row(SQLite::Statement& row);
util::Result<AccountCheckRow> account_from_row(SQLite::Statement& row);

// The consistency rules of a restored row: none when valid, else the rule's phrase.
std::optional<std::string_view> validate_subject(const SubjectCheckRow& row);
std::optional<std::string_view> validate_account(const AccountCheckRow& row);

// Every journal row of the company, for a backup; on the given connection, so a backup reads
// it inside its own read transaction.
util::Result<JournalExport> load_company_journal(db::Connection& conn, std::int64_t company_id);
util::Result<JournalExport> load_company_journal(const db::Pool& pool, std::int64_t company_id);

// One backed-up row added to the company on the restore's transaction when it passes the
// rules and is not there yet; false when it was skipped as invalid (and logged).
util::Result<bool> restore_journal_row(db::Connection& transaction, std::int64_t company_id,
                                       const SubjectCheckRow& row);
util::Result<bool> restore_journal_row(db::Connection& transaction, std::int64_t company_id,
                                       const AccountCheckRow& row);
// The restore report's warning about skipped rows, none when nothing was skipped.
std::optional<std::string> restore_warning(std::size_t skipped);

}  // namespace fakton::whitelist::store
