/*
 * Turns the page's number into a badge request, with 0 becoming no count, and treats a missing
 * window like a shell's refusal, so both end in the same logged error.
 */
#include "commands/invoices/dock_badge.hpp"

#include "util/util.hpp"

namespace fakton::commands::invoices {

util::Result<void> set_dock_badge(const BadgeCountShell& window, std::string_view app_identifier, std::uint32_t count) {
    BadgeCountRequest request{
        .count = count == 0 ? std::nullopt : std::optional<std::int64_t>(count),
        .desktop_entry = std::string(app_identifier) + ".desktop",
    };
    auto sent = window ? window(request) : util::Result<void>(std::unexpected(std::string("brak okna")));
    if (!sent) return std::unexpected(util::log_and_err("Nie udało się ustawić odznaki dock", sent.error()));
    return {};
}

}  // namespace fakton::commands::invoices
