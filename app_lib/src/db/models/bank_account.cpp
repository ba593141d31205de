#include "db/models/bank_account.hpp"

#include <exception>

#include "db/models/row_reader.hpp"

namespace fakton::db::models {

std::string default_bank_account_kind() { return "bank"; }

util::Result<BankAccount> row_to_bank_account(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        BankAccount a;
        a.id = r.i64("id");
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

}  // namespace fakton::db::models
