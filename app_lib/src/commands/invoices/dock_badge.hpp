#pragma once

// The number on the application's launcher or dock icon. The page decides the number; this is
// the back-end half of the window command "set_dock_badge", which hands it to the window
// shell. Nothing is stored.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace fakton::commands::invoices {

// The set-badge-count request for the calling window: the count (none removes the badge) and
// the desktop entry the badge belongs to.
struct BadgeCountRequest {
    std::optional<std::int64_t> count;
    std::string desktop_entry;
    bool operator==(const BadgeCountRequest&) const = default;
};

// The calling window's shell: queues the request on the shell's event loop and returns; an
// error text when the shell refuses it (for example because its loop has ended).
using BadgeCountShell = std::function<util::Result<void>(const BadgeCountRequest&)>;

// Sends `count` (0 removes the badge) with the desktop entry "<app_identifier>.desktop".
// A refusal is logged and returned as "Nie udało się ustawić odznaki dock: <shell error>".
util::Result<void> set_dock_badge(const BadgeCountShell& window, std::string_view app_identifier, std::uint32_t count);

}  // namespace fakton::commands::invoices
