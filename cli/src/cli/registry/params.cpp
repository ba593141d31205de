#include "cli/registry/params.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace fakton::cli::registry {

namespace detail {

std::string dashed(std::string_view key) {
    std::string out(key);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

std::string upper(std::string_view key) {
    std::string out(key);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

namespace {
template <class T>
bool whole(const std::string& text, T& out) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') ++first;
    auto [end, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && end == last && first != last;
}
// An amount as a Polish user types it: "12,50" is "12.50". Only a text with one comma and no
// point is read so; "1,234.5" stays refused rather than guessed.
bool amount(const std::string& text, double& out) {
    if (std::count(text.begin(), text.end(), ',') == 1 && text.find('.') == std::string::npos) {
        std::string dotted = text;
        dotted[dotted.find(',')] = '.';
        return whole(dotted, out);
    }
    return whole(text, out);
}

}  // namespace

std::string check_i64(const std::string& text) {
    std::int64_t value = 0;
    return whole(text, value) ? std::string() : "niepoprawna liczba calkowita: '" + text + "'";
}

std::string check_u64(const std::string& text) {
    std::uint64_t value = 0;
    return whole(text, value) ? std::string() : "niepoprawna liczba calkowita nieujemna: '" + text + "'";
}

std::string check_u32(const std::string& text) {
    std::uint32_t value = 0;
    return whole(text, value) ? std::string() : "niepoprawna liczba calkowita z zakresu 0-4294967295: '" + text + "'";
}

std::string check_i32(const std::string& text) {
    std::int32_t value = 0;
    return whole(text, value) ? std::string() : "niepoprawna liczba calkowita z zakresu -2147483648-2147483647: '" + text + "'";
}

std::string check_f64(const std::string& text) {
    double value = 0.0;
    return amount(text, value) ? std::string() : "niepoprawna liczba: '" + text + "' (np. 12.50 albo 12,50)";
}

std::string check_bool(const std::string& text) {
    return text == "true" || text == "false" ? std::string()
                                             : "niedozwolona wartosc '" + text + "'; dozwolone: true, false";
}

std::string check_choice(const std::string& text, std::span<const std::string_view> choices) {
    if (std::find(choices.begin(), choices.end(), text) != choices.end()) return {};
    std::string allowed;
    for (std::string_view choice : choices) allowed += (allowed.empty() ? "" : ", ") + std::string(choice);
    return "niedozwolona wartosc '" + text + "'; dozwolone: " + allowed;
}

std::int64_t to_i64(const std::string& text) {
    std::int64_t value = 0;
    whole(text, value);
    return value;
}

std::uint64_t to_u64(const std::string& text) {
    std::uint64_t value = 0;
    whole(text, value);
    return value;
}

std::uint32_t to_u32(const std::string& text) {
    std::uint32_t value = 0;
    whole(text, value);
    return value;
}

std::int32_t to_i32(const std::string& text) {
    std::int32_t value = 0;
    whole(text, value);
    return value;
}

double to_f64(const std::string& text) {
    double value = 0.0;
    amount(text, value);
    return value;
}

}  // namespace detail

bool read_usize(std::optional<std::uint64_t>& out, const JsonNode& node, JsonReadContext& ctx) {
    switch (node.kind()) {
        case records::JsonKind::null:
            out.reset();
            return true;
        case records::JsonKind::unsigned_integer:
            out = node.unsigned_integer();
            return true;
        case records::JsonKind::integer:
            if (node.integer() < 0)
                return ctx.invalid_value(node, "integer `" + std::to_string(node.integer()) + "`", "usize");
            out = static_cast<std::uint64_t>(node.integer());
            return true;
        default: return ctx.invalid_type(node, "usize");
    }
}

}  // namespace fakton::cli::registry
