/*
 * Splits DER bytes into one element at a time without copying: content and rest are views into the
 * input, which must outlive them. Reading on from content goes down a level, reading on from rest
 * goes to the next sibling. The tag checks sit on top of read_tlv and pass its errors on
 * unchanged.
 */
#include "crypto/der.hpp"

#include <spdlog/fmt/fmt.h>
#include <string>

namespace fakton::crypto {

util::Result<Tlv> read_tlv(DerBytes bytes) {
    if (bytes.empty()) return std::unexpected(std::string("Nieoczekiwany koniec danych DER"));
    if (bytes.size() == 1) return std::unexpected(std::string("Brak pola długości DER"));
    std::size_t length = bytes[1];
    std::size_t header = 2;
    if ((bytes[1] & 0x80) != 0) {
        const std::size_t count = bytes[1] & 0x7F;
        if (count < 1 || count > 4 || bytes.size() < count + 2)
            return std::unexpected(std::string("Nieprawidłowa długość DER"));
        length = 0;
        // Long form, big-endian: 82 01 0A gives count 2, length 1 * 256 + 10 = 266 and header 4.
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[2 + i];
        header = count + 2;
    }
    // header is at most the size by now, so the subtraction cannot wrap.
    if (length > bytes.size() - header)
        return std::unexpected(std::string("Dane DER krótsze niż zadeklarowana długość"));
    return Tlv{.tag = bytes[0], .content = bytes.subspan(header, length), .rest = bytes.subspan(header + length)};
}

util::Result<Tlv> expect_tag(DerBytes bytes, std::uint8_t tag, std::string_view what) {
    auto tlv = read_tlv(bytes);
    if (tlv && tlv->tag != tag) return std::unexpected(fmt::format("Oczekiwano {}, otrzymano 0x{:02X}", what, tlv->tag));
    return tlv;
}

util::Result<Tlv> expect_sequence(DerBytes bytes) { return expect_tag(bytes, 0x30, "SEQUENCE (0x30)"); }

util::Result<Tlv> expect_oid(DerBytes bytes) { return expect_tag(bytes, 0x06, "OID (0x06)"); }

}  // namespace fakton::crypto
