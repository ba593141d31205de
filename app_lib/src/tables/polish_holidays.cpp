#include "tables/polish_holidays.hpp"

#include <algorithm>

namespace fakton::tables::polish_holidays {

namespace chr = std::chrono;

chr::year_month_day easter_date(int year) {
    // Anonymous Gregorian computus (Meeus/Jones/Butcher).
    const int a = year % 19;
    const int b = year / 100;
    const int c = year % 100;
    const int d = b / 4;
    const int e = b % 4;
    const int f = (b + 8) / 25;
    const int g = (b - f + 1) / 3;
    const int h = (19 * a + b - d - g + 15) % 30;
    const int i = c / 4;
    const int k = c % 4;
    const int l = (32 + 2 * e + 2 * i - h - k) % 7;
    const int m = (a + 11 * h + 22 * l) / 451;
    const int month = (h + l - 7 * m + 114) / 31;
    const int day = (h + l - 7 * m + 114) % 31 + 1;
    return chr::year{year} / chr::month{static_cast<unsigned>(month)} / chr::day{static_cast<unsigned>(day)};
}

std::array<chr::year_month_day, 13> polish_holidays(int year) {
    const chr::year y{year};
    const chr::sys_days easter{easter_date(year)};
    return {
        y / chr::January / 1,
        y / chr::January / 6,
        y / chr::May / 1,
        y / chr::May / 3,
        y / chr::August / 15,
        y / chr::November / 1,
        y / chr::November / 11,
        y / chr::December / 25,
        y / chr::December / 26,
        chr::year_month_day{easter},
        chr::year_month_day{easter + chr::days{1}},
        chr::year_month_day{easter + chr::days{49}},
        chr::year_month_day{easter + chr::days{60}},
    };
}

namespace {

// Monday to Friday and not a holiday of its year.
bool is_business_day(chr::year_month_day date) {
    const chr::weekday wd{chr::sys_days{date}};
    if (wd == chr::Saturday || wd == chr::Sunday) return false;
    const auto holidays = polish_holidays(static_cast<int>(date.year()));
    return std::ranges::find(holidays, date) == holidays.end();
}

}  // namespace

chr::year_month_day nearest_business_day(chr::year_month_day date) {
    // Normalised first, so that an out-of-range day (30 February) counts on from the month's end.
    chr::sys_days day{date};
    // Each step looks at the holidays of the tested date's own year, so the search crosses
    // a year end correctly.
    while (!is_business_day(chr::year_month_day{day})) day += chr::days{1};
    return chr::year_month_day{day};
}

chr::year_month_day compute_occurrence_date(int year, unsigned month, unsigned day, bool business_day) {
    // A month out of range rolls over into the neighbouring year instead of giving no date.
    const chr::year_month ym =
        chr::year_month{chr::year{year}, chr::January} + chr::months{static_cast<int>(month) - 1};
    const chr::year_month_day first_of_next = (ym + chr::months{1}) / chr::day{1};
    const chr::year_month_day last{chr::sys_days{first_of_next} - chr::days{1}};
    const unsigned last_day = static_cast<unsigned>(last.day());
    const unsigned clamped = std::clamp(day, 1U, last_day);
    const chr::year_month_day date = ym / chr::day{clamped};
    return business_day ? nearest_business_day(date) : date;
}

}  // namespace fakton::tables::polish_holidays
