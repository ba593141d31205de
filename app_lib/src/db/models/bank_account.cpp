/*
 * Reads bank accounts from database rows and describes the JSON form of a stored account and of
 * the request that creates one. default_bank_account_kind supplies the same fallback kind to the
 * row reader and to the JSON form, so the two agree. The create request has a field list of its
 * own, without the id, company, active flag and time stamps.
 */
#include "db/models/bank_account.hpp"

#include <exception>

#include "db/models/row_reader.hpp"

namespace fakton::db::models {

// Changing this value alters how rows without a kind are read, as well as the JSON default; rows
// already stored are not rewritten.
std::string default_bank_account_kind() { return "bank"; }

// Expects a statement that already stands on a row with all the columns named below. Any standard
// exception while reading gives its message as the error, and the partly filled account is
// dropped.
util::Result<BankAccount> row_to_bank_account(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        BankAccount a;
        a.id = r.i64("id");
        // A NULL kind is read as "bank", so callers always find a value here. The optional texts
        // below keep their absence instead.
        a.kind = r.opt_text("kind").value_or(default_bank_account_kind());
        a.account_name = r.text("account_name");
        a.account_number = r.text("account_number");
        a.iban = r.text("iban");
        a.swift = r.opt_text("swift");
        a.bank_name = r.opt_text("bank_name");
        a.identifier = r.opt_text("identifier");
        a.description = r.opt_text("description");
        a.currency_code = r.text("currency_code");
        a.is_default = r.flag("is_default");
        a.is_active = r.flag("is_active");
        a.send_opis_rachunku = r.flag("send_opis_rachunku");
        a.company_id = r.i64("company_id");
        a.created_at = r.text("created_at");
        a.updated_at = r.text("updated_at");
        return a;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

const records::RecordSpec<BankAccount>& BankAccount::json_spec() {
    // Built once, on the first call, and returned by reference from then on, so the default kind
    // is also fixed at that moment. A new member of the struct must be added here as well as in
    // row_to_bank_account, or one of the two forms will lack it.
    static const auto spec = records::record_spec<BankAccount>(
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

const records::RecordSpec<CreateBankAccountPayload>& CreateBankAccountPayload::json_spec() {
    // The kind is given no explicit default value here, unlike in BankAccount, so "bank" does not
    // come from this field list. Since the company and the active flag are not among the fields,
    // the code that stores the account has to get them elsewhere.
    static const auto spec = records::record_spec<CreateBankAccountPayload>(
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

}  // namespace fakton::db::models
