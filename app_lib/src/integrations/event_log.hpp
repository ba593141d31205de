#pragma once

// The event log of received invoices: a JSON Lines file, one compact JSON object a line,
// appended by the desktop program and the daemon alike.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace fakton::ksef {
struct ReceivedFromSyncPayload;
}

namespace fakton::integrations::event_log {

// Refuses a path the program cannot hold to one file: the desktop program and the daemon
// run in different working folders, so a relative path would name two files.
util::Result<void> check_path(std::string_view path);

// One line (`json` and a line feed) in a single write on a descriptor opened for appending,
// so lines of other writers, in this process or another, never land inside it. The file is
// created readable by the owner alone; its folder is never created.
util::Result<void> append_line(const std::string& path, std::string_view json);
util::Result<void> append(const std::string& path, const ksef::ReceivedFromSyncPayload& payload);

// The file's length in bytes; 0 when it does not exist.
util::Result<std::uint64_t> size(const std::string& path);
// Empties the file in place (it keeps its owner and mode); never creates it.
util::Result<void> clear(const std::string& path);

}  // namespace fakton::integrations::event_log
