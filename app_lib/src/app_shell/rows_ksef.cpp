// The page's KSeF rows: the UPO of an invoice, syncing and its failures, the token and the
// certificates, sending, the background work of each company, the sync state, the rate limits
// and outages, and what holds the send queue.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_shell/daemon_host.hpp"
#include "app_shell/daemon_work.hpp"
#include "app_shell/ksef_commands.hpp"
#include "app_shell/managed_state.hpp"
#include "app_shell/row_blocks.hpp"
#include "app_shell/row_kit.hpp"
#include "app_state/app_state.hpp"
#include "background/companies.hpp"
#include "commands/background_prompt.hpp"
#include "commands/upo_file.hpp"
#include "core_events/sinks.hpp"
#include "ksef_send/ksef_upo.hpp"
#include "ksef_send/manual_send.hpp"
#include "ksef_send/send_queue_blocker.hpp"
#include "ksef_sync/failures.hpp"
#include "ksef_sync/held_failures.hpp"
#include "ksef_sync/manual.hpp"
#include "ksef_sync/passes.hpp"
#include "ksef_sync/refetch.hpp"
#include "records/json_record.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::app_shell {
namespace {

// Counts a window's send for as long as it runs.
class WindowSend {
public:
    // Binds to the counter inside the AppState and raises it at once, so the guard must not
    // outlive that AppState. Two sends running at the same time take the count from 0 to 2, and it
    // falls back to 0 when both have ended.
    explicit WindowSend(app_state::AppState& app) : count_(app.window_sends) { ++count_; }
    // Copying is barred because a copied guard would lower the count without having raised it: one
    // send and one copy would leave the count at -1.
    WindowSend(const WindowSend&) = delete;
    WindowSend& operator=(const WindowSend&) = delete;
    // Lowering the count in the destructor covers an early return and an exception as well as a
    // normal end, so a failed send does not stay counted.
    ~WindowSend() { --count_; }

private:
    // A reference to the shared counter, not a number of its own. It is atomic, so guards on
    // different threads can change it without losing an update.
    std::atomic<int>& count_;
};

using namespace row_kit;

// The optional "certificateType": a text or null.
ArgCheck optional_certificate_type(std::string_view command) {
    // The check keeps a view of the command name, not a copy of its text, so the characters must
    // live as long as the row does. The callers pass string literals, which last for the whole
    // run.
    return [command](const json& args) -> std::optional<std::string> {
        // The value is read here just to learn whether it can be read. It is then dropped, and the
        // handler reads it again through certificate_type_arg.
        auto type = records::read_optional_ipc_arg<std::string>(args, "certificateType", command);
        if (!type) return type.error();
        // In an argument check an empty optional means the arguments are fine, and a text is the
        // error to report.
        return std::nullopt;
    };
}

// Opens the result without testing it, so it may be called only with arguments that have passed
// optional_certificate_type. The star removes just the outer result. The inner optional goes back
// to the caller, which still sees the difference between no type and a given one.
std::optional<std::string> certificate_type_arg(const json& args, std::string_view command) {
    return *records::read_optional_ipc_arg<std::string>(args, "certificateType", command);
}

// Hand-written in place of require_arg because the outcome has its own parser. Arguments of {}
// give "invalid args `outcome` for command `record_background_prompt`: missing", while a value the
// parser refuses gives the same opening followed by the parser's reason.
std::optional<std::string> check_prompt_outcome(const json& args) {
    constexpr std::string_view command = "record_background_prompt";
    // Looks for the key, not for a usable value: an outcome of null is found here and goes on to
    // the parser, so it is not reported as missing.
    const auto found = args.find("outcome");
    if (found == args.end()) return fmt::format("invalid args `outcome` for command `{}`: missing", command);
    // The parsed outcome is used only for its error. The handler of record_background_prompt
    // parses the same value again and relies on this check having passed.
    auto outcome = commands::background_prompt::prompt_outcome_from_json(*found);
    if (!outcome) return fmt::format("invalid args `outcome` for command `{}`: {}", command, outcome.error());
    return std::nullopt;
}

// Lifts the block a credential failure put on the company and the loop's back-off.
util::Result<json> retry_company_background_work(app_state::AppState& app, std::int64_t company_id) {
    {
        // The hold on the database lasts until the end of this inner block, so it is released
        // before clear_sync_error is called below.
        auto pool = app.db_hold();
        // The stored block is cleared first, and a failure here returns before the back-off is
        // touched. The company therefore does not end up with its back-off lifted while the
        // credential block is still in the database.
        if (auto cleared = ksef::clear_credential_error(*pool, company_id); !cleared) {
            // The company id and the underlying cause go to the log alone. The caller gets the
            // fixed sentence returned below, without either of them.
            util::log::get("app_lib::commands::background_work")
                ->error("Nie udało się zdjąć blokady danych logowania firmy {}: {}", company_id, cleared.error());
            return std::unexpected(std::string("Nie udało się zdjąć blokady pracy w tle"));
        }
    }
    // Reached only when the credential error has been cleared in the database.
    app.clear_sync_error(company_id);
    return json(nullptr);
}

}  // namespace

