#pragma once

// A readable, stable name for a case of a parameterised suite: its text with every character a
// test name cannot hold as '_', then its place in the table (which keeps names apart). Without
// one, a case whose value cannot be printed is named by its bytes, pointers included, and its
// name changes at every build.

#include <cctype>
#include <cstddef>
#include <string>

namespace fakton::test {

inline std::string case_name(const std::string& text, std::size_t index) {
    std::string name;
    for (const char c : text) {
        const bool kept = std::isalnum(static_cast<unsigned char>(c)) != 0;
        if (kept) name += c;
        else if (!name.empty() && name.back() != '_') name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return (name.empty() ? std::string("none") : name) + "_" + std::to_string(index);
}

}  // namespace fakton::test
