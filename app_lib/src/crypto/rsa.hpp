#pragma once

// Signatures with the company's offline certificate key. Plain functions without state, safe
// from any thread; nothing here logs.

#include <cstdint>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace fakton::crypto {

// Signs `message` with a PKCS#8 (unencrypted PrivateKeyInfo, DER) private key, as the
// certificate verification link needs it.
// - RSA: RSASSA-PSS with SHA-256, MGF1-SHA-256 and a random 32-byte salt; k bytes, different
//   on every call.
// - otherwise ECDSA on P-256 over SHA-256 with the deterministic nonce of RFC 6979
//   (HMAC-SHA-256); 64 bytes, r then s, each big-endian; the same for the same input.
// RSA is tried first and a valid RSA key is never tried as P-256. A key that is neither
// gives one Polish sentence naming both failures.
Result<std::vector<std::uint8_t>> cert_qr_sign(std::span<const std::uint8_t> private_key_der,
                                               std::span<const std::uint8_t> message);

}  // namespace fakton::crypto
