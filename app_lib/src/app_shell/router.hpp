#pragma once

// The router of the page's IPC commands: one table of rows (name, mode, handler), matched by
// exact name. Synchronous rows run on the calling thread (the window's main loop), the others
// on the worker pool; either way exactly one answer goes back through the responder.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakton::app_shell {

class ManagedState;
class WorkerPool;

enum class Mode { Sync, Async };

// A command's answer: its JSON result, or its error as the page receives it (a JSON string
// with a Polish sentence, or an object {"code", "message"}). Objects keep the order their
// writer gave them (a record's declaration order), so the page and the logs see each reply's
// keys in the order the record lists them; bodies that still answer a sorted `json` convert.
using CommandResult = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;
// Called exactly once per dispatched call, from whichever thread answers.
using Responder = std::function<void(CommandResult)>;

struct CommandRow {
    std::string_view name;
    Mode mode;
    // Reads the arguments before the body; an error text refuses the call and the body
    // does not run. Empty for commands without arguments.
    std::function<std::optional<std::string>(const nlohmann::json& args)> check_args;
    std::function<CommandResult(const ManagedState& state, const nlohmann::json& args)> run;
};

// The rows built so far.
std::span<const CommandRow> command_rows();

// "Command <name> not found".
std::string command_not_found(std::string_view name);

class Router {
public:
    Router(std::span<const CommandRow> rows, const ManagedState& state, WorkerPool& workers);

    [[nodiscard]] const CommandRow* find(std::string_view name) const;
    // True when the name is a row: the answer has been or will be given through `respond`.
    // False for an unknown name: `respond` is dropped unused.
    bool dispatch(std::string_view name, nlohmann::json args, Responder respond) const;

private:
    std::span<const CommandRow> rows_;
    const ManagedState& state_;
    WorkerPool& workers_;
};

// The envelope one answer travels in to the page: {"ok":true,"value":…} or
// {"ok":false,"error":…}, the error kept as the string or object it was.
std::string reply_envelope(const CommandResult& result);

}  // namespace fakton::app_shell
