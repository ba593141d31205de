#pragma once

// RSA and P-256 operations: wrapping keys and tokens for the Ministry's public key, and
// signatures with a company's certificate key. Plain functions, safe from any thread (the OAEP
// side keeps the last public key's OpenSSL object between calls); only parse_signing_key logs.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept out of this header

namespace fakton::crypto {

// An RSA public key: modulus n and public exponent e, big-endian unsigned bytes.
struct RsaPublicKey {
    std::vector<std::uint8_t> modulus;
    std::vector<std::uint8_t> exponent;
};

// RSAES-OAEP with SHA-256, MGF1-SHA-256 and an empty label, under a fresh random seed (two
// calls never give the same bytes). The result is exactly k bytes, k being the modulus length.
// Refuses a key whose modulus is even or not above e, or whose e is even or outside [3, 2^33),
// and a message longer than k - 66 bytes (190 for 2048 bits). Errors read
// "RSA-OAEP encryption error: ...".
util::Result<std::vector<std::uint8_t>> rsa_encrypt_oaep(const RsaPublicKey& key,
                                                         std::span<const std::uint8_t> message);

// The KSeF token for token authentication: Base64 (standard, padded) of the OAEP encryption
// of "{token}|{timestamp_ms}". The OAEP error comes back unchanged.
util::Result<std::string> encrypt_ksef_token(const RsaPublicKey& key, std::string_view token,
                                             std::uint64_t timestamp_ms);

// A session (AES) key wrapped for KSeF: Base64 (standard, padded) of its OAEP encryption;
// 344 characters under a 2048-bit key. The OAEP error comes back unchanged.
util::Result<std::string> encrypt_aes_key(const RsaPublicKey& key, std::span<const std::uint8_t> symmetric_key);

// Signs `message` with a PKCS#8 (unencrypted PrivateKeyInfo, DER) private key, as the
// certificate verification link needs it.
// - RSA: RSASSA-PSS with SHA-256, MGF1-SHA-256 and a random 32-byte salt; k bytes, different
//   on every call.
// - otherwise ECDSA on P-256 over SHA-256 with the deterministic nonce of RFC 6979
//   (HMAC-SHA-256); 64 bytes, r then s, each big-endian; the same for the same input.
// RSA is tried first and a valid RSA key is never tried as P-256. A key that is neither
// gives one Polish sentence naming both failures.
util::Result<std::vector<std::uint8_t>> cert_qr_sign(std::span<const std::uint8_t> private_key_der,
                                                     std::span<const std::uint8_t> message);

// The private key of a KSeF authentication certificate, RSA or ECDSA P-256. Cheap to copy
// (the key is shared); OpenSSL wipes the key material when the last copy goes.
class SigningKey {
public:
    enum class Kind { Rsa, P256 };

    [[nodiscard]] Kind kind() const { return kind_; }
    // RSA: RSASSA-PKCS1-v1_5 with SHA-256, k bytes. P-256: ECDSA over SHA-256 with the RFC 6979
    // nonce, 64 bytes r‖s (the form XML signatures carry), the same for the same input.
    [[nodiscard]] util::Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const;

private:
    friend util::Result<SigningKey> parse_signing_key(std::span<const std::uint8_t> der);
    SigningKey(Kind kind, std::shared_ptr<evp_pkey_st> key) : kind_(kind), key_(std::move(key)) {}

    Kind kind_;
    std::shared_ptr<evp_pkey_st> key_;
};

// Reads an unencrypted PKCS#8 key, RSA first, then ECDSA P-256. When both fail it logs the
// two reasons and returns "Nie udało się odczytać klucza prywatnego. RSA: {}, ECDSA P-256: {}".
// The reasons name the structure or algorithm, never key bytes.
util::Result<SigningKey> parse_signing_key(std::span<const std::uint8_t> der);

}  // namespace fakton::crypto
