#pragma once

// One iconv wrapper for every text conversion between code pages: decoding bodies of outside
// peers into UTF-8 and encoding files for banking software out of UTF-8.

#include <string>
#include <string_view>

namespace fakton::util {

// Decodes `bytes` from the iconv encoding `from` into UTF-8. A byte that does not decode becomes
// U+FFFD and decoding goes on after it; an encoding iconv does not know is read as UTF-8.
std::string decode_to_utf8(std::string_view bytes, const char* from);

// Encodes UTF-8 `text` into the iconv encoding `to`. A character the target cannot hold is written
// as an HTML decimal character reference ("&#" code ";"), which every code page holds; a byte
// that is not UTF-8 is dropped. An encoding iconv does not know leaves the text as it is.
std::string encode_from_utf8(std::string_view text, const char* to);

}  // namespace fakton::util
