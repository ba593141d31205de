#pragma once

// The length of every text value of a JSON text, checked on the text before it is parsed, so
// a backup member cannot make the reader build values beyond what a field can hold.

#include <cstddef>
#include <string_view>

#include "util/error.hpp"

namespace fakton::backup {

struct ValueLimits {
    std::size_t text = std::size_t{64} * 1024;     // bytes of one text value
    std::size_t document = std::size_t{16} << 20;  // bytes of a stored FA(3) or UPO document
};

// The first string value of the JSON text longer than its limit: "pole \"{key}\" ma {} bajtów,
// a może mieć najwyżej {}" (bytes as written, escapes included).
util::Result<void> check_text_sizes(std::string_view text, const ValueLimits& limits = {});

}  // namespace fakton::backup
