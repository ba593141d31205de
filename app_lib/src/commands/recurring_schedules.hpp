#pragma once

// Recurring schedules: their calendar rules, the checks of the create and update requests,
// the row readers, and the create and update cores shared by the window, the command line
// and the MCP server.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nbp/rates.hpp"
#include "db/enums.hpp"
#include "records/json_record.hpp"
#include "db/models/recurring.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db {
class Pool;
}

namespace fakton::commands::recurring {

// ---------------------------------------------------------------- calendar rules

// Dates are plain calendar dates written "%Y-%m-%d"; a rule whose date would leave the
// years 1 to 9999 has no date there, so huge steps end a schedule instead of wrapping.
inline constexpr int kLastSchedulableYear = 9999;

// Today's calendar date in the machine's local time.
std::chrono::year_month_day local_today();

// A four-digit year, month and day joined by hyphens, naming a real calendar day.
util::Result<std::chrono::year_month_day> parse_schedule_date(std::string_view text);
std::string format_schedule_date(std::chrono::year_month_day date);

// The month `step` months after year/month (1 to 12), or none outside the schedulable years.
std::optional<std::chrono::year_month> add_months_checked(std::chrono::year_month start, std::int64_t step);

// The month step of a month-based kind: 1, 3, 12, or `interval_value` for "custom".
std::int64_t month_step(records::RecurrenceIntervalType interval_type, std::int32_t interval_value);

// `date` as text, or none when it falls after `end_date`; an unreadable end date is ignored
// with a warning.
std::optional<std::string> check_end_date(std::chrono::year_month_day date, std::optional<std::string_view> end_date);

// The first date of a new or re-activated schedule, counted from `today`; none when the rule
// yields none (no occurrences allowed, past the end date, beyond the schedulable years, or
// a step below one month).
std::optional<std::string> compute_initial_next_date(records::RecurrenceIntervalType interval_type,
                                                     std::int32_t interval_value, std::int32_t day_of_month,
                                                     std::optional<std::int32_t> day_of_week, bool prefer_business_day,
                                                     std::optional<std::string_view> end_date,
                                                     std::optional<std::int64_t> max_occurrences,
                                                     std::chrono::year_month_day today);

// The same, counted from today's local date.
std::optional<std::string> compute_initial_next_date(records::RecurrenceIntervalType interval_type,
                                                     std::int32_t interval_value, std::int32_t day_of_month,
                                                     std::optional<std::int32_t> day_of_week, bool prefer_business_day,
                                                     std::optional<std::string_view> end_date,
                                                     std::optional<std::int64_t> max_occurrences);

// The date after the occurrence stored as `next_occurrence_date`; `count` counts the
// occurrences including the one being generated. None when the schedule completes: `count`
// reached `max_occurrences`, the stored date does not parse (logged), the end date or the
// schedulable years are passed. A month-based rule counts from the month the stored date
// belongs to (the month before when a business-day shift carried it over a month end), and
// a weekly rule keeps its weekday after a shift; either way the new date lies after the stored.
std::optional<std::string> compute_next_date(std::string_view next_occurrence_date,
                                             records::RecurrenceIntervalType interval_type, std::int32_t interval_value,
                                             std::int32_t day_of_month, std::optional<std::int32_t> day_of_week,
                                             bool prefer_business_day, std::optional<std::string_view> end_date,
                                             std::int64_t count, std::optional<std::int64_t> max_occurrences);

// ---------------------------------------------------------------- checks

// None when schedules may produce the type, else the reason they may not.
std::optional<std::string> recurring_invoice_type_block(records::InvoiceType type);

// The refusal (logged as a warning) for a type that schedules may not produce.
util::Result<void> validate_recurring_invoice_type(records::InvoiceType type);

// The stored text of an invoice type.
util::Result<std::string> invoice_type_to_db(records::InvoiceType type);

// The payment rule of a schedule: the trimmed description to store (none when blank), or
// the refusal. For "other" without a description, a position of kind "other" of the company
// may supply one; the derived text is not what is stored.
util::Result<std::optional<std::string>> validate_recurring_payment(
    const db::Pool& pool, std::int64_t company_id, const std::optional<std::string>& payment_method,
    std::optional<std::int64_t> bank_account_id, const std::optional<std::string>& payment_description);

// ---------------------------------------------------------------- rows

util::Result<db::models::RecurringInvoice> row_to_recurring_invoice(SQLite::Statement& row);

// A stored code that does not decode lists as its raw text; only a row without the list
// query's columns fails.
util::Result<db::models::RecurringInvoiceListItem> row_to_list_item(SQLite::Statement& row);

// The company's active schedules, by status code and then next date (none first).
util::Result<std::vector<db::models::RecurringInvoiceListItem>> list_recurring_invoices_core(const db::Pool& pool,
                                                                                             std::int64_t company_id);

// An active schedule of the company.
util::Result<db::models::RecurringInvoice> get_recurring_invoice_core(const db::Pool& pool, std::int64_t id,
                                                                      std::int64_t company_id);

// ---------------------------------------------------------------- create and update

// Checks the request, stores a new active schedule for the company and reads it back.
// `today` is the day the first occurrence is counted from.
util::Result<db::models::RecurringInvoice> create_recurring_invoice_core(
    const db::Pool& pool, std::int64_t company_id, const db::models::CreateRecurringInvoicePayload& payload,
    std::chrono::year_month_day today = local_today());

// Merges the request into the stored schedule, checks the result, recomputes the next date
// of an active schedule (which completes when none is left), writes it and reads it back.
// A recomputed date never falls on or before the date of the last generated invoice. Pause,
// resume and update write only while the schedule still holds the status, next date and count
// they read; otherwise "Termin faktury cyklicznej zajął w tej chwili inny proces albo
// harmonogram zmienił się w trakcie".
util::Result<db::models::RecurringInvoice> update_recurring_invoice_core(
    const db::Pool& pool, std::int64_t company_id, std::int64_t id,
    const db::models::UpdateRecurringInvoicePayload& payload, std::chrono::year_month_day today = local_today());

// Active to paused; any other status is refused.
util::Result<db::models::RecurringInvoice> pause_recurring_invoice_core(const db::Pool& pool, std::int64_t company_id,
                                                                        std::int64_t id);

// Paused to active with a new first date counted from `today` (past the last generated
// invoice's date), or to completed when the rule gives none; a type that schedules may not
// produce is refused.
util::Result<db::models::RecurringInvoice> resume_recurring_invoice_core(
    const db::Pool& pool, std::int64_t company_id, std::int64_t id, std::chrono::year_month_day today = local_today());

// Soft delete: the row stays, invisible to every read; a repeated delete passes again, only an
// id the company has no schedule under is refused.
util::Result<void> delete_recurring_invoice_core(const db::Pool& pool, std::int64_t company_id, std::int64_t id);

// ---------------------------------------------------------------- generation results

// The outcome of generating one occurrence of one schedule.
struct RecurringGenerationResult {
    std::int64_t recurring_id = 0;
    std::string recurring_name;
    std::optional<std::int64_t> invoice_id;
    std::optional<std::string> invoice_number;
    std::optional<std::string> error;
    // The invoice was created although its currency's NBP rate was not available.
    std::optional<nbp::InvoiceNbpRateMissingPayload> nbp_rate_missing;
    std::vector<std::string> warnings;

    bool operator==(const RecurringGenerationResult&) const = default;

    static const records::RecordSpec<RecurringGenerationResult>& json_spec();
};

// The same result with `warnings` replaced by `warnings`.
RecurringGenerationResult with_warnings(RecurringGenerationResult result, std::vector<std::string> warnings);

}  // namespace fakton::commands::recurring
