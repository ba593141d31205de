#pragma once

// What a fuzz target gives the driver, and what targets share.

#include <string>
#include <string_view>
#include <vector>

// Runs one input through the reader; the driver calls it once per input.
void fuzz_one(std::string_view input);

namespace fakton::fuzz {

// The input's parts between NUL bytes, exactly `count` of them (missing ones empty, extra ones
// left in the last).
inline std::vector<std::string> split_fields(std::string_view input, std::size_t count) {
    std::vector<std::string> parts;
    while (parts.size() + 1 < count) {
        const auto end = input.find('\0');
        if (end == std::string_view::npos) break;
        parts.emplace_back(input.substr(0, end));
        input.remove_prefix(end + 1);
    }
    parts.emplace_back(input);
    parts.resize(count);
    return parts;
}

}  // namespace fakton::fuzz