// Appends the rows to the table and leaves the rows already there untouched. A row is a command
// name, a mode, an argument check and a handler, and empty braces stand where a command has no
// arguments to check. The command name is written again in the check and in the lookups of the
// handler, where it serves the error texts, so a renamed command has to be changed in all of these
// places. The handlers capture nothing: what they need comes through the managed state and the
// arguments.
void add_ksef_rows(std::vector<CommandRow>& table) {
    const auto rows = std::initializer_list<CommandRow>{
        {"ksef_fetch_missing_upo", Mode::Async, require_arg<std::int64_t>("invoiceId", "ksef_fetch_missing_upo"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // The inner lambda borrows args by reference. That holds because its result is what
             // the handler returns, so it has finished before args goes away.
             return with_state_and_sink(state, "ksef_fetch_missing_upo",
                                        [&](app_state::AppState& app, core_events::EventSink& sink) {
                                            return as_json(ksef_send::ksef_fetch_missing_upo(
                                                app, sink, invoice_id_arg(args, "ksef_fetch_missing_upo")));
                                        });
         }},
        {"get_invoice_upo_file", Mode::Async, require_arg<std::int64_t>("invoiceId", "get_invoice_upo_file"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // need answers with a result around a handle to the object. One star opens the result
             // and a second reaches the AppState itself, which is why some calls take *app and
             // others **app.
             auto app = need<app_state::AppState>(state, "state", "get_invoice_upo_file");
             if (!app) return std::unexpected(app.error());
             return from(
                 as_json(commands::get_invoice_upo_file(**app, invoice_id_arg(args, "get_invoice_upo_file"))));
         }},
        {"ksef_sync_invoices",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             // The state is looked up before the event sink, so when both are absent the error
             // names the state.
             auto app = need<app_state::AppState>(state, "state", "ksef_sync_invoices");
             if (!app) return std::unexpected(app.error());
             auto sink = need<core_events::EventSink>(state, "events", "ksef_sync_invoices");
             if (!sink) return std::unexpected(sink.error());
             // The client is handed over as a function, not as a value: connected_client runs if
             // and when sync_invoices calls it. The lambda borrows state, so it must not be kept
             // after the handler returns.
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
             // Takes the sink first and the state second, the reverse of sync_invoices above, and
             // is given no client.
             return from(as_json(ksef_sync::sync_older_invoices_locally(*sink, *app)));
         }},
        {"rewind_ksef_sync", Mode::Async, require_arg<std::string>("targetDate", "rewind_ksef_sync"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto app = need<app_state::AppState>(state, "state", "rewind_ksef_sync");
             if (!app) return std::unexpected(app.error());
             // Opening the result without a test relies on the row's require_arg. That check asks
             // for a text and not for a valid date, so the text reaches rewind_ksef_sync_impl as
             // the page sent it.
             const auto target = *records::read_ipc_arg<std::string>(args, "targetDate", "rewind_ksef_sync");
             return from(as_json(ksef_sync::rewind_ksef_sync_impl(**app, target)));
         }},
        {"ksef_refetch_invoice", Mode::Async, require_arg<std::int64_t>("invoiceId", "ksef_refetch_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto app = need<app_state::AppState>(state, "state", "ksef_refetch_invoice");
             if (!app) return std::unexpected(app.error());
             auto sink = need<core_events::EventSink>(state, "events", "ksef_refetch_invoice");
             if (!sink) return std::unexpected(sink.error());
             // The window emitter is taken with a plain get, without the error return that need
             // gives for the state and the sink.
             auto done = ksef_sync::ksef_refetch_invoice(*app, *sink, state.get<core_events::WindowEmitter>(),
                                                         invoice_id_arg(args, "ksef_refetch_invoice"));
             // Errors from need are passed on as they are, while an error of the operation itself
             // goes through fail to become the handler's error.
             if (!done) return fail(std::move(done.error()));
             return json(nullptr);
         }},
        {"ksef_get_last_sync_failures",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             auto app = need<app_state::AppState>(state, "state", "ksef_get_last_sync_failures");
             if (!app) return std::unexpected(app.error());
             // The failures are read for one company, so having no company to work on is answered
             // with an error and not with an empty list.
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
             // The value returned by the dismissal is passed on to the page, unlike the rows that
             // answer a plain null on success.
             return json(*gone);
         }},
        // KSeF settings and state of the active company.
        {"ksef_save_token", Mode::Async, require_arg<std::string>("token", "ksef_save_token"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // The return type is spelled out because the branches return different types, an
             // unexpected error and a json value, and the compiler could not deduce one type from
             // them.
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
             // Logging out gives no result to test, so once the state is found this command
             // answers null.
             ksef_commands::logout(**app);
             return json(nullptr);
         }},
        {"ksef_check_auth",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             auto app = need<app_state::AppState>(state, "state", "ksef_check_auth");
             if (!app) return std::unexpected(app.error());
             // check_auth returns its record directly, not wrapped in a result, so a failed check
             // can reach the page only as something within that record.
             return records::to_ordered_json(ksef_commands::check_auth(**app));
         }},
        {"ksef_get_certificate_status", Mode::Async, optional_certificate_type("ksef_get_certificate_status"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto app = need<app_state::AppState>(state, "state", "ksef_get_certificate_status");
             if (!app) return std::unexpected(app.error());
             auto status = ksef_commands::certificate_status(
                 **app, certificate_type_arg(args, "ksef_get_certificate_status"));
             // This error takes the coded path, from_coded, and not the plain fail. It has to be
             // wrapped as unexpected first because from_coded takes a whole result.
             if (!status) return from_coded(std::unexpected(std::move(status.error())));
             return records::to_ordered_json(*status);
         }},
        {"ksef_delete_certificate", Mode::Async, optional_certificate_type("ksef_delete_certificate"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // The window emitter is looked up before anything is deleted, so a missing emitter
             // ends the command with the certificate still in place.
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
                 // Designated initialisers must follow the order in which CertificateUpload
                 // declares its fields. The three texts are opened untested because require_all
                 // has checked them, and the password is among the required ones. Only the
                 // certificate type may be left out.
                 ksef_commands::CertificateUpload upload{
                     .certificate_pem = *records::read_ipc_arg<std::string>(args, "certificatePem", command),
                     .private_key_pem = *records::read_ipc_arg<std::string>(args, "privateKeyPem", command),
                     .key_password = *records::read_ipc_arg<std::string>(args, "keyPassword", command),
                     .certificate_type = certificate_type_arg(args, command)};
                 // The upload is moved, so the certificate, key and password texts need not be
                 // copied again here. It must not be read after this call.
                 return as_json(ksef_commands::upload_certificate(app, **window, std::move(upload)));
             });
         }},
        {"ksef_send_invoice", Mode::Async, require_arg<std::int64_t>("invoiceId", "ksef_send_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_sink(state, "ksef_send_invoice",
                                        [&](app_state::AppState& app, core_events::EventSink& sink) {
                                            // The guard needs a name: an unnamed one would be
                                            // destroyed at the end of its own statement, and the
                                            // count would drop before the send began. As a local
                                            // it lives until the return value below has been
                                            // built, so the whole send is counted.
                                            const WindowSend counted(app);
                                            return as_coded_json(send_invoice(
                                                app, sink, [&state] { return connected_client(state); },
                                                invoice_id_arg(args, "ksef_send_invoice")));
                                        });
         }},
        {"ksef_retry_send_invoice", Mode::Async, require_arg<std::int64_t>("invoiceId", "ksef_retry_send_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_sink(state, "ksef_retry_send_invoice",
                                        [&](app_state::AppState& app, core_events::EventSink& sink) {
                                            // A retry raises the same counter as a first send, so
                                            // window_sends covers both kinds together.
                                            const WindowSend counted(app);
                                            return as_coded_json(ksef_send::retry_send_under_lease(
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
                     // The at call would throw on a missing key and the star below assumes a
                     // parsed value. Both lean on check_prompt_outcome having accepted these
                     // arguments.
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
                                   // The hold is a local of the lambda, so it lasts until the list
                                   // has been built and returned.
                                   auto pool = app.db_hold();
                                   auto states = background::list_company_background_states(*pool);
                                   if (!states) return std::unexpected(std::move(states.error()));
                                   // Made an array explicitly because a default json value is
                                   // null: with no companies the page gets [] and not null.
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
                 // The company comes from the arguments and not from require_company_id, so the
                 // switch can be changed for a company other than the active one.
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
                 // Here too the company id is the one the page names, and the helper above does
                 // the work in its two steps.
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
             // The test asks whether there is a value, not whether it is above zero: a remaining 0
             // is sent as 0, and no value is sent as null.
             return left ? json(*left) : json(nullptr);
         }},
        {"ksef_get_outage_status",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             auto app = need<app_state::AppState>(state, "state", "ksef_get_outage_status");
             if (!app) return std::unexpected(app.error());
             // Answers a bare true or false and needs no active company, unlike the queue blocker
             // below.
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
             // There are two layers to open. A failed load has already returned above, and an
             // empty optional inside a successful result means nothing was found to block the
             // queue, which is sent as null. Both branches give an ordered_json, so the
             // conditional has one type.
             return *blocker ? records::to_ordered_json(**blocker) : ordered_json(nullptr);
         }},
    };
    // The elements of an initializer list are const, so the rows are copied into the table and not
    // moved. Whatever a check or handler holds must therefore be copyable.
    table.insert(table.end(), rows.begin(), rows.end());
}

}  // namespace fakton::app_shell
