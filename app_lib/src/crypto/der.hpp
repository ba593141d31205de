#pragma once

// A small DER reader for the certificate and key structures this program reads itself. Its
// messages name tags and lengths only, never content, which may be key material.

#include <cstdint>
#include <span>
#include <string_view>

#include "util/error.hpp"

namespace fakton::crypto {

using DerBytes = std::span<const std::uint8_t>;

// One element: its tag, its content, and what follows it.
struct Tlv {
    std::uint8_t tag = 0;
    DerBytes content;
    DerBytes rest;
};

// A single-byte tag and a definite length (short form, or 0x81..0x84 with 1 to 4 bytes).
util::Result<Tlv> read_tlv(DerBytes bytes);
// read_tlv with a required tag; another gives "Oczekiwano {what}, otrzymano 0x{tag:02X}".
util::Result<Tlv> expect_tag(DerBytes bytes, std::uint8_t tag, std::string_view what);
// Tag 0x30, "Oczekiwano SEQUENCE (0x30), otrzymano 0x..".
util::Result<Tlv> expect_sequence(DerBytes bytes);
// Tag 0x06, "Oczekiwano OID (0x06), otrzymano 0x..".
util::Result<Tlv> expect_oid(DerBytes bytes);

}  // namespace fakton::crypto
