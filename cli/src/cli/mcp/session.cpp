#include "cli/mcp/recurring_tool.hpp"
#include "cli/mcp/routes.hpp"

// The session tools: the service's own tools over its environment and company, listed ahead
// of the registry's. Each takes the session's snapshot (`current_snapshot`) at its start and
// reads its parameters with `read_arguments`.

namespace fakton::cli::mcp {

std::vector<std::pair<std::string, Route>> session_routes() {
    std::vector<std::pair<std::string, Route>> routes;
    routes.emplace_back("process_recurring", process_recurring_route());
    return routes;
}

}  // namespace fakton::cli::mcp
