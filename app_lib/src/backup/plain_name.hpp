#pragma once

// The one rule for an attachment's stored name wherever a name from outside (an archive member,
// a journal line) is about to become a path below the attachments folder.

#include <string_view>

namespace fakton::backup {

// Relative, "/"-separated, every part a plain name (not empty, not "." or "..", no "\\", no
// NUL).
bool is_plain_relative_name(std::string_view filename);

}  // namespace fakton::backup
