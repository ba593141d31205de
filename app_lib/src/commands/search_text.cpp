/*
 * Measures a search text by its UTF-8 lead bytes and reports an excess with both the limit and the
 * actual count.
 */
#include "commands/search_text.hpp"

#include <spdlog/fmt/fmt.h>

namespace fakton::commands {

util::Result<void> check_search_text(std::string_view text) {
    std::size_t characters = 0;
    for (const char c : text) {
        // Continuation bytes (10xxxxxx) are skipped, so "ł", bytes C5 82, counts once.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    }
    if (characters <= kMaxSearchChars) return {};
    return std::unexpected(fmt::format("Szukany tekst jest za długi: wyszukiwanie przyjmuje najwyżej {} znaków, a "
                                       "podano {}. Wpisz krótszy fragment.",
                                       kMaxSearchChars, characters));
}

}  // namespace fakton::commands
