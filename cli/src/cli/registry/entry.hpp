#pragma once

// An entry of the tool registry as the frame and the MCP server see it: its name and flags, its
// subcommand and tool definition, and the start of its handler from parsed arguments or from a
// tool call's JSON; and the lookup of the entries. The parameter records and the adapters that
// make an entry are in registry.hpp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/registry/arg_checks.hpp"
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

enum class Exposure : std::uint8_t { both, cli_only, mcp_only };

// The context of one call; the caller makes it, lends it to the handler and reads `no_change`
// afterwards. What it points to belongs to the caller and outlives the call.
struct Ctx {
    const std::filesystem::path& data_dir;
    std::int64_t company_id = 0;
    const db::Pool& pool;
    fakton::nbp::NbpRates& nbp;
    records::KsefEnvironment env = records::KsefEnvironment::production;
    bool via_mcp = false;
    // Set by a writing handler that ended without writing.
    bool no_change = false;
    // Stopped when the agent cancels the call; a handler that waits long listens to it.
    std::stop_token stop;

    // Where a tool writes files when the caller names no directory: "." on the command line;
    // over MCP a folder of this user in the temporary directory ("fakton-<uid>", mode 0700),
    // created when missing and refused when it is a link or not the user's own, so that
    // other users cannot predict or plant the files an agent writes.
    [[nodiscard]] util::Result<std::string> default_output_dir() const;
};

using Handler = std::function<util::Result<nlohmann::json>()>;

// Takes one element of a list reply; the command line writes it out at once.
using ElementSink = std::function<util::Result<void>(const nlohmann::json&)>;
// A list reply handed out element by element, so that a long list never sits in memory as one
// JSON tree. The arguments are checked before it is made; it reads as it hands over, and a
// failure before the first element leaves the output empty for the error report.
using ListWriter = std::function<util::Result<void>(const ElementSink&)>;
// What a subcommand answers: a JSON value, or a list handed out element by element.
using CliReply = std::variant<nlohmann::json, ListWriter>;
using CliHandler = std::function<util::Result<CliReply>()>;

struct McpError {
    int code = -32602;
    std::string message;
};

// How every entry is seen by the frame and the MCP server.
class Entry {
public:
    virtual ~Entry() = default;
    [[nodiscard]] virtual std::string_view name() const = 0;
    [[nodiscard]] virtual Exposure exposure() const = 0;
    [[nodiscard]] virtual bool writes() const = 0;
    [[nodiscard]] virtual bool stores_documents() const = 0;
    [[nodiscard]] virtual std::shared_ptr<CLI::App> cli_command() const = 0;
    [[nodiscard]] virtual nlohmann::json mcp_tool() const = 0;
    [[nodiscard]] virtual util::Result<CliHandler> prepare_cli(Ctx& ctx, const CLI::App& matches) const = 0;
    [[nodiscard]] virtual std::expected<Handler, McpError> prepare_mcp(Ctx& ctx, const nlohmann::json& args) const = 0;
    // The same from the text of the call's `arguments` object, as the agent sent it: a key
    // given twice is refused rather than folded into one.
    [[nodiscard]] virtual std::expected<Handler, McpError> prepare_mcp_text(Ctx& ctx, std::string_view args) const = 0;
    // After parsing: the arguments that are required unless --from-json (or another named
    // argument) is given. Throws the parser's RequiredError.
    virtual void check_cli(const CLI::App& matches) const = 0;

    // The command-line values given to the arguments that carry a secret.
    [[nodiscard]] virtual std::vector<std::string> secret_values(const CLI::App& matches) const = 0;

    // The subcommand name: the name with "_" turned into "-".
    [[nodiscard]] std::string subcommand_name() const { return detail::dashed(name()); }
    // Whether the command line reaches this entry by `word`: its subcommand name or an alias.
    [[nodiscard]] virtual bool answers_to(std::string_view word) const = 0;
};

// Every entry, in the registry's fixed order.
std::vector<const Entry*> all();

// The entry offered as the subcommand of that name (never an MCP-only one).
const Entry* find_cli(std::string_view subcommand);
// The entry that a word typed on the command line names, by its subcommand name or an alias.
const Entry* find_cli_typed(std::string_view word);

}  // namespace fakton::cli::registry
