#pragma once

// The tray program's command line, which the daemon builds and fakton-tray reads: the
// daemon's process id to follow and the data directory that holds daemon.json.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace fakton::daemon_link {

inline constexpr std::string_view kTrayFollowParentOption = "--follow-parent";
inline constexpr std::string_view kTrayDataDirOption = "--data-dir";

struct TrayArgs {
    std::filesystem::path data_dir;
    std::uint32_t follow_parent = 0;

    // "--follow-parent", the id in decimal, "--data-dir", the directory (its bytes as they are).
    [[nodiscard]] std::vector<std::string> to_args() const;
    // The two options as pairs in any order, each required (a later one wins); the error
    // names what is wrong: "{option}: brak wartości", "{option}: niepoprawny PID \"…\"",
    // "nieznany argument {option}", "brak --follow-parent", "brak --data-dir".
    static util::Result<TrayArgs> parse(std::span<const std::string> args);
};

}  // namespace fakton::daemon_link
