/*
 * Maps command names to handlers, runs them and shapes their replies. The table is built once,
 * from the rows written here and those the add_ functions append. A Router looks a name up in the
 * rows it was given, runs a Sync row at once and posts any other to the worker pool; the answer
 * goes to the caller's responder. Argument checks run before the handler, which may therefore read
 * the same arguments again and rely on them. Handlers take their services from ManagedState and
 * return an error when one cannot be had.
 */
#include "app_shell/router.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "app_shell/managed_state.hpp"
#include "app_shell/permissions.hpp"
#include "app_shell/row_blocks.hpp"
#include "app_shell/row_kit.hpp"
#include "app_shell/worker_pool.hpp"
#include "app_state/app_state.hpp"
#include "app_state/preferences.hpp"
#include "commands/files.hpp"
#include "commands/invoices/copy.hpp"
#include "commands/invoices/dock_badge.hpp"
#include "commands/invoices/documents.hpp"
#include "commands/invoices/finalize.hpp"
#include "commands/invoices/import_check.hpp"
#include "commands/invoices/update.hpp"
#include "core_events/sinks.hpp"
#include "invoice_pdf/inputs.hpp"
#include "records/json_record.hpp"
#include "startup/data_dir.hpp"
#include "usage/usage.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::app_shell {
namespace {

using namespace row_kit;

// Returns the refusal, or nullopt to let the command run. The id is read first and then the dates
// in the listed order, so with several bad arguments the caller learns of the first one only.
std::optional<std::string> check_copy_args(const json& args) {
    constexpr std::string_view command = "copy_invoice";
    if (auto id = records::read_ipc_arg<std::int64_t>(args, "invoiceId", command); !id) return id.error();
    for (std::string_view key : {"issueDate", "saleDate", "dueDate"})
        if (auto date = records::read_optional_ipc_arg<std::string>(args, key, command); !date) return date.error();
    return std::nullopt;
}

const std::vector<CommandRow>& rows() {
    // Initialised once, even if several threads arrive together, and not changed afterwards. That
    // keeps the span from command_rows and the row pointers held by queued jobs valid.
    static const std::vector<CommandRow> table = [] {
        // A row holds the name, the mode, the argument check and the handler; {} in place of the
        // check means that the arguments are not examined.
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
                 // Read a second time, since the check only accepts or refuses and hands no value
                 // on. *count is used without a test because require_arg has run with the same
                 // type and key; the two must stay in step.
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
                 // Both services are fetched before the reset, so a missing one ends the command
                 // with the tag untouched.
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
                 // Starts as an explicit array, so that no notices are sent as [] and not as null.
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
                 // Null tells the page that there is no notice. Both branches are ordered_json,
                 // which keeps the fields in the order the record writes them.
                 return notice ? records::to_ordered_json(*notice) : ordered_json(nullptr);
             }},
            {"finalize_invoice", Mode::Async, require_arg<std::int64_t>("invoiceId", "finalize_invoice"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 // The inner lambda holds `args` by reference, which is sound as long as the
                 // helper calls it before returning. The same holds for the other handlers built
                 // on a with_ helper.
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
            {"copy_invoice", Mode::Async, check_copy_args,
             [](const ManagedState& state, const json& args) -> CommandResult {
                 // The dates are optional in check_copy_args, so copy_invoice can be reached
                 // without them and has to cope with their absence.
                 return with_state_and_sink(state, "copy_invoice",
                                            [&](app_state::AppState& app, core_events::EventSink& sink) {
                                                return commands::invoices::copy_invoice(app, sink, args);
                                            });
             }},
            {"delete_invoice", Mode::Async, require_arg<std::int64_t>("id", "delete_invoice"),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 // The emitter is fetched outside with_state, so a missing window is reported
                 // before the application state is asked for. The lambda then uses it by
                 // reference.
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
                 // Both `id` and `language` have been checked by now, the language as a
                 // PdfLanguage, so an unknown one is refused before any work on the document.
                 return with_state(state, "generate_invoice_pdf", [&](app_state::AppState& app) {
                     return commands::invoices::generate_invoice_pdf(app, args);
                 });
             }},
            {"preview_invoice_pdf", Mode::Async,
             require_all({require_arg<std::int64_t>("id", "preview_invoice_pdf"),
                          require_arg<invoice_pdf::PdfLanguage>("language", "preview_invoice_pdf")}),
             [](const ManagedState& state, const json& args) -> CommandResult {
                 // The preview needs the desktop's opener besides the state, hence another helper
                 // than the one for generate_invoice_pdf.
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
                 // This result goes through from_coded, unlike the other file commands here, so
                 // the state is fetched by hand instead of through with_state.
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
                 // Decided before the opener is called. The log gets a shortened path, while the
                 // page gets the full reason from viewable behind a Polish prefix.
                 if (auto allowed = (*scope)->viewable(path); !allowed) {
                     util::log::get("app_lib::commands::files")
                         ->warn("open_file_in_viewer: odmowa dla '{}'", util::excerpt_for_log(path));
                     return fail(fmt::format("Nie udało się otworzyć pliku: {}", allowed.error()));
                 }
                 return from(commands::files::open_file_in_viewer_command(**opener, args));
             }},
        };
        // Appended behind the rows above. Router::find returns the first row with a name, so a
        // later row that repeats one would never run.
        add_ksef_rows(built);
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
    // A row without a check goes straight to its handler. A refusal becomes an ordinary error
    // result and the handler does not run.
    if (row.check_args)
        if (auto refused = row.check_args(args)) return fail(std::move(*refused));
    return row.run(state, args);
}

