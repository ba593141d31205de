/*
 * Reads the serial number, issuer, subject and validity times out of a DER certificate and writes
 * them as text. read_certificate walks the structure once and keeps the raw pieces; rfc4514 turns
 * a name into a string, and format_time, hex and decimal handle the rest. Both public functions
 * start from read_certificate and stop at the first piece that fails. An attribute value that
 * cannot be read as text is not a failure: it is written as hex.
 */
#include "crypto/certificate.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/der.hpp"
#include "util/text_util.hpp"

namespace fakton::crypto {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The pieces as they stand in the certificate, not yet decoded. The times keep their tag because
// format_time needs it to tell the two time forms apart.
struct RawCertificate {
    DerBytes serial;
    DerBytes issuer;  // content of the Name SEQUENCE
    DerBytes subject;
    Tlv not_before;
    Tlv not_after;
};

// Each element is read from the rest of the one before, so the order of the steps follows the
// order of the fields in the certificate and cannot be changed. Reading ends at the subject; the
// public key, extensions and signature are not looked at.
util::Result<RawCertificate> read_certificate(DerBytes der) {
    auto outer = expect_sequence(der);
    if (!outer) return std::unexpected(outer.error());
    auto tbs = expect_sequence(outer->content);
    if (!tbs) return std::unexpected(tbs.error());
    DerBytes cursor = tbs->content;
    auto first = read_tlv(cursor);
    if (!first) return std::unexpected(first.error());
    // The version may be absent. Without its tag the cursor stays put, and the element just read
    // is read again as the serial number.
    if (first->tag == 0xA0) cursor = first->rest;  // explicit version
    auto serial = expect_tag(cursor, 0x02, "INTEGER (serialNumber)");
    if (!serial) return std::unexpected(serial.error());
    auto algorithm = expect_sequence(serial->rest);
    if (!algorithm) return std::unexpected(algorithm.error());
    auto issuer = expect_sequence(algorithm->rest);
    if (!issuer) return std::unexpected(issuer.error());
    auto validity = expect_sequence(issuer->rest);
    if (!validity) return std::unexpected(validity.error());
    auto not_before = read_tlv(validity->content);
    if (!not_before) return std::unexpected(not_before.error());
    auto not_after = read_tlv(not_before->rest);
    if (!not_after) return std::unexpected(not_after.error());
    auto subject = expect_sequence(validity->rest);
    if (!subject) return std::unexpected(subject.error());
    return RawCertificate{.serial = serial->content,
                          .issuer = issuer->content,
                          .subject = subject->content,
                          .not_before = *not_before,
                          .not_after = *not_after};
}

// UTCTime "YYMMDDHHMMSSZ" (years 50..99 are 19xx) or GeneralizedTime "YYYYMMDDHHMMSSZ".
util::Result<std::string> format_time(const Tlv& time) {
    std::string_view text(reinterpret_cast<const char*>(time.content.data()), time.content.size());
    std::string year;
    // The length checks keep the slices below in range: both forms leave 11 characters,
    // MMDDHHMMSSZ, once the year is taken off.
    if (time.tag == 0x17 && text.size() == 13) {
        // A first character that is no digit still passes here and is refused by the digit check
        // below.
        year = (text[0] >= '5' ? "19" : "20") + std::string(text.substr(0, 2));
        text.remove_prefix(2);
    } else if (time.tag == 0x18 && text.size() == 15) {
        year = std::string(text.substr(0, 4));
        text.remove_prefix(4);
    } else {
        return std::unexpected(fmt::format("Nieobsługiwany format czasu (tag 0x{:02X}, długość {})", time.tag,
                                           time.content.size()));
    }
    const bool digits = std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                        std::all_of(text.begin(), text.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || text.back() != 'Z')
        return std::unexpected(fmt::format("Nieobsługiwany format czasu (tag 0x{:02X})", time.tag));
    return fmt::format("{}-{}-{}T{}:{}:{}Z", year, text.substr(0, 2), text.substr(2, 2), text.substr(4, 2),
                       text.substr(6, 2), text.substr(8, 2));
}

std::string hex(DerBytes bytes, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += separator;
        out.push_back(kHexDigits[bytes[i] >> 4]);
        out.push_back(kHexDigits[bytes[i] & 15]);
    }
    return out;
}

