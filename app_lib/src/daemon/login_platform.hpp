#pragma once

// The platforms whose login-start entry the program renders (installs only on Linux).

#include <cstdint>

namespace fakton::daemon::login_start {

enum class Platform : std::uint8_t { macos, linux, windows };

}  // namespace fakton::daemon::login_start
