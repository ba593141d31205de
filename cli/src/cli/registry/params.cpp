#include "cli/registry/params.hpp"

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
}  // namespace

std::string check_i64(const std::string& text) {
    std::int64_t value = 0;
    return whole(text, value) ? std::string() : "invalid digit found in string or number too large: " + text;
}

std::string check_u64(const std::string& text) {
    std::uint64_t value = 0;
    return whole(text, value) ? std::string() : "invalid digit found in string or number too large: " + text;
}

std::string check_f64(const std::string& text) {
    double value = 0.0;
    return whole(text, value) ? std::string() : "invalid float literal: " + text;
}

std::string check_bool(const std::string& text) {
    return text == "true" || text == "false" ? std::string()
                                             : "invalid value '" + text + "': possible values: true, false";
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

double to_f64(const std::string& text) {
    double value = 0.0;
    whole(text, value);
    return value;
}

}  // namespace detail

bool read_usize(std::optional<std::uint64_t>& out, const JsonNode& node, JsonReadContext& ctx) {
    switch (node.kind()) {
        case db::models::JsonKind::null: out.reset(); return true;
        case db::models::JsonKind::unsigned_integer: out = node.unsigned_integer(); return true;
        case db::models::JsonKind::integer:
            if (node.integer() < 0)
                return ctx.invalid_value(node, "integer `" + std::to_string(node.integer()) + "`", "usize");
            out = static_cast<std::uint64_t>(node.integer());
            return true;
        default: return ctx.invalid_type(node, "usize");
    }
}

}  // namespace fakton::cli::registry
