#pragma once

// What an invoice keeps of its counterparty and of its payment accounts as they stood when
// it was written: later edits of the contractor or the account never reach an invoice.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/models/address.hpp"
#include "db/models/bank_account.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db::models {

struct Contractor;

// The contractor columns of `invoices`, in field order: the order `bind_all` binds them.
inline constexpr std::array<std::string_view, 15> kContractorSnapshotColumns{
    "contractor_name",           "contractor_short_name",   "contractor_nip",
    "contractor_tax_id_type",    "contractor_tax_id_value", "contractor_street",
    "contractor_building_number", "contractor_apartment_number", "contractor_postal_code",
    "contractor_city",           "contractor_country_code", "contractor_is_jst",
    "contractor_is_gv",          "contractor_address_line1", "contractor_address_line2",
};

// The contractor of one invoice, in the fifteen contractor columns of its row. JSON keys
// are the bare field names.
struct ContractorSnapshot {
    std::string name;
    std::optional<std::string> short_name;
    // Kept equal to `tax_id_value` for the kind "NIP", absent for every other kind.
    std::optional<std::string> nip;
    std::string tax_id_type;
    std::optional<std::string> tax_id_value;
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::string country_code;
    bool is_jst = false;
    bool is_gv = false;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;

    bool operator==(const ContractorSnapshot&) const = default;

    static const records::RecordSpec<ContractorSnapshot>& json_spec();

    // Reconciles `nip` with `tax_id_value`: for the kind "NIP" (exactly) the one that is
    // set fills the other, and when both differ `tax_id_value` wins (with a warning); for
    // any other kind `nip` goes.
    void normalize();

    // The free lines that apply instead of the structured address, as trimmed views into
    // this snapshot; none for a Polish or empty country or a blank line 1.
    [[nodiscard]] std::optional<FreeAddressLineViews> free_address_lines() const;

    // Cleans and checks the free lines before the invoice is written; on failure the
    // snapshot is unchanged and the Polish sentence is returned.
    util::Result<void> validate_free_address_lines();

    // Binds the fifteen contractor columns from parameter `index` on, in field order
    // (NULLs and two false flags without a snapshot); returns the index after them.
    // Throws like `SQLite::Statement::bind`.
    static int bind_all(SQLite::Statement& statement, int index, const std::optional<ContractorSnapshot>& snapshot);

    // A stored contractor's data as the invoice keeps it, normalised.
    static ContractorSnapshot from_contractor(const Contractor& contractor);
};

// "contractor_name, contractor_short_name, …": the column list of the fifteen columns.
std::string contractor_snapshot_column_list();

// The snapshot in the contractor columns of an `invoices` row: none when the name is NULL;
// rows written before the snapshot had its kind and country read as "NIP" and "PL".
std::optional<ContractorSnapshot> row_to_contractor_snapshot(SQLite::Statement& row);

// One payment position printed on an invoice: a row of `invoice_bank_accounts`.
struct BankAccountSnapshot {
    std::string kind = default_bank_account_kind();  // "bank" or "other"
    std::string account_name;
    std::optional<std::string> account_number;
    std::optional<std::string> iban;
    std::optional<std::string> swift;
    std::optional<std::string> bank_name;
    std::optional<std::string> opis_rachunku;  // the account description sent with the invoice
    std::optional<std::string> currency_code;
    std::optional<std::string> identifier;     // what names a position of kind "other"

    bool operator==(const BankAccountSnapshot&) const = default;

    static const records::RecordSpec<BankAccountSnapshot>& json_spec();

    // A company account as the invoice keeps it: empty texts become absent, and the
    // description sent with the invoice follows the account's kind and flag.
    static BankAccountSnapshot from_bank_account(const BankAccount& account);
};

// An `invoice_bank_accounts` row: a NULL name reads as empty text, a NULL kind as "bank".
BankAccountSnapshot row_to_invoice_bank_account_snapshot(SQLite::Statement& row);

}  // namespace fakton::db::models
