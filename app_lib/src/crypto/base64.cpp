/*
 * Converts bytes to Base64 and back with OpenSSL's block functions. base64_decode refuses a bad
 * length, symbol or last symbol before OpenSSL gets the text, which lets the symbol errors name an
 * offset. to_url_safe only rewrites text that is already encoded.
 */
#include "crypto/base64.hpp"

#include <openssl/evp.h>

#include <array>

namespace fakton::crypto {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, built at compile time; -1 marks everything outside the alphabet,
// "=" included.
constexpr std::array<int, 256> kValues = [] {
    std::array<int, 256> t{};
    for (int& v : t) v = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    return t;
}();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // Four characters for each started group of three: 5 bytes give 8. EVP_EncodeBlock also writes
    // a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (bytes.empty()) return out;
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

util::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected("Invalid input length " + std::to_string(text.size()));
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t symbols = text.size() - padding;
    // An "=" before the trailing padding is caught here too, as its table value is -1.
    for (std::size_t i = 0; i < symbols; ++i) {
        if (kValues[static_cast<unsigned char>(text[i])] < 0)
            return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) +
                                   ", offset " + std::to_string(i) + ".");
    }
    if (padding > 0) {
        // The bits that the padding leaves unused must be zero, or two texts would decode alike.
        const int last = kValues[static_cast<unsigned char>(text[symbols - 1])];
        // One "=" leaves 2 spare bits, two leave 4: "QQ==" passes because Q is 16, while "QR=="
        // fails because R is 17.
        const int unused_mask = padding == 1 ? 0x03 : 0x0F;
        if ((last & unused_mask) != 0)
            return std::unexpected("Invalid last symbol " +
                                   std::to_string(static_cast<unsigned char>(text[symbols - 1])) + ", offset " +
                                   std::to_string(symbols - 1) + ".");
    }
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    if (text.empty()) return out;
    const int written =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (written < 0) return std::unexpected(std::string("Invalid input"));
    // EVP_DecodeBlock counts padding as zero bytes: "QQ==" reports 3, and less 2 leaves the one
    // real byte.
    out.resize(static_cast<std::size_t>(written) - padding);
    return out;
}

std::string to_url_safe(std::string_view standard) {
    std::string out(standard);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

}  // namespace fakton::crypto
