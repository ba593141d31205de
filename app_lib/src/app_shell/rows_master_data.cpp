// The window's company and master-data rows: company profiles, their settings and logos,
// contractors, products, bank accounts, preferences and the log tail.
#include <fmt/format.h>

#include "app_shell/company_commands.hpp"
#include "app_shell/log_tail.hpp"
#include "app_shell/managed_state.hpp"
#include "app_shell/permissions.hpp"
#include "app_shell/row_blocks.hpp"
#include "app_shell/row_kit.hpp"
#include "app_state/app_state.hpp"
#include "app_state/preferences.hpp"
#include "commands/bank_accounts.hpp"
#include "commands/companies.hpp"
#include "commands/company_lookup.hpp"
#include "commands/contractors.hpp"
#include "commands/logos.hpp"
#include "commands/products.hpp"
#include "core_events/sinks.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "records/json_record.hpp"
#include "util/log.hpp"

namespace fakton::app_shell {
namespace {

using namespace row_kit;

// The logo rows of one slot: read, upload and removal.
CommandRow logo_read_row(std::string_view name, commands::LogoKind kind) {
    // The handler lambda is stored in the returned row and runs long after this function has
    // returned, so name and kind are captured by value. Because name is a string_view, the text
    // behind it must outlive the table; the callers in this file pass string literals, which do.
    return {name, Mode::Async, require_arg<std::int64_t>("companyId", name),
            [name, kind](const ManagedState& state, const json& args) -> CommandResult {
                auto app = need<app_state::AppState>(state, "state", name);
                // A missing application state ends the command here with the error that need
                // produced. The ** further down depends on this check: the first star opens the
                // checked result, the second reaches the AppState itself.
                if (!app) return std::unexpected(app.error());
                auto url = commands::get_logo_data_url_impl(**app, arg<std::int64_t>(args, "companyId", name), kind);
                if (!url) return fail(std::move(url.error()));
                // There are three outcomes, not two. A failed read was already answered above; a
                // successful read with no logo gives an empty optional and becomes JSON null; a
                // stored logo becomes a JSON string holding the data URL. The page can therefore
                // tell "no logo" from an error.
                return *url ? json(**url) : json(nullptr);
            }};
}

// Builds the upload row for one logo slot. The two slots differ only in the command name and the
// kind passed on, so a change made here applies to the invoice logo and the sidebar logo alike.
CommandRow logo_upload_row(std::string_view name, commands::LogoKind kind) {
    return {
        name, Mode::Async,
        require_all({require_arg<std::int64_t>("companyId", name), require_arg<std::string>("sourcePath", name)}),
        [name, kind](const ManagedState& state, const json& args) -> CommandResult {
            // The command needs the window emitter as well as the state, so it goes through the
            // helper that hands over both. The inner lambda may capture args, name and kind by
            // reference because its result is what the handler returns, so they are all still
            // alive while it runs.
            return with_state_and_window(
                state, name, [&](app_state::AppState& app, core_events::WindowEmitter& window) {
                    auto stored = commands::upload_logo_impl(window, app, arg<std::int64_t>(args, "companyId", name),
                                                             arg<std::string>(args, "sourcePath", name), kind);
                    // The error is moved into a fresh unexpected and passed through from_coded,
                    // while the read row uses fail. Keep the coded form when editing this row,
                    // since the removal row for the same slot also answers through a coded helper.
                    if (!stored) return from_coded(std::unexpected(std::move(stored.error())));
                    // On success the answer is the value upload_logo_impl returned, turned into
                    // JSON, so the page gets the result of the upload without a second read.
                    return CommandResult(json(*stored));
                });
        }};
}

// Counterpart of the upload row: it takes the same companyId and kind but no sourcePath, as the
// slot is fully identified by those two values.
CommandRow logo_remove_row(std::string_view name, commands::LogoKind kind) {
    return {
        name, Mode::Async, require_arg<std::int64_t>("companyId", name),
        [name, kind](const ManagedState& state, const json& args) -> CommandResult {
            return with_state_and_window(
                state, name, [&](app_state::AppState& app, core_events::WindowEmitter& window) {
                    // Removal has no value to send back, so the outcome goes through done_coded
                    // instead of being wrapped in json as the upload does. The window is passed
                    // here too, which is why this row cannot use the plain state lookup of the
                    // read row.
                    return done_coded(
                        commands::remove_logo_impl(window, app, arg<std::int64_t>(args, "companyId", name), kind));
                });
        }};
}

// A boolean preference as its get and set rows.
void add_bool_pref_rows(std::vector<CommandRow>& rows, std::string_view get_name, std::string_view set_name,
                        std::string_view arg_name, db::BoolPref pref) {
    // The empty braces in the third position mean the getter declares no argument check, and the
    // handler leaves its args parameter unnamed to match. The preference is captured by value, as
    // the row outlives this call.
    rows.push_back({get_name, Mode::Async, {}, [get_name, pref](const ManagedState& state, const json&) {
                        return with_pool(state, get_name, [&](const db::Pool& pool) -> CommandResult {
                            // The getter hands over the whole pref, whereas the setter below needs
                            // nothing but its key. A new preference must therefore be described
                            // completely in db::bool_prefs, not just by a key.
                            return from(db::get_pref_bool(pool, pref));
                        });
                    }});
    // The JSON argument name differs from one preference to the next, so it is a parameter. It is
    // used twice, in the check here and in the read inside the handler, and both must see the same
    // value; passing arg_name to both keeps them in step.
    rows.push_back({set_name, Mode::Async, require_arg<bool>(arg_name, set_name),
                    [set_name, arg_name, pref](const ManagedState& state, const json& args) {
                        return with_pool(state, set_name, [&](const db::Pool& pool) -> CommandResult {
                            // The value is read as a strict bool under the same key and type as
                            // the check. For the reminder preference this means a call with
                            // dismissed set to true stores true under that preference's key.
                            return done(db::set_pref_bool(pool, pref.key, arg<bool>(args, arg_name, set_name)));
                        });
                    }});
}

// Contractors, products, bank accounts and the preferences.
void add_register_rows(std::vector<CommandRow>& rows) {
    using db::models::CreateBankAccountPayload;
    using db::models::CreateContractorPayload;
    using db::models::CreateProductPayload;
    // These rows are collected in a local vector first and moved into the caller's vector at the
    // end of the block. In each row the argument names appear both in the check and in the
    // handler, so a renamed argument has to be changed in both places, along with its caller on
    // the page.
    std::vector<CommandRow> more{
        {"list_contractors", Mode::Async,
         require_all({optional_arg<std::string>("search", "list_contractors"),
                      optional_arg<bool>("activeOnly", "list_contractors")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // The company id is supplied by with_company_pool and is not read from args. The page
             // therefore cannot name another company in the call, and the other contractor,
             // product and bank account rows follow the same pattern.
             return with_company_pool(state, "list_contractors", [&](const db::Pool& pool, std::int64_t company) {
                 // The star opens the read result without testing it for an error, so it relies on
                 // the optional_arg check declared in the row. Key and type must stay identical in
                 // both places. What remains is an optional that is empty when no search text was
                 // given.
                 auto search = *records::read_optional_ipc_arg<std::string>(args, "search", "list_contractors");
                 auto only = *records::read_optional_ipc_arg<bool>(args, "activeOnly", "list_contractors");
                 // A missing activeOnly counts as true. With no argument the call passes true;
                 // with activeOnly set to false it passes false. To get the unrestricted list the
                 // page has to send false explicitly, as leaving the argument out does not do it.
                 return from(as_json(commands::list_contractors_core(pool, company, search, only.value_or(true))));
             });
         }},
        {"get_contractor", Mode::Async, require_arg<std::int64_t>("id", "get_contractor"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // The record id comes from the page and the company id from the helper, and both go
             // to the core function. Dropping the company from the call would leave the id as the
             // sole key to the record.
             return with_company_pool(state, "get_contractor", [&](const db::Pool& pool, std::int64_t company) {
                 return from(as_json(
                     commands::get_contractor_core(pool, company, arg<std::int64_t>(args, "id", "get_contractor"))));
             });
         }},
        {"create_contractor", Mode::Async, require_arg<CreateContractorPayload>("payload", "create_contractor"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "create_contractor", [&](const db::Pool& pool, std::int64_t company) {
                 // The payload is parsed into CreateContractorPayload by arg, so the core function
                 // works on a typed record, not on raw JSON. Its result is turned back into JSON
                 // by as_json, and from makes the command's answer out of it.
                 return from(as_json(commands::create_contractor_core(
                     pool, company, arg<CreateContractorPayload>(args, "payload", "create_contractor"))));
             });
         }},
        {"update_contractor", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_contractor"),
                      require_arg<CreateContractorPayload>("payload", "update_contractor")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "update_contractor", [&](const db::Pool& pool, std::int64_t company) {
                 // Update reuses the payload type of creation, with the id as a separate argument.
                 // A field added to CreateContractorPayload therefore affects both commands, and
                 // the page sends the same shape for a new and an edited contractor.
                 return from(as_json(commands::update_contractor_core(
                     pool, company, arg<std::int64_t>(args, "id", "update_contractor"),
                     arg<CreateContractorPayload>(args, "payload", "update_contractor"))));
             });
         }},
        {"delete_contractor", Mode::Async, require_arg<std::int64_t>("id", "delete_contractor"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "delete_contractor", [&](const db::Pool& pool, std::int64_t company) {
                 // Deletion goes through done because there is no record to return, in contrast to
                 // create and update, which answer with JSON built from the core's result.
                 return done(commands::delete_contractor_core(pool, company,
                                                              arg<std::int64_t>(args, "id", "delete_contractor")));
             });
         }},
        {"check_contractor_duplicate", Mode::Async,
         require_all({require_arg<std::string>("name", "check_contractor_duplicate"),
                      optional_arg<std::string>("nip", "check_contractor_duplicate")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // This local is the command's name, not the contractor's. The contractor's name is
             // the argument read further down with the key "name", so the expression with "name"
             // and name side by side refers to two different things.
             constexpr std::string_view name = "check_contractor_duplicate";
             return with_company_pool(state, name, [&](const db::Pool& pool, std::int64_t company) {
                 // The tax number is passed before the contractor's name, the reverse of the order
                 // in the argument check. It stays an optional, so a contractor without one can
                 // still be checked by name. The result goes through maybe, not from, because
                 // finding no duplicate is a normal answer and not an error.
                 return maybe(commands::check_contractor_duplicate(
                     pool, company, *records::read_optional_ipc_arg<std::string>(args, "nip", name),
                     arg<std::string>(args, "name", name)));
             });
         }},
        {"list_products", Mode::Async,
         require_all(
             {optional_arg<std::string>("search", "list_products"), optional_arg<bool>("activeOnly", "list_products")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // Products follow the contractor list step by step, including the unchecked star on
             // both optional arguments, which leans on the optional_arg entries of this row.
             return with_company_pool(state, "list_products", [&](const db::Pool& pool, std::int64_t company) {
                 auto search = *records::read_optional_ipc_arg<std::string>(args, "search", "list_products");
                 auto only = *records::read_optional_ipc_arg<bool>(args, "activeOnly", "list_products");
                 // The default matches the contractor list: with activeOnly absent, value_or gives
                 // true. Change both lists together if the page is to see one behaviour in its
                 // registers.
                 return from(as_json(commands::list_products_core(pool, company, search, only.value_or(true))));
             });
         }},
        {"get_product", Mode::Async, require_arg<std::int64_t>("id", "get_product"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "get_product", [&](const db::Pool& pool, std::int64_t company) {
                 // A failure inside the core function travels through as_json and from to the
                 // page, so the handler needs no error branch of its own.
                 return from(
                     as_json(commands::get_product_core(pool, company, arg<std::int64_t>(args, "id", "get_product"))));
             });
         }},
        {"create_product", Mode::Async, require_arg<CreateProductPayload>("payload", "create_product"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "create_product", [&](const db::Pool& pool, std::int64_t company) {
                 // The company id is added here from the helper, next to the payload, so the new
                 // product is created for the company that with_company_pool supplied.
                 return from(as_json(commands::create_product_core(
                     pool, company, arg<CreateProductPayload>(args, "payload", "create_product"))));
             });
         }},
        {"update_product", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_product"),
                      require_arg<CreateProductPayload>("payload", "update_product")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "update_product", [&](const db::Pool& pool, std::int64_t company) {
                 // The id and the payload are separate arguments: the first selects the product,
                 // the second carries the new values in the same shape as for creation.
                 return from(as_json(
                     commands::update_product_core(pool, company, arg<std::int64_t>(args, "id", "update_product"),
                                                   arg<CreateProductPayload>(args, "payload", "update_product"))));
             });
         }},
        {"delete_product", Mode::Async, require_arg<std::int64_t>("id", "delete_product"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "delete_product", [&](const db::Pool& pool, std::int64_t company) {
                 // Like the contractor deletion, this reports bare success or failure through
                 // done; a page that needs the remaining products has to ask for the list again.
                 return done(
                     commands::delete_product_core(pool, company, arg<std::int64_t>(args, "id", "delete_product")));
             });
         }},
        {"list_bank_accounts",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_company_pool(state, "list_bank_accounts", [&](const db::Pool& pool, std::int64_t company) {
                 // Unlike the contractor and product lists, this one has no search text and no
                 // activeOnly switch, so the handler ignores its arguments and passes just the
                 // pool and the company.
                 return from(as_json(commands::list_bank_accounts(pool, company)));
             });
         }},
        {"create_bank_account", Mode::Async, require_arg<CreateBankAccountPayload>("payload", "create_bank_account"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "create_bank_account", [&](const db::Pool& pool, std::int64_t company) {
                 // Bank account functions carry no _core suffix, yet they are called in the same
                 // way: pool first, company second, then what the page sent.
                 return from(as_json(commands::create_bank_account(
                     pool, company, arg<CreateBankAccountPayload>(args, "payload", "create_bank_account"))));
             });
         }},
        {"update_bank_account", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_bank_account"),
                      require_arg<CreateBankAccountPayload>("payload", "update_bank_account")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "update_bank_account", [&](const db::Pool& pool, std::int64_t company) {
                 // The argument order is pool, company, account id, payload. Company and id are
                 // both 64-bit integers, so the compiler would not notice if they were swapped;
                 // keep the order when editing.
                 return from(as_json(commands::update_bank_account(
                     pool, company, arg<std::int64_t>(args, "id", "update_bank_account"),
                     arg<CreateBankAccountPayload>(args, "payload", "update_bank_account"))));
             });
         }},
        {"delete_bank_account", Mode::Async, require_arg<std::int64_t>("id", "delete_bank_account"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "delete_bank_account", [&](const db::Pool& pool, std::int64_t company) {
                 // Here too the company and the account id stand next to each other as plain
                 // integers, company first.
                 return done(commands::delete_bank_account(pool, company,
                                                           arg<std::int64_t>(args, "id", "delete_bank_account")));
             });
         }},
        {"set_default_bank_account", Mode::Async, require_arg<std::int64_t>("id", "set_default_bank_account"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(
                 state, "set_default_bank_account", [&](const db::Pool& pool, std::int64_t company) {
                     // Choosing the default answers with JSON made from the function's result,
                     // unlike deletion, which reports bare success. The page can use that answer
                     // directly.
                     return from(as_json(commands::set_default_bank_account(
                         pool, company, arg<std::int64_t>(args, "id", "set_default_bank_account"))));
                 });
         }},
        {"unset_default_bank_account", Mode::Async, require_arg<std::int64_t>("id", "unset_default_bank_account"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(
                 state, "unset_default_bank_account", [&](const db::Pool& pool, std::int64_t company) {
                     // Clearing the default is a command of its own and still takes the account
                     // id, so the page says which account is to lose the mark.
                     return from(as_json(commands::unset_default_bank_account(
                         pool, company, arg<std::int64_t>(args, "id", "unset_default_bank_account"))));
                 });
         }},
        {"get_sync_preferences",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_pool(state, "get_sync_preferences", [](const db::Pool& pool) -> CommandResult {
                 // The preferences are read through with_pool, with no company involved, so the
                 // handler passes no company id. The read may fail, and the error is answered
                 // before any field is touched.
                 auto prefs = db::read_sync_preferences(pool);
                 if (!prefs) return fail(std::move(prefs.error()));
                 // The answer uses snake_case keys, while the setter below takes autoSync and
                 // syncIntervalMinutes. With syncing on and an interval of 30 the page receives
                 // auto_sync true and sync_interval_minutes 30, and must rename both keys to send
                 // them back.
                 return ordered_json{{"auto_sync", prefs->auto_sync},
                                     {"sync_interval_minutes", prefs->sync_interval_minutes}};
             });
         }},
        {"set_sync_preferences", Mode::Async,
         require_all({require_arg<bool>("autoSync", "set_sync_preferences"),
                      require_arg<std::uint32_t>("syncIntervalMinutes", "set_sync_preferences")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_pool(state, "set_sync_preferences", [&](const db::Pool& pool) -> CommandResult {
                 // Both values are required and go to the store in one call, so a page that
                 // changes just the switch must send the current interval as well. The interval is
                 // unsigned and 32 bits wide; no smallest or largest value is enforced at this
                 // point.
                 return done(db::store_sync_preferences(
                     pool, arg<bool>(args, "autoSync", "set_sync_preferences"),
                     arg<std::uint32_t>(args, "syncIntervalMinutes", "set_sync_preferences")));
             });
         }},
        {"get_allowed_currencies",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_pool(state, "get_allowed_currencies",
                              [](const db::Pool& pool) { return from(db::read_allowed_currencies(pool)); });
         }},
        {"set_allowed_currencies", Mode::Async, require_arg<std::string>("currencies", "set_allowed_currencies"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             // The text is read before the pool helper is called because two steps need it: the
             // check that follows and the store inside the lambda, which captures it by reference.
             const auto list = arg<std::string>(args, "currencies", "set_allowed_currencies");
             // A refused list is answered before the database is touched.
             if (auto refused = db::normalise_currency_list(list); !refused) return fail(std::move(refused.error()));
             return with_pool(state, "set_allowed_currencies", [&](const db::Pool& pool) -> CommandResult {
                 // What is handed to the store is the text as the page sent it. The result of the
                 // check above serves to refuse a bad list and is then dropped.
                 return done(db::store_allowed_currencies(pool, list));
             });
         }},
        {"get_invoice_month_date",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_pool(state, "get_invoice_month_date", [](const db::Pool& pool) -> CommandResult {
                 auto mode = db::read_invoice_month_date(pool);
                 // The error branch must come before the dereference below, since to_code needs a
                 // real mode value.
                 if (!mode) return fail(std::move(mode.error()));
                 // The mode leaves as its text code. Copying it into a std::string gives the JSON
                 // value a string of its own, and the page sees a plain JSON string, not an
                 // object.
                 return json(std::string(records::to_code(*mode)));
             });
         }},
        {"set_invoice_month_date", Mode::Async, require_arg<std::string>("mode", "set_invoice_month_date"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_pool(state, "set_invoice_month_date", [&](const db::Pool& pool) -> CommandResult {
                 // The mode arrives as text and is passed on as text, so this handler makes no
                 // judgement about which codes are valid; an error from the store reaches the page
                 // through done.
                 return done(
                     db::store_invoice_month_date(pool, arg<std::string>(args, "mode", "set_invoice_month_date")));
             });
         }},
    };
    // The rows are moved, not copied, which spares copying their handlers. The local vector holds
    // moved-from rows afterwards and must not be read again.
    for (auto& row : more) rows.push_back(std::move(row));
    // One call adds two rows. The name "dismissed" is the JSON key the setter expects; the getter
    // takes no argument. The four strings and names passed here must belong to the same
    // preference, as nothing ties them together but this call.
    add_bool_pref_rows(rows, "get_due_date_reminder_dismissed", "set_due_date_reminder_dismissed", "dismissed",
                       db::bool_prefs::due_date_reminder_dismissed);
    // The same pair of rows for the exchange rate preference, whose setter reads the key "enabled"
    // instead.
    add_bool_pref_rows(rows, "get_auto_exchange_rate", "set_auto_exchange_rate", "enabled",
                       db::bool_prefs::auto_exchange_rate);
    // A second local vector holds the rows that come after the boolean preferences, so the order
    // in the caller's vector is registers, boolean preferences, then these.
    std::vector<CommandRow> tools{
        {"get_log_tail", Mode::Async, require_arg<std::uint32_t>("lines", "get_log_tail"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             const auto lines = arg<std::uint32_t>(args, "lines", "get_log_tail");
             // Asking for zero lines is answered with an empty string at once, before the state is
             // looked up or a file is touched. A request for 200 lines goes on to the log
             // directory below.
             if (lines == 0) return json("");
             auto app = need<app_state::AppState>(state, "state", "get_log_tail");
             if (!app) return std::unexpected(app.error());
             // The logs are looked for in the "logs" folder under the application's data
             // directory, so the page chooses how many lines it gets but not where they are read
             // from.
             return from(get_log_tail((*app)->data_dir() / "logs", lines));
         }},
        {"search_company_by_nip", Mode::Async, require_arg<std::string>("nip", "search_company_by_nip"),
         [](const ManagedState&, const json& args) -> CommandResult {
             // This lookup uses neither the database nor the application state, which is why the
             // state parameter is unnamed. It can be called before a company exists.
             return from(
                 as_json(commands::search_company_by_nip(arg<std::string>(args, "nip", "search_company_by_nip"))));
         }},
        {"get_mcp_write_settings",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_pool(state, "get_mcp_write_settings", [](const db::Pool& pool) -> CommandResult {
                 auto enabled = db::read_mcp_production_writes_enabled(pool);
                 if (!enabled) return fail(std::move(enabled.error()));
                 // The flag is wrapped in an object with one named key, where the boolean
                 // preferences above answer with the bare value. A page that treats the whole
                 // answer as a flag would misread it.
                 return ordered_json{{"production_writes_enabled", *enabled}};
             });
         }},
        {"set_mcp_production_writes", Mode::Async, require_arg<bool>("enabled", "set_mcp_production_writes"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto app = need<app_state::AppState>(state, "state", "set_mcp_production_writes");
             if (!app) return std::unexpected(app.error());
             const auto environment = (*app)->environment.get();
             // The setting can be changed only while the production environment is active. The
             // test does not look at the enabled argument, so switching the permission off is
             // refused elsewhere just as switching it on is. The message names the active
             // environment by its code.
             if (environment != records::KsefEnvironment::production)
                 return fail(
                     fmt::format("Ustawienie dotyczy środowiska produkcyjnego, a aktywne jest {}. Przełącz "
                                 "środowisko na produkcję w zakładce KSeF i spróbuj ponownie.",
                                 records::to_code(environment)));
             // The pool is taken after the environment test, so a refused call does not reach the
             // database at all.
             const db::Pool pool = (*app)->db();
             // The flag is stored as text through set_pref_string: enabled set to true writes
             // "true", and false writes "false". Keep these two spellings in line with what
             // read_mcp_production_writes_enabled accepts.
             return done(
                 db::set_pref_string(pool, db::pref_keys::mcp_production_writes_enabled,
                                     arg<bool>(args, "enabled", "set_mcp_production_writes") ? "true" : "false"));
         }},
    };
    for (auto& row : tools) rows.push_back(std::move(row));
}

}  // namespace

