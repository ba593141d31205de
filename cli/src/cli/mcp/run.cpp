/*
 * Brings up the MCP session, serves it on the standard descriptors and shuts it down. Each step
 * rests on the one before: the environment gives the database path, the company is resolved
 * against the open pool, and the service takes them all together with the router. After serving,
 * the pools come back from the service to be closed here.
 */
#include "cli/mcp/run.hpp"

#include <unistd.h>

#include "cli/app.hpp"
#include "cli/mcp/server.hpp"
#include "cli/output.hpp"
#include "db/pool.hpp"
#include "db/wal.hpp"
#include "startup_fixups/fixups.hpp"
#include "util/log.hpp"

namespace fakton::cli::mcp {

namespace {

CliResult refused(std::string text) { return std::unexpected(CliError{CliErrorKind::failed_plain, std::move(text)}); }

}  // namespace

CliResult run_mcp_server(const std::filesystem::path& data_dir, std::optional<records::KsefEnvironment> env_option,
                         std::optional<std::int64_t> company_option) {
    // The server may write, so an unreadable preferences file refuses as a writing command does.
    auto env = command_environment(data_dir, env_option, true);
    if (!env) return refused(std::move(env.error()));
    const std::filesystem::path db_path = db::db_path_for_env(data_dir, *env);
    std::error_code ec;
    // With an error code passed, exists answers false instead of throwing, so a path that cannot
    // be examined is refused like a missing file.
    if (!std::filesystem::exists(db_path, ec))
        return refused("Baza danych nie istnieje: " + db_path.string() + ". Uruchom najpierw aplikację Fakton.");
    auto pool = startup_fixups::open_environment_pool(data_dir, *env);
    if (!pool) return refused(std::move(pool.error()));
    auto company = resolve_company(company_option, *pool);
    if (!company) {
        pool->close();
        return refused(std::move(company.error()));
    }
    const std::string code(records::to_code(*env));
    write_stderr_line(std::string("Fakton MCP server v") + FAKTON_VERSION + " uruchomiony");
    write_stderr_line("Środowisko startowe: " + code + ", Firma ID: " + std::to_string(*company));

    FaktonMcpService service(data_dir, *env, *company, *pool, tool_router());
    // serve returns after the running calls have been joined, so no tool call still uses a pool
    // when take_pools empties the session.
    auto served = serve(service, STDIN_FILENO, STDOUT_FILENO);
    auto pools = service.take_pools();
    if (!served) {
        // The session never began: nothing to checkpoint.
        for (auto& [pool_env, one] : pools) one.close();
        return refused(std::move(served.error()));
    }
    auto log = util::log::get("fakton_cli::cli::mcp::run");
    // Covers the starting environment and those added through add_pool.
    for (auto& [pool_env, one] : pools) {
        const std::string label(records::to_code(pool_env));
        log->debug("Closing pool for environment {}", label);
        db::close_with_checkpoint(one, "MCP " + label);
    }
    return {};
}

}  // namespace fakton::cli::mcp
