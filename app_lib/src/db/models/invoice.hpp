#pragma once

// One row of `invoices`: an issued or received invoice, or a pro-forma, of one company.
// The same record is the invoice of IPC replies (inside the full invoice), of command-line
// and agent output, and of backup entries, which hold its members flattened into their own
// object (`flatten(&Entry::invoice)`).

#include <cstdint>
#include <optional>
#include <string>

#include "db/enums.hpp"
#include "records/json_record.hpp"
#include "db/models/payment_adjustment.hpp"
#include "util/error.hpp"

namespace fakton::db::models {

struct Invoice {
    std::int64_t id = 0;
    std::optional<std::string> ksef_number;
    std::optional<std::string> ksef_reference_number;
    records::Direction direction = records::Direction::issued;
    // A pro-forma holds "VAT", which is never read for it.
    records::InvoiceType invoice_type = records::InvoiceType::VAT;
    std::string invoice_number;
    std::string issue_date;
    std::optional<std::string> sale_date;
    std::optional<std::string> period_start;
    std::optional<std::string> period_end;
    std::optional<std::string> due_date;
    // The stored contractor it was written for; the data printed is the snapshot.
    std::optional<std::int64_t> contractor_id;
    std::string currency_code = "PLN";
    std::optional<ExchangeRateInfo> exchange_rate_info;
    std::optional<double> vat_exchange_rate;
    double net_total = 0.0;
    double vat_total = 0.0;
    double gross_total = 0.0;
    // Null: no settlement section, the amount to pay is the gross total.
    std::optional<double> amount_due;
    std::optional<std::string> payment_method;
    bool is_paid = false;
    bool internal_is_paid = false;
    std::optional<std::string> payment_date;
    std::optional<std::string> payment_description;
    std::optional<std::string> system_info;
    std::optional<std::string> client_number;
    // JSON array text of {"key", "value"} objects.
    std::optional<std::string> additional_descriptions;
    std::optional<std::string> order_number;
    std::optional<std::string> order_date;
    bool is_split_payment = false;
    bool is_cash_accounting = false;
    bool is_self_billing = false;
    bool is_reverse_charge = false;
    std::optional<std::string> margin_procedure_type;
    bool is_read = false;
    std::optional<std::string> issue_place;
    std::optional<std::string> xml_creation_timestamp;
    // A pro-forma holds "draft", which never changes.
    records::KsefStatus ksef_status = records::KsefStatus::draft;
    std::optional<std::string> ksef_send_error;
    std::optional<std::string> qr_code_url;
    std::optional<std::string> verification_code;
    std::optional<std::string> upo_timestamp;
    // Derived when the row is read: the UPO document is stored (not blank).
    bool has_upo_xml = false;
    bool use_iban = false;
    std::optional<double> nbp_rate;
    std::optional<std::string> nbp_rate_date;
    std::optional<std::string> nbp_rate_table_no;
    std::optional<std::string> notes;
    std::optional<std::string> correction_reason;
    std::optional<std::string> correction_type;  // "1", "2" or "3"
    std::optional<std::string> correction_period;
    bool contractor_is_jst = false;
    bool contractor_is_gv = false;
    records::DocumentKind document_kind = records::DocumentKind::invoice;
    std::optional<std::int64_t> parent_proforma_id;
    std::optional<records::ProformaStatus> proforma_status;
    std::optional<std::int64_t> realized_as_invoice_id;
    std::int64_t company_id = 0;
    std::string created_at;
    std::string updated_at;

    // The stored FA(3) document. Never part of the record's JSON: the full invoice reply
    // carries it under a key of its own.
    std::optional<std::string> xml_content;

    bool operator==(const Invoice&) const = default;

    static const records::RecordSpec<Invoice>& json_spec();
};

}  // namespace fakton::db::models
