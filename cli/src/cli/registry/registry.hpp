#pragma once

// The tool registry: the one fixed list of operations that the command line offers as
// subcommands and the MCP server as tools. Each entry binds a name, help texts, flags and MCP
// hints to a parameter record and a handler; the adapters below turn an entry into a
// subcommand or an MCP tool definition and start its handler from parsed arguments or from
// the JSON arguments of a tool call.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/registry/entry.hpp"
#include "cli/registry/params.hpp"
#include "db/enums.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}
namespace fakton::nbp {
class NbpRates;
}

namespace fakton::cli::registry {

// The fixed fields of an entry.
struct SpecInfo {
    std::string_view name;
    std::vector<std::string_view> aliases;
    std::string_view description;
    std::string_view description_extra;
    std::vector<std::string_view> passthrough_flags;
    Exposure exposure = Exposure::both;
    bool read_only = false;
    bool destructive = false;
    bool idempotent = false;
    bool open_world = false;
    bool writes = false;
    // Changes no record but may store a derived document (the FA(3) document of a queued
    // invoice that is printed or exported), so the command line opens the database for writing.
    bool stores_documents = false;
    // Shown after the options in the subcommand's help (the command line only).
    std::string_view cli_footer;
    // The keys of the arguments that carry a secret: once parsed, their text is wiped from the
    // process's own arguments, which every user of the machine can read.
    std::vector<std::string_view> secret_args;
};

using JsonHandler = util::Result<nlohmann::json> (*)(Ctx&, const nlohmann::json&);

// ------------------------------------------------ adapter helpers

// "-" reads standard input, anything else that file; the text is one JSON value (a key given
// twice keeps its later value).
util::Result<nlohmann::json> read_json(std::string_view path);

// Lays the positional arguments and the pass-through options that were given (a pass-through
// switch always) over a --from-json object.
util::Result<void> with_passthrough(nlohmann::json& value, std::span<const ArgInfo> args,
                                    std::span<const std::string_view> passthrough, const CLI::App& matches);

// Removes "id" from the object and returns it when it is an integer within 64 signed bits;
// otherwise `message`.
util::Result<std::int64_t> take_json_id(nlohmann::json& value, std::string_view message);

namespace detail {
// A subcommand with its description and name, without arguments yet.
std::shared_ptr<CLI::App> new_subcommand(std::string_view description, const std::string& name);
void add_from_json(CLI::App& sub);
void mark_from_json_mode(CLI::App& sub, std::span<const ArgInfo> args, std::span<const std::string_view> passthrough);
void finish_subcommand(CLI::App& sub, const SpecInfo& info);
nlohmann::json tool_definition(const SpecInfo& info, const nlohmann::json& schema);
bool from_json_given(const CLI::App& matches);
std::vector<std::string> given_values_of(const CLI::App& matches, std::span<const ArgInfo> args,
                                         std::span<const std::string_view> keys);
util::Result<nlohmann::json> read_from_json_input(const CLI::App& matches, std::span<const ArgInfo> args,
                                                  std::span<const std::string_view> passthrough);
util::Result<CliReply> as_cli_reply(util::Result<nlohmann::json> value);
util::Result<CliReply> as_cli_reply(util::Result<ListWriter> writer);
// -32602 "failed to deserialize parameters: <why>"
McpError deserialize_error(std::string_view why);
}  // namespace detail

template <class P>
class Spec final : public Entry {
public:
    using TypedHandler = util::Result<nlohmann::json> (*)(Ctx&, const P&);
    // The command line's form of a list tool: the same rows, handed out element by element.
    using ListHandler = util::Result<ListWriter> (*)(Ctx&, const P&);

    Spec(SpecInfo info, TypedHandler handler, JsonHandler json_handler = nullptr, ListHandler list_handler = nullptr)
        : info_(std::move(info)), handler_(handler), json_handler_(json_handler), list_handler_(list_handler) {}

