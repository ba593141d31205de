#pragma once

// Keys and image readers shared by the QR tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakton::test::pdf_qr {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view hex);
std::string to_hex(const Bytes& bytes);
Bytes bytes_of(std::string_view text);

// PKCS#8 DER of a P-256 key with the given 32-byte private scalar (no public key inside).
Bytes p256_pkcs8(const Bytes& scalar);
// PKCS#8 DER of an Ed25519 key.
Bytes ed25519_pkcs8();
// A fresh key of the algorithm ("RSA" with its bit count, or an EC curve name) as PKCS#8 DER.
Bytes generated_rsa_pkcs8(unsigned bits);
Bytes generated_ec_pkcs8(const char* curve);

// Whether `signature` is a valid RSASSA-PSS (SHA-256, MGF1-SHA-256, salt 32) signature of
// `message` under the public half of the PKCS#8 key.
bool rsa_pss_verifies(const Bytes& pkcs8, const Bytes& message, const Bytes& signature);
// Whether `signature` (r‖s, 32 bytes each) is a valid ECDSA-SHA-256 signature.
bool p256_verifies(const Bytes& pkcs8, const Bytes& message, const Bytes& signature);
// The uncompressed public point of a P-256 PKCS#8 key, as hex of x then y.
std::string p256_public_hex(const Bytes& pkcs8);

struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int colour_type = 0;
};
// The IHDR of a PNG, or none when the bytes are no PNG.
std::optional<PngHeader> png_header(const Bytes& png);
// The grey value (0..255) of each pixel, row by row; none when the PNG cannot be read.
std::optional<std::vector<std::uint8_t>> png_grey_pixels(const Bytes& png, std::uint32_t& width, std::uint32_t& height);

// Sets (or, with a null value, unsets) an environment variable while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// What zbarimg reads from the image, byte for byte; none when it finds no code.
std::optional<std::string> decode_qr(const Bytes& png);

}  // namespace fakton::test::pdf_qr
