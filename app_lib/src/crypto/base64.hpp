#pragma once

// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace fakton::crypto {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// A standard Base64 text in the URL-safe alphabet ("-" for "+", "_" for "/") without its
// trailing "=" padding, as verification links carry digests and signatures.
std::string to_url_safe(std::string_view standard);

// Strict: the length must be a multiple of four, only the alphabet is allowed, padding only
// at the end and canonical (the unused bits of the last symbol are zero). The error says where
// the text breaks the rule and never repeats the text, which may be key material.
util::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace fakton::crypto