// The unsigned big-endian number in decimal. Division by 10^9 on 32-bit limbs gives nine
// digits a pass: the work grows with the square of the length, and a serial of a few
// kilobytes taken digit by digit kept the thread busy for minutes.
std::string decimal(DerBytes bytes) {
    constexpr std::uint32_t kChunk = 1'000'000'000;
    std::vector<std::uint32_t> limbs((bytes.size() + 3) / 4, 0);  // most significant first
    // The missing bytes are made up at the front: 01 02 03 04 05 has a pad of 3 and fills the
    // limbs 0x00000001 and 0x02030405.
    const std::size_t pad = limbs.size() * 4 - bytes.size();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::size_t at = i + pad;
        limbs[at / 4] |= std::uint32_t{bytes[i]} << (8 * (3 - at % 4));
    }
    std::vector<std::uint32_t> chunks;  // base 10^9, least significant first
    // Each pass divides the whole number by 10^9 and keeps the remainder as the next chunk. Limbs
    // at the front that have become zero are skipped from then on, and the loop ends when no other
    // limb is left.
    for (std::size_t first = 0;;) {
        while (first < limbs.size() && limbs[first] == 0) ++first;
        if (first == limbs.size()) break;
        std::uint64_t remainder = 0;
        for (std::size_t i = first; i < limbs.size(); ++i) {
            // The remainder is below 10^9, so the combined value fits 64 bits and the quotient
            // fits a 32-bit limb.
            const std::uint64_t value = (remainder << 32) | limbs[i];
            limbs[i] = static_cast<std::uint32_t>(value / kChunk);
            remainder = value % kChunk;
        }
        chunks.push_back(static_cast<std::uint32_t>(remainder));
    }
    // Empty input and input made only of zero bytes both end here.
    if (chunks.empty()) return "0";
    std::string digits = std::to_string(chunks.back());
    // Every chunk after the leading one needs its zeros: 5000000007 is split into 7 and 5 and must
    // come out as 5 followed by 000000007.
    for (auto it = chunks.rbegin() + 1; it != chunks.rend(); ++it) digits += fmt::format("{:09}", *it);
    return digits;
}

// Collects seven bits from each byte until one without the high bit ends the number. Empty content
// gives an empty string.
std::string dotted_oid(DerBytes content) {
    std::string out;
    std::uint64_t value = 0;
    bool first = true;
    for (std::uint8_t b : content) {
        value = (value << 7) | (b & 0x7F);
        if ((b & 0x80) != 0) continue;
        if (first) {
            // The first number packs two parts as 40 * first + second, where first is at most 2:
            // 85 gives 2.5, so the bytes 55 04 03 read 2.5.4.3.
            const std::uint64_t head = value < 40 ? 0 : value < 80 ? 1 : 2;
            out = std::to_string(head) + "." + std::to_string(value - head * 40);
            first = false;
        } else {
            out += "." + std::to_string(value);
        }
        value = 0;
    }
    return out;
}

// The short names of RFC 4514, section 3.
std::string_view short_name(std::string_view dotted) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kNames{{
        {"2.5.4.3", "CN"},
        {"2.5.4.7", "L"},
        {"2.5.4.8", "ST"},
        {"2.5.4.10", "O"},
        {"2.5.4.11", "OU"},
        {"2.5.4.6", "C"},
        {"2.5.4.9", "STREET"},
        {"0.9.2342.19200300.100.1.25", "DC"},
        {"0.9.2342.19200300.100.1.1", "UID"},
    }};
    for (const auto& [oid, name] : kNames)
        if (oid == dotted) return name;
    return {};
}

// Does not check the code point; string_value passes nothing above 0x10FFFF and no surrogates.
// U+0142 takes the two-byte branch and becomes C5 82.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The value of a directory string as UTF-8; none for a type that is not text or bytes that
// do not decode.
std::optional<std::string> string_value(std::uint8_t tag, DerBytes content) {
    const std::string_view raw(reinterpret_cast<const char*>(content.data()), content.size());
    switch (tag) {
        case 0x0C: {  // UTF8String
            // The decoded characters are dropped: the walk is there only to refuse bytes that do
            // not decode, and the content is returned unchanged.
            for (std::size_t i = 0; i < raw.size();) {
                char32_t c = 0;
                const std::size_t length = util::text_util::decode_at(raw, i, c);
                if (length == 0) return std::nullopt;
                i += length;
            }
            return std::string(raw);
        }
        case 0x12:  // NumericString
        case 0x13:  // PrintableString
        case 0x16:  // IA5String
        case 0x1A:  // VisibleString
            // These types are limited to ASCII, so a byte with the high bit set does not fit the
            // tag.
            if (std::any_of(raw.begin(), raw.end(), [](char c) { return (c & 0x80) != 0; })) return std::nullopt;
            return std::string(raw);
        case 0x14: {  // TeletexString, read as Latin-1 as most issuers mean it
            std::string out;
            // Latin-1 codes equal Unicode code points. The unsigned loop variable matters, as a
            // negative char would turn into a huge char32_t.
            for (unsigned char c : raw) append_utf8(out, c);
            return out;
        }
        case 0x1E: {  // BMPString, UTF-16 big-endian
            if (content.size() % 2 != 0) return std::nullopt;
            std::string out;
            for (std::size_t i = 0; i < content.size(); i += 2) {
                char32_t c = (char32_t{content[i]} << 8) | content[i + 1];
                // A high surrogate joins with the unit after it: D83D DE00 becomes U+1F600. One at
                // the very end, like a lone low one, falls to the next branch and is refused.
                if (c >= 0xD800 && c <= 0xDBFF && i + 3 < content.size()) {
                    const char32_t low = (char32_t{content[i + 2]} << 8) | content[i + 3];
                    if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                } else if (c >= 0xD800 && c <= 0xDFFF) {
                    return std::nullopt;
                }
                append_utf8(out, c);
            }
            return out;
        }
        case 0x1C: {  // UniversalString, UCS-4 big-endian
            if (content.size() % 4 != 0) return std::nullopt;
            std::string out;
            for (std::size_t i = 0; i < content.size(); i += 4) {
                const char32_t c = (char32_t{content[i]} << 24) | (char32_t{content[i + 1]} << 16) |
                                   (char32_t{content[i + 2]} << 8) | content[i + 3];
                if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
                append_utf8(out, c);
            }
            return out;
        }
        default:
            return std::nullopt;
    }
}

