#pragma once

// The bound of a list's search text. A longer text is refused before it becomes a LIKE
// pattern: SQLite refuses patterns past its own limit with an English error, and a text of
// that length is no typed search but something pasted by mistake, which the user is told.

#include <cstddef>
#include <string_view>

#include "util/error.hpp"

namespace fakton::commands {

// In characters (code points of the UTF-8 text).
inline constexpr std::size_t kMaxSearchChars = 1000;

// Nothing when `text` is within the bound, else the Polish sentence that says so.
util::Result<void> check_search_text(std::string_view text);

}  // namespace fakton::commands
