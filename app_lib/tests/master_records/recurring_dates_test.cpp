/*
 * Checks the date arithmetic behind recurring invoices, and the rule for deposits per unit. One
 * helper asks for the first date of a schedule counted from a given day, the other for the date
 * that follows a stored one; both return "none" when the schedule has no further date. The tables
 * cover month ends, leap years, Polish holidays, weekdays, end conditions and steps too large for
 * the calendar. Two tests also capture the log, because an unreadable date is reported there and
 * not in the result.
 */
#include <climits>

#include "cases.hpp"
#include "commands/recurring_schedules.hpp"
#include "db/payment_adjustments.hpp"
#include "support/log_capture.hpp"

namespace fakton::commands::recurring {
namespace {

namespace chr = std::chrono;
using records::RecurrenceIntervalType;
using Kind = RecurrenceIntervalType;

// Meant for literals that are known to parse: the result is dereferenced without a check.
chr::year_month_day day(const char* text) { return *parse_schedule_date(text); }

// The defaults describe a monthly schedule on the 1st with no shift and no end, so a table row
// names just what it changes.
struct Rule {
    Kind kind = Kind::monthly;
    std::int32_t interval = 1;
    std::int32_t dom = 1;
    std::optional<std::int32_t> dow;
    bool business = false;
    std::optional<std::string> end;
    std::optional<std::int64_t> max;
};

// The end date is passed as a view into the string held by the rule, so the rule has to outlive
// the call. An empty result becomes "none" to fit in the same column as the dates.
std::string first_date(const Rule& r, const char* today) {
    std::optional<std::string_view> end;
    if (r.end) end = *r.end;
    return compute_initial_next_date(r.kind, r.interval, r.dom, r.dow, r.business, end, r.max, day(today))
        .value_or("none");
}

// The wanted day is first cut to the length of the month and then compared with today, and a date
// equal to today still counts. On 16 April day 15 has passed, so the rule steps one month to 15
// May. The interval matters just for the custom kind here: 14 months from December 2026 lead to
// February 2028.
TEST(InitialNextDate, MonthEndsLeapYearsAndCarries) {
    struct Row {
        Rule rule;
        const char* today;
        const char* expected;
    };
    for (const auto& row : std::vector<Row>{
             {{.dom = 31}, "2026-04-10", "2026-04-30"},
             {{.dom = 15}, "2026-04-15", "2026-04-15"},  // today itself
             {{.dom = 15}, "2026-04-16", "2026-05-15"},
             {{.dom = 30}, "2028-02-10", "2028-02-29"},
             {{.dom = 31}, "2028-02-29", "2028-02-29"},
             {{.dom = 29}, "2027-02-28", "2027-02-28"},
             {{.kind = Kind::quarterly, .dom = 15}, "2026-11-16", "2027-02-15"},
             {{.kind = Kind::yearly, .dom = 29}, "2027-03-30", "2028-03-29"},
             {{.kind = Kind::custom, .interval = 2, .dom = 5}, "2026-12-20", "2027-02-05"},
             {{.kind = Kind::custom, .interval = 14, .dom = 5}, "2026-12-20", "2028-02-05"},
             {{.dom = 0}, "2026-04-01", "2026-04-01"},  // 0 counts as the 1st
         }) {
        EXPECT_EQ(first_date(row.rule, row.today), row.expected) << row.today << " day " << row.rule.dom;
    }
}

// The shift comes after the day is cut to the month, and the shifted date is the one compared with
// today. Saturday 16 May 2026 moves to Monday the 18th; on the 19th that is over, so the answer is
// 16 June. On 18 May itself the date would still count.
TEST(InitialNextDate, BusinessDayShiftsOnlyForward) {
    struct Row {
        Rule rule;
        const char* today;
        const char* expected;
    };
    for (const auto& row : std::vector<Row>{
             // 31 January 2026 is a Saturday: moved into February.
             {{.dom = 31, .business = true}, "2026-01-20", "2026-02-02"},
             {{.dom = 31, .business = false}, "2026-01-20", "2026-01-31"},
             // Easter Monday and Corpus Christi 2026.
             {{.dom = 6, .business = true}, "2026-04-01", "2026-04-07"},
             {{.dom = 4, .business = true}, "2026-06-01", "2026-06-05"},
             // The shifted date of this month is already past: next month's.
             {{.dom = 16, .business = true}, "2026-05-19", "2026-06-16"},
             // 28 February 2026, a Saturday, moves into March; that is still this month's date.
             {{.dom = 31, .business = true}, "2026-02-01", "2026-03-02"},
         }) {
        EXPECT_EQ(first_date(row.rule, row.today), row.expected) << row.today << " day " << row.rule.dom;
    }
}

// Weekdays run from 0 for Monday to 6 for Sunday, and a missing weekday means Monday. Numbers
// outside that range wrap round: 9 becomes 2, a Wednesday, and -1 becomes 6.
TEST(InitialNextDate, WeeklyTakesTheNextWantedWeekdayUnshifted) {
    struct Row {
        std::optional<std::int32_t> dow;
        const char* today;
        const char* expected;
    };
    for (const auto& row : std::vector<Row>{
             {std::nullopt, "2026-04-01", "2026-04-06"},  // Wednesday → Monday, Easter Monday kept
             {0, "2026-01-05", "2026-01-05"},             // a Monday: that day
             {2, "2026-01-05", "2026-01-07"},
             {9, "2026-01-05", "2026-01-07"},   // taken modulo 7
             {-1, "2026-01-05", "2026-01-11"},  // Sunday
             {6, "9999-12-31", "none"},         // 2 January 10000
         }) {
        // The interval of 99 and the wish for a business day are set to show that neither changes
        // the first weekly date.
        EXPECT_EQ(first_date({.kind = Kind::weekly, .interval = 99, .dow = row.dow, .business = true}, row.today),
                  row.expected)
            << row.today;
    }
}

// The end date is inclusive: a schedule ending on 20 April still gets that day, and one ending on
// the 19th gets none. A limit of 0 occurrences leaves nothing to generate.
TEST(InitialNextDate, EndConditions) {
    EXPECT_EQ(first_date({.dom = 20, .max = 0}, "2026-04-10"), "none");
    EXPECT_EQ(first_date({.dom = 20, .max = 3}, "2026-04-10"), "2026-04-20");
    EXPECT_EQ(first_date({.dom = 20, .end = "2026-04-20"}, "2026-04-10"), "2026-04-20");
    EXPECT_EQ(first_date({.dom = 20, .end = "2026-04-19"}, "2026-04-10"), "none");
    // The capture must exist before the call whose message it checks. An unreadable end date does
    // not stop the schedule; the date is given as if there were no end.
    test::LogCapture logs;
    EXPECT_EQ(first_date({.dom = 20, .end = "20.04.2026"}, "2026-04-10"), "2026-04-20");
    EXPECT_TRUE(logs.contains("app_lib::commands::recurring",
                              "Nie udało się sparsować daty końcowej '20.04.2026': premature end of input — "
                              "ignoruję warunek zakończenia"));
}

// Restored rows are not checked again: huge or nonsensical steps give no date, never a
// wrapped year or a crash.
TEST(InitialNextDate, OverflowingStepsGiveNoDate) {
    // On 10 April the 1st has passed, so the huge step is needed and leaves the calendar. With day
    // 28 in the next check, April still has its date and the interval is not used at all.
    EXPECT_EQ(first_date({.kind = Kind::custom, .interval = INT32_MAX, .dom = 1}, "2026-04-10"), "none");
    EXPECT_EQ(first_date({.kind = Kind::custom, .interval = INT32_MAX, .dom = 28}, "2026-04-10"), "2026-04-28");
    // A step of zero or less cannot move the schedule forward, so there is no date.
    EXPECT_EQ(first_date({.kind = Kind::custom, .interval = 0, .dom = 1}, "2026-04-10"), "none");
    EXPECT_EQ(first_date({.kind = Kind::custom, .interval = -5, .dom = 1}, "2026-04-10"), "none");
    // The 1st of December has passed, and the next month would lie in the year 10000, beyond the
    // last one accepted.
    EXPECT_EQ(first_date({.dom = 1}, "9999-12-15"), "none");
    // Extreme days are cut to the month: the largest becomes 30 April. The smallest counts as the
    // 1st, which has passed, so the date moves to 1 May.
    EXPECT_EQ(first_date({.dom = INT32_MAX}, "2026-04-10"), "2026-04-30");
    EXPECT_EQ(first_date({.dom = INT32_MIN}, "2026-04-10"), "2026-05-01");

    // Month arithmetic carries over the year in both directions. The extreme 64-bit steps must
    // give an empty result before any sum can overflow.
    EXPECT_EQ(add_months_checked(chr::year{2026} / chr::December, 1), chr::year{2027} / chr::January);
    EXPECT_EQ(add_months_checked(chr::year{2026} / chr::March, -3), chr::year{2025} / chr::December);
    EXPECT_FALSE(add_months_checked(chr::year{9999} / chr::December, 1));
    EXPECT_FALSE(add_months_checked(chr::year{2026} / chr::March, INT64_MAX));
    EXPECT_FALSE(add_months_checked(chr::year{2026} / chr::March, INT64_MIN));
}

// Starts from the stored date as text, not from today. The count is the number of invoices already
// generated and matters just for rules with a maximum.
std::string next_date(const Rule& r, const char* stored, std::int64_t count = 1) {
    std::optional<std::string_view> end;
    if (r.end) end = *r.end;
    return compute_next_date(stored, r.kind, r.interval, r.dom, r.dow, r.business, end, count, r.max)
        .value_or("none");
}

// The day is taken from the rule and not from the stored date; otherwise a schedule for the 31st
// would stay on the 30th after June. The same holds for weekly rules: Tuesday 7 April stands for
// Easter Monday, so the next date is Monday the 13th and not Tuesday the 14th. At Christmas 2025,
// Thursday the 25th and Friday the 26th are holidays followed by a weekend, hence Monday the 29th.
TEST(NextDate, MonthEndsLeapYearsHolidaysAndShifts) {
    struct Row {
        Rule rule;
        const char* stored;
        const char* expected;
    };
    for (const auto& row : std::vector<Row>{
             {{.dom = 31}, "2026-04-30", "2026-05-31"},
             {{.dom = 31}, "2026-05-31", "2026-06-30"},
             {{.dom = 31}, "2026-06-30", "2026-07-31"},  // a clamped day goes back to the 31st
             {{.dom = 31}, "2028-01-31", "2028-02-29"},
             {{.kind = Kind::quarterly, .dom = 15}, "2026-11-15", "2027-02-15"},
             {{.kind = Kind::yearly, .dom = 29}, "2028-02-29", "2029-02-28"},
             {{.kind = Kind::custom, .interval = 2, .dom = 5}, "2026-01-05", "2026-03-05"},
             // A shift over a month end counts from the month the date belongs to: Saturday
             // 31 January became Monday 2 February, and February still gets its invoice
             // (Saturday the 28th, moved to Monday 2 March), then 31 March.
             {{.dom = 31, .business = true}, "2026-02-02", "2026-03-02"},
             {{.dom = 31, .business = true}, "2026-03-02", "2026-03-31"},
             {{.dom = 30, .business = true}, "2025-12-01", "2025-12-30"},  // Sunday 30 November
             {{.dom = 1, .business = true}, "2026-01-02", "2026-02-02"},   // New Year, Sunday 1 Feb
             {{.kind = Kind::quarterly, .dom = 31, .business = true}, "2026-02-02", "2026-04-30"},
             // Weekly: seven days on, the configured weekday kept after a holiday shift.
             {{.kind = Kind::weekly, .interval = 5, .dow = 2}, "2026-04-08", "2026-04-15"},
             {{.kind = Kind::weekly, .dow = 0, .business = true}, "2026-04-07", "2026-04-13"},  // Easter Monday
             {{.kind = Kind::weekly, .dow = 3, .business = true}, "2025-12-18", "2025-12-29"},  // Christmas
             {{.kind = Kind::weekly, .dow = 3, .business = true}, "2025-12-29", "2026-01-02"},
         }) {
        EXPECT_EQ(next_date(row.rule, row.stored), row.expected) << row.stored << " day " << row.rule.dom;
    }
}

// With a maximum of 3, two generated invoices leave one more date and three leave none. The end
// date is inclusive here as well.
TEST(NextDate, EndConditionsAndUnreadableDates) {
    EXPECT_EQ(next_date({.dom = 20, .max = 3}, "2026-04-20", 2), "2026-05-20");
    EXPECT_EQ(next_date({.dom = 20, .max = 3}, "2026-04-20", 3), "none");
    EXPECT_EQ(next_date({.dom = 20, .end = "2026-05-20"}, "2026-04-20"), "2026-05-20");
    EXPECT_EQ(next_date({.dom = 20, .end = "2026-05-19"}, "2026-04-20"), "none");
    EXPECT_EQ(next_date({.dom = 15}, "9999-12-15"), "none");
    EXPECT_EQ(next_date({.kind = Kind::custom, .interval = INT32_MAX, .dom = 1}, "2026-04-01"), "none");
    test::LogCapture logs;
    // An unreadable stored date ends the schedule, unlike an unreadable end date, which is
    // ignored: without the stored date there is nothing to count from.
    EXPECT_EQ(next_date({.dom = 20}, "20.04.2026"), "none");
    EXPECT_TRUE(logs.contains("app_lib::commands::recurring",
                              "Nie udało się sparsować next_occurrence_date '20.04.2026': premature end of input — "
                              "faktura cykliczna zostanie oznaczona jako zakończona"));
}

// Month and day may have one digit, and formatting pads them to two. Three failures are told
// apart: text that stops too early, characters that do not fit the pattern, such as a sign or a
// trailing space, and numbers that form no real date, such as 29 February 2026.
TEST(ScheduleDates, ParseAndFormat) {
    struct Row {
        const char* text;
        const char* expected;  // the formatted date, or the error
    };
    for (const auto& row : std::vector<Row>{
             {"2026-02-28", "2026-02-28"},
             {"2026-2-3", "2026-02-03"},
             {"2026-02-29", "input is out of range"},
             {"2026-13-01", "input is out of range"},
             {"26-02-01", "input contains invalid characters"},
             {"2026-02-01 ", "input contains invalid characters"},
             {"+2026-02-01", "input contains invalid characters"},
             {"2026-02", "premature end of input"},
             {"", "premature end of input"},
         }) {
        // On success the parsed date is formatted again, so one column can hold either the date or
        // the error.
        auto parsed = parse_schedule_date(row.text);
        EXPECT_EQ(parsed ? format_schedule_date(*parsed) : parsed.error(), row.expected) << row.text;
    }
}

// A missing deposit passes, but zero does not count as missing. 0.29 and 1.1 guard the test for
// two decimals: as doubles, 0.29 times 100 is slightly below 29 and 1.1 times 100 slightly above
// 110, so a check for an exact whole number would refuse them. Infinity and NaN get the same
// message as zero.
TEST(DepositPerUnit, AboveZeroWithAtMostTwoDecimals) {
    using db::payment_adjustments::validate_deposit_per_unit;
    struct Row {
        std::optional<double> deposit;
        const char* expected;  // empty: passes
    };
    for (const auto& row : std::vector<Row>{
             {std::nullopt, ""},
             {0.5, ""},
             {1.1, ""},
             {0.29, ""},
             {100, ""},
             {0.0, "Pozycja 1: kaucja za sztukę musi być większa od zera (jest 0)."},
             {-2.5, "Pozycja 1: kaucja za sztukę musi być większa od zera (jest -2.5)."},
             {std::numeric_limits<double>::infinity(), "Pozycja 1: kaucja za sztukę musi być większa od zera (jest inf)."},
             {std::nan(""), "Pozycja 1: kaucja za sztukę musi być większa od zera (jest NaN)."},
             {1.005, "Pozycja 1: kaucja za sztukę może mieć najwyżej dwa miejsca po przecinku (jest 1.005)."},
             {0.001, "Pozycja 1: kaucja za sztukę może mieć najwyżej dwa miejsca po przecinku (jest 0.001)."},
         }) {
        auto r = validate_deposit_per_unit("Pozycja 1", row.deposit);
        EXPECT_EQ(r ? std::string() : r.error(), row.expected);
    }
}

}  // namespace
}  // namespace fakton::commands::recurring
