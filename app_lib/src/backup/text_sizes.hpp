#pragma once

// The length of every text value of a JSON text, checked on the text before it is parsed, so
// a backup member cannot make the reader build values beyond what a field can hold.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace fakton::backup {

struct ValueLimits {
    std::size_t text = std::size_t{64} * 1024;     // bytes of one text value
    std::size_t document = std::size_t{16} << 20;  // bytes of a stored FA(3) or UPO document
};

// A string value longer than its limit: its key (the first 64 bytes), its bytes as written
// and the limit.
struct TextTooLong {
    std::string key;
    std::size_t size = 0;
    std::size_t limit = 0;
    [[nodiscard]] bool document() const { return key == "xml_content" || key == "upo_xml"; }
};
std::optional<TextTooLong> find_text_too_long(std::string_view text, const ValueLimits& limits = {});

// The first string value of the JSON text longer than its limit: "pole \"{key}\" ma {} bajtów,
// a może mieć najwyżej {}" (bytes as written, escapes included).
util::Result<void> check_text_sizes(std::string_view text, const ValueLimits& limits = {});

}  // namespace fakton::backup
