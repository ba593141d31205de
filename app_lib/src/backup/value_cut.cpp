#include "backup/value_cut.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <charconv>

#include "backup/backup_archive.hpp"
#include "records/json_node.hpp"

namespace fakton::backup {

namespace {

using Stops = std::array<bool, 256>;

constexpr Stops stops_at(std::string_view bytes) {
    Stops out{};
    for (const char c : bytes) out[static_cast<unsigned char>(c)] = true;
    return out;
}

// Inside a string only a quote or an escape matters to the cutting; outside, the brackets,
// quotes and commas.
constexpr Stops kStringStops = stops_at("\"\\");
constexpr Stops kValueStops = stops_at("\"{}[],");

// Takes the bytes after `i` up to the next one `stops` marks (or the chunk's end) into `text`,
// keeping the position; `i` is left on the last byte taken.
void take_run(std::string_view bytes, std::size_t& i, const Stops& stops, std::string& text, TextPosition& at) {
    std::size_t to = i + 1;
    while (to < bytes.size() && !stops[static_cast<unsigned char>(bytes[to])]) ++to;
    const std::string_view run = bytes.substr(i + 1, to - i - 1);
    text.append(run);
    at.over(run);
    i = to - 1;
}

}  // namespace

void TextPosition::over(std::string_view run) {
    const std::size_t last_line = run.rfind('\n');
    if (last_line == std::string_view::npos) {
        column += run.size();
        return;
    }
    line += static_cast<std::uint64_t>(std::count(run.begin(), run.end(), '\n'));
    column = run.size() - last_line - 1;
}

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string whole_from(const TextPosition& at, std::string_view rest) {
    std::string out(at.line - 1, '\n');
    out.append(at.column - 1, ' ');
    out.append(rest);
    return out;
}

void ValueCut::start(char c) {
    text_.clear();
    depth_ = 0;
    values_ = 0;
    in_string_ = c == '"';
    escaped_ = false;
    cut_short_ = false;
    text_ += c;
    if (c == '{' || c == '[') {
        ++depth_;
        ++values_;
    }
}

bool ValueCut::take(std::string_view bytes, std::size_t& i, char close, TextPosition& at) {
    const char c = bytes[i];
    if (in_string_) {
        if (escaped_)
            escaped_ = false;
        else if (c == '\\')
            escaped_ = true;
        else if (c == '"')
            in_string_ = false;
        text_ += c;
        if (cut_short_ && !in_string_) return false;
        if (!escaped_) take_run(bytes, i, in_string_ ? kStringStops : kValueStops, text_, at);
        return true;
    }
    if (depth_ == 0 && (c == ',' || c == close)) return false;
    // A quote no valid value has there (after a literal, a number or a string): were it taken
    // as a string's start, every string after it would be read inside out and the value would
    // run on to the member's end. The value is cut short so that its reader finds the fault
    // where the whole member's reader does: after a value that is whole, that reader takes the
    // string and then finds it out of place, so the string is taken; after a broken literal or
    // number it stops at the quote, and so does the value.
    if (c == '"' && !opens_string()) {
        cut_short_ = true;
        if (!after_whole_value()) {
            text_ += c;
            return false;
        }
    }
    if (c == '"') in_string_ = true;
    if (c == '{' || c == '[') ++depth_;
    if (c == ',' || c == '{' || c == '[') ++values_;
    if ((c == '}' || c == ']') && depth_ > 0) --depth_;
    text_ += c;
    take_run(bytes, i, in_string_ ? kStringStops : kValueStops, text_, at);
    return true;
}

bool ValueCut::opens_string() const {
    const auto last = std::find_if_not(text_.rbegin(), text_.rend(), is_json_blank);
    if (last == text_.rend()) return true;
    return *last == '{' || *last == '[' || *last == ',' || *last == ':';
}

bool ValueCut::after_whole_value() const {
    const auto last = std::find_if_not(text_.rbegin(), text_.rend(), is_json_blank);
    if (last == text_.rend()) return false;
    if (*last == '"' || *last == '}' || *last == ']') return true;
    const auto literal = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
               c == '-';
    };
    const auto first = std::find_if_not(last, text_.rend(), literal);
    const std::string_view token(first.base(), last.base());
    if (token == "true" || token == "false" || token == "null") return true;
    // A number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
        return i > from;
    };
    if (i < token.size() && token[i] == '-') ++i;
    if (i < token.size() && token[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == token.size();
}

bool ValueCut::too_large() const { return text_.size() > kMaxRecordBytes || values_ > kMaxRecordValues; }

std::string ValueCut::finish() {
    while (!text_.empty() && is_json_blank(text_.back())) text_.pop_back();
    // A large text grown by doubling may hold half as much again unused while it is read.
    constexpr std::size_t kLarge = std::size_t{1} << 20;
    if (text_.size() >= kLarge && text_.capacity() - text_.size() > text_.size() / 8) text_.shrink_to_fit();
    std::string out = std::move(text_);
    text_ = std::string();
    return out;
}

void ValueCut::clear() {
    text_.clear();
    text_.shrink_to_fit();
}

std::string placed(std::string error, std::uint64_t line, std::uint64_t column) {
    constexpr std::string_view kLine = " at line ";
    const std::size_t at = error.rfind(kLine);
    if (at == std::string::npos) return error;
    const char* const begin = error.data();
    const char* const end = begin + error.size();
    std::uint64_t l = 0;
    const auto [line_end, line_ok] = std::from_chars(begin + at + kLine.size(), end, l);
    if (line_ok != std::errc()) return error;
    std::string_view rest(line_end, static_cast<std::size_t>(end - line_end));
    const std::string_view separator = rest.starts_with(", column ") ? ", column " : " column ";
    if (!rest.starts_with(separator)) return error;
    const char* const column_begin = line_end + separator.size();
    std::uint64_t c = 0;
    const auto [column_end, column_ok] = std::from_chars(column_begin, end, c);
    if (column_ok != std::errc()) return error;
    // The record readers' form ends there; the library's goes on after a colon.
    if (separator == " column " ? column_end != end : !std::string_view(column_end, end).starts_with(':'))
        return error;
    if (l == 1) c += column;
    return fmt::format("{}{}{}{}{}{}", std::string_view(begin, begin + at), kLine, line + l - 1, separator, c,
                       std::string_view(column_end, end));
}

std::optional<std::string> fault_before_end(std::string_view text, std::uint64_t line, std::uint64_t column) {
    auto value = records::JsonDocument::parse(text, text.size() + 1);
    if (!value) {
        if (value.error().find("unexpected end of input") != std::string::npos) return std::nullopt;
        return placed(std::move(value.error()), line, column);
    }
    if (auto trailing = value->check_trailing(); !trailing) return placed(std::move(trailing.error()), line, column);
    return std::nullopt;
}

std::string record_too_large(std::uint64_t line, std::uint64_t column) {
    return fmt::format("zapis od wiersza {}, kolumny {} ma ponad {} bajtów albo {} wartości, a kopia zapisana przez "
                       "aplikację nie ma większych",
                       line, column, kMaxRecordBytes, kMaxRecordValues);
}

std::string too_many_records(std::uint64_t limit) {
    return fmt::format("kopia ma ponad {} zapisów, a kopia zapisana przez aplikację nie ma ich więcej", limit);
}

}  // namespace fakton::backup
