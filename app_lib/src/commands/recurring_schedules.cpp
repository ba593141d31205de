/*
 * Works out when a recurring invoice falls due next, checks the settings of a schedule and keeps
 * schedules in the recurring_invoices table. Create and update build a complete RecurringInvoice
 * in memory, run the checks on it, compute the next date from the calendar rules and then store it
 * through one shared write helper. Update, pause and resume read the row first and write only if
 * its status, next date and count are still the ones read, so a change made in between is reported
 * and not overwritten. After a successful write the row is read again, and that copy is returned.
 * Failures come back as Polish text in a Result; exceptions from the database are caught and
 * turned into the same form.
 */
#include "commands/recurring_schedules.hpp"

#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <utility>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "db/bank_account_kinds.hpp"
#include "db/models/row_reader.hpp"
#include "db/pool.hpp"
#include "db/payment_adjustments.hpp"
#include "tables/polish_holidays.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"

namespace fakton::commands::recurring {

namespace chr = std::chrono;
using db::models::CreateRecurringInvoicePayload;
using db::models::RecurringInvoice;
using db::models::UpdateRecurringInvoicePayload;
using records::InvoiceType;
using records::RecurrenceIntervalType;
using records::RecurringStatus;

namespace {

constexpr const char* kTarget = "app_lib::commands::recurring";
// One text covers an unknown id, a schedule of another company and, on reading, a deleted one, so
// the caller cannot tell these cases apart.
constexpr const char* kNotFound = "Faktura cykliczna nie istnieje lub nie należy do aktywnej firmy";
// A pause, resume or update whose schedule moved (an occurrence, another edit) after it was read.
constexpr const char* kChangedMeanwhile =
    "Termin faktury cyklicznej zajął w tej chwili inny proces albo harmonogram zmienił się w trakcie";
// Appended to every rescheduling write: the row still holds what was read.
constexpr const char* kAsRead =
    " AND is_active = 1 AND status = ? AND next_occurrence_date IS ? AND occurrences_generated = ?";

// The range matches what parse_schedule_date can read back: a year of exactly four digits, not
// below 1. A date outside it could be stored as text but not parsed at the next step.
bool schedulable(chr::year y) {
    return y >= chr::year{1} && y <= chr::year{kLastSchedulableYear};
}

// The occurrence day of a month-based rule in `month`, or none outside the schedulable
// years (a business-day shift may carry the last day of 9999 over).
std::optional<chr::year_month_day> occurrence_in(chr::year_month month, std::int32_t day_of_month, bool business_day) {
    if (!schedulable(month.year())) return std::nullopt;
    // A day below 1 is raised to 1 before the cast, because a negative value would turn into a
    // huge unsigned number. compute_next_date normalises the day the same way, so keep the two in
    // step.
    const unsigned day = day_of_month < 1 ? 1U : static_cast<unsigned>(day_of_month);
    const chr::year_month_day date = tables::polish_holidays::compute_occurrence_date(
        static_cast<int>(month.year()), static_cast<unsigned>(month.month()), day, business_day);
    if (!schedulable(date.year())) return std::nullopt;
    return date;
}

// Going through sys_days lets the sum cross month and year ends: 2024-12-30 plus 5 days is
// 2025-01-04. Gives none when the result leaves the schedulable years.
std::optional<chr::year_month_day> add_days_checked(chr::year_month_day date, std::int64_t days) {
    const chr::year_month_day moved{chr::sys_days{date} + chr::days{days}};
    if (!schedulable(moved.year())) return std::nullopt;
    return moved;
}

// Text made only of whitespace counts as absent, so a blank description is stored as NULL and not
// as an empty string.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = util::text_util::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Accepts plain digits only: no sign, no blanks, no empty text. There is no overflow check, so
// callers must limit the length first; `out` may hold a partial number after a failure, as with
// "12x", which leaves 12.
bool parse_digits(std::string_view text, int& out) {
    if (text.empty()) return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- calendar rules

chr::year_month_day local_today() {
    // The day comes from the machine's time zone, not from UTC. The updated_at stamps written by
    // datetime('now') are UTC, so around midnight the two can show different dates.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The tm fields count years from 1900 and months from 0, hence the two corrections; the day of
    // the month already starts at 1.
    return chr::year{local.tm_year + 1900} / chr::month{static_cast<unsigned>(local.tm_mon + 1)} /
           chr::day{static_cast<unsigned>(local.tm_mday)};
}

// Reads year, month and day split by dashes. The year needs four digits, while month and day may
// have one or two, so "2025-3-7" is read like "2025-03-07". Anything after the day, such as a
// time, makes the text invalid. The error texts are short technical causes that callers place
// inside their own messages.
util::Result<chr::year_month_day> parse_schedule_date(std::string_view text) {
    const auto first = text.find('-');
    // Without a first dash `second` takes npos as well, so the single test below covers both a
    // missing first and a missing second dash.
    const auto second = first == std::string_view::npos ? first : text.find('-', first + 1);
    if (second == std::string_view::npos) return std::unexpected(std::string("premature end of input"));
    const std::string_view y = text.substr(0, first);
    const std::string_view m = text.substr(first + 1, second - first - 1);
    const std::string_view d = text.substr(second + 1);
    int year = 0;
    int month = 0;
    int day = 0;
    // The length tests stand before parse_digits on purpose: at most four digits reach it, so its
    // int cannot overflow.
    if (y.size() != 4 || m.empty() || m.size() > 2 || d.empty() || d.size() > 2 || !parse_digits(y, year) ||
        !parse_digits(m, month) || !parse_digits(d, day))
        return std::unexpected(std::string("input contains invalid characters"));
    const chr::year_month_day date{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                   chr::day{static_cast<unsigned>(day)}};
    // ok() turns away days that the month does not have, such as 2023-02-29. Year 0 is a valid
    // year for chrono, so "0000" has to be refused separately.
    if (!date.ok() || year < 1) return std::unexpected(std::string("input is out of range"));
    return date;
}

// Zero padding gives every date of a four-digit year the same width, so text order equals date
// order; the list query relies on this when it sorts by next_occurrence_date. Ten characters and
// the terminator fit the buffer.
std::string format_schedule_date(chr::year_month_day date) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return buffer;
}

// Months are numbered in one row as year * 12 + month - 1, so adding a step needs no carry logic.
// From 2024-11 with step 3 the index is 24298, moved to 24301; divided by 12 that is 2025 with
// remainder 1, so 2025-02. The step may be negative.
std::optional<chr::year_month> add_months_checked(chr::year_month start, std::int64_t step) {
    // Whole-number arithmetic on the month index: a step near the integer limits gives no
    // month instead of wrapping.
    const std::int64_t index = static_cast<std::int64_t>(static_cast<int>(start.year())) * 12 +
                               static_cast<std::int64_t>(static_cast<unsigned>(start.month())) - 1;
    constexpr std::int64_t last = static_cast<std::int64_t>(kLastSchedulableYear) * 12 + 11;
    // 12 is the index of January of year 1 and `last` that of December of the last schedulable
    // year. The step is compared with the remaining distance to each end, so the sum is formed
    // only once it is known to fit.
    if (step > last - index || step < 12 - index) return std::nullopt;
    const std::int64_t moved = index + step;
    return chr::year{static_cast<int>(moved / 12)} / chr::month{static_cast<unsigned>(moved % 12 + 1)};
}

// Length of one period in months. interval_value counts only for the custom type, where it is a
// number of months; the other types ignore it. Weekly rules have no month step and give 0, and
// callers treat a result below 1 as a rule that cannot advance.
std::int64_t month_step(RecurrenceIntervalType interval_type, std::int32_t interval_value) {
    switch (interval_type) {
        case RecurrenceIntervalType::monthly: return 1;
        case RecurrenceIntervalType::quarterly: return 3;
        case RecurrenceIntervalType::yearly: return 12;
        case RecurrenceIntervalType::custom: return interval_value;
        case RecurrenceIntervalType::weekly: return 0;
    }
    // Reached only by a value outside the listed enumerators, which then steps like a monthly
    // rule.
    return 1;
}

// Last stage of both date computations: turns a found date into text, or gives none when it lies
// past the end date. Without an end date the date passes unchanged.
std::optional<std::string> check_end_date(chr::year_month_day date, std::optional<std::string_view> end_date) {
    if (!end_date) return format_schedule_date(date);
    auto end = parse_schedule_date(*end_date);
    if (!end) {
        // Unreadable end text does not stop the schedule; it is logged and the schedule runs as if
        // it had no end. Create and update refuse such text beforehand through
        // check_end_date_form.
        util::log::get(kTarget)->warn("Nie udało się sparsować daty końcowej '{}': {} — ignoruję warunek zakończenia",
                                      *end_date, end.error());
        return format_schedule_date(date);
    }
    // The end date is inclusive: with an end of 2025-06-30 an occurrence on 2025-06-30 still
    // counts and one on 2025-07-01 does not.
    if (chr::sys_days{date} > chr::sys_days{*end}) return std::nullopt;
    return format_schedule_date(date);
}

// Finds the first occurrence on or after `today`, with today itself allowed. Gives none when the
// limit is zero, the rule cannot advance, the calendar runs out or the date lies past the end
// date. Update and resume treat none as a finished schedule. `today` need not be the current day:
// rescheduled_date_of passes a later one to skip an occurrence already invoiced.
std::optional<std::string> compute_initial_next_date(RecurrenceIntervalType interval_type, std::int32_t interval_value,
                                                     std::int32_t day_of_month, std::optional<std::int32_t> day_of_week,
                                                     bool prefer_business_day,
                                                     std::optional<std::string_view> end_date,
                                                     std::optional<std::int64_t> max_occurrences,
                                                     chr::year_month_day today) {
    if (max_occurrences && *max_occurrences == 0) return std::nullopt;
    std::optional<chr::year_month_day> first;
    if (interval_type == RecurrenceIntervalType::weekly) {
        // Weekdays count from Monday as 0, and a missing day means Monday. The double remainder
        // brings any stored number into 0 to 6: 7 becomes 0 and -1 becomes 6.
        const int target = ((day_of_week.value_or(0) % 7) + 7) % 7;
        // iso_encoding numbers Monday to Sunday as 1 to 7, so one is taken off to match the scale
        // of `target`.
        const int current = static_cast<int>(chr::weekday{chr::sys_days{today}}.iso_encoding()) - 1;
        // Days to wait, from 0 to 6. On a Wednesday (2) with Monday (0) wanted, (0 - 2 + 7) % 7 is
        // 5 days; if today is the wanted weekday it is 0, so the schedule starts today.
        first = add_days_checked(today, (target - current + 7) % 7);
    } else {
        const chr::year_month this_month{today.year(), today.month()};
        first = occurrence_in(this_month, day_of_month, prefer_business_day);
        // This month's occurrence is used unless it has passed. If it has, the start moves by a
        // full period and not just to the next month: a quarterly rule for day 10 looked at on
        // 2025-05-20 goes on to August.
        if (first && chr::sys_days{*first} < chr::sys_days{today}) {
            // A step below one month never reaches a later date.
            const std::int64_t step = month_step(interval_type, interval_value);
            if (step < 1) return std::nullopt;
            const auto next_month = add_months_checked(this_month, step);
            first = next_month ? occurrence_in(*next_month, day_of_month, prefer_business_day) : std::nullopt;
        }
    }
    if (!first) return std::nullopt;
    return check_end_date(*first, end_date);
}

std::optional<std::string> compute_initial_next_date(RecurrenceIntervalType interval_type, std::int32_t interval_value,
                                                     std::int32_t day_of_month, std::optional<std::int32_t> day_of_week,
                                                     bool prefer_business_day,
                                                     std::optional<std::string_view> end_date,
                                                     std::optional<std::int64_t> max_occurrences) {
    // Reads the clock once and passes the day on. Code that needs a repeatable result calls the
    // overload that takes `today`.
    return compute_initial_next_date(interval_type, interval_value, day_of_month, day_of_week, prefer_business_day,
                                     end_date, max_occurrences, local_today());
}

// Moves a schedule from its stored occurrence to the following one. The weekday or month
// arithmetic starts from the stored date and not from today, so a run that happens late does not
// shift the rhythm. None means there is nothing more to generate: limit reached, stored date
// unreadable, rule without a step, calendar exhausted or end date passed.
std::optional<std::string> compute_next_date(std::string_view next_occurrence_date, RecurrenceIntervalType interval_type,
                                             std::int32_t interval_value, std::int32_t day_of_month,
                                             std::optional<std::int32_t> day_of_week, bool prefer_business_day,
                                             std::optional<std::string_view> end_date, std::int64_t count,
                                             std::optional<std::int64_t> max_occurrences) {
    // The limit is compared with the `count` the caller passes: with a maximum of 3, a count of 2
    // still gets a next date and a count of 3 ends the schedule.
    if (max_occurrences && count >= *max_occurrences) return std::nullopt;
    const auto stored = parse_schedule_date(next_occurrence_date);
    if (!stored) {
        util::log::get(kTarget)->error(
            "Nie udało się sparsować next_occurrence_date '{}': {} — faktura cykliczna zostanie oznaczona jako "
            "zakończona",
            next_occurrence_date, stored.error());
        // The same answer as for a schedule that has simply ended, so the log entry above is the
        // only sign that the stored date was the cause.
        return std::nullopt;
    }
    std::optional<chr::year_month_day> next;
    if (interval_type == RecurrenceIntervalType::weekly) {
        // The configured weekday after the stored date: a date once moved off a holiday does
        // not drag every later week along with it.
        const int target = ((day_of_week.value_or(0) % 7) + 7) % 7;
        const int current = static_cast<int>(chr::weekday{chr::sys_days{*stored}}.iso_encoding()) - 1;
        const int ahead = (target - current + 7) % 7;
        // A stored date already on the configured weekday gives 0, which would return the same
        // day, so a full week is taken instead. For a Monday rule whose stored date is Tuesday
        // 2024-01-02, `ahead` is (0 - 1 + 7) % 7 = 6 and the next date is Monday 2024-01-08.
        next = add_days_checked(*stored, ahead == 0 ? 7 : ahead);
        if (next && prefer_business_day) {
            next = tables::polish_holidays::nearest_business_day(*next);
            if (!schedulable(next->year())) next = std::nullopt;
        }
    } else {
        const std::int64_t step = month_step(interval_type, interval_value);
        if (step < 1) return std::nullopt;
        // The month the stored occurrence belongs to: a configured day after the stored day
        // means a business-day shift carried it into the next month.
        const unsigned wanted = day_of_month < 1 ? 1U : static_cast<unsigned>(day_of_month);
        std::optional<chr::year_month> anchor = chr::year_month{stored->year(), stored->month()};
        if (wanted > static_cast<unsigned>(stored->day())) anchor = add_months_checked(*anchor, -1);
        // January of year 1 has no month before it; the stored month then serves as the anchor.
        if (!anchor) anchor = chr::year_month{stored->year(), stored->month()};
        // A candidate on or before the stored date would hand out the same occurrence again, so it
        // is dropped and the anchor moves on by another step. Three tries bound the search.
        // Leaving the calendar empties `next` and ends the loop, so the result is none.
        for (int attempt = 0; attempt < 3 && anchor; ++attempt) {
            anchor = add_months_checked(*anchor, step);
            next = anchor ? occurrence_in(*anchor, day_of_month, prefer_business_day) : std::nullopt;
            if (!next || chr::sys_days{*next} > chr::sys_days{*stored}) break;
            next = std::nullopt;
        }
    }
    if (!next) return std::nullopt;
    return check_end_date(*next, end_date);
}

// ---------------------------------------------------------------- checks

namespace {

// Both pointers refer to string literals, so the struct can be copied freely and nothing has to be
// released.
struct TypeRule {
    const char* label;
    const char* reason;  // none: allowed; "" marks a type that only comes from KSeF
};

// Decides for each invoice type whether a schedule may carry it. Corrections and settlements must
// point at particular documents, which a repeating template cannot do. The switch has no default,
// so a compiler that checks enums can report a new type missing here.
TypeRule type_rule(InvoiceType type) {
    constexpr const char* kLinked = "korekta musi wskazać fakturę korygowaną";
    switch (type) {
        case InvoiceType::VAT: return {"VAT", nullptr};
        case InvoiceType::VAT_CORRECTING: return {"Korekta VAT", kLinked};
        case InvoiceType::ADVANCE: return {"Zaliczkowa", nullptr};
        case InvoiceType::ADVANCE_CORRECTING: return {"Korekta zaliczkowej", kLinked};
        case InvoiceType::SETTLEMENT:
            return {"Rozliczeniowa (końcowa)", "faktura rozliczeniowa musi wskazać rozliczane faktury zaliczkowe"};
        case InvoiceType::SETTLEMENT_CORRECTING: return {"Korekta rozliczeniowej", kLinked};
        case InvoiceType::MARGIN: return {"Marża", nullptr};
        case InvoiceType::RR: return {"VAT RR", ""};
        case InvoiceType::SIMPLIFIED: return {"Uproszczona", ""};
    }
    // A value outside the listed enumerators is handled as plain VAT, which is allowed.
    return {"VAT", nullptr};
}

}  // namespace

// Gives the reason a type cannot be scheduled, or none when it can. The text ends with a full
// stop, because validate_recurring_invoice_type and resume_recurring_invoice_core each append
// their own sentence of advice.
std::optional<std::string> recurring_invoice_type_block(InvoiceType type) {
    const TypeRule rule = type_rule(type);
    // This test must come before the look at the first character below: an allowed type has a null
    // reason, and reading through it would be undefined behaviour.
    if (rule.reason == nullptr) return std::nullopt;
    const std::string label = "\"" + std::string(rule.label) + "\" (" + std::string(records::to_code(type)) + ")";
    if (*rule.reason == '\0')
        return "Faktury typu " + label +
               " nie da się wystawić w aplikacji (ten typ przychodzi wyłącznie z KSeF), więc nie może być podstawą "
               "faktury cyklicznej.";
    return "Faktura cykliczna nie obsługuje typu " + label + ": " + rule.reason +
           ", a harmonogram nie przechowuje powiązań z konkretnymi dokumentami.";
}

// The form of the check used when a type is newly chosen, in create and in an update that changes
// it. Refusals are logged with the type code, so they can be traced without the user's message.
util::Result<void> validate_recurring_invoice_type(InvoiceType type) {
    auto block = recurring_invoice_type_block(type);
    if (!block) return {};
    util::log::get(kTarget)->warn("Zapis harmonogramu odrzucony: typ faktury {} poza harmonogramem",
                                  records::to_code(type));
    return std::unexpected(*block + " Utwórz harmonogram na podstawie faktury VAT, zaliczkowej albo z procedurą marży.");
}

// A type without a code becomes an error here, so the caller never receives an empty text to put
// in the column.
util::Result<std::string> invoice_type_to_db(InvoiceType type) {
    const std::string_view code = records::to_code(type);
    if (code.empty()) return std::unexpected(std::string("Typ faktury nie jest ciągiem znaków: null"));
    return std::string(code);
}

// Checks that the payment method, the account and the description together give a valid payment
// text, yet returns only the trimmed description of the user, or none if it was blank. Callers
// must store the returned value and not the raw input.
util::Result<std::optional<std::string>> validate_recurring_payment(
    const db::Pool& pool, std::int64_t company_id, const std::optional<std::string>& payment_method,
    std::optional<std::int64_t> bank_account_id, const std::optional<std::string>& payment_description) {
    std::optional<std::string> description = trimmed_or_none(payment_description);
    // Without a payment method there is no rule to test, so the account is not even looked up.
    if (!payment_method) return description;

    std::vector<db::bank_account_kinds::PositionParts> positions;
    if (bank_account_id) {
        auto failed = [&](std::string_view cause) {
            return std::unexpected("Nie udało się sprawdzić rodzaju pozycji " + std::to_string(*bank_account_id) +
                                   ": " + std::string(cause));
        };
        auto conn = pool.acquire();
        if (!conn) return failed(conn.error());
        try {
            // The company condition keeps an account of another company from being used: such an
            // id finds no row and is handled like a missing one.
            auto st = (*conn)->prepare("SELECT kind, account_name, identifier FROM bank_accounts WHERE id = ? AND company_id = ?");
            st->bind(1, *bank_account_id);
            st->bind(2, company_id);
            if (st->executeStep()) {
                auto parts = db::bank_account_kinds::read_position_parts(*st);
                if (!parts) return failed(parts.error());
                positions.push_back(std::move(*parts));
            } else {
                // A missing position is logged but does not refuse the schedule. `positions` stays
                // empty and the check below goes on without it.
                util::log::get(kTarget)->warn(
                    "Harmonogram wskazuje pozycję bank_accounts id={}, której nie ma w firmie {} — pominięta przy "
                    "walidacji opisu płatności",
                    *bank_account_id, company_id);
            }
        } catch (const std::exception& e) {
            return failed(e.what());
        }
    }
    // `given` is only a view into `description`, so that string must stay alive and unchanged
    // until the check below has run.
    std::optional<std::string_view> given;
    if (description) given = *description;
    auto effective = db::bank_account_kinds::effective_payment_description_from_parts(*payment_method, given, positions);
    if (!effective) {
        util::log::get(kTarget)->warn("Zapis harmonogramu odrzucony: {}", effective.error());
        return std::unexpected(std::move(effective.error()));
    }
    // The derived text is made again when an invoice is created; only what the user typed is kept.
    return description;
}

// ---------------------------------------------------------------- rows

util::Result<RecurringInvoice> row_to_recurring_invoice(SQLite::Statement& row) {
    // Converts the row the statement currently stands on; the caller must have stepped to it. Bad
    // line items and unknown enum codes give their own error texts, while an exception from
    // reading a column is caught at the end. Columns are read by name, so the query has to deliver
    // each of them.
    try {
        const db::models::RowReader r(row);
        RecurringInvoice s;
        // Read first because the messages about bad line items and unknown invoice types name the
        // schedule by its id.
        s.id = r.i64("id");
        auto lines = db::models::line_items_from_json(r.text("line_items_json"));
        if (!lines)
            return std::unexpected("Nieprawidłowe dane pozycji cyklicznej (id: " + std::to_string(s.id) +
                                   "): " + lines.error());
        s.line_items = std::move(*lines);
        auto interval_type = db::try_get_enum<RecurrenceIntervalType>(row, "interval_type");
        if (!interval_type) return std::unexpected(std::move(interval_type.error()));
        s.interval_type = *interval_type;
        auto status = db::try_get_enum<RecurringStatus>(row, "status");
        if (!status) return std::unexpected(std::move(status.error()));
        s.status = *status;
        auto mode = db::try_get_enum<records::RecurringMode>(row, "mode");
        if (!mode) return std::unexpected(std::move(mode.error()));
        s.mode = *mode;
        const std::string type_text = r.text("invoice_type");
        // The column holds the bare code, so it is wrapped in a JSON string to go through the same
        // reader that decodes the type in JSON records.
        auto type = records::read_json_value<InvoiceType>(nlohmann::json(type_text));
        if (!type)
            return std::unexpected("Nieznany typ faktury '" + type_text + "' (id: " + std::to_string(s.id) +
                                   "): " + type.error());
        s.invoice_type = *type;
        s.company_id = r.i64("company_id");
        s.name = r.text("name");
        s.interval_value = r.i32("interval_value");
        s.day_of_month = r.i32("day_of_month");
        s.day_of_week = r.opt_i32("day_of_week");
        s.prefer_business_day = r.flag("prefer_business_day");
        s.end_date = r.opt_text("end_date");
        s.max_occurrences = r.opt_i64("max_occurrences");
        s.occurrences_generated = r.i64("occurrences_generated");
        s.next_occurrence_date = r.opt_text("next_occurrence_date");
        s.last_generated_at = r.opt_text("last_generated_at");
        s.last_generated_invoice_id = r.opt_i64("last_generated_invoice_id");
        s.contractor_id = r.opt_i64("contractor_id");
        s.bank_account_id = r.opt_i64("bank_account_id");
        s.currency_code = r.text("currency_code");
        s.payment_method = r.opt_text("payment_method");
        s.payment_description = r.opt_text("payment_description");
        s.payment_days = r.opt_i32("payment_days");
        s.is_split_payment = r.flag("is_split_payment");
        s.use_iban = r.opt_flag("use_iban");
        s.is_cash_accounting = r.flag("is_cash_accounting");
        s.is_self_billing = r.flag("is_self_billing");
        s.is_reverse_charge = r.flag("is_reverse_charge");
        s.margin_procedure_type = r.opt_text("margin_procedure_type");
        s.issue_place = r.opt_text("issue_place");
        s.notes = r.opt_text("notes");
        s.is_active = r.flag("is_active");
        s.created_at = r.text("created_at");
        s.updated_at = r.text("updated_at");
        return s;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Reads only the columns that list_recurring_invoices_core selects; a new field here needs its
// column added to that query too. The try belongs to the whole function body, so anything thrown
// while decoding an enum or reading a column becomes an error result.
util::Result<db::models::RecurringInvoiceListItem> row_to_list_item(SQLite::Statement& row) try {
    const db::models::RowReader r(row);
    db::models::RecurringInvoiceListItem item;
    item.id = r.i64("id");
    item.name = r.text("name");
    item.status = db::decode_enum_column<RecurringStatus>(row, "status", item.id);
    item.mode = db::decode_enum_column<records::RecurringMode>(row, "mode", item.id);
    item.interval_type = db::decode_enum_column<RecurrenceIntervalType>(row, "interval_type", item.id);
    item.invoice_type = db::decode_enum_column<InvoiceType>(row, "invoice_type", item.id);
    item.next_occurrence_date = r.opt_text("next_occurrence_date");
    item.contractor_id = r.opt_i64("contractor_id");
    item.occurrences_generated = r.i64("occurrences_generated");
    item.max_occurrences = r.opt_i64("max_occurrences");
    item.end_date = r.opt_text("end_date");
    return item;
} catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
}

// The single read path of this module: update, pause and resume start with it, and they and create
// end with it. A schedule marked as deleted is not found.
util::Result<RecurringInvoice> get_recurring_invoice_core(const db::Pool& pool, std::int64_t id,
                                                          std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        // All columns are taken because row_to_recurring_invoice looks them up by name, so their
        // order in the table does not matter.
        auto st = (*conn)->prepare("SELECT * FROM recurring_invoices WHERE id = ? AND company_id = ? AND is_active = 1");
        st->bind(1, id);
        st->bind(2, company_id);
        if (!st->executeStep()) return std::unexpected(std::string(kNotFound));
        return row_to_recurring_invoice(*st);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// ---------------------------------------------------------------- create and update

namespace {

// In SQLiteCpp, bind with only an index binds NULL, so an absent value is stored as NULL and not
// as empty text.
void bind_text(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
    if (value)
        st.bind(index, *value);
    else
        st.bind(index);
}

// Widens each integer type to 64 bits, so one template serves both the 32-bit and the 64-bit
// optional fields; an absent value is bound as NULL.
template <class Int>
void bind_int(SQLite::Statement& st, int index, const std::optional<Int>& value) {
    if (value)
        st.bind(index, static_cast<std::int64_t>(*value));
    else
        st.bind(index);
}

// The columns that create and update both write, from `first` on, in this order.
constexpr const char* kColumns[] = {
    "name",           "interval_type",       "interval_value",   "day_of_month",       "day_of_week",
    "prefer_business_day", "end_date",       "max_occurrences",  "next_occurrence_date", "status",
    "mode",           "contractor_id",       "bank_account_id",  "currency_code",      "payment_method",
    "payment_description", "payment_days",   "is_split_payment", "use_iban",           "is_cash_accounting",
    "is_self_billing", "is_reverse_charge",  "invoice_type",     "margin_procedure_type", "issue_place",
    "notes",          "line_items_json"};

// The binds must follow kColumns entry by entry, since parameters are matched by position alone; a
// column added to one needs its bind at the same place in the other. Returns the first free index,
// where update goes on with its WHERE parameters. The generated count and the last generated
// invoice are not among these columns, so an edit cannot overwrite the progress of a schedule.
int bind_schedule(SQLite::Statement& st, int first, const RecurringInvoice& s, const std::string& lines_json) {
    int i = first;
    st.bind(i++, s.name);
    st.bind(i++, std::string(records::to_code(s.interval_type)));
    st.bind(i++, s.interval_value);
    st.bind(i++, s.day_of_month);
    bind_int(st, i++, s.day_of_week);
    st.bind(i++, s.prefer_business_day ? 1 : 0);
    bind_text(st, i++, s.end_date);
    bind_int(st, i++, s.max_occurrences);
    bind_text(st, i++, s.next_occurrence_date);
    st.bind(i++, std::string(records::to_code(s.status)));
    st.bind(i++, std::string(records::to_code(s.mode)));
    bind_int(st, i++, s.contractor_id);
    bind_int(st, i++, s.bank_account_id);
    st.bind(i++, s.currency_code);
    bind_text(st, i++, s.payment_method);
    bind_text(st, i++, s.payment_description);
    bind_int(st, i++, s.payment_days);
    st.bind(i++, s.is_split_payment ? 1 : 0);
    // Three states are kept apart: 1, 0 and NULL for a schedule that leaves the choice open.
    if (s.use_iban)
        st.bind(i++, *s.use_iban ? 1 : 0);
    else
        st.bind(i++);
    st.bind(i++, s.is_cash_accounting ? 1 : 0);
    st.bind(i++, s.is_self_billing ? 1 : 0);
    st.bind(i++, s.is_reverse_charge ? 1 : 0);
    st.bind(i++, std::string(records::to_code(s.invoice_type)));
    bind_text(st, i++, s.margin_procedure_type);
    bind_text(st, i++, s.issue_place);
    bind_text(st, i++, s.notes);
    st.bind(i++, lines_json);
    return i;
}

// Puts company_id in front of the shared columns, which is why create binds the schedule from
// index 2. Columns not named here take the defaults of the table.
std::string insert_sql() {
    std::string names = "company_id";
    std::string marks = "?";
    for (const char* column : kColumns) {
        names += std::string(", ") + column;
        marks += ", ?";
    }
    return "INSERT INTO recurring_invoices (" + names + ") VALUES (" + marks + ")";
}

// Parameters come in this order: the shared columns, id, company_id and the three values of the
// as-read condition. Only fixed column names are joined into the text; values go through the
// parameters.
std::string update_sql() {
    std::string sets;
    for (const char* column : kColumns) sets += std::string(column) + " = ?, ";
    return "UPDATE recurring_invoices SET " + sets + "updated_at = datetime('now') WHERE id = ? AND company_id = ?" +
           kAsRead;
}

// Binds the state a rescheduling write expects the row to hold, from `index` on.
void bind_as_read(SQLite::Statement& st, int index, const RecurringInvoice& read) {
    // Fills the three markers of kAsRead in their order and therefore uses three consecutive
    // indexes. `read` must be the row as loaded, not an edited copy, or the condition would
    // compare the table with the new values.
    st.bind(index, std::string(records::to_code(read.status)));
    // A schedule without a next date binds NULL here. The condition compares this column with IS,
    // because in SQL "= NULL" matches no row.
    bind_text(st, index + 1, read.next_occurrence_date);
    st.bind(index + 2, read.occurrences_generated);
}

// Stops at the first bad line and names it by a number counted from 1, as a user counts the lines.
util::Result<void> check_deposits(const std::vector<db::models::TemplateLineItem>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto ok = db::payment_adjustments::validate_deposit_per_unit("Pozycja " + std::to_string(i + 1),
                                                                     lines[i].deposit_per_unit);
        if (!ok) return ok;
    }
    return {};
}

// Applies to every interval type, also to those that ignore the value, so a later switch to the
// custom type cannot meet a zero step.
util::Result<void> check_interval(std::int32_t interval_value) {
    if (interval_value < 1)
        return std::unexpected("Wartość interwału musi być >= 1, podano: " + std::to_string(interval_value));
    return {};
}

util::Result<void> check_day_of_month(std::int32_t day_of_month) {
    if (day_of_month < 1 || day_of_month > 31)
        return std::unexpected("Dzień miesiąca musi być w zakresie 1-31, podano: " + std::to_string(day_of_month));
    return {};
}

// A schedule may end by date or by count, but not both; with neither it has no end.
util::Result<void> check_end_condition(const RecurringInvoice& s) {
    if (s.end_date && s.max_occurrences)
        return std::unexpected(std::string("Data końcowa i maksymalna liczba cykli nie mogą być ustawione jednocześnie"));
    return {};
}

// Only the form is checked, so an end date in the past is accepted here and shows up later as a
// schedule without a next date. Empty text is refused; no end date is expressed by an absent
// value.
util::Result<void> check_end_date_form(const std::optional<std::string>& end_date) {
    if (end_date && !parse_schedule_date(*end_date))
        return std::unexpected("Nieprawidłowy format daty końcowej: '" + *end_date + "'. Oczekiwany: YYYY-MM-DD");
    return {};
}

// The view points into `s`, which outlives the call, so the end date is not copied.
std::optional<std::string> initial_date_of(const RecurringInvoice& s, chr::year_month_day today) {
    std::optional<std::string_view> end;
    if (s.end_date) end = *s.end_date;
    return compute_initial_next_date(s.interval_type, s.interval_value, s.day_of_month, s.day_of_week,
                                     s.prefer_business_day, end, s.max_occurrences, today);
}

// The first date of a schedule that generated before (resume, update of an active one):
// counted from today, but never on or before the date of its last generated invoice, which
// would invoice that occurrence a second time.
util::Result<std::optional<std::string>> rescheduled_date_of(const db::Pool& pool, const RecurringInvoice& s,
                                                             chr::year_month_day today) {
    // Example: a monthly rule for day 10, today 2025-03-10, last invoice issued the same day.
    // `from` becomes 2025-03-11, the tenth of March then counts as past, and the result is
    // 2025-04-10. An older last invoice leaves `from` at today.
    chr::year_month_day from = today;
    if (s.last_generated_invoice_id) {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        try {
            auto st = (*conn)->prepare("SELECT issue_date FROM invoices WHERE id = ? AND company_id = ?");
            st->bind(1, *s.last_generated_invoice_id);
            st->bind(2, s.company_id);
            if (st->executeStep()) {
                const std::string issued = st->getColumn(0).getString();
                // An unreadable issue date is logged and a missing invoice row is passed over; in
                // both cases the count starts from today. Only a failure of the database itself
                // stops the rescheduling.
                if (auto last = parse_schedule_date(issued); !last)
                    util::log::get(kTarget)->warn("Harmonogram #{}: data ostatniej faktury '{}' nieczytelna: {}", s.id,
                                                  issued, last.error());
                else if (chr::sys_days{*last} >= chr::sys_days{today})
                    from = chr::year_month_day{chr::sys_days{*last} + chr::days{1}};
            }
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    return initial_date_of(s, from);
}

// Runs one write statement; `bind` fills its parameters. Gives the changed row count.
template <class Bind>
util::Result<std::pair<int, std::int64_t>> write(const db::Pool& pool, const std::string& sql, Bind&& bind) {
    // The connection is taken for this one statement. `bind` runs inside the try block, so a
    // failed bind is reported like a failed execution. A row count of zero is no error here; the
    // callers decide what it means.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto st = (*conn)->prepare(sql);
        bind(*st);
        const int changed = st->exec();
        // The row id is read on the connection that ran the statement, since SQLite keeps it per
        // connection. It has a meaning only after an INSERT; update, pause, resume and delete use
        // the count alone.
        return std::pair{changed, conn->db().getLastInsertRowid()};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

util::Result<std::vector<db::models::RecurringInvoiceListItem>> list_recurring_invoices_core(const db::Pool& pool,
                                                                                             std::int64_t company_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        // Status is sorted as text, so active comes before completed and completed before paused.
        // Within a status the earliest date comes first, and SQLite places rows without a date
        // ahead of the dated ones.
        auto st = (*conn)->prepare(
            "SELECT id, name, status, mode, interval_type, invoice_type, next_occurrence_date, contractor_id, "
            "occurrences_generated, max_occurrences, end_date FROM recurring_invoices WHERE company_id = ? AND "
            "is_active = 1 ORDER BY status ASC, next_occurrence_date ASC");
        st->bind(1, company_id);
        std::vector<db::models::RecurringInvoiceListItem> items;
        while (st->executeStep()) {
            auto item = row_to_list_item(*st);
            // One row that cannot be read fails the whole list, so a caller never gets a shortened
            // list without knowing it.
            if (!item) return std::unexpected(std::move(item.error()));
            items.push_back(std::move(*item));
        }
        return items;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Fills missing values with defaults, checks the result and inserts it. Without other input the
// schedule is monthly, on day 1, moved to business days, in draft mode and in PLN. Nothing is
// written until every check has passed.
util::Result<RecurringInvoice> create_recurring_invoice_core(const db::Pool& pool, std::int64_t company_id,
                                                             const CreateRecurringInvoicePayload& p,
                                                             chr::year_month_day today) {
    RecurringInvoice s;
    s.invoice_type = p.invoice_type.value_or(InvoiceType::VAT);
    if (auto ok = validate_recurring_invoice_type(s.invoice_type); !ok) return std::unexpected(std::move(ok.error()));

    s.company_id = company_id;
    s.name = p.name;
    s.interval_type = p.interval_type.value_or(RecurrenceIntervalType::monthly);
    s.interval_value = p.interval_value.value_or(1);
    s.day_of_month = p.day_of_month.value_or(1);
    s.day_of_week = p.day_of_week;
    s.prefer_business_day = p.prefer_business_day.value_or(true);
    s.end_date = p.end_date;
    s.max_occurrences = p.max_occurrences;
    s.mode = p.mode.value_or(records::RecurringMode::draft);
    s.contractor_id = p.contractor_id;
    s.bank_account_id = p.bank_account_id;
    s.currency_code = p.currency_code.value_or("PLN");
    s.payment_method = p.payment_method;
    s.payment_days = p.payment_days;
    s.is_split_payment = p.is_split_payment.value_or(false);
    s.use_iban = p.use_iban;
    s.is_cash_accounting = p.is_cash_accounting.value_or(false);
    s.is_self_billing = p.is_self_billing.value_or(false);
    s.is_reverse_charge = p.is_reverse_charge.value_or(false);
    s.margin_procedure_type = p.margin_procedure_type;
    s.issue_place = p.issue_place;
    s.notes = p.notes;
    s.line_items = p.line_items;

    // Needs the payment method and the account already copied into `s`; the description is taken
    // from the payload, because `s` receives only the checked and trimmed form.
    auto description = validate_recurring_payment(pool, company_id, s.payment_method, s.bank_account_id,
                                                  p.payment_description);
    if (!description) return std::unexpected(std::move(description.error()));
    s.payment_description = std::move(*description);

    if (auto ok = check_deposits(s.line_items); !ok) return std::unexpected(std::move(ok.error()));
    const std::string lines_json = db::models::line_items_to_json(s.line_items);
    if (auto ok = check_interval(s.interval_value); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_end_condition(s); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_day_of_month(s.day_of_month); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_end_date_form(s.end_date); !ok) return std::unexpected(std::move(ok.error()));

    // A rule without any occurrence still starts "active"; it is never due.
    s.next_occurrence_date = initial_date_of(s, today);
    s.status = RecurringStatus::active;

    // Index 1 is the company and the shared columns start at 2, matching the order in insert_sql.
    auto written = write(pool, insert_sql(), [&](SQLite::Statement& st) {
        st.bind(1, company_id);
        bind_schedule(st, 2, s, lines_json);
    });
    if (!written) return std::unexpected(std::move(written.error()));
    // Reading the new row back supplies its id and the columns the table filled itself, such as
    // the creation time.
    return get_recurring_invoice_core(pool, written->second, company_id);
}

// Lays the given fields over the stored schedule and runs the checks on the merged result, so a
// partial change is judged together with the values it leaves alone. A deleted schedule cannot be
// edited, as the first read does not find it.
util::Result<RecurringInvoice> update_recurring_invoice_core(const db::Pool& pool, std::int64_t company_id,
                                                             std::int64_t id, const UpdateRecurringInvoicePayload& p,
                                                             chr::year_month_day today) {
    auto stored = get_recurring_invoice_core(pool, id, company_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The edits go into a copy. `stored` stays as read, because the write compares the row with it
    // and the type check needs the old type.
    RecurringInvoice s = *stored;

    // Two-state fields keep on missing or null; three-state ones clear on null.
    auto keep_or_set = [](auto& field, const auto& given) {
        // For a three-state field *given is itself an optional, so a field sent as null passes the
        // test and the assignment empties it.
        if (given) field = *given;
    };
    keep_or_set(s.name, p.name);
    keep_or_set(s.interval_type, p.interval_type);
    keep_or_set(s.interval_value, p.interval_value);
    keep_or_set(s.day_of_month, p.day_of_month);
    keep_or_set(s.day_of_week, p.day_of_week);
    keep_or_set(s.prefer_business_day, p.prefer_business_day);
    keep_or_set(s.end_date, p.end_date);
    keep_or_set(s.max_occurrences, p.max_occurrences);
    keep_or_set(s.mode, p.mode);
    keep_or_set(s.contractor_id, p.contractor_id);
    keep_or_set(s.bank_account_id, p.bank_account_id);
    keep_or_set(s.currency_code, p.currency_code);
    keep_or_set(s.payment_method, p.payment_method);
    keep_or_set(s.payment_description, p.payment_description);
    keep_or_set(s.payment_days, p.payment_days);
    keep_or_set(s.is_split_payment, p.is_split_payment);
    keep_or_set(s.use_iban, p.use_iban);
    keep_or_set(s.is_cash_accounting, p.is_cash_accounting);
    keep_or_set(s.is_self_billing, p.is_self_billing);
    keep_or_set(s.is_reverse_charge, p.is_reverse_charge);
    keep_or_set(s.invoice_type, p.invoice_type);
    keep_or_set(s.margin_procedure_type, p.margin_procedure_type);
    keep_or_set(s.issue_place, p.issue_place);
    keep_or_set(s.notes, p.notes);
    keep_or_set(s.line_items, p.line_items);

    // The payment check runs only if the payload touches one of its three inputs, so renaming a
    // schedule does not fail because of older payment data. A field sent as null counts as
    // touched.
    if (p.payment_method || p.payment_description || p.bank_account_id) {
        auto description =
            validate_recurring_payment(pool, company_id, s.payment_method, s.bank_account_id, s.payment_description);
        if (!description) return std::unexpected(std::move(description.error()));
        s.payment_description = std::move(*description);
    }
    // A stored type that schedules no longer take may stay as it is.
    if (p.invoice_type && *p.invoice_type != stored->invoice_type)
        if (auto ok = validate_recurring_invoice_type(*p.invoice_type); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_deposits(s.line_items); !ok) return std::unexpected(std::move(ok.error()));
    const std::string lines_json = db::models::line_items_to_json(s.line_items);
    if (auto ok = check_day_of_month(s.day_of_month); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_interval(s.interval_value); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_end_date_form(s.end_date); !ok) return std::unexpected(std::move(ok.error()));
    // Tested on the merged schedule: setting a maximum count on a schedule with an end date
    // succeeds only if the same update clears that date.
    if (auto ok = check_end_condition(s); !ok) return std::unexpected(std::move(ok.error()));

    // Only an active schedule gets a new date. A paused one keeps its stored date, as resume
    // computes a fresh one, and a completed one stays completed whatever was edited.
    if (s.status == RecurringStatus::active) {
        auto next = rescheduled_date_of(pool, s, today);
        if (!next) return std::unexpected(std::move(next.error()));
        s.next_occurrence_date = std::move(*next);
        // When the edited rule has no further occurrence, for example because the new end date has
        // passed, the schedule is closed by the same write.
        if (!s.next_occurrence_date) s.status = RecurringStatus::completed;
    }

    auto written = write(pool, update_sql(), [&](SQLite::Statement& st) {
        // The shared columns fill indexes 1 to 27, so `next` is 28: id goes to 28, the company to
        // 29 and the as-read values to 30, 31 and 32.
        const int next = bind_schedule(st, 1, s, lines_json);
        st.bind(next, id);
        st.bind(next + 1, company_id);
        bind_as_read(st, next + 2, *stored);
    });
    if (!written) return std::unexpected(std::move(written.error()));
    // No row matched, so the schedule was generated, edited or deleted after it was read. Nothing
    // was stored, and the caller has to load it again before another try.
    if (written->first == 0) return std::unexpected(std::string(kChangedMeanwhile));
    return get_recurring_invoice_core(pool, id, company_id);
}

// ---------------------------------------------------------------- generation results

util::Result<RecurringInvoice> pause_recurring_invoice_core(const db::Pool& pool, std::int64_t company_id,
                                                            std::int64_t id) {
    auto stored = get_recurring_invoice_core(pool, id, company_id);
    if (!stored) return stored;
    // A completed schedule cannot be paused, and pausing twice is refused as well; the message
    // shows the present status.
    if (stored->status != RecurringStatus::active)
        return std::unexpected("Można wstrzymać tylko aktywną fakturę cykliczną (obecny status: " +
                               std::string(records::to_code(stored->status)) + ")");
    auto written = write(pool,
                         std::string("UPDATE recurring_invoices SET status = 'paused', updated_at = datetime('now') "
                                     "WHERE id = ? AND company_id = ?") +
                             kAsRead,
                         [&](SQLite::Statement& st) {
                             st.bind(1, id);
                             st.bind(2, company_id);
                             // If an occurrence is generated between the read and this write, the
                             // date or the count differs and the pause is refused; the row keeps
                             // the newer state.
                             bind_as_read(st, 3, *stored);
                         });
    if (!written) return std::unexpected(std::move(written.error()));
    if (written->first == 0) return std::unexpected(std::string(kChangedMeanwhile));
    return get_recurring_invoice_core(pool, id, company_id);
}

util::Result<RecurringInvoice> resume_recurring_invoice_core(const db::Pool& pool, std::int64_t company_id,
                                                             std::int64_t id, chr::year_month_day today) {
    auto stored = get_recurring_invoice_core(pool, id, company_id);
    if (!stored) return stored;
    if (stored->status != RecurringStatus::paused)
        return std::unexpected("Można wznowić tylko wstrzymaną fakturę cykliczną (obecny status: " +
                               std::string(records::to_code(stored->status)) + ")");
    // Update lets an old unsupported type stay, but resuming would start generating from it, so it
    // is refused here before any date is computed.
    if (auto block = recurring_invoice_type_block(stored->invoice_type)) {
        util::log::get(kTarget)->warn("Wznowienie harmonogramu #{} odrzucone: typ faktury {} poza harmonogramem", id,
                                      records::to_code(stored->invoice_type));
        return std::unexpected(*block +
                               " Usuń go i utwórz nowy na podstawie faktury VAT, zaliczkowej albo z procedurą marży.");
    }
    // Counted from today, so occurrences that fell due during the pause are left out and not
    // caught up later.
    auto next = rescheduled_date_of(pool, *stored, today);
    if (!next) return std::unexpected(std::move(next.error()));
    auto written = write(pool,
                         std::string("UPDATE recurring_invoices SET status = ?, next_occurrence_date = ?, "
                                     "updated_at = datetime('now') WHERE id = ? AND company_id = ?") +
                             kAsRead,
                         [&](SQLite::Statement& st) {
                             // If the rule has no date left, the schedule is closed with a NULL
                             // date. The call still succeeds, so the caller must look at the
                             // returned status.
                             st.bind(1, *next ? "active" : "completed");
                             bind_text(st, 2, *next);
                             st.bind(3, id);
                             st.bind(4, company_id);
                             bind_as_read(st, 5, *stored);
                         });
    if (!written) return std::unexpected(std::move(written.error()));
    if (written->first == 0) return std::unexpected(std::string(kChangedMeanwhile));
    return get_recurring_invoice_core(pool, id, company_id);
}

// The row is only marked inactive and stays in the table, out of reach of the reads above. There
// is no as-read condition: a delete applies whatever the status or date has become in the
// meantime.
util::Result<void> delete_recurring_invoice_core(const db::Pool& pool, std::int64_t company_id, std::int64_t id) {
    auto written = write(pool,
                         "UPDATE recurring_invoices SET is_active = 0, updated_at = datetime('now') "
                         "WHERE id = ? AND company_id = ?",
                         [&](SQLite::Statement& st) {
                             st.bind(1, id);
                             st.bind(2, company_id);
                         });
    if (!written) return std::unexpected(std::move(written.error()));
    // Zero rows means an unknown id or another company's schedule. Deleting the same schedule
    // twice succeeds, because the condition does not look at is_active.
    if (written->first != 1) return std::unexpected(std::string(kNotFound));
    return {};
}

// Replaces the warnings already in the result and does not add to them. Both arguments are taken
// by value, so a caller can move them in and avoid copies.
RecurringGenerationResult with_warnings(RecurringGenerationResult result, std::vector<std::string> warnings) {
    result.warnings = std::move(warnings);
    return result;
}

const records::RecordSpec<RecurringGenerationResult>& RecurringGenerationResult::json_spec() {
    using records::field;
    using R = RecurringGenerationResult;
    // Built on the first call and then shared; C++ guarantees that a local static is initialised
    // once, even with several threads. The missing rate and the warnings are left out of the JSON
    // when empty and take their default when absent on reading.
    static const auto spec = records::record_spec<R>(
        "RecurringGenerationResult",                     //
        field("recurring_id", &R::recurring_id),         //
        field("recurring_name", &R::recurring_name),     //
        field("invoice_id", &R::invoice_id),             //
        field("invoice_number", &R::invoice_number),     //
        field("error", &R::error),                       //
        field("nbp_rate_missing", &R::nbp_rate_missing)  //
            .or_default()
            .skip_if([](const std::optional<nbp::InvoiceNbpRateMissingPayload>& v) { return !v; }),
        field("warnings", &R::warnings).or_default().skip_if([](const std::vector<std::string>& w) {
            return w.empty();
        }));
    return spec;
}

}  // namespace fakton::commands::recurring
