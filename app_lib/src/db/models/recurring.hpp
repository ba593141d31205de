/*
 * Holds a recurring schedule in four shapes: the full stored row, a shorter row for lists, and the
 * requests that create and change it. The two requests share one key list,
 * recurring_request_fields, which in turn takes in invoice_terms_fields, so both must declare
 * members of the same names even though their types differ. Those types carry the meaning: a plain
 * value in the stored row becomes an optional in the requests, and a value that may be missing in
 * the stored row becomes a nested optional in the update. A new setting therefore has to be added
 * to the stored row, both requests and the key lists together.
 */
#pragma once

// Recurring-invoice schedules: the stored schedule, its list row, and the requests that
// create and change one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/enums.hpp"
#include "db/models/record_fields.hpp"
#include "db/models/template_line.hpp"
#include "records/json_record.hpp"

namespace fakton::db::models {

// One row of `recurring_invoices`, with `line_items_json` read into `line_items`.
struct RecurringInvoice {
    std::int64_t id = 0;
    std::int64_t company_id = 0;
    std::string name;
    // The initialisers in this struct agree with the defaults listed for the create request
    // (monthly, 1, 1, business-day shifting on, draft, PLN, VAT, flags false), so a change to one
    // belongs in the other too.
    records::RecurrenceIntervalType interval_type = records::RecurrenceIntervalType::monthly;
    // Months between occurrences of a "custom" schedule; the other kinds have fixed steps.
    std::int32_t interval_value = 1;
    // 1 to 31, limited to the length of shorter months.
    std::int32_t day_of_month = 1;
    // Weekly schedules: 0 Monday … 6 Sunday; absent counts as Monday.
    std::optional<std::int32_t> day_of_week;
    bool prefer_business_day = true;
    std::optional<std::string> end_date;
    // An empty value is different from 0: the optional keeps "not set" apart from any number.
    std::optional<std::int64_t> max_occurrences;
    std::int64_t occurrences_generated = 0;
    std::optional<std::string> next_occurrence_date;
    std::optional<std::string> last_generated_at;
    std::optional<std::int64_t> last_generated_invoice_id;
    records::RecurringStatus status = records::RecurringStatus::active;
    records::RecurringMode mode = records::RecurringMode::draft;
    std::optional<std::int64_t> contractor_id;
    std::optional<std::int64_t> bank_account_id;
    std::string currency_code = "PLN";
    std::optional<std::string> payment_method;
    std::optional<std::string> payment_description;
    std::optional<std::int32_t> payment_days;
    bool is_split_payment = false;
    // Three states, unlike the flags below: an empty value means no choice is stored, which is not
    // the same as false.
    std::optional<bool> use_iban;
    bool is_cash_accounting = false;
    bool is_self_billing = false;
    bool is_reverse_charge = false;
    records::InvoiceType invoice_type = records::InvoiceType::VAT;
    std::optional<std::string> margin_procedure_type;
    std::optional<std::string> issue_place;
    std::optional<std::string> notes;
    std::vector<TemplateLineItem> line_items;
    bool is_active = true;
    std::string created_at;
    std::string updated_at;

    // Compares every member, timestamps and counters included, so two loads of one schedule are
    // unequal as soon as updated_at differs.
    bool operator==(const RecurringInvoice&) const = default;

    static const records::RecordSpec<RecurringInvoice>& json_spec();
};

// A schedule in a list; a stored code that does not decode still lists, as its raw text.
struct RecurringInvoiceListItem {
    std::int64_t id = 0;
    std::string name;
    // Decoded holds either the enum value or the raw text, so code that reads these four members
    // has to handle the undecoded case before treating them as enums.
    records::Decoded<records::RecurringStatus> status = records::RecurringStatus::active;
    records::Decoded<records::RecurringMode> mode = records::RecurringMode::draft;
    records::Decoded<records::RecurrenceIntervalType> interval_type = records::RecurrenceIntervalType::monthly;
    records::Decoded<records::InvoiceType> invoice_type = records::InvoiceType::VAT;
    std::optional<std::string> next_occurrence_date;
    std::optional<std::int64_t> contractor_id;
    std::int64_t occurrences_generated = 0;
    std::optional<std::int64_t> max_occurrences;
    std::optional<std::string> end_date;

    bool operator==(const RecurringInvoiceListItem&) const = default;

