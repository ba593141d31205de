#pragma once

// The agent's way to the background daemon: `sync_now`, `send_now` and `get_daemon_status`,
// MCP-only tools that hand every KSeF action to the daemon of the session's data directory,
// and the send through the daemon that other tools reuse.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "cli/registry/registry.hpp"
#include "daemon/control.hpp"
#include "ksef_send/send_core.hpp"

namespace fakton::cli::registry::daemon_ops {

// How long the tools wait; tests shorten them. The daemon goes on with the work after either.
struct Waits {
    // A sync's end event and a single send's outcome: below the 60 s an MCP
    // client waits for a reply by default.
    std::chrono::seconds overall = std::chrono::seconds(55);
    // The single /send-now request itself.
    std::chrono::milliseconds send_request = daemon_link::DaemonClient::kSendTimeout;
};

struct SyncNowParams {
    std::optional<std::int64_t> company_id;
    static const auto& params();
    static const auto& json_spec();
};

struct SendNowParams {
    std::optional<std::int64_t> invoice_id;
    static const auto& params();
    static const auto& json_spec();
};

// Why the daemon cannot serve the session: not served (none runs for its environment; the
// coded DAEMON_NOT_RUNNING) or plain (any other reason, the text as it is).
struct Refusal {
    bool not_served = false;
    std::string message;

    static Refusal from(const daemon::control::ControlRefusal& refusal, records::KsefEnvironment session);
    [[nodiscard]] std::string into_error() const;
};

// The daemon serving the session's environment, with its status.
std::expected<std::pair<daemon_link::DaemonClient, daemon_link::DaemonStatus>, Refusal> connect(const Ctx& ctx);

// The outcome of one send through the daemon.
struct SendOutcome {
    struct InProgress {
        std::string message;
    };
    std::variant<ksef_send::SendInvoiceResult, InProgress, Refusal> value;

    [[nodiscard]] nlohmann::json to_json() const;
};

// Sends the invoice through the daemon, waiting at most `waits.overall` (or until the call is
// cancelled): past it the outcome is in progress and the daemon goes on.
SendOutcome send_through_daemon(const Ctx& ctx, std::int64_t invoice_id, const Waits& waits = {});

util::Result<nlohmann::json> get_daemon_status(Ctx& ctx, const NoParams& params);
util::Result<nlohmann::json> sync_now(Ctx& ctx, const SyncNowParams& params, const Waits& waits);
util::Result<nlohmann::json> send_now(Ctx& ctx, const SendNowParams& params, const Waits& waits);

std::array<const Entry*, 3> entries();

}  // namespace fakton::cli::registry::daemon_ops
