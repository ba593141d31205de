#pragma once

// The frame of fakton-cli: the command tree and its parse, the older pro-forma form, the
// start-up of a command (data directory, environment, database, company) and the dispatch of
// the chosen registry entry.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli_error.hpp"
#include "cli/daemon/commands.hpp"
#include "db/enums.hpp"
#include "util/error.hpp"

namespace CLI {
class App;
}
namespace fakton::db {
class Pool;
}
namespace fakton::nbp {
class NbpRates;
}
namespace fakton::cli::registry {
class Entry;
}

namespace fakton::cli {

inline constexpr const char* kVersionText = "0.19.1 (2026-12-06 22:00 UTC)";

// `serve`: the background daemon.
struct ServeCommand {
    std::optional<std::uint32_t> follow_parent;
};

// `mcp`: the MCP server on standard input and output.
struct McpCommand {};

// `process-recurring`: the company's due recurring invoices, generated now.
struct ProcessRecurringCommand {};

// The built-in subcommands that the frame runs itself, in the order of the help listing.
using Command = std::variant<ProcessRecurringCommand, McpCommand, ServeCommand, SyncCommand, SendCommand, DaemonCommand>;

// A built-in subcommand, or the chosen registry entry with the parsed matches of its
// subcommand.
struct Target {
    std::optional<Command> builtin;
    const registry::Entry* entry = nullptr;
    const CLI::App* matches = nullptr;

    // Whether the command opens the database for writing (and runs the migrations).
    [[nodiscard]] bool needs_db_write() const;
    // `serve` logs to its own file, not to standard error.
    [[nodiscard]] bool is_serve() const { return builtin && std::holds_alternative<ServeCommand>(*builtin); }
    [[nodiscard]] bool is_mcp() const { return builtin && std::holds_alternative<McpCommand>(*builtin); }
    [[nodiscard]] bool is_process_recurring() const {
        return builtin && std::holds_alternative<ProcessRecurringCommand>(*builtin);
    }
    // `daemon ...` runs before any database is opened.
    [[nodiscard]] const DaemonCommand* daemon() const {
        return builtin ? std::get_if<DaemonCommand>(&*builtin) : nullptr;
    }
};

struct Invocation {
    std::optional<std::int64_t> company_id;
    std::optional<records::KsefEnvironment> env;
    Target target;
    std::shared_ptr<CLI::App> tree;  // owns the matches
};

// Which subcommands a tree holds. A parse needs only the one typed (building every command's
// options costs more than the rest of a short command); help, a mistyped or missing
// subcommand list or compare them all; `--version` alone needs none.
struct TreeScope {
    bool all = true;
    const registry::Entry* only = nullptr;  // when not all: the one entry, or none
};

// The command tree, built afresh on each call: by default the whole of it.
std::shared_ptr<CLI::App> cli_command(const std::string& program_name, TreeScope scope = {});

// The tree that parsing these process arguments needs.
TreeScope tree_scope(const std::vector<std::string>& args);

// The position of the first word that is no option nor the value of a global one: the
// subcommand the user meant.
std::optional<std::size_t> typed_subcommand_at(const std::vector<std::string>& args);

// Parses the process arguments; on a parse error, help or version it writes the parser's
// output and ends the process (2, or 0 for help and version).
Invocation parse(const std::vector<std::string>& args);

// Wipes, in the process's own argument area, the text of every argument that carries a secret
// (a token typed after the subcommand), so that the process list shows it no longer than the
// parse takes. `parse` has copied the arguments before.
void hide_secret_arguments(std::span<char*> argv, const Invocation& invocation);

// The company a command works on: the given id, else the active company; it must be active.
util::Result<std::int64_t> resolve_company(std::optional<std::int64_t> company_id, const db::Pool& pool);

// Every argument after the program's name must be UTF-8 text: a name typed in another
// encoding (CP1250, say) would be stored as it is and break every later read of the rows.
// Checked before a command runs, so nothing is written; the sentence quotes the argument with
// the bad bytes replaced.
CliResult check_arguments_text(const std::vector<std::string>& args);

// The environment of a command: `--env`, else the one in preferences.json with a notice on
// standard error. A command that may write refuses a preferences file it cannot read, which
// would send the write to production.
util::Result<records::KsefEnvironment> command_environment(const std::filesystem::path& data_dir,
                                                           std::optional<records::KsefEnvironment> env, bool may_write);

// Start-up and dispatch of one command.
CliResult run(const Invocation& invocation);

CliResult run_target(const Invocation& invocation, const db::Pool& pool, nbp::NbpRates& nbp,
                     const std::filesystem::path& data_dir, records::KsefEnvironment env, bool needs_db_write);

// The standard-error logger: no log line at all, unless FAKTON_LOG names a level or `verbose`
// (--verbose) asks for them (FAKTON_LOG's level, default info); colours from FAKTON_LOG_STYLE
// (always, never; automatic otherwise).
void install_stderr_logger(bool verbose);

// The log file <data>/logs/fakton-cli.log: the level from FAKTON_LOG (default warn).
void install_log_file(const std::filesystem::path& data_dir);

}  // namespace fakton::cli
