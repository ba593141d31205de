#pragma once

// The end of the desktop program's newest log file, for the page's feedback form.

#include <cstdint>
#include <filesystem>

#include "util/error.hpp"

namespace fakton::app_shell {

inline constexpr std::uint32_t kMaxLogTailLines = 100;

// The last `lines` lines (at most 100) of the newest "*.log" file of `logs_dir` that is not
// one of the daemon's, joined by line feeds. Reads at most max(8192, lines × 200) bytes from
// the file's end, and only reads: the logger may keep appending meanwhile.
util::Result<std::string> get_log_tail(const std::filesystem::path& logs_dir, std::uint32_t lines);

}  // namespace fakton::app_shell
