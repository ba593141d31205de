// A DER certificate: the program's own reader (stored facts, the signature's issuer and
// serial) and the Ministry key reader.
#include "fuzz.hpp"

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/certificate.hpp"
#include "crypto/keys.hpp"

void fuzz_one(std::string_view input) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    (void)fakton::crypto::parse_certificate_metadata(bytes);
    (void)fakton::crypto::certificate_issuer_serial(bytes);
    (void)fakton::crypto::parse_mf_certificate(bytes);
}
