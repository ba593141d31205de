#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Small text helpers shared by the code tables and the file-name patterns.
namespace fakton::util::text_util {

// Decodes the UTF-8 character that starts at `pos` into `out`; returns its length in bytes,
// or 0 when the bytes there are no well-formed sequence.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& out);

// The Unicode White_Space characters (tab to carriage return, space, U+0085, no-break spaces,
// the typographic spaces, line and paragraph separators, U+3000).
bool is_white_space(char32_t c);

// The number of UTF-8 characters (bytes that do not continue a sequence).
std::size_t char_count(std::string_view text);

// The first `n` characters of UTF-8 text (a malformed byte counts as one character).
std::string_view first_chars(std::string_view text, std::size_t n);

// Drops leading and trailing white space (ASCII and the Unicode White_Space characters,
// such as the no-break space). Invalid UTF-8 is left as it is.
std::string_view trim(std::string_view text);

// True when nothing but white space is left.
bool is_blank(std::string_view text);

// Upper-cases a to z only; every other byte (and so every multi-byte character) stays.
std::string to_upper_ascii(std::string_view text);

// Equal when they differ at most in the case of ASCII letters.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// `text` as well-formed UTF-8: each maximal ill-formed part (a stray byte, a cut sequence, an
// overlong form, a surrogate, anything above U+10FFFF, the old 5- and 6-byte forms) becomes
// one U+FFFD, as the WHATWG decoder does.
std::string to_valid_utf8(std::string_view text);

// Whether `text` is well-formed UTF-8, i.e. what to_valid_utf8 leaves as it is.
bool is_valid_utf8(std::string_view text);

// JSON text with every character beyond ASCII written as its \uXXXX escape (a pair of them
// above U+FFFF), so the text is ASCII only and reads back as the same values. Non-ASCII can
// stand only inside string values, where the escape means the same character; ill-formed
// bytes become U+FFFD as in to_valid_utf8. ASCII-only text comes back as it is.
std::string ascii_json(std::string text);

// Every white-space character dropped (and, when asked, every hyphen), ASCII letters
// upper-cased: the compact form of a typed number (NIP, account).
std::string compact_upper(std::string_view text, bool drop_hyphens);

// Whether `pos` falls on the first byte of a UTF-8 character or at the end of the text.
bool is_char_boundary(std::string_view text, std::size_t pos);

// A ten-digit NIP whose office prefix does not end in "00", a hyphen and five digits (IDWew).
bool is_valid_idwew(std::string_view text);

// The items with `separator` between each two.
std::string join(const std::vector<std::string>& items, std::string_view separator);

}  // namespace fakton::util::text_util