// RFC 4514 section 2.4: special characters, a leading "#" or space and a trailing space get a
// backslash, NUL becomes "\00"; everything else, Polish letters included, stays as it is.
std::string escape_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\0') {
            out += "\\00";
            continue;
        }
        // Comparing single bytes is enough for UTF-8, where the bytes of longer characters all
        // have the high bit set and match none of these.
        const bool special = std::string_view("\"+,;<>\\").find(c) != std::string_view::npos;
        const bool edge = (i == 0 && (c == '#' || c == ' ')) || (i + 1 == value.size() && c == ' ');
        if (special || edge) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Writes the sets of the name in reverse order, as RFC 4514 asks: C=PL, O=Firma, CN=Test in the
// certificate becomes "CN=Test,O=Firma,C=PL". Attributes that share a set keep their order and are
// joined by "+". An empty name gives an empty string.
util::Result<std::string> rfc4514(DerBytes name) {
    std::vector<std::string> rdns;
    for (DerBytes cursor = name; !cursor.empty();) {
        auto set = expect_tag(cursor, 0x31, "SET (0x31)");
        if (!set) return std::unexpected(set.error());
        cursor = set->rest;
        std::string rdn;
        for (DerBytes attributes = set->content; !attributes.empty();) {
            auto attribute = expect_sequence(attributes);
            if (!attribute) return std::unexpected(attribute.error());
            attributes = attribute->rest;
            auto type = expect_oid(attribute->content);
            if (!type) return std::unexpected(type.error());
            auto value = read_tlv(type->rest);
            if (!value) return std::unexpected(value.error());
            const std::string oid = dotted_oid(type->content);
            const std::string_view name_of_type = short_name(oid);
            const auto text = string_value(value->tag, value->content);
            if (!rdn.empty()) rdn += "+";
            // The readable form needs both. A known type whose value is not text also goes to the
            // hex form, under its dotted number.
            if (!name_of_type.empty() && text) {
                rdn += std::string(name_of_type) + "=" + escape_value(*text);
            } else {
                // The value with its own tag and length bytes, found by taking away what follows
                // it: 13 02 50 4C gives "#1302504C".
                const DerBytes whole = type->rest.first(type->rest.size() - value->rest.size());
                rdn += oid + "=#" + hex(whole, "");
            }
        }
        rdns.push_back(std::move(rdn));
    }
    std::string out;
    for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
        if (!out.empty()) out += ",";
        out += *it;
    }
    return out;
}

}  // namespace

// Every error leaves here with the same prefix; certificate_issuer_serial passes errors on without
// it.
util::Result<CertificateMetadata> parse_certificate_metadata(std::span<const std::uint8_t> der) {
    auto fail = [](const std::string& why) { return std::unexpected("Failed to parse X.509 DER: " + why); };
    auto raw = read_certificate(der);
    if (!raw) return fail(raw.error());
    auto subject = rfc4514(raw->subject);
    if (!subject) return fail(subject.error());
    auto issuer = rfc4514(raw->issuer);
    if (!issuer) return fail(issuer.error());
    auto from = format_time(raw->not_before);
    if (!from) return fail(from.error());
    auto to = format_time(raw->not_after);
    if (!to) return fail(to.error());
    // hex keeps a leading zero byte that decimal drops: 00 FF is "00:FF" here and "255" in
    // certificate_issuer_serial.
    return CertificateMetadata{.serial_number = hex(raw->serial, ":"),
                               .subject = std::move(*subject),
                               .issuer = std::move(*issuer),
                               .valid_from = std::move(*from),
                               .valid_to = std::move(*to)};
}

// Does not call format_time, so times in an unsupported form fail parse_certificate_metadata but
// not this function.
util::Result<IssuerSerial> certificate_issuer_serial(std::span<const std::uint8_t> der) {
    auto raw = read_certificate(der);
    if (!raw) return std::unexpected(raw.error());
    auto issuer = rfc4514(raw->issuer);
    if (!issuer) return std::unexpected(issuer.error());
    return IssuerSerial{.issuer = std::move(*issuer), .serial_decimal = decimal(raw->serial)};
}

}  // namespace fakton::crypto
