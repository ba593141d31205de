#pragma once

// The small pieces every block of command rows is written with: argument checks run before a
// body, the managed values a body needs, and the ways a body's result becomes the window's
// answer. Included only by the files that build rows.

#include <fmt/format.h>

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_shell/managed_state.hpp"
#include "app_shell/router.hpp"
#include "app_state/app_state.hpp"
#include "commands/files.hpp"
#include "core_events/sinks.hpp"
#include "db/pool.hpp"
#include "records/json_record.hpp"
#include "util/util.hpp"

namespace fakton::app_shell::row_kit {

using nlohmann::json;
using nlohmann::ordered_json;
using ArgCheck = std::function<std::optional<std::string>(const json&)>;

inline CommandResult fail(std::string text) { return std::unexpected(ordered_json(std::move(text))); }

// The managed value a handler needs, or the refusal for a call made before set-up
// registered it.
template <class T>
std::expected<std::shared_ptr<T>, ordered_json> need(const ManagedState& state, std::string_view what,
                                                     std::string_view command) {
    if (auto value = state.get<T>()) return value;
    return std::unexpected(
        ordered_json(fmt::format("state not managed for field `{}` on command `{}`", what, command)));
}

// Reads the named argument with the record readers; only its failure matters here.
template <class T>
ArgCheck require_arg(std::string_view arg, std::string_view command) {
    return [arg, command](const json& args) -> std::optional<std::string> {
        auto value = records::read_ipc_arg<T>(args, arg, command);
        if (!value) return value.error();
        return std::nullopt;
    };
}

// An argument that may be left out or null; only a value of the wrong type is refused.
template <class T>
ArgCheck optional_arg(std::string_view arg, std::string_view command) {
    return [arg, command](const json& args) -> std::optional<std::string> {
        auto value = records::read_optional_ipc_arg<T>(args, arg, command);
        if (!value) return value.error();
        return std::nullopt;
    };
}

// Every argument of a command, read in order; the first refusal.
inline ArgCheck require_all(std::vector<ArgCheck> checks) {
    return [checks = std::move(checks)](const json& args) -> std::optional<std::string> {
        for (const auto& check : checks)
            if (auto refused = check(args)) return refused;
        return std::nullopt;
    };
}

template <class Value>
CommandResult from(util::Result<Value> result) {
    if (!result) return fail(std::move(result.error()));
    return ordered_json(std::move(*result));
}

// A body that has its reply in the window's form already.
inline CommandResult from(CommandResult result) { return result; }

// A body whose error form is the coded {"code", "message"}.
inline CommandResult from_coded(std::expected<ordered_json, util::AppError> result) {
    if (!result)
        return std::unexpected(ordered_json{{"code", result.error().code}, {"message", result.error().message}});
    return std::move(*result);
}

// A command's record as its JSON answer.
template <class T>
util::Result<ordered_json> as_json(util::Result<T> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return records::to_ordered_json(*result);
}

// The same where some failures have a code: those answer {"code", "message"}, the rest their
// plain sentence as before.
template <class T>
CommandResult as_coded_json(util::CodedResult<T> result) {
    if (!result && result.error().code == util::error_codes::unknown) return fail(std::move(result.error().message));
    if (!result) return from_coded(std::unexpected(std::move(result.error())));
    return records::to_ordered_json(*result);
}

inline std::int64_t invoice_id_arg(const json& args, std::string_view command) {
    // Read once already by the row's check, so it is there.
    return *records::read_ipc_arg<std::int64_t>(args, "invoiceId", command);
}

template <class Body>
CommandResult with_state(const ManagedState& state, std::string_view command, Body body) {
    auto app = need<app_state::AppState>(state, "state", command);
    if (!app) return std::unexpected(app.error());
    return from(body(**app));
}

// A body that writes its value's JSON text itself.
template <class Body>
TextResult with_state_text(const ManagedState& state, std::string_view command, Body body) {
    auto app = need<app_state::AppState>(state, "state", command);
    if (!app) return std::unexpected(app.error());
    util::Result<std::string> text = body(**app);
    if (!text) return std::unexpected(ordered_json(std::move(text.error())));
    return std::move(*text);
}

// Bodies that hand a file to the desktop's viewer.
template <class Body>
CommandResult with_state_and_opener(const ManagedState& state, std::string_view command, Body body) {
    auto app = need<app_state::AppState>(state, "state", command);
    if (!app) return std::unexpected(app.error());
    auto opener = need<commands::files::FileOpener>(state, "opener", command);
    if (!opener) return std::unexpected(opener.error());
    return from(body(**app, **opener));
}

template <class Body>
CommandResult with_state_and_sink(const ManagedState& state, std::string_view command, Body body) {
    auto app = need<app_state::AppState>(state, "state", command);
    if (!app) return std::unexpected(app.error());
    auto sink = need<core_events::EventSink>(state, "events", command);
    if (!sink) return std::unexpected(sink.error());
    return from(body(**app, **sink));
}

// An argument its row's check has read already.
template <class T>
T arg(const json& args, std::string_view key, std::string_view command) {
    return *records::read_ipc_arg<T>(args, key, command);
}

inline CommandResult done(util::Result<void> result) {
    if (!result) return fail(std::move(result.error()));
    return json(nullptr);
}

inline CommandResult done_coded(std::expected<void, util::AppError> result) {
    if (!result) return from_coded(std::unexpected(std::move(result.error())));
    return json(nullptr);
}

// A value that may be absent: null for none.
template <class T>
CommandResult maybe(util::Result<std::optional<T>> result) {
    if (!result) return fail(std::move(result.error()));
    const std::optional<T>& value = *result;
    if (!value) return json(nullptr);
    return ordered_json(records::to_ordered_json(*value));
}

// The bodies that tell the window themselves (company switches, personalisation).
template <class Body>
CommandResult with_state_and_window(const ManagedState& state, std::string_view command, Body body) {
    auto app = need<app_state::AppState>(state, "state", command);
    if (!app) return std::unexpected(app.error());
    auto window = need<core_events::WindowEmitter>(state, "app", command);
    if (!window) return std::unexpected(window.error());
    return from(body(**app, **window));
}

// Bodies on the active company's data: the pool and the company, or the refusal without one.
template <class Body>
CommandResult with_company_pool(const ManagedState& state, std::string_view command, Body body) {
    auto app = need<app_state::AppState>(state, "state", command);
    if (!app) return std::unexpected(app.error());
    auto company = (*app)->require_company_id();
    if (!company) return fail(std::move(company.error()));
    const db::Pool pool = (*app)->db();
    return body(pool, *company);
}

template <class Body>
CommandResult with_pool(const ManagedState& state, std::string_view command, Body body) {
    auto app = need<app_state::AppState>(state, "state", command);
    if (!app) return std::unexpected(app.error());
    const db::Pool pool = (*app)->db();
    return body(pool);
}

// An argument that may be absent or null: its value, or nothing.
template <class T>
std::optional<T> opt_arg(const json& args, std::string_view key, std::string_view command) {
    return records::read_optional_ipc_arg<T>(args, key, command).value_or(std::nullopt);
}

// A body over the active company's pool; the pool handle is held until the body returns.
template <class Body>
CommandResult with_company(const ManagedState& state, std::string_view command, Body body) {
    return with_state(state, command, [&](app_state::AppState& app) -> util::Result<ordered_json> {
        auto company = app.require_company_id();
        if (!company) return std::unexpected(std::move(company.error()));
        return body(app, app.db(), *company);
    });
}

template <class T>
util::Result<ordered_json> as_json_list(util::Result<std::vector<T>> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    ordered_json list = ordered_json::array();
    for (const auto& item : *result) list.push_back(records::to_ordered_json(item));
    return list;
}

}  // namespace fakton::app_shell::row_kit
