#pragma once

// The tools of the MCP server: one route per tool, its record as tools/list shows it and the
// handler of a tools/call. The registry's entries become routes here (each call takes the
// session's snapshot, runs the entry through `prepare_mcp_text` and, after a write, tells a
// running daemon); the session tools add theirs through `session_routes`.

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::cli::registry {
class Entry;
}

namespace fakton::cli::mcp {

class FaktonMcpService;

// A JSON-RPC error a tool call answers with in place of a result.
struct RpcError {
    int code = 0;
    std::string message;
};

// What one tools/call hands its route.
struct ToolCall {
    FaktonMcpService& service;
    std::string_view name;
    // The text of the `arguments` object as the agent sent it; none when it sent none.
    std::optional<std::string_view> arguments;
    // Stopped when the agent cancels the call.
    std::stop_token stop;
};

// A tool result ({"content":[{"type":"text","text":…}],"isError":…}) or a JSON-RPC error.
using CallOutcome = std::expected<nlohmann::json, RpcError>;

struct Route {
    nlohmann::json tool;  // name, description, inputSchema, annotations
    std::function<CallOutcome(ToolCall&)> handler;
};

// By tool name, in byte order: the order of tools/list.
using Router = std::map<std::string, Route, std::less<>>;

// One text item.
nlohmann::json text_result(std::string text, bool is_error);
// The value as pretty JSON (two spaces, no final line end); "Błąd serializacji: …" flagged
// when it cannot be written. A registry value's objects come out in key order, a session
// record's (ordered_json) in its declared order.
nlohmann::json json_result(const nlohmann::json& value);
nlohmann::json json_result(const nlohmann::ordered_json& value);
nlohmann::json error_result(std::string text);

// A tool's record: name, description, input schema and the three hints that are always
// present (openWorldHint only when set).
struct ToolInfo {
    std::string_view name;
    std::string_view description;
    bool read_only = false;
    bool destructive = false;
    bool idempotent = false;
    bool open_world = false;
};
nlohmann::json tool_record(const ToolInfo& info, const nlohmann::json& input_schema);
// {"type":"object","properties":{},"additionalProperties":false}
nlohmann::json empty_object_schema();

// The parameter record of a session tool from the call's arguments (none counts as {}), or
// -32602 "failed to deserialize parameters: …", a member the record does not have included.
template <class P>
std::expected<P, RpcError> read_arguments(const ToolCall& call) {
    auto read = records::read_json_arguments_traced<P>(call.arguments.value_or("{}"));
    if (!read)
        return std::unexpected(
            RpcError{-32602, "failed to deserialize parameters: " + records::polish_read_failure(read.error())});
    return std::move(*read);
}

// A session company deactivated (or removed) in the desktop since the session chose it takes
// no writes: the refusal for the agent, or none while the company is active.
struct Snapshot;
std::optional<std::string> inactive_company_refusal(const Snapshot& snapshot);

// The route of one registry entry.
Route registry_route(const registry::Entry& entry);
CallOutcome call_registered(const registry::Entry& entry, ToolCall& call);

// The session tools' routes (the service's own tools), then one route per registry entry that
// the command line does not keep to itself. Built once at start.
Router tool_router();

// Defined with the session tools.
std::vector<std::pair<std::string, Route>> session_routes();

}  // namespace fakton::cli::mcp
