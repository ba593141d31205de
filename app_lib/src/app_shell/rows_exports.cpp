// The rows of the ZIP document export, the payment QR code, the bank payment files and the
// VAT whitelist checks of payee accounts.

#include <cstdint>
#include <string>
#include <vector>

#include "app_shell/row_blocks.hpp"
#include "app_shell/row_kit.hpp"
#include "backup/export_zip.hpp"
#include "commands/payment_file.hpp"
#include "commands/whitelist.hpp"
#include "commands/zbp_qr.hpp"
#include "whitelist/invoice_states.hpp"

namespace fakton::app_shell {
namespace {

using namespace row_kit;
using IdList = std::vector<std::int64_t>;

// A body of the coded error form whose record is the answer.
template <class T>
CommandResult coded(std::expected<T, util::AppError> result) {
    // The error is moved out of `result`, so this branch must return before the record is read
    // below.
    if (!result) return from_coded(std::unexpected(std::move(result.error())));
    return records::to_ordered_json(*result);
}

// Builds a check that runs the same parser the handlers use, drops the parsed format and keeps its
// error text. A row with this check can therefore read the format again without testing it.
// `command` is captured as a view, so the text behind it must outlive the table; the callers here
// pass literals.
ArgCheck payment_format_check(std::string_view command) {
    return [command](const json& args) -> std::optional<std::string> {
        if (auto format = commands::payment_file::format_arg(args, command); !format) return format.error();
        return std::nullopt;
    };
}

// Works as the format check does, for the `decisions` argument: the parser runs, its value is
// dropped, and its error text becomes the refusal. What counts as valid stays in one place, the
// parser in `payment_file`.
ArgCheck decisions_check(std::string_view command) {
    return [command](const json& args) -> std::optional<std::string> {
        if (auto decisions = commands::payment_file::decisions_arg(args, command); !decisions) return decisions.error();
        return std::nullopt;
    };
}

// A whitelist row over a list of invoice ids, answered in the coded form.
template <class Core>
CommandRow invoice_list_whitelist_row(std::string_view name, Core core) {
    // `name` and `core` are captured by copy because the handler is stored in the table and runs
    // long after this function has returned. The copy of `name` is still a view, so it needs text
    // with static lifetime, such as the literals passed below.
    return {name, Mode::Async, require_arg<IdList>("invoiceIds", name),
            [name, core](const ManagedState& state, const json& args) -> CommandResult {
                auto app = need<app_state::AppState>(state, "state", name);
                if (!app) return std::unexpected(app.error());
                // The first `*` opens the result of `need`, the second reaches the state itself.
                // `core` gets the parsed ids, so its signature must accept the state and an
                // `IdList`, and return an expected with a coded error.
                return coded(core(**app, arg<IdList>(args, "invoiceIds", name)));
            }};
}

}  // namespace

// Builds the rows in a local list, then appends them in that order. Handlers whose core reports an
// `AppError` fetch the state with `need` and answer through `coded`; the others lean on the
// `with_state` helpers. Moving a core between the two error types means changing its row's wrapper
// as well.
void add_export_rows(std::vector<CommandRow>& table) {
    namespace zip = backup::export_zip;
    namespace pay = commands::payment_file;
    namespace wl = commands::whitelist;
    const auto rows = std::initializer_list<CommandRow>{
        {"count_invoices_with_attachments", Mode::Async,
         require_arg<IdList>("invoiceIds", "count_invoices_with_attachments"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // The lambda borrows `args` by reference, which holds because its result is what this
             // call returns. The core receives the whole argument object, so the name checked
             // above must match the one it reads.
             return with_state(state, "count_invoices_with_attachments", [&](app_state::AppState& app) {
                 return zip::count_invoices_with_attachments(app, args);
             });
         }},
        {"default_zip_archive_name",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_state(state, "default_zip_archive_name",
                               [](app_state::AppState& app) { return zip::default_zip_archive_name(app); });
         }},
        {"export_to_zip", Mode::Async,
         require_all({require_arg<IdList>("invoiceIds", "export_to_zip"),
                      require_arg<std::vector<zip::ExportFormat>>("formats", "export_to_zip"),
                      require_arg<std::string>("destPath", "export_to_zip")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // The export also takes the event sink, so this row needs both the state and a sink,
             // where the count above needs the state alone.
             return with_state_and_sink(state, "export_to_zip",
                                        [&](app_state::AppState& app, core_events::EventSink& sink) {
                                            return zip::export_to_zip(app, sink, args);
                                        });
         }},
        {"get_payment_qr", Mode::Async, require_arg<std::int64_t>("invoiceId", "get_payment_qr"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto app = need<app_state::AppState>(state, "state", "get_payment_qr");
             if (!app) return std::unexpected(app.error());
             return coded(commands::zbp_qr::get_payment_qr(**app, invoice_id_arg(args, "get_payment_qr")));
         }},
        {"default_payment_file_name", Mode::Sync, payment_format_check("default_payment_file_name"),
         [](const ManagedState&, const json& args) -> CommandResult {
             // The format is dereferenced without a test. This relies on the row's own check
             // having run the same parser on the same arguments first; without that check a bad
             // format would be read from an empty result. The handler uses no managed state, and
             // the row is the one `Mode::Sync` row in this table.
             return json(pay::default_payment_file_name(*pay::format_arg(args, "default_payment_file_name")));
         }},
        {"export_payment_file", Mode::Async,
         require_all(
             {require_arg<IdList>("invoiceIds", "export_payment_file"), payment_format_check("export_payment_file"),
              require_arg<std::string>("destPath", "export_payment_file"), decisions_check("export_payment_file")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto app = need<app_state::AppState>(state, "state", "export_payment_file");
             if (!app) return std::unexpected(app.error());
             // The whole argument object goes on, after the checks above have covered the ids, the
             // format, the destination path and the decisions. A new argument of the core needs
             // its own check in that list.
             return coded(pay::export_payment_file(**app, args));
         }},
        {"get_whitelist_availability",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             auto app = need<app_state::AppState>(state, "state", "get_whitelist_availability");
             if (!app) return std::unexpected(app.error());
             // Availability is a plain value rather than a result, so it is turned into its code
             // with no error branch. A missing state is the one failure this handler returns.
             return json(std::string(records::to_code(whitelist::availability(**app))));
         }},
        {"get_invoice_whitelist", Mode::Async, require_arg<std::int64_t>("invoiceId", "get_invoice_whitelist"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "get_invoice_whitelist", [&](app_state::AppState& app) {
                 // `as_json` turns the core's result into the form `with_state` answers, so this
                 // lookup does not use the `coded` path of the account check below.
                 return as_json(wl::get_invoice_whitelist_core(app, invoice_id_arg(args, "get_invoice_whitelist")));
             });
         }},
        {"check_invoice_account_whitelist", Mode::Async,
         require_all({require_arg<std::int64_t>("invoiceId", "check_invoice_account_whitelist"),
                      require_arg<std::string>("nrb", "check_invoice_account_whitelist")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // One constant serves the state lookup and both argument reads. It has to equal the
             // row's name and the name given to the checks above, which are written out
             // separately.
             constexpr std::string_view command = "check_invoice_account_whitelist";
             auto app = need<app_state::AppState>(state, "state", command);
             if (!app) return std::unexpected(app.error());
             // `invoice_id_arg` takes no key, unlike `arg`, which is told to read "nrb"; the check
             // above requires "invoiceId" for it.
             return coded(wl::check_invoice_account_core(**app, invoice_id_arg(args, command),
                                                         arg<std::string>(args, "nrb", command)));
         }},
        invoice_list_whitelist_row(
            "check_invoices_whitelist",
            [](const app_state::AppState& app, const IdList& ids) { return wl::bulk_check_core(app, ids); }),
        invoice_list_whitelist_row("preflight_payment_whitelist",
                                   [](const app_state::AppState& app, const IdList& ids) {
                                       // The lambda gives the template one callable to store, with
                                       // the ids already parsed. This row and the one above differ
                                       // in nothing but their name and this core.
                                       return wl::preflight_payment_whitelist(app, ids);
                                   }),
    };
    // The elements of an initializer list are const, so the rows are copied into the table, not
    // moved. A handler that captured a move-only object would not compile here.
    table.insert(table.end(), rows.begin(), rows.end());
}

}  // namespace fakton::app_shell
