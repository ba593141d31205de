#pragma once

// The daemon commands of the command line as the parse leaves them: `sync`, `send` and
// `daemon <subcommand>`; daemon.hpp runs them.

#include <cstdint>
#include <optional>

#include "daemon/login_platform.hpp"

namespace fakton::cli {

// `sync`: through the daemon (only ordered, or followed with --wait), or in this process.
struct SyncCommand {
    bool wait = false;
    bool local = false;
};

// `send`: one document (waits for its outcome) or the company's ready-to-send queue.
struct SendCommand {
    std::optional<std::int64_t> invoice_id;
    bool local = false;
};

enum class LoginStartAction : std::uint8_t { on, off, status };

// `daemon <subcommand>`.
struct DaemonCommand {
    enum class Kind : std::uint8_t { start, stop, status, login_start };
    Kind kind = Kind::status;
    // login-start
    std::optional<LoginStartAction> action;
    bool print = false;
    std::optional<daemon::login_start::Platform> platform;
};

}  // namespace fakton::cli
