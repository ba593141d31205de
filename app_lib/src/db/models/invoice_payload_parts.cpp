#include "db/models/invoice_payload_parts.hpp"

#include <chrono>
#include <cstdio>

#include "util/text_util.hpp"

namespace fakton::db::models {

namespace {

// Reads one to `max_digits` ASCII digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t max_digits, unsigned& out) {
    std::size_t start = pos;
    out = 0;
    while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9') {
        out = out * 10 + static_cast<unsigned>(text[pos] - '0');
        ++pos;
    }
    return pos > start;
}

}  // namespace

std::optional<std::string> canonical_date(std::string_view text) {
    std::size_t pos = 0;
    unsigned year = 0, month = 0, day = 0;
    if (!read_digits(text, pos, 4, year)) return std::nullopt;
    if (pos >= text.size() || text[pos] != '-') return std::nullopt;
    ++pos;
    if (!read_digits(text, pos, 2, month)) return std::nullopt;
    if (pos >= text.size() || text[pos] != '-') return std::nullopt;
    ++pos;
    if (!read_digits(text, pos, 2, day)) return std::nullopt;
    if (pos != text.size()) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                                           std::chrono::day{day}};
    if (!date.ok()) return std::nullopt;
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u", year, month, day);
    return std::string(buffer);
}

std::optional<std::string> CorrectedInvoiceRefPayload::issue_date_canonical() const {
    return canonical_date(util::text_util::trim(issue_date));
}

std::optional<std::string_view> CorrectedInvoiceRefPayload::ksef_number_trimmed() const {
    if (!ksef_number) return std::nullopt;
    std::string_view trimmed = util::text_util::trim(*ksef_number);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace fakton::db::models