std::string run_row_envelope(const CommandRow& row, const ManagedState& state, const json& args, ListForm form) {
    // Rows without run_text build a JSON value that is then written out; `form` has no effect on
    // them.
    if (!row.run_text) return reply_envelope(run_row(row, state, args));
    // This path does not pass through run_row, so the argument check is repeated here; without it
    // a run_text row would get unchecked arguments.
    if (row.check_args)
        if (auto refused = row.check_args(args)) return reply_envelope(fail(std::move(*refused)));
    // run_text delivers finished JSON text, which spares building a JSON tree for the answer and
    // writing it out again.
    return text_reply_envelope(row.run_text(state, args, form));
}

}  // namespace

std::span<const CommandRow> command_rows() { return rows(); }

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

Router::Router(std::span<const CommandRow> rows, const ManagedState& state, WorkerPool& workers)
    : rows_(rows), state_(state), workers_(workers) {}

// A linear search by exact name. The pointer leads into the caller's rows, so they must outlive
// any job that carries it.
const CommandRow* Router::find(std::string_view name) const {
    for (const auto& row : rows_)
        if (row.name == name) return &row;
    return nullptr;
}

bool Router::dispatch(std::string_view name, nlohmann::json args, Responder respond) const {
    const CommandRow* row = find(name);
    // False means that no such command exists. The responder has not been called and will not be,
    // so the caller has to answer, for instance with the text of command_not_found.
    if (row == nullptr) return false;
    if (row->mode == Mode::Sync) {
        // For a Sync row the answer arrives before dispatch returns, so the responder must not
        // count on anything the caller does after this call.
        respond(run_row(*row, state_, args));
        return true;
    }
    // Arguments and responder move into the job, since this call returns before the answer is
    // ready. The state is held by reference and must outlive the job; `this` is not captured, so
    // the job does not need the Router itself. The responder is called from within the job and
    // must allow that.
    workers_.post([row, &state = state_, args = std::move(args), respond = std::move(respond)] {
        respond(run_row(*row, state, args));
    });
    return true;
}

// The same lookup and choice of mode as in dispatch, but the responder gets finished envelope
// text.
bool Router::dispatch_envelope(std::string_view name, nlohmann::json args, EnvelopeResponder respond,
                               ListForm form) const {
    const CommandRow* row = find(name);
    if (row == nullptr) return false;
    if (row->mode == Mode::Sync) {
        respond(run_row_envelope(*row, state_, args, form));
        return true;
    }
    // The envelope is written inside the job as well, so turning a long answer into text does not
    // hold up the calling thread.
    workers_.post([row, &state = state_, args = std::move(args), respond = std::move(respond), form] {
        respond(run_row_envelope(*row, state, args, form));
    });
    return true;
}

std::string text_reply_envelope(TextResult result) {
    // Errors take the route of the other replies, so a failed text command looks to the page like
    // any other failure.
    if (!result) return reply_envelope(CommandResult(std::unexpected(std::move(result.error()))));
    // Around the text in place: a writer that reserved the envelope's few bytes spares a
    // second text of the whole answer.
    std::string& text = *result;
    // Puts 19 characters in front and one behind: [1,2] becomes {"ok":true,"value":[1,2]}. The
    // text is not examined, so the handler must deliver exactly one complete JSON value; an empty
    // text would break the envelope.
    text.insert(0, R"({"ok":true,"value":)");
    text.push_back('}');
    // `text` is a reference into `result`, so a plain return would copy the whole answer; the move
    // hands its buffer on.
    return std::move(text);
}

std::string reply_envelope(const CommandResult& result) {
    // ordered_json keeps "ok" in front, as in the envelope written by hand above. A command with
    // nothing to report yields {"ok":true,"value":null}.
    ordered_json envelope = result ? ordered_json{{"ok", true}, {"value", *result}}
                                   : ordered_json{{"ok", false}, {"error", result.error()}};
    // Letters outside ASCII stay as UTF-8. With the replace handler, invalid bytes become the
    // replacement character; the default handler would throw and leave the call without a reply.
    return envelope.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace fakton::app_shell
