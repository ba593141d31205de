#pragma once

// Password-protected PKCS#8 private keys (EncryptedPrivateKeyInfo, DER) of the one scheme KSeF
// certificates come with: PBES2 with PBKDF2-HMAC-SHA256 and AES-256-CBC. Any other shape is
// refused with a Polish sentence naming the part that is not accepted.

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/secret_bytes.hpp"
#include "util/error.hpp"

namespace fakton::crypto {

// Iteration counts above this are refused before any work: a key file could otherwise keep
// the thread busy for hours.
inline constexpr std::uint32_t kMaxPbkdf2Iterations = 10'000'000;

// The decrypted DER of the PKCS#8 PrivateKeyInfo, wiped when dropped. A wrong password shows
// as "Nieprawidłowe hasło do klucza prywatnego" (the padding check); in the rare case the
// padding still fits, the caller's reading of the key fails instead.
util::Result<SecretBytes> decrypt_pbes2_key(std::span<const std::uint8_t> der, std::string_view password);

}  // namespace fakton::crypto
