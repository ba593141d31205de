#include "ksef_sync/time_text.hpp"

#include <charconv>
#include <cstdio>

namespace fakton::ksef::sync {
namespace {

using namespace std::chrono;

bool read_number(std::string_view text, std::size_t at, std::size_t digits, int& out) {
    if (at + digits > text.size()) return false;
    for (std::size_t i = at; i < at + digits; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    std::from_chars(text.data() + at, text.data() + at + digits, out);
    return true;
}

}  // namespace

std::string marker_text(TimePoint at) {
    const auto secs = floor<seconds>(at);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss hms{secs - day};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buffer;
}

std::string date_text(TimePoint at) { return marker_text(at).substr(0, 10); }

Result<TimePoint> parse_rfc3339(std::string_view text) {
    auto fail = [&](std::string_view why) -> Result<TimePoint> {
        return std::unexpected("input is not RFC 3339 (" + std::string(why) + ")");
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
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
            if (digits < 9) {
                value = value * 10 + (text[at] - '0');
                ++digits;
            }
            ++at;
        }
        if (at == start) return fail("empty fraction");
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
        if (text[at] == '-') offset = -offset;
        at += 6;
    } else {
        return fail("missing time zone");
    }
    if (at != text.size()) return fail("trailing characters");
    const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return fail("value out of range");
    const auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + fraction;
    return time_point_cast<system_clock::duration>(local - offset);
}

TimePoint add_months(TimePoint at, int months_count) {
    const auto day = floor<days>(at);
    const auto time_of_day = at - day;
    year_month_day ymd{day};
    year_month_day moved = ymd + months(months_count);
    if (!moved.ok()) moved = year_month_day{year_month_day_last{moved.year(), month_day_last{moved.month()}}};
    return sys_days(moved) + time_of_day;
}

}  // namespace fakton::ksef::sync
