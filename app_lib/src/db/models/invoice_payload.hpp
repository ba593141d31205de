#pragma once

// The request that creates or rewrites an invoice or a pro-forma invoice: what a person or
// an agent states about one document, never a computed value. The window commands, the
// command-line and agent tools and the draft handed to the desktop program all read it
// from JSON; copying an invoice and the FA(3) import build it in memory. Its rule sets
// answer success or one Polish sentence and change nothing; the creation and update
// operations run them in their own fixed order before anything is written.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "db/models/additional_subject_payload.hpp"
#include "db/models/invoice_payload_parts.hpp"
#include "records/json_record.hpp"
#include "db/models/payment_adjustment.hpp"
#include "db/models/snapshots.hpp"
#include "util/error.hpp"

namespace fakton::db::models {

// A link list of an update request in one of three states: not given (outer empty: the
// update keeps the stored links), given empty (inner empty, JSON null: remove them all) or
// given (a list, possibly empty: replace them).
template <class T>
using ThreeStateList = std::optional<std::optional<std::vector<T>>>;

// Given with at least one entry; not given, null and [] hold none.
template <class T>
bool holds_entries(const ThreeStateList<T>& list) {
    return list && *list && !(*list)->empty();
}

template <class T>
bool is_not_given(const ThreeStateList<T>& list) {
    return !list.has_value();
}

struct CreateInvoicePayload {
    std::optional<records::Direction> direction;       // creation: absent means issued
    std::optional<records::InvoiceType> invoice_type;  // absent means VAT
    std::optional<std::string> invoice_number;  // absent: creation allocates the next number
    std::string issue_date;
    std::optional<std::string> sale_date;
    std::optional<std::string> period_start;
    std::optional<std::string> period_end;
    std::optional<std::string> due_date;
    // A stored contractor; when given, the inline contractor fields below are not used.
    std::optional<std::int64_t> contractor_id;
    std::optional<std::string> contractor_name;
    std::optional<std::string> contractor_short_name;
    std::optional<std::string> contractor_nip;
    std::optional<std::string> contractor_tax_id_type;  // blank or absent counts as "NIP"
    std::optional<std::string> contractor_tax_id_value;
    std::optional<std::string> contractor_street;
    std::optional<std::string> contractor_building_number;
    std::optional<std::string> contractor_apartment_number;
    std::optional<std::string> contractor_postal_code;
    std::optional<std::string> contractor_city;
    std::optional<std::string> contractor_country_code;  // blank or absent counts as "PL"
    std::optional<bool> contractor_is_jst;
    std::optional<bool> contractor_is_gv;
    std::optional<std::string> contractor_address_line1;
    std::optional<std::string> contractor_address_line2;
    bool save_contractor = false;
    std::optional<std::string> currency_code;  // absent means "PLN"
    std::optional<ExchangeRateInfo> exchange_rate_info;
    std::optional<double> vat_exchange_rate;      // for the VAT amounts in PLN, apart from the rate above
    std::optional<std::string> payment_method;    // absent means "transfer"
    std::optional<std::int64_t> bank_account_id;  // the older single-account form
    std::vector<CreateInvoiceBankAccountPayload> bank_accounts;
    bool is_paid = false;
    std::optional<std::string> payment_date;
    std::optional<std::string> payment_description;
    std::optional<bool> is_split_payment;
    std::optional<bool> use_iban;
    bool is_cash_accounting = false;
    bool is_self_billing = false;
    bool is_reverse_charge = false;
    std::optional<std::string> issue_place;
    std::optional<std::string> margin_procedure_type;
    std::optional<std::string> notes;
    std::optional<std::string> correction_reason;
    std::optional<std::string> correction_type;  // "1", "2" or "3"
    std::optional<std::string> correction_period;
    std::vector<CreateInvoiceLinePayload> line_items;
    ThreeStateList<std::int64_t> advance_invoice_ids;   // SETTLEMENT only
    ThreeStateList<std::int64_t> original_invoice_ids;  // correcting kinds only
    ThreeStateList<CorrectedInvoiceRefPayload> corrected_invoice_refs;
    bool allow_duplicate = false;
    std::vector<AdditionalSubjectPayload> additional_subjects;
    // Only the manual entries count; the deposit charge is worked out from the lines.
    std::vector<PaymentAdjustment> payment_adjustments;
    std::optional<std::int64_t> derived_from_invoice_id;
    std::optional<std::int64_t> derived_from_template_id;

