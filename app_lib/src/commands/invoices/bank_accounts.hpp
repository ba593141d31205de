#pragma once

// The payee accounts and the contractor an invoice keeps as they stood when it was written:
// taking the snapshots, writing the account rows in display order and reading them back.
// A later edit of a stored account or contractor never reaches an issued document.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/snapshots.hpp"
#include "records/enum_codes.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db {
class Connection;
class Pool;
}  // namespace fakton::db

namespace fakton::db::models {
struct CreateInvoicePayload;
struct CreateInvoiceBankAccountPayload;
}  // namespace fakton::db::models

namespace fakton::commands::invoices {

// FA(3) allows at most this many account entries per payment.
inline constexpr std::size_t kMaxInvoiceBankAccounts = 100;

// A stored account of the company, active or not, as an invoice keeps it.
util::Result<db::models::BankAccountSnapshot> fetch_bank_account_snapshot(const db::Pool& pool,
                                                                          std::int64_t bank_account_id,
                                                                          std::int64_t company_id);

// A contractor of the company, or one shared by all companies, active or not.
util::Result<db::models::ContractorSnapshot> fetch_contractor_snapshot(const db::Pool& pool, std::int64_t contractor_id,
                                                                       std::int64_t company_id);

// The snapshot of one request entry: a stored account of the company (the entry's own
// `opis_rachunku`, when given, replacing the stored one), or the entry's inline data of kind
// "bank" (also when absent) or "other" (which needs an identifier and takes no account
// number, IBAN or SWIFT).
util::Result<db::models::BankAccountSnapshot> snapshot_for_payload_entry(
    const db::Pool& pool, std::int64_t company_id, const db::models::CreateInvoiceBankAccountPayload& entry);

// The snapshots of a new invoice in request order: from its `bank_accounts` list, else from
// the older single `bank_account_id`, else none. At most 100 entries.
util::Result<std::vector<db::models::BankAccountSnapshot>> resolve_bank_accounts_for_create(
    const db::Pool& pool, std::int64_t company_id, const db::models::CreateInvoicePayload& request);

// The payee accounts an issued invoice names can be paid to: each account number and IBAN of
// an account of kind "bank" is an NRB or an IBAN of any country whose check digits hold, or,
// on a foreign-currency invoice, another form (a foreign domestic number) beside a SWIFT/BIC
// code. The first that fails is named: "Rachunek "<name>": numer konta <n> ma błędne cyfry
// kontrolne …", "… IBAN <i> ma błędne cyfry kontrolne …" or "… nie jest poprawnym numerem NRB
// ani IBAN …". A received invoice keeps its supplier's accounts as printed: nothing refused.
util::Result<void> check_account_numbers(std::span<const db::models::BankAccountSnapshot> accounts,
                                         records::Direction direction, std::string_view currency_code);

// What a received invoice's user is told of its supplier's accounts: one sentence for each
// account number or IBAN that is no valid NRB or IBAN (kept as printed; a payment file
// skips it). Empty for an issued invoice.
std::vector<std::string> received_account_warnings(std::span<const db::models::BankAccountSnapshot> accounts,
                                                   records::Direction direction);

// The snapshots of an edited invoice with, position by position, the stored account each came
// from. A position that names the same stored account as before keeps its old snapshot, so
// editing the account after issue changes nothing the user left in place.
struct ResolvedBankAccounts {
    std::vector<db::models::BankAccountSnapshot> snapshots;
    std::vector<std::optional<std::int64_t>> source_ids;
    bool operator==(const ResolvedBankAccounts&) const = default;
};
util::Result<ResolvedBankAccounts> resolve_bank_accounts_for_update(const db::Pool& pool, std::int64_t company_id,
                                                                    std::int64_t invoice_id,
                                                                    const db::models::CreateInvoicePayload& request);

// Writes the rows with display orders 0, 1, …; `source_ids` pairs by position (a missing
// position stores NULL). No transaction of its own: rows already written stay for the
// caller's transaction to roll back.
util::Result<void> insert_invoice_bank_accounts_conn(db::Connection& conn, std::int64_t invoice_id,
                                                     std::span<const db::models::BankAccountSnapshot> snapshots,
                                                     std::span<const std::optional<std::int64_t>> source_ids);

// The invoice's snapshots in display order.
util::Result<std::vector<db::models::BankAccountSnapshot>> load_invoice_bank_accounts_conn(db::Connection& conn,
                                                                                           std::int64_t invoice_id);
util::Result<std::vector<db::models::BankAccountSnapshot>> load_invoice_bank_accounts(const db::Pool& pool,
                                                                                      std::int64_t invoice_id);

// A row of the load query; unreadable columns are logged and read as their defaults.
db::models::BankAccountSnapshot row_to_invoice_bank_account_snapshot(SQLite::Statement& row);

// The payee accounts an issued invoice in `currency_code` for a buyer in `buyer_country_code`
// names by a domestic number only (no IBAN, no country letters), by name: a buyer abroad paying
// a foreign-currency invoice cannot transfer to them. Empty for a PLN invoice, a buyer in
// Poland or accounts in IBAN form.
std::vector<std::string> accounts_without_iban_for_buyer_abroad(std::string_view currency_code,
                                                                std::string_view buyer_country_code,
                                                                std::span<const db::models::BankAccountSnapshot> accounts);

}  // namespace fakton::commands::invoices
