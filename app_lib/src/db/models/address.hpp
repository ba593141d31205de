#pragma once

// Free address lines: an address outside Poland that the structured fields cannot hold is
// kept as a country code with one or two free lines (FA(3) AdresL1, AdresL2). The company
// profile, contractors, the contractor snapshot of an invoice and the additional subjects
// all follow the one rule below.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace fakton::db::models {

// The FA(3) limit of one address line, in Unicode characters.
inline constexpr std::size_t kFreeAddressLineMaxChars = 512;

// Cleaned lines as they are stored; both absent means the structured address applies.
struct FreeAddressLines {
    std::optional<std::string> line1;
    std::optional<std::string> line2;
    bool operator==(const FreeAddressLines&) const = default;
};

// Read-only views of stored lines that apply, trimmed.
struct FreeAddressLineViews {
    std::string_view line1;
    std::optional<std::string_view> line2;
    bool operator==(const FreeAddressLineViews&) const = default;
};

// A code that, trimmed, is empty or equals "PL" ignoring ASCII case.
bool is_polish_country_code(std::string_view country_code);

// Splits at runs of Unicode white space and joins the pieces with single blanks; nothing
// left gives no line.
std::optional<std::string> clean_address_line(std::string_view line);

// The check before a write stores lines: both cleaned lines, or one Polish sentence (a
// Polish country with lines, line 2 without line 1, a line over 512 characters).
util::Result<FreeAddressLines> normalize_free_address_lines(std::string_view country_code,
                                                            const std::optional<std::string>& line1,
                                                            const std::optional<std::string>& line2);

// The read rule: free lines apply only for a foreign country with a non-blank line 1.
// The views point into `line1` and `line2`.
std::optional<FreeAddressLineViews> effective_free_address_lines(std::string_view country_code,
                                                                 const std::optional<std::string>& line1,
                                                                 const std::optional<std::string>& line2);

}  // namespace fakton::db::models
