#pragma once

// The facts of an X.509 certificate that are stored beside it and that the XML signature
// names. Read with the program's own DER reader; nothing is verified (signature, dates, usage).

#include <cstdint>
#include <span>
#include <string>

#include "util/error.hpp"

namespace fakton::crypto {

struct CertificateMetadata {
    std::string serial_number;  // the serial's DER content bytes as "01:A2" (a leading 00 kept)
    std::string subject;        // RFC 4514, last RDN first; non-ASCII letters as they are
    std::string issuer;
    std::string valid_from;  // notBefore, UTC, "2025-01-31T23:59:09Z"
    std::string valid_to;    // notAfter, same form
};

// Errors: "Failed to parse X.509 DER: {}" with the reader's reason.
util::Result<CertificateMetadata> parse_certificate_metadata(std::span<const std::uint8_t> der);

// The issuer name (RFC 4514, as in the metadata) and the serial number in decimal ("0" for an
// empty or zero serial), as the XML signature names the certificate. The error is the
// reader's reason alone.
struct IssuerSerial {
    std::string issuer;
    std::string serial_decimal;
};
util::Result<IssuerSerial> certificate_issuer_serial(std::span<const std::uint8_t> der);

}  // namespace fakton::crypto
