#include "app_shell/router.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "app_shell/company_commands.hpp"
#include "app_shell/daemon_host.hpp"
#include "app_shell/daemon_work.hpp"
#include "app_shell/ksef_commands.hpp"
#include "app_shell/managed_state.hpp"
#include "app_shell/permissions.hpp"
#include "app_shell/row_blocks.hpp"
#include "app_shell/row_kit.hpp"
#include "app_shell/worker_pool.hpp"
#include "app_state/app_state.hpp"
#include "app_state/preferences.hpp"
#include "background/companies.hpp"
#include "commands/background_prompt.hpp"
#include "commands/companies.hpp"
#include "commands/files.hpp"
#include "commands/invoices/copy.hpp"
#include "commands/invoices/create.hpp"
#include "commands/invoices/dock_badge.hpp"
#include "commands/invoices/documents.hpp"
#include "commands/invoices/finalize.hpp"
#include "commands/invoices/import_check.hpp"
#include "commands/invoices/update.hpp"
#include "commands/upo_file.hpp"
#include "core_events/sinks.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "invoice_pdf/inputs.hpp"
#include "ksef_send/ksef_upo.hpp"
#include "ksef_send/manual_send.hpp"
#include "ksef_send/send_queue_blocker.hpp"
#include "ksef_sync/failures.hpp"
#include "ksef_sync/held_failures.hpp"
#include "ksef_sync/manual.hpp"
#include "ksef_sync/passes.hpp"
#include "ksef_sync/refetch.hpp"
#include "records/json_record.hpp"
#include "startup/data_dir.hpp"
#include "usage/usage.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::app_shell {
namespace {

// Counts a window's send for as long as it runs.
class WindowSend {
public:
    explicit WindowSend(app_state::AppState& app) : count_(app.window_sends) { ++count_; }
    WindowSend(const WindowSend&) = delete;
    WindowSend& operator=(const WindowSend&) = delete;
    ~WindowSend() { --count_; }

private:
    std::atomic<int>& count_;
};

using namespace row_kit;

// The optional "certificateType": a text or null.
ArgCheck optional_certificate_type(std::string_view command) {
    return [command](const json& args) -> std::optional<std::string> {
        auto type = records::read_optional_ipc_arg<std::string>(args, "certificateType", command);
        if (!type) return type.error();
        return std::nullopt;
    };
}

std::optional<std::string> certificate_type_arg(const json& args, std::string_view command) {
    return *records::read_optional_ipc_arg<std::string>(args, "certificateType", command);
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
util::Result<json> retry_company_background_work(app_state::AppState& app, std::int64_t company_id) {
    {
        auto pool = app.db_hold();
        if (auto cleared = ksef::clear_credential_error(*pool, company_id); !cleared) {
            util::log::get("app_lib::commands::background_work")
                ->error("Nie udało się zdjąć blokady danych logowania firmy {}: {}", company_id, cleared.error());
            return std::unexpected(std::string("Nie udało się zdjąć blokady pracy w tle"));
        }
    }
    app.clear_sync_error(company_id);
    return json(nullptr);
}

std::optional<std::string> check_copy_args(const json& args) {
    constexpr std::string_view command = "copy_invoice";
    if (auto id = records::read_ipc_arg<std::int64_t>(args, "invoiceId", command); !id) return id.error();
    for (std::string_view key : {"issueDate", "saleDate", "dueDate"})
        if (auto date = records::read_optional_ipc_arg<std::string>(args, key, command); !date) return date.error();
    return std::nullopt;
}

const std::vector<CommandRow>& rows() {
    static const std::vector<CommandRow> table = [] {
        std::vector<CommandRow> built{
            {"take_corrupt_preferences_notices",
             Mode::Sync,
             {},
             [](const ManagedState&, const json&) -> CommandResult {
                 return json(app_state::preferences::take_corrupt_preferences_notices());
             }},
            {"set_dock_badge", Mode::Sync, require_arg<std::uint32_t>("count", "set_dock_badge"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 auto shell = need<commands::invoices::BadgeCountShell>(state, "window", "set_dock_badge");
                 if (!shell) return std::unexpected(shell.error());
                 auto count = records::read_ipc_arg<std::uint32_t>(args, "count", "set_dock_badge");
                 auto sent = commands::invoices::set_dock_badge(**shell, startup::kAppIdentifier, *count);
                 if (!sent) return fail(std::move(sent.error()));
                 return json(nullptr);
             }},
            {"reset_usage_tag",
             Mode::Sync,
             {},
             [](const ManagedState& state, const json&) -> CommandResult {
                 auto app = need<app_state::AppState>(state, "state", "reset_usage_tag");
                 if (!app) return std::unexpected(app.error());
                 auto info = need<usage::UsageInfo>(state, "usage", "reset_usage_tag");
                 if (!info) return std::unexpected(info.error());
                 auto tag = usage::reset((*app)->data_dir(), FAKTON_VERSION, **info);
                 if (!tag) return fail(std::move(tag.error()));
                 util::log::get("app_lib::commands::updater")->info("Usage: install tag reset by user");
                 return json(nullptr);
             }},
            {"get_current_environment",
             Mode::Async,
             {},
             [](const ManagedState& state, const json&) -> CommandResult {
                 auto app = need<app_state::AppState>(state, "state", "get_current_environment");
                 if (!app) return std::unexpected(app.error());
                 return json(std::string(records::to_code((*app)->environment.get())));
             }},
            {"take_queue_returned_notices",
             Mode::Async,
             {},
             [](const ManagedState& state, const json&) -> CommandResult {
                 auto app = need<app_state::AppState>(state, "state", "take_queue_returned_notices");
                 if (!app) return std::unexpected(app.error());
                 ordered_json list = ordered_json::array();
                 for (const auto& document : (*app)->take_queue_returned_notices())
                     list.push_back(records::to_ordered_json(document));
                 return list;
             }},
            {"take_sending_recovery_notice",
             Mode::Async,
             {},
             [](const ManagedState& state, const json&) -> CommandResult {
                 auto app = need<app_state::AppState>(state, "state", "take_sending_recovery_notice");
                 if (!app) return std::unexpected(app.error());
                 auto notice = (*app)->take_sending_recovery_notice();
                 return notice ? records::to_ordered_json(*notice) : ordered_json(nullptr);
             }},
            {"finalize_invoice", Mode::Async, require_arg<std::int64_t>("invoiceId", "finalize_invoice"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 return with_state_and_sink(state, "finalize_invoice",
                                            [&](app_state::AppState& app, core_events::EventSink& sink) {
                                                return commands::invoices::finalize_invoice(app, sink, args);
                                            });
             }},
            {"unfinalize_invoice", Mode::Async, require_arg<std::int64_t>("invoiceId", "unfinalize_invoice"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 return with_state_and_sink(state, "unfinalize_invoice",
                                            [&](app_state::AppState& app, core_events::EventSink& sink) {
                                                return commands::invoices::unfinalize_invoice(app, sink, args);
                                            });
             }},
            {"ksef_fetch_missing_upo", Mode::Async, require_arg<std::int64_t>("invoiceId", "ksef_fetch_missing_upo"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 return with_state_and_sink(state, "ksef_fetch_missing_upo",
                                            [&](app_state::AppState& app, core_events::EventSink& sink) {
                                                return as_json(ksef_send::ksef_fetch_missing_upo(
                                                    app, sink, invoice_id_arg(args, "ksef_fetch_missing_upo")));
                                            });
             }},
            {"get_invoice_upo_file", Mode::Async, require_arg<std::int64_t>("invoiceId", "get_invoice_upo_file"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 auto app = need<app_state::AppState>(state, "state", "get_invoice_upo_file");
                 if (!app) return std::unexpected(app.error());
                 return from(
                     as_json(commands::get_invoice_upo_file(**app, invoice_id_arg(args, "get_invoice_upo_file"))));
             }},
            {"ksef_sync_invoices",
             Mode::Async,
             {},
             [](const ManagedState& state, const json&) -> CommandResult {
                 auto app = need<app_state::AppState>(state, "state", "ksef_sync_invoices");
                 if (!app) return std::unexpected(app.error());
                 auto sink = need<core_events::EventSink>(state, "events", "ksef_sync_invoices");
                 if (!sink) return std::unexpected(sink.error());
                 return from(as_json(sync_invoices(*app, *sink, [&state] { return connected_client(state); })));
             }},
            {"ksef_sync_older_invoices",
             Mode::Async,
             {},
             [](const ManagedState& state, const json&) -> CommandResult {
                 auto app = need<app_state::AppState>(state, "state", "ksef_sync_older_invoices");
                 if (!app) return std::unexpected(app.error());
                 auto sink = need<core_events::EventSink>(state, "events", "ksef_sync_older_invoices");
                 if (!sink) return std::unexpected(sink.error());
                 return from(as_json(ksef_sync::sync_older_invoices_locally(*sink, *app)));
             }},
            {"rewind_ksef_sync", Mode::Async, require_arg<std::string>("targetDate", "rewind_ksef_sync"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 auto app = need<app_state::AppState>(state, "state", "rewind_ksef_sync");
                 if (!app) return std::unexpected(app.error());
                 const auto target = *records::read_ipc_arg<std::string>(args, "targetDate", "rewind_ksef_sync");
                 return from(as_json(ksef_sync::rewind_ksef_sync_impl(**app, target)));
             }},
            {"ksef_refetch_invoice", Mode::Async, require_arg<std::int64_t>("invoiceId", "ksef_refetch_invoice"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 auto app = need<app_state::AppState>(state, "state", "ksef_refetch_invoice");
                 if (!app) return std::unexpected(app.error());
                 auto sink = need<core_events::EventSink>(state, "events", "ksef_refetch_invoice");
                 if (!sink) return std::unexpected(sink.error());
                 auto done = ksef_sync::ksef_refetch_invoice(*app, *sink, state.get<core_events::WindowEmitter>(),
                                                             invoice_id_arg(args, "ksef_refetch_invoice"));
                 if (!done) return fail(std::move(done.error()));
                 return json(nullptr);
             }},
            {"ksef_get_last_sync_failures",
             Mode::Async,
             {},
             [](const ManagedState& state, const json&) -> CommandResult {
                 auto app = need<app_state::AppState>(state, "state", "ksef_get_last_sync_failures");
                 if (!app) return std::unexpected(app.error());
                 auto company = (*app)->require_company_id();
                 if (!company) return fail(std::move(company.error()));
                 return from(as_json(ksef_sync::read_last_sync_failures((*app)->db(), *company)));
             }},
            // A document the program cannot read yet, hidden by the user from the failures list.
            {"dismiss_held_failure", Mode::Async, require_arg<std::string>("fileName", "dismiss_held_failure"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 auto app = need<app_state::AppState>(state, "state", "dismiss_held_failure");
                 if (!app) return std::unexpected(app.error());
                 auto company = (*app)->require_company_id();
                 if (!company) return fail(std::move(company.error()));
                 const auto file_name = *records::read_ipc_arg<std::string>(args, "fileName", "dismiss_held_failure");
                 auto gone = ksef_sync::dismiss_held_failure((*app)->db(), *company, file_name);
                 if (!gone) return fail(std::move(gone.error()));
                 return json(*gone);
             }},
            // KSeF settings and state of the active company.
            {"ksef_save_token", Mode::Async, require_arg<std::string>("token", "ksef_save_token"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 return with_state(state, "ksef_save_token", [&](app_state::AppState& app) -> util::Result<json> {
                     auto token = records::read_ipc_arg<std::string>(args, "token", "ksef_save_token");
                     auto saved = ksef_commands::save_token(app, *token);
                     if (!saved) return std::unexpected(std::move(saved.error()));
                     return json(nullptr);
                 });
             }},
            {"ksef_get_token_status",
             Mode::Async,
             {},
             [](const ManagedState& state, const json&) -> CommandResult {
                 return with_state(state, "ksef_get_token_status",
                                   [](app_state::AppState& app) { return as_json(ksef_commands::token_status(app)); });
             }},
            {"ksef_logout",
             Mode::Async,
             {},
             [](const ManagedState& state, const json&) -> CommandResult {
                 auto app = need<app_state::AppState>(state, "state", "ksef_logout");
                 if (!app) return std::unexpected(app.error());
                 ksef_commands::logout(**app);
                 return json(nullptr);
             }},
            {"ksef_check_auth",
             Mode::Async,
             {},
             [](const ManagedState& state, const json&) -> CommandResult {
                 auto app = need<app_state::AppState>(state, "state", "ksef_check_auth");
                 if (!app) return std::unexpected(app.error());
                 return records::to_ordered_json(ksef_commands::check_auth(**app));
             }},
            {"ksef_get_certificate_status", Mode::Async, optional_certificate_type("ksef_get_certificate_status"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 auto app = need<app_state::AppState>(state, "state", "ksef_get_certificate_status");
                 if (!app) return std::unexpected(app.error());
                 auto status = ksef_commands::certificate_status(
                     **app, certificate_type_arg(args, "ksef_get_certificate_status"));
                 if (!status) return from_coded(std::unexpected(std::move(status.error())));
                 return records::to_ordered_json(*status);
             }},
            {"ksef_delete_certificate", Mode::Async, optional_certificate_type("ksef_delete_certificate"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 auto window = need<core_events::WindowEmitter>(state, "app", "ksef_delete_certificate");
                 if (!window) return std::unexpected(window.error());
                 return with_state(state, "ksef_delete_certificate",
                                   [&](app_state::AppState& app) -> util::Result<json> {
                                       auto deleted = ksef_commands::delete_certificate(
                                           app, **window, certificate_type_arg(args, "ksef_delete_certificate"));
                                       if (!deleted) return std::unexpected(std::move(deleted.error()));
                                       return json(nullptr);
                                   });
             }},
            {"ksef_authenticate",
             Mode::Async,
             {},
             [](const ManagedState& state, const json&) -> CommandResult {
                 return with_state(state, "ksef_authenticate",
                                   [](app_state::AppState& app) { return as_json(ksef_commands::authenticate(app)); });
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
                 return with_state(state, command, [&](app_state::AppState& app) {
                     ksef_commands::CertificateUpload upload{
                         .certificate_pem = *records::read_ipc_arg<std::string>(args, "certificatePem", command),
                         .private_key_pem = *records::read_ipc_arg<std::string>(args, "privateKeyPem", command),
                         .key_password = *records::read_ipc_arg<std::string>(args, "keyPassword", command),
                         .certificate_type = certificate_type_arg(args, command)};
                     return as_json(ksef_commands::upload_certificate(app, **window, std::move(upload)));
                 });
             }},
            {"ksef_send_invoice", Mode::Async, require_arg<std::int64_t>("invoiceId", "ksef_send_invoice"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 return with_state_and_sink(state, "ksef_send_invoice",
                                            [&](app_state::AppState& app, core_events::EventSink& sink) {
                                                const WindowSend counted(app);
                                                return as_json(send_invoice(
                                                    app, sink, [&state] { return connected_client(state); },
                                                    invoice_id_arg(args, "ksef_send_invoice")));
                                            });
             }},
            {"ksef_retry_send_invoice", Mode::Async, require_arg<std::int64_t>("invoiceId", "ksef_retry_send_invoice"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 return with_state_and_sink(state, "ksef_retry_send_invoice",
                                            [&](app_state::AppState& app, core_events::EventSink& sink) {
                                                const WindowSend counted(app);
                                                return as_json(ksef_send::retry_send_under_lease(
                                                    app, sink, invoice_id_arg(args, "ksef_retry_send_invoice")));
                                            });
             }},
            {"background_prompt_status",
             Mode::Async,
             {},
             [](const ManagedState& state, const json&) -> CommandResult {
                 return with_state(state, "background_prompt_status", [](app_state::AppState& app) {
                     return as_json(commands::background_prompt::background_prompt_status(app));
                 });
             }},
            {"record_background_prompt", Mode::Async, check_prompt_outcome,
             [](const ManagedState& state, const json& args) -> CommandResult {
                 return with_state(
                     state, "record_background_prompt", [&](app_state::AppState& app) -> util::Result<json> {
                         const auto outcome = commands::background_prompt::prompt_outcome_from_json(args.at("outcome"));
                         auto stored = commands::background_prompt::record_background_prompt(app, *outcome);
                         if (!stored) return std::unexpected(std::move(stored.error()));
                         return json(nullptr);
                     });
             }},
            {"list_background_states",
             Mode::Async,
             {},
             [](const ManagedState& state, const json&) -> CommandResult {
                 return with_state(state, "list_background_states",
                                   [](app_state::AppState& app) -> util::Result<ordered_json> {
                                       auto pool = app.db_hold();
                                       auto states = background::list_company_background_states(*pool);
                                       if (!states) return std::unexpected(std::move(states.error()));
                                       ordered_json list = ordered_json::array();
                                       for (const auto& company : *states)
                                           list.push_back(records::to_ordered_json(company));
                                       return list;
                                   });
             }},
            {"set_company_background_enabled", Mode::Async,
             require_all({require_arg<std::int64_t>("companyId", "set_company_background_enabled"),
                          require_arg<bool>("enabled", "set_company_background_enabled")}),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 constexpr std::string_view command = "set_company_background_enabled";
                 return with_state(state, command, [&](app_state::AppState& app) -> util::Result<json> {
                     auto pool = app.db_hold();
                     auto changed = background::set_company_background_enabled(
                         *pool, *records::read_ipc_arg<std::int64_t>(args, "companyId", command),
                         *records::read_ipc_arg<bool>(args, "enabled", command));
                     if (!changed) return std::unexpected(std::move(changed.error()));
                     return json(nullptr);
                 });
             }},
            {"retry_company_background_work", Mode::Async,
             require_arg<std::int64_t>("companyId", "retry_company_background_work"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 constexpr std::string_view command = "retry_company_background_work";
                 return with_state(state, command, [&](app_state::AppState& app) {
                     return retry_company_background_work(
                         app, *records::read_ipc_arg<std::int64_t>(args, "companyId", command));
                 });
             }},
            {"ksef_get_sync_state",
             Mode::Async,
             {},
             [](const ManagedState& state, const json&) -> CommandResult {
                 return with_state(state, "ksef_get_sync_state",
                                   [](app_state::AppState& app) { return as_json(ksef_commands::sync_state(app)); });
             }},
            {"ksef_rate_limit_remaining",
             Mode::Async,
             {},
             [](const ManagedState& state, const json&) -> CommandResult {
                 auto app = need<app_state::AppState>(state, "state", "ksef_rate_limit_remaining");
                 if (!app) return std::unexpected(app.error());
                 const auto left = ksef_commands::rate_limit_remaining(**app);
                 return left ? json(*left) : json(nullptr);
             }},
            {"ksef_get_outage_status",
             Mode::Async,
             {},
             [](const ManagedState& state, const json&) -> CommandResult {
                 auto app = need<app_state::AppState>(state, "state", "ksef_get_outage_status");
                 if (!app) return std::unexpected(app.error());
                 return json((*app)->is_ksef_outage());
             }},
            {"get_send_queue_blocker",
             Mode::Async,
             {},
             [](const ManagedState& state, const json&) -> CommandResult {
                 auto app = need<app_state::AppState>(state, "state", "get_send_queue_blocker");
                 if (!app) return std::unexpected(app.error());
                 auto company = (*app)->require_company_id();
                 if (!company) return fail(std::move(company.error()));
                 auto blocker = ksef_send::load_send_queue_blocker((*app)->db(), *company);
                 if (!blocker) return fail(std::move(blocker.error()));
                 return *blocker ? records::to_ordered_json(**blocker) : ordered_json(nullptr);
             }},
            {"copy_invoice", Mode::Async, check_copy_args,
             [](const ManagedState& state, const json& args) -> CommandResult {
                 return with_state_and_sink(state, "copy_invoice",
                                            [&](app_state::AppState& app, core_events::EventSink& sink) {
                                                return commands::invoices::copy_invoice(app, sink, args);
                                            });
             }},
            {"delete_invoice", Mode::Async, require_arg<std::int64_t>("id", "delete_invoice"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 auto window = need<core_events::WindowEmitter>(state, "app", "delete_invoice");
                 if (!window) return std::unexpected(window.error());
                 return with_state(state, "delete_invoice", [&](app_state::AppState& app) {
                     return commands::invoices::delete_invoice(app, **window, args);
                 });
             }},
            {"get_xml_content", Mode::Async, require_arg<std::int64_t>("id", "get_xml_content"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 return with_state(state, "get_xml_content", [&](app_state::AppState& app) {
                     return commands::invoices::get_xml_content(app, args);
                 });
             }},
            {"generate_invoice_xml", Mode::Async, require_arg<std::int64_t>("id", "generate_invoice_xml"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 return with_state(state, "generate_invoice_xml", [&](app_state::AppState& app) {
                     return commands::invoices::generate_invoice_xml(app, args);
                 });
             }},
            {"generate_invoice_pdf", Mode::Async,
             require_all({require_arg<std::int64_t>("id", "generate_invoice_pdf"),
                          require_arg<invoice_pdf::PdfLanguage>("language", "generate_invoice_pdf")}),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 return with_state(state, "generate_invoice_pdf", [&](app_state::AppState& app) {
                     return commands::invoices::generate_invoice_pdf(app, args);
                 });
             }},
            {"preview_invoice_pdf", Mode::Async,
             require_all({require_arg<std::int64_t>("id", "preview_invoice_pdf"),
                          require_arg<invoice_pdf::PdfLanguage>("language", "preview_invoice_pdf")}),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 return with_state_and_opener(state, "preview_invoice_pdf",
                                              [&](app_state::AppState& app, commands::files::FileOpener& opener) {
                                                  return commands::invoices::preview_invoice_pdf(app, opener, args);
                                              });
             }},
            {"parse_invoice_xml", Mode::Async, require_arg<std::string>("xmlContent", "parse_invoice_xml"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 return with_state(state, "parse_invoice_xml", [&](app_state::AppState& app) {
                     return commands::invoices::parse_invoice_xml(app, args);
                 });
             }},
            {"attach_file_to_invoice", Mode::Async,
             require_all({require_arg<std::int64_t>("invoiceId", "attach_file_to_invoice"),
                          require_arg<std::string>("sourcePath", "attach_file_to_invoice")}),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 auto app = need<app_state::AppState>(state, "state", "attach_file_to_invoice");
                 if (!app) return std::unexpected(app.error());
                 return from_coded(commands::files::attach_file_to_invoice(**app, args));
             }},
            {"open_attachment", Mode::Async, require_arg<std::int64_t>("attachmentId", "open_attachment"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 return with_state_and_opener(state, "open_attachment",
                                              [&](app_state::AppState& app, commands::files::FileOpener& opener) {
                                                  return commands::files::open_attachment(app, opener, args);
                                              });
             }},
            {"remove_attachment", Mode::Async, require_arg<std::int64_t>("attachmentId", "remove_attachment"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 return with_state(state, "remove_attachment", [&](app_state::AppState& app) {
                     return commands::files::remove_attachment(app, args);
                 });
             }},
            {"get_attachments_dir",
             Mode::Async,
             {},
             [](const ManagedState& state, const json&) -> CommandResult {
                 return with_state(state, "get_attachments_dir",
                                   [&](app_state::AppState& app) { return commands::files::get_attachments_dir(app); });
             }},
            {"set_attachments_dir", Mode::Async, require_arg<std::string>("dir", "set_attachments_dir"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 return with_state(state, "set_attachments_dir", [&](app_state::AppState& app) {
                     return commands::files::set_attachments_dir(app, args);
                 });
             }},
            {"open_file_in_viewer", Mode::Sync, require_arg<std::string>("path", "open_file_in_viewer"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 auto opener = need<commands::files::FileOpener>(state, "opener", "open_file_in_viewer");
                 if (!opener) return std::unexpected(opener.error());
                 auto scope = need<FileScope>(state, "scope", "open_file_in_viewer");
                 if (!scope) return std::unexpected(scope.error());
                 // The page names the path: only what the shell wrote for it reaches the viewer.
                 const auto path = args.value("path", std::string());
                 if (auto allowed = (*scope)->viewable(path); !allowed) {
                     util::log::get("app_lib::commands::files")
                         ->warn("open_file_in_viewer: odmowa dla '{}'", util::excerpt_for_log(path));
                     return fail(fmt::format("Nie udało się otworzyć pliku: {}", allowed.error()));
                 }
                 return from(commands::files::open_file_in_viewer_command(**opener, args));
             }},
        };
        add_master_data_rows(built);
        add_invoice_rows(built);
        add_config_rows(built);
        add_backup_rows(built);
        add_restore_rows(built);
        add_update_rows(built);
        add_export_rows(built);
        add_proforma_recurring_template_rows(built);
        add_integration_rows(built);
        add_smtp_rows(built);
        add_environment_rows(built);
        add_profile_routing_rows(built);
        add_daemon_rows(built);
        return built;
    }();
    return table;
}

