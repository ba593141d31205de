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

    static const auto& json_spec() {
        static const auto spec = records::json_record<BankAccount>(
            "BankAccount",                                                                       //
            records::field("id", &BankAccount::id),                                              //
            records::field("kind", &BankAccount::kind).or_default(default_bank_account_kind()),  //
            records::field("account_name", &BankAccount::account_name),                          //
            records::field("account_number", &BankAccount::account_number),                      //
            records::field("iban", &BankAccount::iban),                                          //
            records::field("swift", &BankAccount::swift),                                        //
            records::field("bank_name", &BankAccount::bank_name),                                //
            records::field("identifier", &BankAccount::identifier).or_default(),                 //
            records::field("description", &BankAccount::description).or_default(),               //
            records::field("currency_code", &BankAccount::currency_code),                        //
            records::field("is_default", &BankAccount::is_default),                              //
            records::field("is_active", &BankAccount::is_active),                                //
            records::field("send_opis_rachunku", &BankAccount::send_opis_rachunku),              //
            records::field("company_id", &BankAccount::company_id),                              //
            records::field("created_at", &BankAccount::created_at),                              //
            records::field("updated_at", &BankAccount::updated_at));
        return spec;
    }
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

    static const auto& json_spec() {
        static const auto spec = records::json_record<CreateBankAccountPayload>(
            "CreateBankAccountPayload",                                                          //
            records::field("kind", &CreateBankAccountPayload::kind).or_default(),                //
            records::field("account_name", &CreateBankAccountPayload::account_name),             //
            records::field("account_number", &CreateBankAccountPayload::account_number),         //
            records::field("iban", &CreateBankAccountPayload::iban),                             //
            records::field("swift", &CreateBankAccountPayload::swift),                           //
            records::field("bank_name", &CreateBankAccountPayload::bank_name),                   //
            records::field("identifier", &CreateBankAccountPayload::identifier).or_default(),    //
            records::field("description", &CreateBankAccountPayload::description).or_default(),  //
            records::field("currency_code", &CreateBankAccountPayload::currency_code),           //
            records::field("is_default", &CreateBankAccountPayload::is_default),                 //
            records::field("send_opis_rachunku", &CreateBankAccountPayload::send_opis_rachunku));
        return spec;
    }
};

}  // namespace fakton::db::models
