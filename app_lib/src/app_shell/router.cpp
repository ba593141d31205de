#include "app_shell/router.hpp"

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app_shell/ksef_commands.hpp"
#include "app_shell/managed_state.hpp"
#include "app_shell/worker_pool.hpp"
#include "app_state/app_state.hpp"
#include "app_state/preferences.hpp"
#include "commands/background_prompt.hpp"
#include "commands/files.hpp"
#include "commands/invoices/copy.hpp"
#include "commands/invoices/dock_badge.hpp"
#include "commands/invoices/documents.hpp"
#include "commands/invoices/finalize.hpp"
#include "commands/invoices/import_check.hpp"
#include "commands/invoices/update.hpp"
#include "ksef_send/ksef_upo.hpp"
#include "ksef_send/manual_send.hpp"
#include "ksef_send/send_queue_blocker.hpp"
#include "commands/upo_file.hpp"
#include "background/companies.hpp"
#include "core_events/sinks.hpp"
#include "db/models/json_record.hpp"
#include "invoice_pdf/inputs.hpp"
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
using nlohmann::ordered_json;
using ArgCheck = std::function<std::optional<std::string>(const json&)>;

CommandResult fail(std::string text) { return std::unexpected(ordered_json(std::move(text))); }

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
        auto value = db::models::read_ipc_arg<T>(args, arg, command);
        if (!value) return value.error();
        return std::nullopt;
    };
}

// Every argument of a command, read in order; the first refusal.
ArgCheck require_all(std::vector<ArgCheck> checks) {
    return [checks = std::move(checks)](const json& args) -> std::optional<std::string> {
        for (const auto& check : checks)
            if (auto refused = check(args)) return refused;
        return std::nullopt;
    };
}

template <class Value>
CommandResult from(Result<Value> result) {
    if (!result) return fail(std::move(result.error()));
    return ordered_json(std::move(*result));
}

// A body whose error form is the coded {"code", "message"}.
CommandResult from_coded(std::expected<ordered_json, AppError> result) {
    if (!result)
        return std::unexpected(ordered_json{{"code", result.error().code}, {"message", result.error().message}});
    return std::move(*result);
}

// A command's record as its JSON answer.
template <class T>
Result<ordered_json> as_json(Result<T> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return db::models::to_ordered_json(*result);
}

std::int64_t invoice_id_arg(const json& args, std::string_view command) {
    // Read once already by the row's check, so it is there.
    return *db::models::read_ipc_arg<std::int64_t>(args, "invoiceId", command);
}

template <class Body>
CommandResult with_state(const ManagedState& state, std::string_view command, Body body) {
    auto app = need<AppState>(state, "state", command);
    if (!app) return std::unexpected(app.error());
    return from(body(**app));
}

// Bodies that hand a file to the desktop's viewer.
template <class Body>
CommandResult with_state_and_opener(const ManagedState& state, std::string_view command, Body body) {
    auto app = need<AppState>(state, "state", command);
    if (!app) return std::unexpected(app.error());
    auto opener = need<commands::files::FileOpener>(state, "opener", command);
    if (!opener) return std::unexpected(opener.error());
    return from(body(**app, **opener));
}

template <class Body>
CommandResult with_state_and_sink(const ManagedState& state, std::string_view command, Body body) {
    auto app = need<AppState>(state, "state", command);
    if (!app) return std::unexpected(app.error());
    auto sink = need<core_events::EventSink>(state, "events", command);
    if (!sink) return std::unexpected(sink.error());
    return from(body(**app, **sink));
}

// The optional "certificateType": a text or null.
ArgCheck optional_certificate_type(std::string_view command) {
    return [command](const json& args) -> std::optional<std::string> {
        auto type = db::models::read_optional_ipc_arg<std::string>(args, "certificateType", command);
        if (!type) return type.error();
        return std::nullopt;
    };
}

std::optional<std::string> certificate_type_arg(const json& args, std::string_view command) {
    return *db::models::read_optional_ipc_arg<std::string>(args, "certificateType", command);
}

std::optional<std::string> check_prompt_outcome(const json& args) {
    constexpr std::string_view command = "record_background_prompt";
    const auto found = args.find("outcome");
    if (found == args.end()) return fmt::format("invalid args `outcome` for command `{}`: missing", command);
    auto outcome = commands::background_prompt::prompt_outcome_from_json(*found);
    if (!outcome) return fmt::format("invalid args `outcome` for command `{}`: {}", command, outcome.error());
    return std::nullopt;
}

