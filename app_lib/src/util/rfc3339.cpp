/*
 * Converts between system clock instants and RFC 3339 text. Formatting splits the instant into
 * day, time and fraction; the "+00:00" form is the "Z" form with its last character replaced.
 * Parsing reads fixed positions up to the seconds, then a fraction and a zone of varying length,
 * and hands the result to system_time_at, which does the range check before anything is turned
 * into the clock's own unit.
 */
#include "util/rfc3339.hpp"

#include <charconv>

#include <spdlog/fmt/fmt.h>

namespace fakton::util {
namespace {

using namespace std::chrono;

bool read_number(std::string_view text, std::size_t at, std::size_t digits, int& out) {
    // Callers may pass a position near or past the end: the bound is tested before a character is
    // read. Testing each digit also keeps out the minus sign that from_chars would accept.
    if (at + digits > text.size()) return false;
    for (std::size_t i = at; i < at + digits; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    std::from_chars(text.data() + at, text.data() + at + digits, out);
    return true;
}

}  // namespace

std::string format_rfc3339_utc(std::chrono::system_clock::time_point at) {
    const auto nanos = time_point_cast<nanoseconds>(at);
    // In whole seconds from here: the day or second that starts before the clock's first
    // instant has no nanosecond count, so nothing is taken back to nanoseconds.
    const auto second = floor<seconds>(nanos);
    const auto day = floor<days>(second);
    const year_month_day date{day};
    const hh_mm_ss time{second - day};
    auto fraction = nanos.time_since_epoch().count() % 1'000'000'000;
    // The remainder is negative before 1970, while the seconds were rounded down. Half a second
    // before the epoch gives second -1 and -500,000,000, which becomes 500,000,000 and prints as
    // 23:59:59.500.
    if (fraction < 0) fraction += 1'000'000'000;

    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   time.hours().count(), time.minutes().count(), time.seconds().count());
    if (fraction != 0) {
        // The shortest of the three widths that loses nothing is taken: 120,000,000 ns gives
        // ".120", 1,500,000 ns ".001500" and 1,500 ns ".000001500".
        if (fraction % 1'000'000 == 0)
            text += fmt::format(".{:03}", fraction / 1'000'000);
        else if (fraction % 1'000 == 0)
            text += fmt::format(".{:06}", fraction / 1'000);
        else
            text += fmt::format(".{:09}", fraction);
    }
    text += 'Z';
    return text;
}

std::string format_rfc3339_utc_offset(std::chrono::system_clock::time_point at) {
    std::string text = format_rfc3339_utc(at);
    text.replace(text.size() - 1, 1, "+00:00");
    return text;
}

Result<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
    auto fail = [&](std::string_view why) -> Result<system_clock::time_point> {
        return std::unexpected("input is not RFC 3339 (" + std::string(why) + ")");
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The shortest accepted text, such as "2024-01-01T00:00:00Z", has 20 characters. Testing the
    // size here lets the fixed indexes up to 18 below go without checks of their own.
    if (!read_number(text, 0, 4, y) || text.size() < 20 || text[4] != '-' || !read_number(text, 5, 2, mo) ||
        text[7] != '-' || !read_number(text, 8, 2, d))
        return fail("bad date");
    if (text[10] != 'T' && text[10] != 't') return fail("missing T separator");
    if (!read_number(text, 11, 2, h) || text[13] != ':' || !read_number(text, 14, 2, mi) || text[16] != ':' ||
        !read_number(text, 17, 2, s))
        return fail("bad time");
    std::size_t at = 19;
    nanoseconds fraction{0};
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        long long value = 0;
        int digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits past the ninth are stepped over but not added, so a long fraction is cut to
            // nanoseconds, not rounded, and value cannot overflow.
            if (digits < 9) {
                value = value * 10 + (text[at] - '0');
                ++digits;
            }
            ++at;
        }
        if (at == start) return fail("empty fraction");
        // Scales a short fraction to nanoseconds: ".25" leaves value 25 after two digits, and
        // seven more factors of ten make 250,000,000.
        while (digits < 9) {
            value *= 10;
            ++digits;
        }
        fraction = nanoseconds(value);
    }
    minutes offset{0};
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh = 0, om = 0;
        if (!read_number(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !read_number(text, at + 4, 2, om) || oh > 23 || om > 59)
            return fail("bad offset");
        offset = hours(oh) + minutes(om);
        // The offset is subtracted from the local time further down, so 01:00 at "+02:00" becomes
        // -1 hour, which is 23:00 UTC of the day before.
        if (text[at] == '-') offset = -offset;
        at += 6;
    } else {
        return fail("missing time zone");
    }
    if (at != text.size()) return fail("trailing characters");
    const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // Second 60 is let through for leap seconds; the addition below turns 23:59:60 into 00:00:00
    // of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return fail("value out of range");
    auto instant = system_time_at(sys_days(ymd), hours(h) + minutes(mi) + seconds(s) - offset, fraction);
    if (!instant) return fail("value out of range");
    return *instant;
}

std::optional<system_clock::time_point> system_time_at(sys_days day, seconds time_of_day, nanoseconds fraction) {
    // Whole seconds cannot overflow here; the clock's nanoseconds can.
    constexpr auto earliest = ceil<seconds>(system_clock::time_point::min().time_since_epoch());
    constexpr auto latest = floor<seconds>(system_clock::time_point::max().time_since_epoch());
    const seconds since_epoch = day.time_since_epoch() + time_of_day;
    // The last whole second is refused as well, because adding a fraction to it could pass the
    // clock's maximum. The bounds are compared in seconds, before the casts below multiply up to
    // the clock's unit.
    if (since_epoch < earliest || since_epoch >= latest || fraction < 0ns || fraction >= 1s) return std::nullopt;
    return system_clock::time_point(duration_cast<system_clock::duration>(since_epoch) +
                                    duration_cast<system_clock::duration>(fraction));
}

}  // namespace fakton::util
