// Base64 text from outside, decoded and encoded back.
#include "fuzz.hpp"

#include <string_view>

#include "crypto/base64.hpp"

void fuzz_one(std::string_view input) {
    auto bytes = fakton::crypto::base64_decode(input);
    if (!bytes) return;
    (void)fakton::crypto::base64_encode(std::span<const std::uint8_t>(*bytes));
}
