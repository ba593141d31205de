#pragma once

// The payment positions of a company (bank accounts, and other payment methods named by an
// identifier): the checks of a position before it is written, and the lookup of one active
// position of a company.

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/models/bank_account.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::commands {

// Kind "other": a name and an identifier, and no account number, IBAN or SWIFT. Kind "bank":
// no identifier, then `validate_bank_account_fields_with`. Any other kind (compared exactly)
// is refused. Values are checked as received and never normalised; absent ones are passed as
// empty texts. `skip_checksums` (the configuration import) tests the form only.
util::Result<void> validate_bank_account_payload(std::string_view kind, std::string_view account_name,
                                                 std::string_view account_number, std::string_view iban,
                                                 std::string_view swift, std::string_view identifier,
                                                 bool skip_checksums);

// A bank account: a name; a 26-digit NRB and/or an IBAN (form, then ISO 13616 check digits);
// an empty SWIFT or one of 8 or 11 characters.
util::Result<void> validate_bank_account_fields_with(std::string_view account_name, std::string_view account_number,
                                                     std::string_view iban, std::string_view swift,
                                                     bool skip_checksums);

// An active position of the company; a deleted one, another company's and a missing id all
// fail alike.
util::Result<db::models::BankAccount> get_account_by_id(const db::Pool& pool, std::int64_t id, std::int64_t company_id);

// ---------------------------------------------------------------- the window's commands

// The company's active positions by currency, then name.
util::Result<std::vector<db::models::BankAccount>> list_bank_accounts(const db::Pool& pool, std::int64_t company_id);
// Checked, then stored; a default one takes the mark from the other accounts of its currency
// in the same transaction.
util::Result<db::models::BankAccount> create_bank_account(const db::Pool& pool, std::int64_t company_id,
                                                          const db::models::CreateBankAccountPayload& payload);
// Replaces the editable columns of an active position (the default mark is not one of them;
// a new currency drops it, since that currency may have its own default).
util::Result<db::models::BankAccount> update_bank_account(const db::Pool& pool, std::int64_t company_id,
                                                          std::int64_t id,
                                                          const db::models::CreateBankAccountPayload& payload);
util::Result<void> delete_bank_account(const db::Pool& pool, std::int64_t company_id, std::int64_t id);
// Makes the position the one default of its currency.
util::Result<db::models::BankAccount> set_default_bank_account(const db::Pool& pool, std::int64_t company_id,
                                                               std::int64_t id);
util::Result<db::models::BankAccount> unset_default_bank_account(const db::Pool& pool, std::int64_t company_id,
                                                                 std::int64_t id);

}  // namespace fakton::commands
