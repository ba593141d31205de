#include "tables/polish_holidays.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace ph = fakton::tables::polish_holidays;
namespace chr = std::chrono;

namespace {

constexpr chr::year_month_day ymd(int y, unsigned m, unsigned d) { return chr::year{y} / chr::month{m} / chr::day{d}; }

// Dates compare as text so that a failure shows them readably.
std::string iso(chr::year_month_day date) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()));
    return buf;
}

std::vector<std::string> iso(std::span<const chr::year_month_day> dates) {
    std::vector<std::string> out;
    for (const auto& d : dates) out.push_back(iso(d));
    return out;
}

TEST(PolishHolidays, EasterOverTheYears) {
    const chr::year_month_day cases[] = {
        ymd(1818, 3, 22),  // earliest possible date
        ymd(1943, 4, 25),  // latest possible date
        ymd(2000, 4, 23), ymd(2008, 3, 23), ymd(2011, 4, 24), ymd(2019, 4, 21), ymd(2024, 3, 31),
        ymd(2025, 4, 20), ymd(2026, 4, 5),  ymd(2038, 4, 25), ymd(2285, 3, 22),
    };
    for (const auto& easter : cases) {
        const int year = static_cast<int>(easter.year());
        EXPECT_EQ(iso(ph::easter_date(year)), iso(easter));
        EXPECT_EQ(chr::weekday{chr::sys_days{ph::easter_date(year)}}, chr::Sunday) << year;
    }
}

TEST(PolishHolidays, HolidaysOfAYearInOrder) {
    const auto h2025 = ph::polish_holidays(2025);
    const std::vector<chr::year_month_day> expected_2025 = {
        ymd(2025, 1, 1),  ymd(2025, 1, 6),   ymd(2025, 5, 1),   ymd(2025, 5, 3),   ymd(2025, 8, 15),
        ymd(2025, 11, 1), ymd(2025, 11, 11), ymd(2025, 12, 25), ymd(2025, 12, 26), ymd(2025, 4, 20),
        ymd(2025, 4, 21), ymd(2025, 6, 8),   ymd(2025, 6, 19),
    };
    EXPECT_EQ(iso(h2025), iso(expected_2025));

    struct Moveable {
        int year;
        chr::year_month_day easter, monday, pentecost, corpus_christi;
    };
    const Moveable cases[] = {
        {2024, ymd(2024, 3, 31), ymd(2024, 4, 1), ymd(2024, 5, 19), ymd(2024, 5, 30)},
        {2026, ymd(2026, 4, 5), ymd(2026, 4, 6), ymd(2026, 5, 24), ymd(2026, 6, 4)},
        {2038, ymd(2038, 4, 25), ymd(2038, 4, 26), ymd(2038, 6, 13), ymd(2038, 6, 24)},
    };
    for (const auto& c : cases) {
        const auto h = ph::polish_holidays(c.year);
        EXPECT_EQ(iso(h[9]), iso(c.easter));
        EXPECT_EQ(iso(h[10]), iso(c.monday));
        EXPECT_EQ(iso(h[11]), iso(c.pentecost));
        EXPECT_EQ(iso(h[12]), iso(c.corpus_christi));
        EXPECT_EQ(std::ranges::count(h, ymd(c.year, 12, 24)), 0) << c.year;
    }
}

TEST(PolishHolidays, NearestBusinessDay) {
    struct Case {
        chr::year_month_day from, expected;
    };
    const Case cases[] = {
        {ymd(2025, 11, 7), ymd(2025, 11, 7)},    // an ordinary Friday
        {ymd(2025, 11, 1), ymd(2025, 11, 3)},    // Saturday and All Saints
        {ymd(2025, 12, 25), ymd(2025, 12, 29)},  // Christmas, then the weekend
        {ymd(2025, 12, 24), ymd(2025, 12, 24)},  // Christmas Eve is a working day
        {ymd(2025, 4, 19), ymd(2025, 4, 22)},    // Saturday, Easter, Easter Monday
        {ymd(2025, 6, 19), ymd(2025, 6, 20)},    // Corpus Christi
        {ymd(2022, 12, 31), ymd(2023, 1, 2)},    // into a year whose New Year is a Sunday
        {ymd(2022, 12, 24), ymd(2022, 12, 27)},  // Saturday, Sunday Christmas, Second Day
        {ymd(2026, 12, 26), ymd(2026, 12, 28)},  // Saturday Second Day of Christmas
        {ymd(2026, 12, 31), ymd(2026, 12, 31)},  // Thursday before New Year
        {ymd(2027, 1, 1), ymd(2027, 1, 4)},      // Friday New Year, then the weekend
        {ymd(2021, 1, 6), ymd(2021, 1, 7)},      // Epiphany on a Wednesday
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iso(ph::nearest_business_day(c.from)), iso(c.expected)) << "from " << iso(c.from);
    }
}

TEST(PolishHolidays, OccurrenceDate) {
    struct Case {
        int year;
        unsigned month, day;
        bool business_day;
        chr::year_month_day expected;
    };
    const Case cases[] = {
        {2024, 2, 31, false, ymd(2024, 2, 29)},  {2025, 2, 31, false, ymd(2025, 2, 28)},
        {2100, 2, 29, false, ymd(2100, 2, 28)},  // no leap day in a century year
        {2025, 4, 30, false, ymd(2025, 4, 30)},  {2025, 4, 31, false, ymd(2025, 4, 30)},
        {2025, 6, 0, false, ymd(2025, 6, 1)},    {2025, 12, 31, false, ymd(2025, 12, 31)},
        {2025, 5, 3, false, ymd(2025, 5, 3)},    {2025, 5, 3, true, ymd(2025, 5, 5)},  // Saturday and a holiday
        {2026, 1, 1, true, ymd(2026, 1, 2)},                                           // New Year on a Thursday
        {2026, 1, 31, true, ymd(2026, 2, 2)},                                          // a Saturday moves into February
        {2022, 12, 31, true, ymd(2023, 1, 2)},    // and a December date into January
        {2025, 11, 15, true, ymd(2025, 11, 17)},  // ordinary weekend
        {2025, 3, 14, true, ymd(2025, 3, 14)},    // already a business day
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iso(ph::compute_occurrence_date(c.year, c.month, c.day, c.business_day)), iso(c.expected))
            << c.year << "-" << c.month << " day " << c.day << (c.business_day ? " business" : "");
    }
}

}  // namespace