    static const records::WrittenRecordSpec<RecurringInvoiceListItem>& json_spec();
};

// The fields of a schedule's create and update requests, which carry the same keys.
template <class P>
auto recurring_request_fields() {
    // Instantiated once for each request type; the keys are the same, and the member types of P
    // decide what an absent key leaves behind. id, company_id, status, is_active, the generation
    // counters and the timestamps are not listed, so neither request can carry them.
    // payment_description is the one key marked or_default() here.
    return records::field_group(records::field("name", &P::name),                                             //
                                records::field("interval_type", &P::interval_type),                           //
                                records::field("interval_value", &P::interval_value),                         //
                                records::field("day_of_month", &P::day_of_month),                             //
                                records::field("day_of_week", &P::day_of_week),                               //
                                records::field("prefer_business_day", &P::prefer_business_day),               //
                                records::field("end_date", &P::end_date),                                     //
                                records::field("max_occurrences", &P::max_occurrences),                       //
                                records::field("mode", &P::mode),                                             //
                                records::field("contractor_id", &P::contractor_id),                           //
                                records::field("bank_account_id", &P::bank_account_id),                       //
                                records::field("currency_code", &P::currency_code),                           //
                                records::field("payment_method", &P::payment_method),                         //
                                records::field("payment_description", &P::payment_description).or_default(),  //
                                records::field("payment_days", &P::payment_days),                             //
                                records::field("is_split_payment", &P::is_split_payment),                     //
                                invoice_terms_fields<P>());
}

// The request of `create_recurring_invoice`. Absent fields take the create command's
// defaults: monthly, interval 1, day 1, business-day shifting on, "draft", "PLN", "VAT",
// the flags false, and no value for the rest.
struct CreateRecurringInvoicePayload {
    // The only scalar here that is not optional: the struct has no way to say that the name was
    // left out.
    std::string name;
    // The optionals stay empty when a key is absent; the defaults are not filled in here, so
    // whoever uses the request has to apply them.
    std::optional<records::RecurrenceIntervalType> interval_type;
    std::optional<std::int32_t> interval_value;
    std::optional<std::int32_t> day_of_month;
    // One level of optional is enough on create, because there is no stored value to keep and an
    // empty one can only mean "no value".
    std::optional<std::int32_t> day_of_week;
    std::optional<bool> prefer_business_day;
    std::optional<std::string> end_date;
    std::optional<std::int64_t> max_occurrences;
    std::optional<records::RecurringMode> mode;
    std::optional<std::int64_t> contractor_id;
    std::optional<std::int64_t> bank_account_id;
    std::optional<std::string> currency_code;
    std::optional<std::string> payment_method;
    std::optional<std::string> payment_description;
    std::optional<std::int32_t> payment_days;
    std::optional<bool> is_split_payment;
    std::optional<bool> use_iban;
    std::optional<bool> is_cash_accounting;
    std::optional<bool> is_self_billing;
    std::optional<bool> is_reverse_charge;
    std::optional<records::InvoiceType> invoice_type;
    std::optional<std::string> margin_procedure_type;
    std::optional<std::string> issue_place;
    std::optional<std::string> notes;
    // A plain vector, so an absent list and an empty one look alike once they are in this struct.
    std::vector<TemplateLineItem> line_items;

    bool operator==(const CreateRecurringInvoicePayload&) const = default;

    static const records::RecordSpec<CreateRecurringInvoicePayload>& json_spec();
};

// The request of `update_recurring_invoice`. An empty outer value keeps the stored value;
// the fields a schedule may hold without a value take three states, where null clears.
struct UpdateRecurringInvoicePayload {
    // The outer level says whether the request touches the field, the inner one what it becomes.
    // With 14 stored in payment_days, an empty outer value keeps 14, an outer value holding an
    // empty inner one clears it, and 30 replaces it. In code, assigning std::nullopt empties the
    // outer level and so means "keep"; to clear, assign an empty std::optional<T>.
    template <class T>
    using Clearable = std::optional<std::optional<T>>;

    std::optional<std::string> name;
    std::optional<records::RecurrenceIntervalType> interval_type;
    std::optional<std::int32_t> interval_value;
    std::optional<std::int32_t> day_of_month;
    // Clearing this on a weekly schedule makes it count as Monday, since that is how an absent
    // stored day is taken.
    Clearable<std::int32_t> day_of_week;
    std::optional<bool> prefer_business_day;
    Clearable<std::string> end_date;
    Clearable<std::int64_t> max_occurrences;
    std::optional<records::RecurringMode> mode;
    Clearable<std::int64_t> contractor_id;
    Clearable<std::int64_t> bank_account_id;
    std::optional<std::string> currency_code;
    Clearable<std::string> payment_method;
    Clearable<std::string> payment_description;
    Clearable<std::int32_t> payment_days;
    std::optional<bool> is_split_payment;
    // Four cases: keep, clear, false and true. Testing only the outer optional tells that the
    // field was sent, not that the flag is on.
    Clearable<bool> use_iban;
    std::optional<bool> is_cash_accounting;
    std::optional<bool> is_self_billing;
    std::optional<bool> is_reverse_charge;
    std::optional<records::InvoiceType> invoice_type;
    Clearable<std::string> margin_procedure_type;
    Clearable<std::string> issue_place;
    Clearable<std::string> notes;
    // No inner optional: an empty value keeps the stored lines, whereas a present but empty vector
    // stands for a schedule with no lines. Test has_value(), not whether the vector is empty.
    std::optional<std::vector<TemplateLineItem>> line_items;

    // Keeps "untouched" and "cleared" apart, because an empty outer optional is not equal to one
    // that holds an empty inner optional.
    bool operator==(const UpdateRecurringInvoicePayload&) const = default;

    static const records::RecordSpec<UpdateRecurringInvoicePayload>& json_spec();
};

}  // namespace fakton::db::models
