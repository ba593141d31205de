#pragma once

// The Ministry of Finance's public keys, as KSeF publishes them in certificates.

#include <cstdint>
#include <span>

#include "crypto/rsa.hpp"
#include "util/error.hpp"

namespace fakton::crypto {

// The RSA public key of a DER X.509 certificate. Nothing else is checked (validity, issuer,
// usage: the caller picks the certificate). Errors: "Failed to parse X.509 DER: {}",
// "Failed to encode SPKI to DER: {}", "Failed to parse RSA public key from SPKI: {}" (also
// for a key that is not RSA).
util::Result<RsaPublicKey> parse_mf_certificate(std::span<const std::uint8_t> der);

}  // namespace fakton::crypto