// Lifts the block a credential failure put on the company and the loop's back-off.
Result<json> retry_company_background_work(AppState& app, std::int64_t company_id) {
    {
        auto pool = app.db_hold();
        if (auto cleared = ksef::clear_credential_error(*pool, company_id); !cleared) {
            log::get("app_lib::commands::background_work")
                ->error("Nie udało się zdjąć blokady danych logowania firmy {}: {}", company_id, cleared.error());
            return std::unexpected(std::string("Nie udało się zdjąć blokady pracy w tle"));
        }
    }
    app.clear_sync_error(company_id);
    return json(nullptr);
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
             ordered_json list = ordered_json::array();
             for (const auto& document : (*app)->take_queue_returned_notices())
                 list.push_back(db::models::to_ordered_json(document));
             return list;
         }},
        {"take_sending_recovery_notice", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             auto app = need<AppState>(state, "state", "take_sending_recovery_notice");
             if (!app) return std::unexpected(app.error());
             auto notice = (*app)->take_sending_recovery_notice();
             return notice ? db::models::to_ordered_json(*notice) : ordered_json(nullptr);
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
        // KSeF settings and state of the active company.
        {"ksef_save_token", Mode::Async, require_arg<std::string>("token", "ksef_save_token"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "ksef_save_token", [&](AppState& app) -> Result<json> {
                 auto token = db::models::read_ipc_arg<std::string>(args, "token", "ksef_save_token");
                 auto saved = ksef_commands::save_token(app, *token);
                 if (!saved) return std::unexpected(std::move(saved.error()));
                 return json(nullptr);
             });
         }},
        {"ksef_get_token_status", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_state(state, "ksef_get_token_status",
                               [](AppState& app) { return as_json(ksef_commands::token_status(app)); });
         }},
        {"ksef_logout", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             auto app = need<AppState>(state, "state", "ksef_logout");
             if (!app) return std::unexpected(app.error());
             ksef_commands::logout(**app);
             return json(nullptr);
         }},
        {"ksef_check_auth", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             auto app = need<AppState>(state, "state", "ksef_check_auth");
             if (!app) return std::unexpected(app.error());
             return db::models::to_ordered_json(ksef_commands::check_auth(**app));
         }},
        {"ksef_get_certificate_status", Mode::Async, optional_certificate_type("ksef_get_certificate_status"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto app = need<AppState>(state, "state", "ksef_get_certificate_status");
             if (!app) return std::unexpected(app.error());
             auto status = ksef_commands::certificate_status(
                 **app, certificate_type_arg(args, "ksef_get_certificate_status"));
             if (!status) return from_coded(std::unexpected(std::move(status.error())));
             return db::models::to_ordered_json(*status);
         }},
        {"ksef_delete_certificate", Mode::Async, optional_certificate_type("ksef_delete_certificate"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto window = need<core_events::WindowEmitter>(state, "app", "ksef_delete_certificate");
             if (!window) return std::unexpected(window.error());
             return with_state(state, "ksef_delete_certificate", [&](AppState& app) -> Result<json> {
                 auto deleted = ksef_commands::delete_certificate(
                     app, **window, certificate_type_arg(args, "ksef_delete_certificate"));
                 if (!deleted) return std::unexpected(std::move(deleted.error()));
                 return json(nullptr);
             });
         }},
        {"ksef_authenticate", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_state(state, "ksef_authenticate",
                               [](AppState& app) { return as_json(ksef_commands::authenticate(app)); });
         }},
        {"ksef_upload_certificate", Mode::Async,
         require_all({require_arg<std::string>("certificatePem", "ksef_upload_certificate"),
                      require_arg<std::string>("privateKeyPem", "ksef_upload_certificate"),
                      require_arg<std::string>("keyPassword", "ksef_upload_certificate"),
                      optional_certificate_type("ksef_upload_certificate")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view command = "ksef_upload_certificate";
             auto window = need<core_events::WindowEmitter>(state, "app", command);
             if (!window) return std::unexpected(window.error());
             return with_state(state, command, [&](AppState& app) {
                 ksef_commands::CertificateUpload upload{
                     .certificate_pem = *db::models::read_ipc_arg<std::string>(args, "certificatePem", command),
                     .private_key_pem = *db::models::read_ipc_arg<std::string>(args, "privateKeyPem", command),
                     .key_password = *db::models::read_ipc_arg<std::string>(args, "keyPassword", command),
                     .certificate_type = certificate_type_arg(args, command)};
                 return as_json(ksef_commands::upload_certificate(app, **window, std::move(upload)));
             });
         }},
        {"ksef_send_invoice", Mode::Async, require_arg<std::int64_t>("invoiceId", "ksef_send_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_sink(state, "ksef_send_invoice", [&](AppState& app, core_events::EventSink& sink) {
                 return as_json(ksef::orchestration::send_under_lease(app, sink,
                                                                     invoice_id_arg(args, "ksef_send_invoice")));
             });
         }},
        {"ksef_retry_send_invoice", Mode::Async, require_arg<std::int64_t>("invoiceId", "ksef_retry_send_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_sink(
                 state, "ksef_retry_send_invoice", [&](AppState& app, core_events::EventSink& sink) {
                     return as_json(ksef::orchestration::retry_send_under_lease(
                         app, sink, invoice_id_arg(args, "ksef_retry_send_invoice")));
                 });
         }},
        {"background_prompt_status", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_state(state, "background_prompt_status", [](AppState& app) {
                 return as_json(commands::background_prompt::background_prompt_status(app));
             });
         }},
        {"record_background_prompt", Mode::Async, check_prompt_outcome,
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "record_background_prompt", [&](AppState& app) -> Result<json> {
                 const auto outcome = commands::background_prompt::prompt_outcome_from_json(args.at("outcome"));
                 auto stored = commands::background_prompt::record_background_prompt(app, *outcome);
                 if (!stored) return std::unexpected(std::move(stored.error()));
                 return json(nullptr);
             });
         }},
        {"list_background_states", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_state(state, "list_background_states", [](AppState& app) -> Result<ordered_json> {
                 auto pool = app.db_hold();
                 auto states = background::list_company_background_states(*pool);
                 if (!states) return std::unexpected(std::move(states.error()));
                 ordered_json list = ordered_json::array();
                 for (const auto& company : *states) list.push_back(db::models::to_ordered_json(company));
                 return list;
             });
         }},
        {"set_company_background_enabled", Mode::Async,
         require_all({require_arg<std::int64_t>("companyId", "set_company_background_enabled"),
                      require_arg<bool>("enabled", "set_company_background_enabled")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view command = "set_company_background_enabled";
             return with_state(state, command, [&](AppState& app) -> Result<json> {
                 auto pool = app.db_hold();
                 auto changed = background::set_company_background_enabled(
                     *pool, *db::models::read_ipc_arg<std::int64_t>(args, "companyId", command),
                     *db::models::read_ipc_arg<bool>(args, "enabled", command));
                 if (!changed) return std::unexpected(std::move(changed.error()));
                 return json(nullptr);
             });
         }},
        {"retry_company_background_work", Mode::Async,
         require_arg<std::int64_t>("companyId", "retry_company_background_work"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view command = "retry_company_background_work";
             return with_state(state, command, [&](AppState& app) {
                 return retry_company_background_work(
                     app, *db::models::read_ipc_arg<std::int64_t>(args, "companyId", command));
             });
         }},
        {"ksef_get_sync_state", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_state(state, "ksef_get_sync_state",
                               [](AppState& app) { return as_json(ksef_commands::sync_state(app)); });
         }},
        {"ksef_rate_limit_remaining", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             auto app = need<AppState>(state, "state", "ksef_rate_limit_remaining");
             if (!app) return std::unexpected(app.error());
             const auto left = ksef_commands::rate_limit_remaining(**app);
             return left ? json(*left) : json(nullptr);
         }},
        {"ksef_get_outage_status", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             auto app = need<AppState>(state, "state", "ksef_get_outage_status");
             if (!app) return std::unexpected(app.error());
             return json((*app)->is_ksef_outage());
         }},
        {"get_send_queue_blocker", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             auto app = need<AppState>(state, "state", "get_send_queue_blocker");
             if (!app) return std::unexpected(app.error());
             auto company = (*app)->require_company_id();
             if (!company) return fail(std::move(company.error()));
             auto blocker = ksef::load_send_queue_blocker((*app)->db(), *company);
             if (!blocker) return fail(std::move(blocker.error()));
             return *blocker ? db::models::to_ordered_json(**blocker) : ordered_json(nullptr);
         }},
        {"copy_invoice", Mode::Async, check_copy_args,
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_sink(state, "copy_invoice", [&](AppState& app, core_events::EventSink& sink) {
                 return commands::invoices::copy_invoice(app, sink, args);
             });
         }},
        {"delete_invoice", Mode::Async, require_arg<std::int64_t>("id", "delete_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto window = need<core_events::WindowEmitter>(state, "app", "delete_invoice");
             if (!window) return std::unexpected(window.error());
             return with_state(state, "delete_invoice", [&](AppState& app) {
                 return commands::invoices::delete_invoice(app, **window, args);
             });
         }},
        {"get_xml_content", Mode::Async, require_arg<std::int64_t>("id", "get_xml_content"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "get_xml_content",
                               [&](AppState& app) { return commands::invoices::get_xml_content(app, args); });
         }},
        {"generate_invoice_xml", Mode::Async, require_arg<std::int64_t>("id", "generate_invoice_xml"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "generate_invoice_xml",
                               [&](AppState& app) { return commands::invoices::generate_invoice_xml(app, args); });
         }},
        {"generate_invoice_pdf", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "generate_invoice_pdf"),
                      require_arg<invoice_pdf::PdfLanguage>("language", "generate_invoice_pdf")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "generate_invoice_pdf",
                               [&](AppState& app) { return commands::invoices::generate_invoice_pdf(app, args); });
         }},
        {"preview_invoice_pdf", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "preview_invoice_pdf"),
                      require_arg<invoice_pdf::PdfLanguage>("language", "preview_invoice_pdf")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_opener(
                 state, "preview_invoice_pdf", [&](AppState& app, commands::files::FileOpener& opener) {
                     return commands::invoices::preview_invoice_pdf(app, opener, args);
                 });
         }},
        {"parse_invoice_xml", Mode::Async, require_arg<std::string>("xmlContent", "parse_invoice_xml"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "parse_invoice_xml",
                               [&](AppState& app) { return commands::invoices::parse_invoice_xml(app, args); });
         }},
        {"attach_file_to_invoice", Mode::Async,
         require_all({require_arg<std::int64_t>("invoiceId", "attach_file_to_invoice"),
                      require_arg<std::string>("sourcePath", "attach_file_to_invoice")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto app = need<AppState>(state, "state", "attach_file_to_invoice");
             if (!app) return std::unexpected(app.error());
             return from_coded(commands::files::attach_file_to_invoice(**app, args));
         }},
        {"open_attachment", Mode::Async, require_arg<std::int64_t>("attachmentId", "open_attachment"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_opener(state, "open_attachment",
                                          [&](AppState& app, commands::files::FileOpener& opener) {
                                              return commands::files::open_attachment(app, opener, args);
                                          });
         }},
        {"remove_attachment", Mode::Async, require_arg<std::int64_t>("attachmentId", "remove_attachment"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "remove_attachment",
                               [&](AppState& app) { return commands::files::remove_attachment(app, args); });
         }},
        {"get_attachments_dir", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_state(state, "get_attachments_dir",
                               [&](AppState& app) { return commands::files::get_attachments_dir(app); });
         }},
        {"set_attachments_dir", Mode::Async, require_arg<std::string>("dir", "set_attachments_dir"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "set_attachments_dir",
                               [&](AppState& app) { return commands::files::set_attachments_dir(app, args); });
         }},
        {"open_file_in_viewer", Mode::Sync, require_arg<std::string>("path", "open_file_in_viewer"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto opener = need<commands::files::FileOpener>(state, "opener", "open_file_in_viewer");
             if (!opener) return std::unexpected(opener.error());
             return from(commands::files::open_file_in_viewer_command(**opener, args));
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
    ordered_json envelope = result ? ordered_json{{"ok", true}, {"value", *result}}
                                   : ordered_json{{"ok", false}, {"error", result.error()}};
    return envelope.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace fakton::app_shell
