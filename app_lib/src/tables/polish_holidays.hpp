#pragma once

#include <array>
#include <chrono>

// Polish statutory non-working days and business-day arithmetic for recurring schedules.
// Plain calendar dates, no time zone.
namespace fakton::tables::polish_holidays {

// Easter Sunday of the Gregorian calendar.
std::chrono::year_month_day easter_date(int year);

// The 13 holidays of the year: the nine fixed ones from New Year to the Second Day of
// Christmas, then Easter Sunday, Easter Monday, Pentecost and Corpus Christi.
std::array<std::chrono::year_month_day, 13> polish_holidays(int year);

// The first business day on or after `date`; it may lie in the next month or year.
std::chrono::year_month_day nearest_business_day(std::chrono::year_month_day date);

// The date of a schedule in a month (1 to 12): `day` limited to the month's last day (0 counts
// as 1); with `business_day`, moved forward to the nearest business day.
std::chrono::year_month_day compute_occurrence_date(int year, unsigned month, unsigned day, bool business_day);

}  // namespace fakton::tables::polish_holidays
