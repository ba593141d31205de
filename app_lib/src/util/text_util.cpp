/*
 * Reads UTF-8 for trimming, counting, validating, escaping and compacting text, and checks,
 * compares or joins plain strings. decode_at supplies the characters; where it returns 0, trim
 * stops, while first_chars and compact_upper step over one byte. ascii_json instead has its input
 * repaired by to_valid_utf8 before it decodes. No state is kept between calls, and the functions
 * that return a string_view return a part of the caller's text, which must outlive the result.
 */
#include "util/text_util.hpp"

#include <cstdint>
#include <cstring>

namespace fakton::util::text_util {

bool is_white_space(char32_t c) {
    // U+200B, the zero width space, lies just past the U+2000 to U+200A range and so does not
    // count as white space.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// `pos` must be below the size, since the first byte is read unchecked. `out` is written only on
// success, so callers look at the length first.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
        out = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (pos + len > s.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if (!is_continuation(b)) return 0;
        // Each following byte adds six bits. For E2 82 AC the value goes from 0x02 to 0x82 to
        // 0x20AC, the euro sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    out = cp;
    return len;
}

bool is_valid_utf8(std::string_view text) {
    // The rules of to_valid_utf8, without building the text: a check of many megabytes
    // allocates nothing.
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t needed = 0;
        // These bounds are narrowed for the second byte only and widened again after it. That is
        // enough to refuse overlong forms (after E0 or F0), surrogates (after ED) and values above
        // U+10FFFF (after F4).
        unsigned char lower = 0x80, upper = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            needed = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            if (b == 0xE0) lower = 0xA0;
            if (b == 0xED) upper = 0x9F;
            needed = 2;
        } else if (b >= 0xF0 && b <= 0xF4) {
            if (b == 0xF0) lower = 0x90;
            if (b == 0xF4) upper = 0x8F;
            needed = 3;
        } else {
            return false;
        }
        // Cannot wrap, because i is below n here. It also keeps the loop below from reading past
        // the end of a cut sequence.
        if (n - i - 1 < needed) return false;
        for (std::size_t k = 1; k <= needed; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if (c < lower || c > upper) return false;
            lower = 0x80;
            upper = 0xBF;
        }
        i += needed + 1;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;   // first byte of the sequence being read
    std::size_t needed = 0;  // continuation bytes still to come
    unsigned char lower = 0x80, upper = 0xBF;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (needed == 0) {
            start = i;
            if (b < 0x80) {
                out += static_cast<char>(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if (b == 0xE0) lower = 0xA0;  // overlong
                if (b == 0xED) upper = 0x9F;  // surrogates
                needed = 2;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0) lower = 0x90;  // overlong
                if (b == 0xF4) upper = 0x8F;  // above U+10FFFF
                needed = 3;
            } else {
                out += replacement;
            }
            continue;
        }
        if (b < lower || b > upper) {
            // The sequence so far is one ill-formed part; this byte starts afresh.
            out += replacement;
            needed = 0;
            lower = 0x80;
            upper = 0xBF;
            // Undoes the loop's increment so that this byte is read again as a possible first
            // byte. E2 82 followed by "A" thus gives one U+FFFD and then the "A". i is at least 1
            // here, since a lead byte came before.
            --i;
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        // A sequence is copied only once its last byte has been accepted, so nothing has to be
        // taken back from `out` when one breaks off.
        if (--needed == 0) out.append(text.substr(start, i + 1 - start));
    }
    // The text ended in the middle of a sequence, which counts as one ill-formed part.
    if (needed != 0) out += replacement;
    return out;
}

namespace {

// Where the first byte beyond ASCII is, eight bytes at a time; `text.size()` when there is none.
std::size_t first_non_ascii(std::string_view text, std::size_t from) {
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    std::size_t i = from;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        // memcpy reads the word at any alignment. Byte order does not matter, because the test
        // only asks whether some byte has its high bit set; the loop after this one finds which.
        std::memcpy(&word, text.data() + i, sizeof word);
        if ((word & high_bits) != 0) break;
    }
    for (; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return i;
    return text.size();
}

void append_escape(std::string& out, unsigned unit) {
    static constexpr char hex[] = "0123456789abcdef";
    const char escape[6] = {'\\', 'u', hex[(unit >> 12) & 0xF], hex[(unit >> 8) & 0xF], hex[(unit >> 4) & 0xF],
                            hex[unit & 0xF]};
    out.append(escape, sizeof escape);
}

}  // namespace

std::string ascii_json(std::string text) {
    std::size_t next = first_non_ascii(text, 0);
    if (next == text.size()) return text;
    if (!is_valid_utf8(text)) {
        text = to_valid_utf8(text);
        // The repair can change lengths and positions, so the earlier offset no longer holds. The
        // view `in` is likewise made only after `text` has its final content.
        next = first_non_ascii(text, 0);
    }
    const std::string_view in = text;
    std::string out;
    out.reserve(in.size() + in.size() / 32);
    std::size_t copied = 0;
    while (next < in.size()) {
        out.append(in.substr(copied, next - copied));
        char32_t cp = 0;
        // The loop depends on a length above zero: with 0 it would find the same byte again and
        // never end. Any change to what is_valid_utf8 accepts must keep to what decode_at can
        // read.
        const std::size_t length = decode_at(in, next, cp);  // well-formed: checked above
        if (cp > 0xFFFF) {
            const char32_t rest = cp - 0x10000;
            append_escape(out, 0xD800 + static_cast<unsigned>(rest >> 10));
            append_escape(out, 0xDC00 + static_cast<unsigned>(rest & 0x3FF));
        } else {
            append_escape(out, static_cast<unsigned>(cp));
        }
        copied = next + length;
        next = first_non_ascii(in, copied);
    }
    out.append(in.substr(copied));
    return out;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        if (!is_continuation(static_cast<unsigned char>(c))) ++n;
    return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t end = 0;
    for (std::size_t taken = 0; end < text.size() && taken < n; ++taken) {
        char32_t code = 0;
        const std::size_t length = decode_at(text, end, code);
        // A length of 0 still moves on by one byte, so malformed text cannot hold the loop in
        // place.
        end += length == 0 ? 1 : length;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp = 0;
        const std::size_t len = decode_at(text, begin, cp);
        if (len == 0 || !is_white_space(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes to the likely start of the last character, as UTF-8
        // cannot be decoded backwards.
        std::size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
        char32_t cp = 0;
        const std::size_t len = decode_at(text, start, cp);
        // The decoded character must reach exactly to `end`. A stray continuation byte after a
        // space fails this and stays, together with the space before it.
        if (len != end - start || !is_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string to_upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string compact_upper(std::string_view text, bool drop_hyphens) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        const std::size_t length = decode_at(text, i, code);
        if (length == 0) {
            out += text[i++];  // not UTF-8: kept, so the text never makes a valid number
            continue;
        }
        // Only the ASCII hyphen is dropped. A typographic dash stays in the text and makes a later
        // digits-only test fail.
        if (!is_white_space(code) && !(drop_hyphens && code == U'-')) {
            for (std::size_t k = 0; k < length; ++k) {
                const char c = text[i + k];
                // Working byte by byte is enough: the bytes of a multi-byte character are all 0x80
                // or above and cannot be taken for a letter from a to z.
                out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
            }
        }
        i += length;
    }
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return pos == text.size();
    return !is_continuation(static_cast<unsigned char>(text[pos]));
}

// Tests the shape alone, not the NIP's checksum: "1234563218-00001" passes, while
// "1004563218-00001" fails for its "00" in second and third place.
bool is_valid_idwew(std::string_view t) {
    if (t.size() != 16 || t[10] != '-') return false;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (t[0] < '1' || t[0] > '9') return false;
    for (std::size_t i = 1; i < 16; ++i) {
        if (i != 10 && !digit(t[i])) return false;
    }
    return !(t[1] == '0' && t[2] == '0');
}

// An empty list gives an empty string, and a single item comes back without a separator.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

}  // namespace fakton::util::text_util
