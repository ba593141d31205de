#pragma once

// The child entries of an invoice create or update request: a line, a payee account and a
// reference to a corrected invoice from outside the application. Reading checks JSON types
// only; their content is judged by the request's rule sets and by the storing operations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_record.hpp"

namespace fakton::db::models {

// One requested line. It carries no amounts: creation and update price it.
struct CreateInvoiceLinePayload {
    std::string name;
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> unit;  // stored as "szt." when absent
    double quantity = 0.0;
    double unit_net_price = 0.0;
    std::optional<std::string> calc_mode;  // "od_stu" or "w_stu"; no default here
    std::optional<double> unit_gross_price;
    std::string vat_rate;
    std::optional<double> discount_percent;
    std::optional<std::string> cn_code;
    std::optional<std::string> description;
    std::optional<std::string> vat_exemption_reason_type;
    std::optional<std::string> vat_exemption_reason;
    // Returnable packaging deposit per unit; it reaches the amount due only as a charge.
    std::optional<double> deposit_per_unit;
    // FA(3) StanPrzed: the line shows the state before the correction; absent means false.
    std::optional<bool> is_before_correction;

    bool operator==(const CreateInvoiceLinePayload&) const = default;

    static const records::RecordSpec<CreateInvoiceLinePayload>& json_spec();
};

// One payee account of a request: a reference to a stored account of the company
// (`bank_account_id`), or a free entry carrying the account data itself.
struct CreateInvoiceBankAccountPayload {
    std::optional<std::int64_t> bank_account_id;
    std::optional<std::string> kind;  // free entries: "bank" (also when absent) or "other"
    std::optional<std::string> account_name;
    std::optional<std::string> account_number;
    std::optional<std::string> iban;
    std::optional<std::string> swift;
    std::optional<std::string> bank_name;
    // Replaces the description the stored account supplies, even when empty.
    std::optional<std::string> opis_rachunku;
    std::optional<std::string> currency_code;
    std::optional<std::string> identifier;  // what names a position of kind "other"

    bool operator==(const CreateInvoiceBankAccountPayload&) const = default;

    static const records::RecordSpec<CreateInvoiceBankAccountPayload>& json_spec();
};

// A corrected invoice that is not stored in the application, named by what is printed on
// it. Held as received; the accessors give the forms that are stored.
struct CorrectedInvoiceRefPayload {
    std::string invoice_number;
    std::string issue_date;
    std::optional<std::string> ksef_number;

    bool operator==(const CorrectedInvoiceRefPayload&) const = default;

    static const records::RecordSpec<CorrectedInvoiceRefPayload>& json_spec();

    // The issue date, trimmed, as "YYYY-MM-DD"; none when it is no calendar date.
    [[nodiscard]] std::optional<std::string> issue_date_canonical() const;
    // The KSeF number without surrounding white space; none when absent or blank.
    [[nodiscard]] std::optional<std::string_view> ksef_number_trimmed() const;
};

// Reads year-month-day (year up to four digits, month and day one or two, nothing else
// around it) and writes it zero-padded as "YYYY-MM-DD"; none when the text is not such a
// date or the day does not exist.
std::optional<std::string> canonical_date(std::string_view text);

}  // namespace fakton::db::models