CommandResult run_row(const CommandRow& row, const ManagedState& state, const json& args) {
    if (row.check_args)
        if (auto refused = row.check_args(args)) return fail(std::move(*refused));
    return row.run(state, args);
}

std::string run_row_envelope(const CommandRow& row, const ManagedState& state, const json& args) {
    if (!row.run_text) return reply_envelope(run_row(row, state, args));
    if (row.check_args)
        if (auto refused = row.check_args(args)) return reply_envelope(fail(std::move(*refused)));
    return text_reply_envelope(row.run_text(state, args));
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

bool Router::dispatch_envelope(std::string_view name, nlohmann::json args, EnvelopeResponder respond) const {
    const CommandRow* row = find(name);
    if (row == nullptr) return false;
    if (row->mode == Mode::Sync) {
        respond(run_row_envelope(*row, state_, args));
        return true;
    }
    workers_.post([row, &state = state_, args = std::move(args), respond = std::move(respond)] {
        respond(run_row_envelope(*row, state, args));
    });
    return true;
}

std::string text_reply_envelope(TextResult result) {
    if (!result) return reply_envelope(CommandResult(std::unexpected(std::move(result.error()))));
    std::string envelope;
    envelope.reserve(result->size() + 24);
    envelope.append(R"({"ok":true,"value":)").append(*result).push_back('}');
    return envelope;
}

std::string reply_envelope(const CommandResult& result) {
    ordered_json envelope = result ? ordered_json{{"ok", true}, {"value", *result}}
                                   : ordered_json{{"ok", false}, {"error", result.error()}};
    return envelope.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace fakton::app_shell
