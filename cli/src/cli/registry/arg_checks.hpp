#pragma once

// The checks and conversions of command-line values that every argument of the registry and
// the frame's own options share: a check gives "" for a good value and the parser's reason
// otherwise; a conversion takes a value its check has passed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace fakton::cli::registry::detail {

std::string dashed(std::string_view key);
std::string upper(std::string_view key);
// "" when `text` is a whole decimal integer within 64 signed bits, else the parser's reason.
std::string check_i64(const std::string& text);
std::string check_u64(const std::string& text);
std::string check_u32(const std::string& text);
std::string check_i32(const std::string& text);
// Also a decimal comma: "12,50".
std::string check_f64(const std::string& text);
std::string check_bool(const std::string& text);
// "" when `text` is one of `choices`, else the sentence naming them.
std::string check_choice(const std::string& text, std::span<const std::string_view> choices);
std::int64_t to_i64(const std::string& text);
std::uint64_t to_u64(const std::string& text);
std::uint32_t to_u32(const std::string& text);
std::int32_t to_i32(const std::string& text);
double to_f64(const std::string& text);

}  // namespace fakton::cli::registry::detail
