#pragma once

// The whitelist check journal as the readers see it: every query the system made of the VAT
// taxpayer list, per company, one row per NIP (subject searches) or per NIP and account
// (account checks). Rows are only ever added, so states derived from them are recomputed
// on every read.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db {
class Pool;
}

namespace fakton::whitelist::store {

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

// Every row of the company whose NIP is in the list, by `checked_at`, then `id`; two
// statements per started 500 NIPs, none for an empty list.
Result<Journal> load_journal(const db::Pool& pool, std::int64_t company_id, std::span<const std::string> nips);

// A stored row by column names. A subject row whose account list is no JSON array of
// strings reads as a temporary failure (logged), never as an error.
Result<SubjectCheckRow> subject_from_row(SQLite::Statement& row);
Result<AccountCheckRow> account_from_row(SQLite::Statement& row);

}  // namespace fakton::whitelist::store
