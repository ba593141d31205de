#pragma once

// Numbers as one text of fixed-width base-64 digits (the digits of the coded list columns,
// A-Z a-z 0-9 - _, the highest first), so that a long list of them is one string the page
// reads at once rather than a number a record.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace fakton::records {

// The fewest digits that write every number from 0 to `highest`.
std::size_t digit_width(std::uint64_t highest);
// `numbers` (each from 0 to below 64^width) in `width` digits each.
std::string fixed_width_digits(std::span<const std::int64_t> numbers, std::size_t width);

}  // namespace fakton::records
