#pragma once

// What the tray shows: the signals it learns from the daemon's event stream and from its own
// menu actions, and the view (tooltip, badge, status lines, enabled actions) computed from the
// daemon's last status, those signals and the time. Pure: no network, thread or toolkit.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon_link/client.hpp"
#include "daemon_link/status.hpp"

namespace date {
class time_zone;
}

namespace fakton::tray {

// Whether the daemon reported an expired KSeF authorisation, and for which company.
struct AuthExpiry {
    enum class State : std::uint8_t { not_expired, expired, expired_for_company };
    State state = State::not_expired;
    std::int64_t company_id = 0;  // expired_for_company

    [[nodiscard]] bool expired() const { return state != State::not_expired; }
    bool operator==(const AuthExpiry&) const = default;
};

struct Signals {
    std::optional<std::int64_t> syncing;
    AuthExpiry auth_expired;
    std::optional<std::string> notice;
    std::map<std::int64_t, std::string> sync_errors;  // at most 80 characters each
    bool ksef_unavailable = false;

    // Folds one daemon event in; true when the daemon's status should be fetched again, false
    // when a redraw from the current state is enough.
    bool apply(std::string_view event, const nlohmann::json& payload);
    // Contact with the daemon lost: back to the empty state.
    void disconnected();
    void sync_requested(const daemon_link::ClientResult<void>& result);
    void shutdown_requested(const daemon_link::ClientResult<void>& result);

    bool operator==(const Signals&) const = default;
};

struct MenuLine {
    enum class Kind : std::uint8_t { Text, Separator };
    Kind kind = Kind::Text;
    std::string text;

    static MenuLine line(std::string text) { return {.kind = Kind::Text, .text = std::move(text)}; }
    static MenuLine separator() { return {.kind = Kind::Separator, .text = {}}; }
    bool operator==(const MenuLine&) const = default;
};

struct TrayView {
    std::string title;
    std::vector<MenuLine> lines;
    bool badge = false;
    bool can_sync = false;
    bool can_stop = false;
    bool operator==(const TrayView&) const = default;
};

// The daemon's last decoded status and the time the worker received it.
struct StatusSnapshot {
    daemon_link::DaemonStatus status;
    std::chrono::system_clock::time_point received_at;
};

// The view at `now`; local times (the last synchronisation) by the rules of `zone`, UTC when
// it is null.
TrayView view(const std::optional<StatusSnapshot>& status, const Signals& signals,
              std::chrono::system_clock::time_point now, const date::time_zone* zone);

// "nowe 3, do wysłania 1", "nowe 3", "do wysłania 1" or "nic nowego".
std::string counts(std::int64_t fresh, std::int64_t to_send);
// At most `maximum` characters (code points): a longer text keeps maximum - 1 of them and "…".
std::string shorten_to(std::string_view text, std::size_t maximum);
// The label a menu shows literally. Menu items carry no mnemonics here (plain labels; the
// tray's menu exporter escapes its own marker), so the text passes unchanged.
std::string menu_label(std::string_view text);
// Seconds as whole minutes, rounded up.
std::int64_t minutes_up(std::int64_t seconds);

// The zone the process runs in: TZ when it names a known zone, else the system's; null (UTC)
// when neither can be read.
const date::time_zone* local_zone();

}  // namespace fakton::tray
