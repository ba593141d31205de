#pragma once

// The enveloped XAdES signature (ETSI XAdES 1.3.2) of the KSeF AuthTokenRequest, assembled
// from fixed text templates whose digested and signed parts are already in their canonical
// (inclusive C14N 1.0) form, so no XML tree is ever canonicalised here.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/rsa.hpp"
#include "util/error.hpp"

namespace fakton::crypto {

// The default namespace of the AuthTokenRequest 2.0 document; the signed texts repeat it.
inline constexpr std::string_view kAuthTokenRequestNamespace = "http://ksef.mf.gov.pl/auth/token/2.0";

// Escapes text content the way Canonical XML writes it: "&" → "&amp;", "<" → "&lt;",
// ">" → "&gt;", CR → "&#xD;"; quotes stay as they are. A value written so is its own
// canonical form, which the digests of the signature rely on; the unsigned request's values
// must go through it too.
std::string xml_escape(std::string_view text);

// The document with a ds:Signature inserted before its last "</" (the root's end tag), signed
// with `key` and naming `certificate_der` (digest, issuer and serial). The document must be
// one line in canonical form after its XML declaration, its root declaring only the
// AuthTokenRequest namespace. Errors: "Failed to parse certificate for issuer/serial: {}",
// "XML document has no closing root element tag", or "XAdES signing error: {}" should the
// key refuse to sign.
util::Result<std::string> sign_xades_enveloped(std::string_view xml, const SigningKey& key,
                                               std::span<const std::uint8_t> certificate_der);
// The same with a given signing time (tests; the plain form uses the current time).
util::Result<std::string> sign_xades_enveloped_at(std::string_view xml, const SigningKey& key,
                                                  std::span<const std::uint8_t> certificate_der,
                                                  std::chrono::sys_seconds signing_time);

}  // namespace fakton::crypto
