#pragma once

// What the desktop program's background work is doing now, as the window is told through
// "daemon:host-state".

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "records/json_record.hpp"

namespace fakton::daemon {

struct HostState {
    // Looking for, adopting or starting a daemon; the value the state starts with.
    struct Starting {
        bool operator==(const Starting&) const = default;
    };
    // A daemon serves and its events are relayed; `hosted` when it follows a parent process.
    struct Running {
        std::uint32_t pid = 0;
        std::string version;
        std::chrono::system_clock::time_point started_at;
        bool hosted = false;
        bool operator==(const Running&) const = default;
    };
    struct Disconnected {
        bool operator==(const Disconnected&) const = default;
    };
    struct Stopping {
        bool operator==(const Stopping&) const = default;
    };
    struct Stopped {
        bool operator==(const Stopped&) const = default;
    };
    // No daemon is used now; `reason` is a Polish sentence for the user.
    struct Unavailable {
        std::string reason;
        bool operator==(const Unavailable&) const = default;
    };
    // Hosting a daemon is switched off by the desktop's setting.
    struct Disabled {
        std::string reason;
        bool operator==(const Disabled&) const = default;
    };

    std::variant<Starting, Running, Disconnected, Stopping, Stopped, Unavailable, Disabled> state;
    bool operator==(const HostState&) const = default;
};

}  // namespace fakton::daemon

namespace fakton::db::models {
// Written only: "state" with the variant's name in lower case, then its fields.
template <>
struct JsonCodec<daemon::HostState> {
    static void write(const daemon::HostState& value, nlohmann::json& out);
    static void write(const daemon::HostState& value, nlohmann::ordered_json& out);
};
}  // namespace fakton::db::models
