#pragma once

// `process_recurring`: the due occurrences of the session company's schedules, generated now.

#include "cli/mcp/routes.hpp"

namespace fakton::cli::mcp {

Route process_recurring_route();

}  // namespace fakton::cli::mcp
