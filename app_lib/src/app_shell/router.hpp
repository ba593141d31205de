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
// A command's answer as the JSON text of its value, for replies too long to build as a tree
// first; the error as in `CommandResult`.
using TextResult = std::expected<std::string, nlohmann::ordered_json>;
// How a list written as text lays out its records: as objects, the form of every command's
// value; or, where the page asks for it, as one field list and a row of values a record
// (`records::write_json_table_text`), or that table with the columns whose values repeat given
// as indexes into a list of each column's values (`records::write_json_coded_table_text`);
// the page turns either back into the same objects; or, for the page's own long lists, the
// fields it uses column by column (`records::write_json_columns_text`), which it keeps as
// they come.
enum class ListForm { objects, table, coded_table, columns };
// The envelope text of one answer (see `reply_envelope`), called exactly once.
using EnvelopeResponder = std::function<void(std::string)>;

struct CommandRow {
    std::string_view name;
    Mode mode;
    // Reads the arguments before the body; an error text refuses the call and the body
    // does not run. Empty for commands without arguments.
    std::function<std::optional<std::string>(const nlohmann::json& args)> check_args;
    std::function<CommandResult(const ManagedState& state, const nlohmann::json& args)> run;
    // The same answer written straight as text, for the window's bridge, its lists in the
    // form asked for; rows without it answer there through `run`, as objects.
    std::function<TextResult(const ManagedState& state, const nlohmann::json& args, ListForm form)> run_text = nullptr;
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
    // The same, answering with the envelope text, written on the thread that runs the row.
    bool dispatch_envelope(std::string_view name, nlohmann::json args, EnvelopeResponder respond,
                           ListForm form = ListForm::objects) const;

private:
    std::span<const CommandRow> rows_;
    const ManagedState& state_;
    WorkerPool& workers_;
};

// The envelope one answer travels in to the page: {"ok":true,"value":…} or
// {"ok":false,"error":…}, the error kept as the string or object it was.
std::string reply_envelope(const CommandResult& result);
// The same for an answer written as text.
std::string text_reply_envelope(TextResult result);

}  // namespace fakton::app_shell
