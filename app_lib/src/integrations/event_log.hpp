#pragma once

// The event log of received invoices: a JSON Lines file, one compact JSON object a line,
// appended by the desktop program and the daemon alike.

#include <chrono>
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

// What became of a line that failed nowhere: written, or dropped unwritten because the
// reader of the FIFO has not read since a line waited for it in vain (the caller counts them
// and says so once).
enum class Appended : std::uint8_t { written, dropped };

// One line (`json` and a line feed) in a single write on a descriptor opened for appending,
// so lines of other writers, in this process or another, never land inside it. The file is
// created readable by the owner alone; its folder is never created.
// A FIFO whose reader pauses is waited for, up to the write wait (60 s) for a line, so a pause
// delays the lines and loses none. A line that waited in vain fails, and from then on the
// lines for that path wait no more: each goes in if the FIFO has room for it whole at once and
// is dropped otherwise, until the reader takes something from the FIFO. Every line goes in
// whole or not at all, but one whose reader stops in its middle for the whole write wait.
util::Result<Appended> append_line(const std::string& path, std::string_view json);
util::Result<Appended> append(const std::string& path, const ksef::ReceivedFromSyncPayload& payload);

// The write wait of every later line of the process (tests shorten it).
void set_write_wait(std::chrono::milliseconds wait);

// The file's length in bytes; 0 when it does not exist.
util::Result<std::uint64_t> size(const std::string& path);
// Empties the file in place (it keeps its owner and mode); never creates it.
util::Result<void> clear(const std::string& path);

}  // namespace fakton::integrations::event_log
