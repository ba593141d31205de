#pragma once

// AES-256-CBC with PKCS#7 padding, the random keys and IVs it takes, and SHA-256. Plain
// functions without state, safe from any thread; nothing here logs.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace fakton::crypto {

using AesKey = std::array<std::uint8_t, 32>;
using AesIv = std::array<std::uint8_t, 16>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// From the operating system's secure generator.
AesKey generate_aes_key();
AesIv generate_iv();

// Always adds padding: the result is (size / 16 + 1) * 16 bytes.
std::vector<std::uint8_t> aes_encrypt(const AesKey& key, const AesIv& iv, std::span<const std::uint8_t> plaintext);

// An empty input, one that is not whole blocks, or bad padding after decryption (the usual
// outcome of a wrong key or IV) gives "AES decrypt error: Unpad Error".
util::Result<std::vector<std::uint8_t>> aes_decrypt(const AesKey& key, const AesIv& iv,
                                                    std::span<const std::uint8_t> ciphertext);

Sha256Digest sha256_hash(std::span<const std::uint8_t> bytes);
// The digest in standard Base64 with padding.
std::string sha256_base64(std::span<const std::uint8_t> bytes);
// The digest of the text's bytes as 64 lowercase hex characters.
std::string sha256_hex(std::string_view text);

}  // namespace fakton::crypto