    [[nodiscard]] const SpecInfo& info() const { return info_; }
    [[nodiscard]] std::string_view name() const override { return info_.name; }
    [[nodiscard]] Exposure exposure() const override { return info_.exposure; }
    [[nodiscard]] bool writes() const override { return info_.writes; }
    [[nodiscard]] bool stores_documents() const override { return info_.stores_documents; }
    [[nodiscard]] bool answers_to(std::string_view word) const override {
        return subcommand_name() == word || std::find(info_.aliases.begin(), info_.aliases.end(), word) != info_.aliases.end();
    }

    [[nodiscard]] std::shared_ptr<CLI::App> cli_command() const override {
        auto sub = detail::new_subcommand(info_.description, subcommand_name());
        if (json_handler_ != nullptr) detail::add_from_json(*sub);
        P::params().add_to(*sub);
        if (json_handler_ != nullptr) detail::mark_from_json_mode(*sub, P::params().args(), info_.passthrough_flags);
        detail::finish_subcommand(*sub, info_);
        return sub;
    }

    [[nodiscard]] std::vector<std::string> secret_values(const CLI::App& matches) const override {
        return detail::given_values_of(matches, P::params().args(), info_.secret_args);
    }

    void check_cli(const CLI::App& matches) const override {
        const bool from_json = json_handler_ != nullptr && detail::from_json_given(matches);
        P::params().check_required(matches, from_json);
    }

    [[nodiscard]] util::Result<CliHandler> prepare_cli(Ctx& ctx, const CLI::App& matches) const override {
        if (json_handler_ != nullptr && detail::from_json_given(matches)) {
            auto value = detail::read_from_json_input(matches, P::params().args(), info_.passthrough_flags);
            if (!value) return std::unexpected(std::move(value.error()));
            return CliHandler([&ctx, json_handler = json_handler_, v = std::move(*value)] {
                return detail::as_cli_reply(json_handler(ctx, v));
            });
        }
        P record = P::params().from_cli(matches);
        if (list_handler_ != nullptr)
            return CliHandler([&ctx, handler = list_handler_, record = std::move(record)] {
                return detail::as_cli_reply(handler(ctx, record));
            });
        return CliHandler(
            [&ctx, handler = handler_, record = std::move(record)] { return detail::as_cli_reply(handler(ctx, record)); });
    }

    [[nodiscard]] nlohmann::json mcp_tool() const override {
        return detail::tool_definition(info_, input_schema());
    }

    // An argument the record does not have is refused by name, a tool without parameters
    // included: an agent's misspelt filter would otherwise answer as if none were given.
    [[nodiscard]] std::expected<Handler, McpError> prepare_mcp(Ctx& ctx, const nlohmann::json& args) const override {
        auto read = records::read_json_arguments_traced<P>(args);
        if (!read) return std::unexpected(detail::deserialize_error(records::polish_read_failure(read.error())));
        return bound(ctx, std::move(*read));
    }

    [[nodiscard]] std::expected<Handler, McpError> prepare_mcp_text(Ctx& ctx, std::string_view args) const override {
        auto read = records::read_json_arguments_traced<P>(args);
        if (!read) return std::unexpected(detail::deserialize_error(records::polish_read_failure(read.error())));
        return bound(ctx, std::move(*read));
    }

    // Made once per record type.
    [[nodiscard]] const nlohmann::json& input_schema() const {
        static const nlohmann::json schema = P::params().schema();
        return schema;
    }

private:
    Handler bound(Ctx& ctx, P record) const {
        return Handler([&ctx, handler = handler_, record = std::move(record)] { return handler(ctx, record); });
    }

    SpecInfo info_;
    TypedHandler handler_;
    JsonHandler json_handler_;
    ListHandler list_handler_;
};

// "Błąd serializacji: <why>" around a conversion of a reply to JSON.
template <class T>
util::Result<nlohmann::json> reply_json(const T& value) {
    try {
        return records::to_json_value(value);
    } catch (const std::exception& e) {
        return std::unexpected("Błąd serializacji: " + std::string(e.what()));
    }
}

}  // namespace fakton::cli::registry
