#pragma once

#include <string>

namespace fakton::util {

// A random (version 4) UUID in its hyphenated lower-case text form, 36 characters.
[[nodiscard]] std::string uuid_v4();

}  // namespace fakton::util
