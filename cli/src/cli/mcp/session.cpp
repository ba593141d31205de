#include "cli/mcp/routes.hpp"

// The session tools: the service's own tools over its environment and company, listed ahead
// of the registry's. Each takes the session's snapshot (`current_snapshot`) at its start and
// reads its parameters with `read_arguments`.

namespace fakton::cli::mcp {

std::vector<std::pair<std::string, Route>> session_routes() { return {}; }

}  // namespace fakton::cli::mcp
