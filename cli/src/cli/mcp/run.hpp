#pragma once

// `fakton-cli mcp`: the start of the MCP server (environment, database, company), serving on
// standard input and output, and the end (every pool of the session checkpointed and closed).

#include <cstdint>
#include <filesystem>
#include <optional>

#include "cli/cli_error.hpp"
#include "db/enums.hpp"

namespace fakton::cli::mcp {

// Failures are plain text on standard error: standard output carries only the protocol.
CliResult run_mcp_server(const std::filesystem::path& data_dir, std::optional<records::KsefEnvironment> env,
                         std::optional<std::int64_t> company_id);

}  // namespace fakton::cli::mcp
