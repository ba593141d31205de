/*
 * Builds the table of tools an agent can call and runs the registry's entries for the session.
 * tool_router puts the session tools in first, then the registry's entries, whose handlers lead to
 * call_registered. That works on one snapshot of the session and wraps what the entry gives back
 * as a text result. Failures leave as results with isError set, save for rejected arguments, which
 * leave as an RpcError for the service's call_tool to sort.
 */
#include "cli/mcp/routes.hpp"

#include "cli/mcp/server.hpp"
#include "cli/registry/registry.hpp"
#include "commands/companies.hpp"
#include "daemon/control.hpp"
#include "db/pool.hpp"
#include "util/log.hpp"

namespace fakton::cli::mcp {

namespace {

template <class J>
nlohmann::json pretty_result(const J& value) {
    // dump throws on a string that is not valid UTF-8; the catch turns such a value into a flagged
    // result the agent can read.
    try {
        return text_result(value.dump(2), false);
    } catch (const std::exception& e) {
        return error_result("Błąd serializacji: " + std::string(e.what()));
    }
}

}  // namespace

std::optional<std::string> inactive_company_refusal(const Snapshot& snapshot) {
    auto profile = commands::find_active_profile(snapshot.pool, snapshot.company_id);
    // A lookup that fails refuses the write as well: the company has to be confirmed as active
    // before anything is written.
    if (!profile) return std::move(profile.error());
    if (*profile) return std::nullopt;
    const std::string id = std::to_string(snapshot.company_id);
    const std::string env(records::to_code(snapshot.env));
    util::log::get(kLogTarget)->warn("MCP: write refused, session company {} is not active in {}", id, env);
    return "Firma " + id + " sesji MCP nie istnieje lub jest nieaktywna w środowisku " + env +
           ": zapis odrzucony. Wywołaj `list_companies` i `switch_company`, aby wybrać aktywną firmę.";
}

nlohmann::json text_result(std::string text, bool is_error) {
    return {{"content", nlohmann::json::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", is_error}};
}

nlohmann::json json_result(const nlohmann::json& value) { return pretty_result(value); }
nlohmann::json json_result(const nlohmann::ordered_json& value) { return pretty_result(value); }
nlohmann::json error_result(std::string text) { return text_result(std::move(text), true); }

nlohmann::json empty_object_schema() { return registry::NoParams::params().schema(); }

nlohmann::json tool_record(const ToolInfo& info, const nlohmann::json& input_schema) {
    return registry::detail::tool_definition({.name = info.name,
                                              .description = info.description,
                                              .read_only = info.read_only,
                                              .destructive = info.destructive,
                                              .idempotent = info.idempotent,
                                              .open_world = info.open_world},
                                             input_schema);
}

CallOutcome call_registered(const registry::Entry& entry, ToolCall& call) {
    FaktonMcpService& service = call.service;
    // Taken once, so the company check, the context and the error text below speak of the same
    // company and pool even when another call switches the session meanwhile.
    auto snapshot = service.current_snapshot();
    if (!snapshot) return error_result(std::move(snapshot.error()));
    if (entry.writes())
        if (auto refused = inactive_company_refusal(*snapshot)) return error_result(std::move(*refused));
    registry::Ctx ctx{.data_dir = service.data_dir(),
                      .company_id = snapshot->company_id,
                      .pool = snapshot->pool,
                      .nbp = service.nbp(),
                      .env = snapshot->env,
                      .via_mcp = true,
                      .stop = call.stop};
    // A failure here ends the call before the handler has run, so the daemon is not told of any
    // change.
    auto handler = entry.prepare_mcp_text(ctx, call.arguments.value_or("{}"));
    if (!handler) return std::unexpected(RpcError{handler.error().code, std::move(handler.error().message)});
    auto value = (*handler)();
    // Before the answer: an agent that reads the daemon's view next sees its own write.
    if (value && entry.writes() && !ctx.no_change) daemon::control::notify_data_changed(service.data_dir(), ctx.env);
    if (!value) return error_result(db::readable_failure(std::move(value.error()), snapshot->pool.settings().path));
    // A string goes out bare: the value "OK" gives the text OK, where json_result would keep the
    // quotes.
    if (value->is_string()) return text_result(value->get<std::string>(), false);
    return json_result(*value);
}

// The handler keeps a reference to the entry, so the entry must outlive the route and its copies.
Route registry_route(const registry::Entry& entry) {
    return Route{.tool = entry.mcp_tool(), .handler = [&entry](ToolCall& call) { return call_registered(entry, call); }};
}

Router tool_router() {
    Router router;
    for (auto& [name, route] : session_routes()) router.emplace(std::move(name), std::move(route));
    for (const registry::Entry* entry : registry::all()) {
        if (entry->exposure() == registry::Exposure::cli_only) continue;
        // emplace keeps the route already there, so on a clash a session tool wins over a registry
        // entry, and an earlier entry over a later one.
        const auto [at, added] = router.emplace(std::string(entry->name()), registry_route(*entry));
        // Two routes of one name would leave one tool unreachable: a fault of the table.
        if (!added) util::log::get(kLogTarget)->error("MCP: tool {} is registered twice", entry->name());
    }
    return router;
}

}  // namespace fakton::cli::mcp
