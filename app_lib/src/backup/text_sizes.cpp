#include "backup/text_sizes.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <string>

namespace fakton::backup {

namespace {

std::string too_long(std::string_view key, std::size_t size, std::size_t limit) {
    return fmt::format("pole \"{}\" ma {} bajtów, a może mieć najwyżej {}", key, size, limit);
}

// The closing quote of the string whose text begins at `begin`: the first quote after an
// even run of backslashes. Quotes are sought a block at a time, not byte by byte: a stored
// document is most of an invoice's text.
std::size_t closing_quote(std::string_view text, std::size_t begin) {
    for (std::size_t at = begin;;) {
        const std::size_t quote = text.find('"', at);
        if (quote == std::string_view::npos) return quote;
        std::size_t backslashes = 0;
        while (quote - backslashes > begin && text[quote - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return quote;
        at = quote + 1;
    }
}

}  // namespace

std::optional<TextTooLong> find_text_too_long(std::string_view text, const ValueLimits& limits) {
    // One pass over the JSON text: a string followed by ':' is a key, the others are values
    // of the last key (array elements included).
    std::string_view key;
    std::size_t at = 0;
    while ((at = text.find('"', at)) != std::string_view::npos) {
        const std::size_t begin = ++at;
        at = closing_quote(text, begin);
        if (at == std::string_view::npos) return std::nullopt;  // unterminated: the JSON reader names it
        const std::string_view string = text.substr(begin, at - begin);
        ++at;
        const std::size_t next = text.find_first_not_of(" \t\r\n", at);
        if (next != std::string_view::npos && text[next] == ':') {
            key = string;
            continue;
        }
        const bool document = key == "xml_content" || key == "upo_xml";
        const std::size_t limit = document ? limits.document : limits.text;
        if (string.size() > limit)
            return TextTooLong{std::string(key.substr(0, std::min<std::size_t>(key.size(), 64))), string.size(), limit};
    }
    return std::nullopt;
}

util::Result<void> check_text_sizes(std::string_view text, const ValueLimits& limits) {
    if (const auto found = find_text_too_long(text, limits))
        return std::unexpected(too_long(found->key, found->size, found->limit));
    return {};
}

}  // namespace fakton::backup
