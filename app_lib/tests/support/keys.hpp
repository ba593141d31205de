#pragma once

// Keys, certificates and signature checks for the tests of the cryptography and of every
// caller that signs or encrypts. Built with OpenSSL here, independently of the code under test.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fakton::test {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view hex);
std::string to_hex(const Bytes& bytes);
Bytes bytes_of(std::string_view text);

// PKCS#8 DER of a P-256 key with the given 32-byte private scalar (no public key inside).
Bytes p256_pkcs8(const Bytes& scalar);
// PKCS#8 DER of an Ed25519 key.
Bytes ed25519_pkcs8();
// A fresh key as PKCS#8 DER: RSA of the given size, or EC on the named curve ("P-256").
Bytes generated_rsa_pkcs8(unsigned bits);
Bytes generated_ec_pkcs8(const char* curve);

// Whether `signature` is a valid RSASSA-PSS (SHA-256, MGF1-SHA-256, salt 32) signature of
// `message` under the public half of the PKCS#8 key.
bool rsa_pss_verifies(const Bytes& pkcs8, const Bytes& message, const Bytes& signature);
// Whether `signature` is a valid RSASSA-PKCS1-v1_5 SHA-256 signature.
bool rsa_pkcs1_verifies(const Bytes& pkcs8, const Bytes& message, const Bytes& signature);
// Whether `signature` (r‖s, 32 bytes each) is a valid ECDSA-SHA-256 signature.
bool p256_verifies(const Bytes& pkcs8, const Bytes& message, const Bytes& signature);
// The uncompressed public point of a P-256 PKCS#8 key, as hex of x then y.
std::string p256_public_hex(const Bytes& pkcs8);

// One DER element: tag, definite length, content.
Bytes der(std::uint8_t tag, const Bytes& content);
Bytes der_oid(std::string_view dotted);

// One attribute of a distinguished name: type OID, string tag (0x0C UTF8String, 0x13
// PrintableString, …) and the value's bytes.
struct NameAttribute {
    std::string oid;
    std::uint8_t tag = 0x0C;
    std::string value;
};
// A Name: each inner list is one RDN (several attributes make a multi-valued one), in DER order.
Bytes der_name(const std::vector<std::vector<NameAttribute>>& rdns);

struct CertificateSpec {
    Bytes serial = {0x01, 0xA2};  // content bytes of the INTEGER, exactly as encoded
    Bytes issuer;                 // DER Name; empty: the subject
    Bytes subject;                // DER Name; empty: CN=Test
    Bytes not_before = der(0x17, bytes_of("250131235909Z"));  // whole Time element
    Bytes not_after = der(0x18, bytes_of("20350131235909Z"));
};
// An X.509 v3 certificate for the key's public half, signed with the key itself.
Bytes make_certificate(const Bytes& pkcs8, const CertificateSpec& spec = {});

// The key as a PEM file (PKCS#8, unencrypted) for the openssl command line.
void write_pkcs8_pem(const std::filesystem::path& path, const Bytes& pkcs8);

}  // namespace fakton::test
