#include "app_shell/router.hpp"

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app_shell/managed_state.hpp"
#include "app_shell/worker_pool.hpp"
#include "app_state/app_state.hpp"
#include "app_state/preferences.hpp"
#include "commands/invoices/copy.hpp"
#include "commands/invoices/dock_badge.hpp"
#include "commands/invoices/finalize.hpp"
#include "ksef_send/ksef_upo.hpp"
#include "commands/upo_file.hpp"
#include "core_events/sinks.hpp"
#include "records/json_record.hpp"
#include "ksef_sync/failures.hpp"
#include "ksef_sync/manual.hpp"
#include "ksef_sync/passes.hpp"
#include "ksef_sync/refetch.hpp"
#include "startup/data_dir.hpp"
#include "usage/usage.hpp"
#include "util/log.hpp"

namespace fakton::app_shell {
namespace {

using nlohmann::json;

CommandResult fail(std::string text) { return std::unexpected(json(std::move(text))); }

// The managed value a handler needs, or the refusal for a call made before set-up
// registered it.
template <class T>
std::expected<std::shared_ptr<T>, json> need(const ManagedState& state, std::string_view what,
                                             std::string_view command) {
    if (auto value = state.get<T>()) return value;
    return std::unexpected(json(fmt::format("state not managed for field `{}` on command `{}`", what, command)));
}

// Reads the named argument with the record readers; only its failure matters here.
template <class T>
std::function<std::optional<std::string>(const json&)> require_arg(std::string_view arg, std::string_view command) {
    return [arg, command](const json& args) -> std::optional<std::string> {
        auto value = db::models::read_ipc_arg<T>(args, arg, command);
        if (!value) return value.error();
        return std::nullopt;
    };
}

CommandResult from(Result<json> result) {
    if (!result) return fail(std::move(result.error()));
    return std::move(*result);
}

// A command's record as its JSON answer.
template <class T>
Result<json> as_json(Result<T> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return db::models::to_json_value(*result);
}

std::int64_t invoice_id_arg(const json& args, std::string_view command) {
    // Read once already by the row's check, so it is there.
    return *db::models::read_ipc_arg<std::int64_t>(args, "invoiceId", command);
}

template <class Body>
CommandResult with_state_and_sink(const ManagedState& state, std::string_view command, Body body) {
    auto app = need<AppState>(state, "state", command);
    if (!app) return std::unexpected(app.error());
    auto sink = need<core_events::EventSink>(state, "events", command);
    if (!sink) return std::unexpected(sink.error());
    return from(body(**app, **sink));
}

std::optional<std::string> check_copy_args(const json& args) {
    constexpr std::string_view command = "copy_invoice";
    if (auto id = db::models::read_ipc_arg<std::int64_t>(args, "invoiceId", command); !id) return id.error();
    for (std::string_view key : {"issueDate", "saleDate", "dueDate"})
        if (auto date = db::models::read_optional_ipc_arg<std::string>(args, key, command); !date) return date.error();
    return std::nullopt;
}

const std::vector<CommandRow>& rows() {
    static const std::vector<CommandRow> table{
        {"take_corrupt_preferences_notices", Mode::Sync, {},
         [](const ManagedState&, const json&) -> CommandResult {
             return json(preferences::take_corrupt_preferences_notices());
         }},
        {"set_dock_badge", Mode::Sync, require_arg<std::uint32_t>("count", "set_dock_badge"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto shell = need<commands::invoices::BadgeCountShell>(state, "window", "set_dock_badge");
             if (!shell) return std::unexpected(shell.error());
             auto count = db::models::read_ipc_arg<std::uint32_t>(args, "count", "set_dock_badge");
             auto sent = commands::invoices::set_dock_badge(**shell, startup::kAppIdentifier, *count);
             if (!sent) return fail(std::move(sent.error()));
             return json(nullptr);
         }},
        {"reset_usage_tag", Mode::Sync, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             auto app = need<AppState>(state, "state", "reset_usage_tag");
             if (!app) return std::unexpected(app.error());
             auto info = need<usage::UsageInfo>(state, "usage", "reset_usage_tag");
             if (!info) return std::unexpected(info.error());
             auto tag = usage::reset((*app)->data_dir(), FAKTON_VERSION, **info);
             if (!tag) return fail(std::move(tag.error()));
             log::get("app_lib::commands::updater")->info("Usage: install tag reset by user");
             return json(nullptr);
         }},
        {"get_current_environment", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             auto app = need<AppState>(state, "state", "get_current_environment");
             if (!app) return std::unexpected(app.error());
             return json(std::string(db::to_code((*app)->environment.get())));
         }},
        {"take_queue_returned_notices", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             auto app = need<AppState>(state, "state", "take_queue_returned_notices");
             if (!app) return std::unexpected(app.error());
             json list = json::array();
             for (const auto& document : (*app)->take_queue_returned_notices())
                 list.push_back(db::models::to_json_value(document));
             return list;
         }},
        {"take_sending_recovery_notice", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             auto app = need<AppState>(state, "state", "take_sending_recovery_notice");
             if (!app) return std::unexpected(app.error());
             auto notice = (*app)->take_sending_recovery_notice();
             return notice ? db::models::to_json_value(*notice) : json(nullptr);
         }},
        {"finalize_invoice", Mode::Async, require_arg<std::int64_t>("invoiceId", "finalize_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_sink(state, "finalize_invoice", [&](AppState& app, core_events::EventSink& sink) {
                 return commands::invoices::finalize_invoice(app, sink, args);
             });
         }},
        {"unfinalize_invoice", Mode::Async, require_arg<std::int64_t>("invoiceId", "unfinalize_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_sink(state, "unfinalize_invoice", [&](AppState& app, core_events::EventSink& sink) {
                 return commands::invoices::unfinalize_invoice(app, sink, args);
             });
         }},
        {"ksef_fetch_missing_upo", Mode::Async, require_arg<std::int64_t>("invoiceId", "ksef_fetch_missing_upo"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_sink(
                 state, "ksef_fetch_missing_upo", [&](AppState& app, core_events::EventSink& sink) {
                     return as_json(commands::ksef_fetch_missing_upo(
                         app, sink, invoice_id_arg(args, "ksef_fetch_missing_upo")));
                 });
         }},
        {"get_invoice_upo_file", Mode::Async, require_arg<std::int64_t>("invoiceId", "get_invoice_upo_file"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto app = need<AppState>(state, "state", "get_invoice_upo_file");
             if (!app) return std::unexpected(app.error());
             return from(as_json(
                 commands::get_invoice_upo_file(**app, invoice_id_arg(args, "get_invoice_upo_file"))));
         }},
        {"ksef_sync_invoices", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             auto app = need<AppState>(state, "state", "ksef_sync_invoices");
             if (!app) return std::unexpected(app.error());
             auto sink = need<core_events::EventSink>(state, "events", "ksef_sync_invoices");
             if (!sink) return std::unexpected(sink.error());
             return from(as_json(ksef::sync::sync_invoices_locally(*sink, *app)));
         }},
        {"ksef_sync_older_invoices", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             auto app = need<AppState>(state, "state", "ksef_sync_older_invoices");
             if (!app) return std::unexpected(app.error());
             auto sink = need<core_events::EventSink>(state, "events", "ksef_sync_older_invoices");
             if (!sink) return std::unexpected(sink.error());
             return from(as_json(ksef::sync::sync_older_invoices_locally(*sink, *app)));
         }},
        {"rewind_ksef_sync", Mode::Async, require_arg<std::string>("targetDate", "rewind_ksef_sync"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto app = need<AppState>(state, "state", "rewind_ksef_sync");
             if (!app) return std::unexpected(app.error());
             const auto target = *db::models::read_ipc_arg<std::string>(args, "targetDate", "rewind_ksef_sync");
             return from(as_json(ksef::sync::rewind_ksef_sync_impl(**app, target)));
         }},
        {"ksef_refetch_invoice", Mode::Async, require_arg<std::int64_t>("invoiceId", "ksef_refetch_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto app = need<AppState>(state, "state", "ksef_refetch_invoice");
             if (!app) return std::unexpected(app.error());
             auto sink = need<core_events::EventSink>(state, "events", "ksef_refetch_invoice");
             if (!sink) return std::unexpected(sink.error());
             auto done = ksef::sync::ksef_refetch_invoice(*app, *sink, state.get<core_events::WindowEmitter>(),
                                                          invoice_id_arg(args, "ksef_refetch_invoice"));
             if (!done) return fail(std::move(done.error()));
             return json(nullptr);
         }},
        {"ksef_get_last_sync_failures", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             auto app = need<AppState>(state, "state", "ksef_get_last_sync_failures");
             if (!app) return std::unexpected(app.error());
             auto company = (*app)->require_company_id();
             if (!company) return fail(std::move(company.error()));
             return from(as_json(ksef::sync::read_last_sync_failures((*app)->db(), *company)));
         }},
        {"copy_invoice", Mode::Async, check_copy_args,
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_sink(state, "copy_invoice", [&](AppState& app, core_events::EventSink& sink) {
                 return commands::invoices::copy_invoice(app, sink, args);
             });
         }},
    };
    return table;
}

CommandResult run_row(const CommandRow& row, const ManagedState& state, const json& args) {
    if (row.check_args)
        if (auto refused = row.check_args(args)) return fail(std::move(*refused));
    return row.run(state, args);
}

}  // namespace

std::span<const CommandRow> command_rows() { return rows(); }

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

Router::Router(std::span<const CommandRow> rows, const ManagedState& state, WorkerPool& workers)
    : rows_(rows), state_(state), workers_(workers) {}

const CommandRow* Router::find(std::string_view name) const {
    for (const auto& row : rows_)
        if (row.name == name) return &row;
    return nullptr;
}

bool Router::dispatch(std::string_view name, nlohmann::json args, Responder respond) const {
    const CommandRow* row = find(name);
    if (row == nullptr) return false;
    if (row->mode == Mode::Sync) {
        respond(run_row(*row, state_, args));
        return true;
    }
    workers_.post([row, &state = state_, args = std::move(args), respond = std::move(respond)] {
        respond(run_row(*row, state, args));
    });
    return true;
}

std::string reply_envelope(const CommandResult& result) {
    json envelope = result ? json{{"ok", true}, {"value", *result}} : json{{"ok", false}, {"error", result.error()}};
    return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace fakton::app_shell
