#pragma once

// Invoice templates: the stored template with its bank-account positions and additional
// subjects (only ever written), and the requests that create and change one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/enums.hpp"
#include "db/models/additional_subject_payload.hpp"
#include "db/models/record_fields.hpp"
#include "db/models/template_line.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db::models {

// One bank-account position of a template: a live reference to an account of the company,
// and the account description invoices show for it (absent: the account's own setting).
struct TemplateBankAccountRow {
    std::optional<std::int64_t> bank_account_id;
    std::optional<std::string> opis_rachunku;

    bool operator==(const TemplateBankAccountRow&) const = default;

    static const records::RecordSpec<TemplateBankAccountRow>& json_spec();
};

// A stored additional subject of a template: the fields of an invoice's additional subject,
// with the template in place of the invoice.
struct TemplateAdditionalSubject {
    std::int64_t id = 0;
    std::int64_t template_id = 0;
    std::optional<std::int64_t> contractor_id;
    std::string name;
    std::optional<std::string> short_name;
    std::optional<std::string> nip;
    std::string tax_id_type = "NIP";
    std::optional<std::string> tax_id_value;
    std::string country_code = "PL";
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::int64_t rola = 0;
    std::optional<std::string> rola_inna;
    std::optional<std::string> opis_roli;
    std::optional<std::string> udzial;
    std::optional<std::string> nr_klienta;
    std::int64_t sort_order = 0;

    bool operator==(const TemplateAdditionalSubject&) const = default;

    static const records::RecordSpec<TemplateAdditionalSubject>& json_spec();
};

struct InvoiceTemplate {
    std::int64_t id = 0;
    std::int64_t company_id = 0;
    std::string name;
    std::string currency_code = "PLN";
    // A live reference to the buyer; absent: no buyer.
    std::optional<std::int64_t> contractor_id;
    std::vector<TemplateBankAccountRow> bank_accounts;
    std::optional<std::string> payment_method;
    std::optional<std::string> payment_description;
    std::optional<std::int32_t> payment_days;
    bool is_split_payment = false;
    bool is_paid = false;
    std::optional<bool> use_iban;
    bool is_cash_accounting = false;
    bool is_self_billing = false;
    bool is_reverse_charge = false;
    records::InvoiceType invoice_type = records::InvoiceType::VAT;
    std::optional<std::string> margin_procedure_type;
    std::optional<std::string> issue_place;
    std::optional<std::string> notes;
    std::vector<TemplateLineItem> line_items;
    std::vector<TemplateAdditionalSubject> additional_subjects;
    bool is_active = true;
    std::string created_at;
    std::string updated_at;

    bool operator==(const InvoiceTemplate&) const = default;

    static const records::RecordSpec<InvoiceTemplate>& json_spec();
};

// An `invoice_templates` row with its lines read from `line_items_json`; the positions and
// subjects are left empty for whoever needs them to read from their tables.
util::Result<InvoiceTemplate> row_to_invoice_template(SQLite::Statement& row);

// A `template_bank_accounts` row.
util::Result<TemplateBankAccountRow> row_to_template_bank_account(SQLite::Statement& row);

// A `template_additional_subjects` row.
util::Result<TemplateAdditionalSubject> row_to_template_additional_subject(SQLite::Statement& row);

// The request of `create_invoice_template`. The create command gives absent fields "PLN",
// "VAT", false for the five flags, and leaves `use_iban` absent.
struct CreateInvoiceTemplatePayload {
    std::string name;
    std::optional<std::string> currency_code;
    std::optional<std::int64_t> contractor_id;
    std::vector<TemplateBankAccountRow> bank_accounts;
    std::optional<std::string> payment_method;
    std::optional<std::string> payment_description;
    std::optional<std::int32_t> payment_days;
    std::optional<bool> is_split_payment;
    std::optional<bool> is_paid;
    std::optional<bool> use_iban;
    std::optional<bool> is_cash_accounting;
    std::optional<bool> is_self_billing;
    std::optional<bool> is_reverse_charge;
    std::optional<records::InvoiceType> invoice_type;
    std::optional<std::string> margin_procedure_type;
    std::optional<std::string> issue_place;
    std::optional<std::string> notes;
    std::vector<TemplateLineItem> line_items;
    std::vector<AdditionalSubjectPayload> additional_subjects;
    // The invoice the template is being made from; not stored.
    std::optional<std::int64_t> derived_from_invoice_id;

    bool operator==(const CreateInvoiceTemplatePayload&) const = default;

    static const records::RecordSpec<CreateInvoiceTemplatePayload>& json_spec();
};

// The request of `update_invoice_template`: a missing key keeps the stored value; null
// keeps it too, except for the fields that may be empty, where it clears.
struct UpdateInvoiceTemplatePayload {
    template <class T>
    using Clearable = std::optional<std::optional<T>>;

    std::optional<std::string> name;
    std::optional<std::string> currency_code;
    Clearable<std::int64_t> contractor_id;
    std::optional<std::vector<TemplateBankAccountRow>> bank_accounts;
    Clearable<std::string> payment_method;
    Clearable<std::string> payment_description;
    Clearable<std::int32_t> payment_days;
    std::optional<bool> is_split_payment;
    std::optional<bool> is_paid;
    std::optional<bool> use_iban;
    std::optional<bool> is_cash_accounting;
    std::optional<bool> is_self_billing;
    std::optional<bool> is_reverse_charge;
    std::optional<records::InvoiceType> invoice_type;
    Clearable<std::string> margin_procedure_type;
    Clearable<std::string> issue_place;
    Clearable<std::string> notes;
    std::optional<std::vector<TemplateLineItem>> line_items;
    std::optional<std::vector<AdditionalSubjectPayload>> additional_subjects;

    bool operator==(const UpdateInvoiceTemplatePayload&) const = default;

    static const records::RecordSpec<UpdateInvoiceTemplatePayload>& json_spec();
};

}  // namespace fakton::db::models
