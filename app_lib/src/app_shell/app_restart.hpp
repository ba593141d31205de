#pragma once

// The window shell's restart of the program, registered as managed state by the desktop
// program: it ends this process and starts the installed program in its place. It returns
// only when that cannot be done, with the reason.

#include <functional>

#include "util/error.hpp"

namespace fakton::app_shell {

struct AppRestart {
    std::function<util::Result<void>()> restart;
};

}  // namespace fakton::app_shell
