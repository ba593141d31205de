#pragma once

// A company's payment account (a bank account, or another payment channel of kind "other")
// and the request that creates or changes one.

#include <cstdint>
#include <optional>
#include <string>

#include "records/json_record.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db::models {

// The kind that an account or an invoice's account snapshot without a "kind" reads as.
std::string default_bank_account_kind();

struct BankAccount {
    std::int64_t id = 0;
    std::string kind = default_bank_account_kind();
    std::string account_name;
    std::string account_number;
    std::string iban;
    std::optional<std::string> swift;
    std::optional<std::string> bank_name;
    std::optional<std::string> identifier;
    std::optional<std::string> description;
    std::string currency_code;
    bool is_default = false;
    bool is_active = true;
    bool send_opis_rachunku = false;
    std::int64_t company_id = 0;
    std::string created_at;
    std::string updated_at;

    bool operator==(const BankAccount&) const = default;

    static const records::RecordSpec<BankAccount>& json_spec();
};

// A `bank_accounts` row, every column under the field of the same name.
util::Result<BankAccount> row_to_bank_account(SQLite::Statement& row);

// The request of `create_bank_account` and `update_bank_account`. Absent values: kind
// "bank", number, IBAN and SWIFT empty text, currency "PLN", both flags false.
struct CreateBankAccountPayload {
    std::optional<std::string> kind;
    std::string account_name;
    std::optional<std::string> account_number;
    std::optional<std::string> iban;
    std::optional<std::string> swift;
    std::optional<std::string> bank_name;
    std::optional<std::string> identifier;
    std::optional<std::string> description;
    std::optional<std::string> currency_code;
    std::optional<bool> is_default;
    std::optional<bool> send_opis_rachunku;

    bool operator==(const CreateBankAccountPayload&) const = default;

    static const records::RecordSpec<CreateBankAccountPayload>& json_spec();
};

}  // namespace fakton::db::models