    // Set by the pro-forma commands only; the JSON forms neither read nor write it.
    bool is_proforma = false;

    bool operator==(const CreateInvoicePayload&) const = default;

    static const records::RecordSpec<CreateInvoicePayload>& json_spec();

    // ------------------------------------------------------------ rule sets

    // Per line, in order: the deposit per unit (finite, above zero, two decimals), then the
    // GTU code (exactly GTU_01 … GTU_13).
    [[nodiscard]] util::Result<void> validate_line_items() const;
    // Self-billing against reverse charge, the margin procedure, the correction fields and
    // lines marked as before the correction.
    [[nodiscard]] util::Result<void> validate_annotations() const;
    // The outside references: a number, a real issue date, no pair twice.
    [[nodiscard]] util::Result<void> validate_corrected_invoice_refs() const;
    // A chosen contractor against typed contractor data.
    [[nodiscard]] util::Result<void> validate_contractor_fields() const;
    // The currency (exactly "PLN" is the home one) against the exchange rates.
    [[nodiscard]] util::Result<void> validate_exchange_rate_fields() const;
    // Issue, sale, period, due and payment dates, when given, must be calendar dates
    // written year-month-day; a stored date text that is not one breaks numbering, sorting
    // and the FA(3) document later.
    [[nodiscard]] util::Result<void> validate_dates() const;

    // ------------------------------------------------------------ conversions

    // The inline contractor as the invoice keeps it (trimmed, blanks absent, "NIP" and "PL"
    // by default, normalised); none without a non-blank `contractor_name`.
    [[nodiscard]] std::optional<ContractorSnapshot> to_contractor_snapshot() const;

    // The automatic charge for the lines' packaging deposits. A correcting document gets
    // none: its lines lose their deposits instead (a returned deposit is a manual deduction).
    std::optional<PaymentAdjustment> prepare_line_deposits();
};

}  // namespace fakton::db::models

namespace fakton::records {
// The one reader of every JSON path: the record's own fields, and then a contractor tax-id
// type that names a known kind in other letter case is given that kind's code (a lower-case
// "nip" would otherwise drop the buyer's NIP from the invoice).
template <>
struct JsonCodec<db::models::CreateInvoicePayload> {
    static bool read(db::models::CreateInvoicePayload& out, const JsonNode& node, JsonReadContext& ctx);
    template <class J>
    static void write(const db::models::CreateInvoicePayload& value, J& out) {
        out = J::object();
        db::models::CreateInvoicePayload::json_spec().write_members(value, out);
    }
};
}  // namespace fakton::records

namespace fakton::db::models {

// The contractor tax-id kinds an invoice knows, in their one spelling.
inline constexpr std::array<std::string_view, 5> kContractorTaxIdTypes{"NIP", "PESEL", "VAT_EU", "OTHER", "NONE"};

// "nip", " Vat_Eu " and the like become the code they name; anything else stays as it is.
void canonicalize_contractor_tax_id_type(std::optional<std::string>& tax_id_type);

// The payload as the editor page and the pending-action file receive it: one compact
// object, keys in declaration order, a three-state list left out only when not given.
std::string write_payload_json(const CreateInvoicePayload& payload);

// The keys the readers of a request and of one of its lines know (their field tables made
// once, here, for callers that only look keys up).
const records::RecordShape& create_invoice_payload_shape();
const records::RecordShape& create_invoice_line_payload_shape();

// The dates as a refusal names them (the genitive after "Nieprawidłowy format").
inline constexpr std::string_view kIssueDateField = "daty wystawienia";
inline constexpr std::string_view kSaleDateField = "daty sprzedaży";
inline constexpr std::string_view kDueDateField = "terminu płatności";

// A date given for `field` (named in Polish, in the genitive): the whole text a calendar date
// written year-month-day, else "Nieprawidłowy format <field>: oczekiwano RRRR-MM-DD, otrzymano
// '<text>'".
util::Result<void> validate_date(std::string_view text, std::string_view field);

bool is_correcting(records::InvoiceType type);

// A sale under the margin procedure: of that type, or naming a procedure. Its document shows the
// sale value alone, with neither rate nor VAT.
bool is_margin(records::InvoiceType type, const std::optional<std::string>& procedure);

}  // namespace fakton::db::models
