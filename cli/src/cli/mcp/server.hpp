#pragma once

// The MCP service of `fakton-cli mcp`: the session state (which environment, which company
// and which pool the next tool call works on), the server's information and instructions,
// and serving JSON-RPC over a pair of descriptors: a line a message, requests run
// concurrently, each answer written as one whole line.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/mcp/routes.hpp"
#include "db/enums.hpp"
#include "db/pool.hpp"
#include "nbp/rates.hpp"
#include "util/error.hpp"

namespace fakton::cli::mcp {

inline constexpr std::string_view kLogTarget = "fakton_cli::cli::mcp";
inline constexpr std::string_view kNewestProtocol = "2026-07-28";

struct EnvContext {
    db::Pool pool;
};

// What one tool call works with, copied out of the session at its start.
struct Snapshot {
    std::int64_t company_id = 0;
    records::KsefEnvironment env = records::KsefEnvironment::production;
    db::Pool pool;
};

// The protocol version answered to the client's: its own when we speak it, else our newest.
std::string negotiated_protocol(const std::optional<std::string>& requested);

// The fixed instructions text, with the documentation addresses under FAKTON_DOCS_BASE_URL.
std::string instructions_text();

class FaktonMcpService {
public:
    FaktonMcpService(std::filesystem::path data_dir, records::KsefEnvironment env, std::int64_t company_id,
                     db::Pool pool, Router router);
    FaktonMcpService(const FaktonMcpService&) = delete;
    FaktonMcpService& operator=(const FaktonMcpService&) = delete;

    [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
    nbp::NbpRates& nbp() { return nbp_; }
    [[nodiscard]] const Router& router() const { return router_; }

    // The session as a tool call sees it: `current`, then its company, then its pool, each
    // lock taken alone.
    [[nodiscard]] util::Result<Snapshot> current_snapshot() const;

    // The session's parts, each under its own lock alone. A switch publishes a new
    // environment's pool, then its company, then `current`, so that a snapshot that sees the
    // new environment finds both.
    [[nodiscard]] records::KsefEnvironment current() const;
    void set_current(records::KsefEnvironment env);
    [[nodiscard]] std::optional<std::int64_t> company_for(records::KsefEnvironment env) const;
    void set_company(records::KsefEnvironment env, std::int64_t company_id);
    [[nodiscard]] std::optional<db::Pool> pool_for(records::KsefEnvironment env) const;
    // Pools are only ever added: a call that holds one keeps using it after a switch. False
    // when the environment has one already (which stays).
    [[nodiscard]] bool add_pool(records::KsefEnvironment env, db::Pool pool);

    // The end of serving: every pool, taken out of the session once.
    std::vector<std::pair<records::KsefEnvironment, db::Pool>> take_pools();

    // tools/list's result and tools/call's outcome.
    [[nodiscard]] nlohmann::json list_tools() const;
    CallOutcome call_tool(std::string_view name, std::optional<std::string_view> arguments, std::stop_token stop);

private:
    std::filesystem::path data_dir_;
    nbp::NbpRates nbp_;
    Router router_;
    nlohmann::json tools_list_;

    mutable std::shared_mutex pools_mutex_;
    std::map<records::KsefEnvironment, EnvContext> pools_;
    mutable std::shared_mutex current_mutex_;
    records::KsefEnvironment current_;
    mutable std::shared_mutex company_mutex_;
    std::map<records::KsefEnvironment, std::int64_t> current_company_;
};

// Serves the service on `in_fd` and `out_fd` until the input ends. Every call still running
// then is waited for. Fails ("Błąd serwera MCP: …") when the input ended before the client
// initialised the session.
util::Result<void> serve(FaktonMcpService& service, int in_fd, int out_fd);

}  // namespace fakton::cli::mcp
