#pragma once

// Generating invoices from recurring schedules, the reports of such runs, and a schedule made
// from an issued invoice.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/recurring_schedules.hpp"
#include "db/models/invoice_payload.hpp"
#include "records/json_record.hpp"

namespace fakton::commands::recurring {

// Payload of "recurring:invoices-generated": one company's run, the results without an error
// and those with one, each in input order.
struct RecurringRunReport {
    std::int64_t company_id = 0;
    std::vector<RecurringGenerationResult> generated;
    std::vector<RecurringGenerationResult> failed;
    bool operator==(const RecurringRunReport&) const = default;

    static const records::RecordSpec<RecurringRunReport>& json_spec();

    // Results without an error are generated, the others failed; each list keeps input order.
    static RecurringRunReport from_results(std::int64_t company_id, std::vector<RecurringGenerationResult> results);
};

// Payload of "recurring:processing-error": the due schedules of the company could not be
// listed.
struct RecurringRunError {
    std::int64_t company_id = 0;
    std::string message;  // for the user
    std::string details;  // the technical cause
    bool operator==(const RecurringRunError&) const = default;

    static const records::RecordSpec<RecurringRunError>& json_spec();
};

// "Harmonogram \"{name}\" (#{id})", or "Harmonogram #{id}" for a blank name.
std::string recurring_result_label(const RecurringGenerationResult& result);

// Another process took the occurrence, or the schedule changed since it was read.
struct OccurrenceSkipped {
    bool operator==(const OccurrenceSkipped&) const = default;
};
// Nothing was generated; the text says why.
struct OccurrenceFailed {
    std::string error;
    bool operator==(const OccurrenceFailed&) const = default;
};
using OccurrenceOutcome = std::variant<RecurringGenerationResult, OccurrenceSkipped, OccurrenceFailed>;

// Turns the schedule's due date into one invoice. The slot (status, date and count as read)
// is claimed, and the invoice recorded as the schedule's last, inside the creation's own
// transaction, so the claim and the invoice commit together or not at all, and of several
// processes exactly one wins. `expected_date` is the
// date a caller listed as due; a schedule that no longer holds it is skipped.
OccurrenceOutcome generate_occurrence(const db::Pool& pool, nbp::NbpRates& rates, std::int64_t recurring_id,
                                      std::int64_t company_id, const std::optional<std::string>& expected_date);

// The active, enabled schedules of the company due on or before `today` ("YYYY-MM-DD"),
// oldest date first, each generated in turn; a schedule that fails is reported among the
// results and the others go on. An error text only when the schedules cannot be listed.
util::Result<std::vector<RecurringGenerationResult>> process_due_recurring_invoices_core(const db::Pool& pool,
                                                                                         nbp::NbpRates& rates,
                                                                                         std::int64_t company_id,
                                                                                         std::string_view today);

// The calendar rule of a schedule made from an invoice; absent values take the create defaults.
struct CreateRecurringFromInvoiceParams {
    std::string name;
    std::optional<records::RecurrenceIntervalType> interval_type;
    std::optional<std::int32_t> interval_value;
    std::optional<std::int32_t> day_of_month;
    std::optional<std::int32_t> day_of_week;
    std::optional<bool> prefer_business_day;
    std::optional<std::string> end_date;
    std::optional<std::int64_t> max_occurrences;
    std::optional<records::RecurringMode> mode;
    std::optional<std::int32_t> payment_days;
    bool operator==(const CreateRecurringFromInvoiceParams&) const = default;

    static const records::RecordSpec<CreateRecurringFromInvoiceParams>& json_spec();
};

// A schedule of the company from its invoice: buyer, lines, payment terms and flags from the
// invoice, the account of its first payment position, the calendar rule from `params`; stored
// through the create core, so every rule of a new schedule applies. A pro-forma and a received
// invoice are refused.
util::Result<db::models::RecurringInvoice> create_recurring_from_invoice_core(
    const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id,
    const CreateRecurringFromInvoiceParams& params, std::chrono::year_month_day today = local_today());

}  // namespace fakton::commands::recurring
