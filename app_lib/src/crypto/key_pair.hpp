#pragma once

// A certificate and its password-protected private key as the user hands them over in PEM:
// read, decrypted and checked to be one key pair before anything keeps them.

#include <cstdint>
#include <string_view>
#include <vector>

#include "crypto/secret_bytes.hpp"
#include "util/error.hpp"

namespace fakton::crypto {

struct CertificateKeyPair {
    std::vector<std::uint8_t> certificate_der;
    SecretBytes private_key_der;  // PKCS#8 PrivateKeyInfo
};

// Errors, each a Polish sentence: the certificate PEM unreadable or not encodable, the key
// PEM unreadable, the decryption's own text (wrong password, not PBES2), the decrypted key
// unreadable, key and certificate of different algorithms, or of different key pairs.
util::Result<CertificateKeyPair> read_certificate_key_pair(std::string_view certificate_pem, std::string_view key_pem,
                                                           std::string_view password);

}  // namespace fakton::crypto