// Company profiles, their settings and logos, master data, preferences and the log tail.
void add_master_data_rows(std::vector<CommandRow>& table) {
    using db::models::CreateCompanyPayload;
    using db::models::UpdateCompanyConfigPayload;
    // The company rows are built here and the register rows are added by add_register_rows
    // afterwards. Both are appended, so rows already in the caller's table stay where they are.
    std::vector<CommandRow> rows{
        {"list_companies",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             // The lambda returns the result of as_json without from around it, because with_state
             // itself makes the command's answer. Rows that use with_state_and_window have to
             // return a finished CommandResult instead.
             return with_state(state, "list_companies",
                               [](app_state::AppState& app) { return as_json(app_shell::list_companies(app)); });
         }},
        {"get_active_company",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             // The state is fetched by hand here because the answer goes through maybe, which
             // yields a CommandResult, while the with_state callbacks in this file return a JSON
             // result.
             auto app = need<app_state::AppState>(state, "state", "get_active_company");
             if (!app) return std::unexpected(app.error());
             // Having no active company is an ordinary answer and not a failure, for example
             // before the first profile has been created.
             return maybe(app_shell::get_active_company(**app));
         }},
        {"create_company", Mode::Async, require_arg<CreateCompanyPayload>("payload", "create_company"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_window(
                 state, "create_company", [&](app_state::AppState& app, core_events::WindowEmitter& w) {
                     // Creation receives the window emitter besides the state, so this row needs a
                     // window to be present, unlike the plain update below.
                     return from(as_json(app_shell::create_company(
                         app, w, arg<CreateCompanyPayload>(args, "payload", "create_company"))));
                 });
         }},
        {"update_company", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_company"),
                      require_arg<UpdateCompanyConfigPayload>("payload", "update_company")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "update_company", [&](app_state::AppState& app) {
                 // The id names the company to change, which need not be the active one. The
                 // update_company_config row near the end takes the same payload type without an
                 // id, so a change to that type touches both commands.
                 return as_json(
                     app_shell::update_company(app, arg<std::int64_t>(args, "id", "update_company"),
                                               arg<UpdateCompanyConfigPayload>(args, "payload", "update_company")));
             });
         }},
        {"delete_company", Mode::Async, require_arg<std::int64_t>("id", "delete_company"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto app = need<app_state::AppState>(state, "state", "delete_company");
             if (!app) return std::unexpected(app.error());
             // The company id is passed on just as the page sent it; whether that company may be
             // deleted is decided in delete_company, and its refusal comes back through done.
             return done(app_shell::delete_company(**app, arg<std::int64_t>(args, "id", "delete_company")));
         }},
        {"switch_company", Mode::Async, require_arg<std::int64_t>("companyId", "switch_company"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_window(
                 state, "switch_company", [&](app_state::AppState& app, core_events::WindowEmitter& w) {
                     // Switching answers with JSON built from the function's result and also hands
                     // over the window emitter, so the caller has an answer and the window can be
                     // told within the same command.
                     return from(as_json(
                         app_shell::switch_company(app, w, arg<std::int64_t>(args, "companyId", "switch_company"))));
                 });
         }},
        {"update_auth_context_idwew", Mode::Async,
         require_all({require_arg<std::int64_t>("companyId", "update_auth_context_idwew"),
                      require_arg<std::string>("idwew", "update_auth_context_idwew")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view name = "update_auth_context_idwew";
             auto app = need<app_state::AppState>(state, "state", name);
             if (!app) return std::unexpected(app.error());
             // The company is named by the page, not taken from the active profile, in this row
             // and in the other per-company settings below.
             return done(app_shell::update_auth_context_idwew(**app, arg<std::int64_t>(args, "companyId", name),
                                                              arg<std::string>(args, "idwew", name)));
         }},
        {"update_podmiot3_filter", Mode::Async,
         require_all({require_arg<std::int64_t>("companyId", "update_podmiot3_filter"),
                      require_arg<std::string>("idwew", "update_podmiot3_filter")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view name = "update_podmiot3_filter";
             auto app = need<app_state::AppState>(state, "state", name);
             if (!app) return std::unexpected(app.error());
             // The argument is called idwew here as well, as in the row above, but it goes to a
             // different function. The command name alone decides which of the two settings is
             // changed.
             return done(app_shell::update_podmiot3_filter(**app, arg<std::int64_t>(args, "companyId", name),
                                                           arg<std::string>(args, "idwew", name)));
         }},
        {"save_vat_exemption_defaults", Mode::Async,
         require_all({require_arg<std::int64_t>("companyId", "save_vat_exemption_defaults"),
                      require_arg<std::string>("reasonType", "save_vat_exemption_defaults"),
                      require_arg<std::string>("reason", "save_vat_exemption_defaults")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view name = "save_vat_exemption_defaults";
             auto app = need<app_state::AppState>(state, "state", name);
             if (!app) return std::unexpected(app.error());
             // The type and the wording of the reason are both required strings and are saved in
             // one call. Two neighbouring arguments of the same type are easy to swap unnoticed,
             // so keep the type first.
             return done(app_shell::save_vat_exemption_defaults(**app, arg<std::int64_t>(args, "companyId", name),
                                                                arg<std::string>(args, "reasonType", name),
                                                                arg<std::string>(args, "reason", name)));
         }},
        {"update_payment_qr_on_pdf", Mode::Async,
         require_all({require_arg<std::int64_t>("companyId", "update_payment_qr_on_pdf"),
                      require_arg<bool>("enabled", "update_payment_qr_on_pdf")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view name = "update_payment_qr_on_pdf";
             auto app = need<app_state::AppState>(state, "state", name);
             if (!app) return std::unexpected(app.error());
             // This row answers through done_coded, while the settings rows above use done. The
             // choice follows what each function returns, so the two helpers are not
             // interchangeable.
             return done_coded(app_shell::update_payment_qr_on_pdf(**app, arg<std::int64_t>(args, "companyId", name),
                                                                   arg<bool>(args, "enabled", name)));
         }},
        {"update_invoice_extra_text", Mode::Async,
         require_all({require_arg<std::int64_t>("companyId", "update_invoice_extra_text"),
                      require_arg<std::string>("text", "update_invoice_extra_text")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view name = "update_invoice_extra_text";
             return with_state_and_window(state, name, [&](app_state::AppState& app, core_events::WindowEmitter& w) {
                 // The text setting also passes the window emitter, unlike the QR switch above,
                 // hence the helper that supplies both.
                 return done_coded(app_shell::update_invoice_extra_text(
                     app, w, arg<std::int64_t>(args, "companyId", name), arg<std::string>(args, "text", name)));
             });
         }},
        logo_read_row("get_company_logo_data_url", commands::LogoKind::invoice),
        logo_upload_row("upload_company_logo", commands::LogoKind::invoice),
        logo_remove_row("remove_company_logo", commands::LogoKind::invoice),
        logo_read_row("get_sidebar_logo_data_url", commands::LogoKind::sidebar),
        logo_upload_row("upload_sidebar_logo", commands::LogoKind::sidebar),
        logo_remove_row("remove_sidebar_logo", commands::LogoKind::sidebar),
        {"get_company_config",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             // No company id is taken: the function receives the whole AppState and works out from
             // it which configuration to return.
             return with_state(state, "get_company_config",
                               [](app_state::AppState& app) { return as_json(commands::get_company_config(app)); });
         }},
        {"update_company_config", Mode::Async,
         require_arg<UpdateCompanyConfigPayload>("payload", "update_company_config"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "update_company_config", [&](app_state::AppState& app) {
                 // Counterpart of get_company_config, again without an id. To change a company
                 // chosen by the page, update_company is the command to use.
                 return as_json(app_shell::update_company_config(
                     app, arg<UpdateCompanyConfigPayload>(args, "payload", "update_company_config")));
             });
         }},
    };
    // The rows are moved into the table first, so the company commands come before the registers
    // added by the next call.
    for (auto& row : rows) table.push_back(std::move(row));
    add_register_rows(table);
}

}  // namespace fakton::app_shell
