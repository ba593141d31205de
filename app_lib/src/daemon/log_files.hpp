#pragma once

// The daemon's own log files in the shared log folder: "daemon.log" and the files it rotates
// to ("daemon_r…"). The desktop program's feedback skips them; the daemon's log reader keeps
// to them.

#include <string_view>

namespace fakton::daemon {

inline constexpr std::string_view kDaemonLogName = "daemon.log";
inline constexpr std::string_view kDaemonRotatedPrefix = "daemon_r";

constexpr bool is_daemon_log(std::string_view file_name) {
    return file_name == kDaemonLogName || file_name.starts_with(kDaemonRotatedPrefix);
}

}  // namespace fakton::daemon
