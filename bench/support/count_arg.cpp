/*
 * Reads a count strictly: all of the text must parse, and a refusal is both printed and returned
 * as an empty optional.
 */
#include "support/count_arg.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace fakton::bench {

std::optional<int> count_arg(const char* text, const char* what) {
    int value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    // For "5x" from_chars succeeds with 5, and only `stop != end` refuses it.
    if (error != std::errc{} || stop != end || value < 1) {
        std::fprintf(stderr, "the %s must be a whole number from 1 up, not \"%s\"\n", what, text);
        return std::nullopt;
    }
    return value;
}

}  // namespace fakton::bench
