#include "app_shell/router.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "app_shell/company_commands.hpp"
#include "app_shell/daemon_host.hpp"
#include "app_shell/daemon_work.hpp"
#include "app_shell/ksef_commands.hpp"
#include "app_shell/log_tail.hpp"
#include "app_shell/managed_state.hpp"
#include "app_shell/permissions.hpp"
#include "app_shell/row_blocks.hpp"
#include "app_shell/row_kit.hpp"
#include "app_shell/worker_pool.hpp"
#include "app_state/app_state.hpp"
#include "app_state/preferences.hpp"
#include "background/companies.hpp"
#include "commands/background_prompt.hpp"
#include "commands/bank_accounts.hpp"
#include "commands/companies.hpp"
#include "commands/company_lookup.hpp"
#include "commands/contractors.hpp"
#include "commands/files.hpp"
#include "commands/invoices/copy.hpp"
#include "commands/invoices/create.hpp"
#include "commands/invoices/dock_badge.hpp"
#include "commands/invoices/documents.hpp"
#include "commands/invoices/duplicates.hpp"
#include "commands/invoices/finalize.hpp"
#include "commands/invoices/flags.hpp"
#include "commands/invoices/import_check.hpp"
#include "commands/invoices/list.hpp"
#include "commands/invoices/nbp.hpp"
#include "commands/invoices/numbering.hpp"
#include "commands/invoices/read.hpp"
#include "commands/invoices/settlement_links.hpp"
#include "commands/invoices/stats.hpp"
#include "commands/invoices/update.hpp"
#include "commands/logos.hpp"
#include "commands/products.hpp"
#include "commands/upo_file.hpp"
#include "core_events/sinks.hpp"
#include "db/payment_adjustments.hpp"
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
#include "whitelist/invoice_states.hpp"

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

// The logo rows of one slot: read, upload and removal.
CommandRow logo_read_row(std::string_view name, commands::LogoKind kind) {
    return {name, Mode::Async, require_arg<std::int64_t>("companyId", name),
            [name, kind](const ManagedState& state, const json& args) -> CommandResult {
                auto app = need<app_state::AppState>(state, "state", name);
                if (!app) return std::unexpected(app.error());
                auto url = commands::get_logo_data_url_impl(**app, arg<std::int64_t>(args, "companyId", name), kind);
                if (!url) return fail(std::move(url.error()));
                return *url ? json(**url) : json(nullptr);
            }};
}

CommandRow logo_upload_row(std::string_view name, commands::LogoKind kind) {
    return {
        name, Mode::Async,
        require_all({require_arg<std::int64_t>("companyId", name), require_arg<std::string>("sourcePath", name)}),
        [name, kind](const ManagedState& state, const json& args) -> CommandResult {
            return with_state_and_window(
                state, name, [&](app_state::AppState& app, core_events::WindowEmitter& window) {
                    auto stored = commands::upload_logo_impl(window, app, arg<std::int64_t>(args, "companyId", name),
                                                             arg<std::string>(args, "sourcePath", name), kind);
                    if (!stored) return from_coded(std::unexpected(std::move(stored.error())));
                    return CommandResult(json(*stored));
                });
        }};
}

CommandRow logo_remove_row(std::string_view name, commands::LogoKind kind) {
    return {
        name, Mode::Async, require_arg<std::int64_t>("companyId", name),
        [name, kind](const ManagedState& state, const json& args) -> CommandResult {
            return with_state_and_window(
                state, name, [&](app_state::AppState& app, core_events::WindowEmitter& window) {
                    return done_coded(
                        commands::remove_logo_impl(window, app, arg<std::int64_t>(args, "companyId", name), kind));
                });
        }};
}

// A boolean preference as its get and set rows.
void add_bool_pref_rows(std::vector<CommandRow>& rows, std::string_view get_name, std::string_view set_name,
                        std::string_view arg_name, db::BoolPref pref) {
    rows.push_back({get_name, Mode::Async, {}, [get_name, pref](const ManagedState& state, const json&) {
                        return with_pool(state, get_name, [&](const db::Pool& pool) -> CommandResult {
                            return from(db::get_pref_bool(pool, pref));
                        });
                    }});
    rows.push_back({set_name, Mode::Async, require_arg<bool>(arg_name, set_name),
                    [set_name, arg_name, pref](const ManagedState& state, const json& args) {
                        return with_pool(state, set_name, [&](const db::Pool& pool) -> CommandResult {
                            return done(db::set_pref_bool(pool, pref.key, arg<bool>(args, arg_name, set_name)));
                        });
                    }});
}

// Contractors, products, bank accounts and the preferences.
void add_register_rows(std::vector<CommandRow>& rows) {
    using db::models::CreateBankAccountPayload;
    using db::models::CreateContractorPayload;
    using db::models::CreateProductPayload;
    std::vector<CommandRow> more{
        {"list_contractors", Mode::Async,
         require_all({optional_arg<std::string>("search", "list_contractors"),
                      optional_arg<bool>("activeOnly", "list_contractors")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "list_contractors", [&](const db::Pool& pool, std::int64_t company) {
                 auto search = *records::read_optional_ipc_arg<std::string>(args, "search", "list_contractors");
                 auto only = *records::read_optional_ipc_arg<bool>(args, "activeOnly", "list_contractors");
                 return from(as_json(commands::list_contractors_core(pool, company, search, only.value_or(true))));
             });
         }},
        {"get_contractor", Mode::Async, require_arg<std::int64_t>("id", "get_contractor"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "get_contractor", [&](const db::Pool& pool, std::int64_t company) {
                 return from(as_json(
                     commands::get_contractor_core(pool, company, arg<std::int64_t>(args, "id", "get_contractor"))));
             });
         }},
        {"create_contractor", Mode::Async, require_arg<CreateContractorPayload>("payload", "create_contractor"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "create_contractor", [&](const db::Pool& pool, std::int64_t company) {
                 return from(as_json(commands::create_contractor_core(
                     pool, company, arg<CreateContractorPayload>(args, "payload", "create_contractor"))));
             });
         }},
        {"update_contractor", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_contractor"),
                      require_arg<CreateContractorPayload>("payload", "update_contractor")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "update_contractor", [&](const db::Pool& pool, std::int64_t company) {
                 return from(as_json(commands::update_contractor_core(
                     pool, company, arg<std::int64_t>(args, "id", "update_contractor"),
                     arg<CreateContractorPayload>(args, "payload", "update_contractor"))));
             });
         }},
        {"delete_contractor", Mode::Async, require_arg<std::int64_t>("id", "delete_contractor"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "delete_contractor", [&](const db::Pool& pool, std::int64_t company) {
                 return done(commands::delete_contractor_core(pool, company,
                                                              arg<std::int64_t>(args, "id", "delete_contractor")));
             });
         }},
        {"check_contractor_duplicate", Mode::Async,
         require_all({require_arg<std::string>("name", "check_contractor_duplicate"),
                      optional_arg<std::string>("nip", "check_contractor_duplicate")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view name = "check_contractor_duplicate";
             return with_company_pool(state, name, [&](const db::Pool& pool, std::int64_t company) {
                 return maybe(commands::check_contractor_duplicate(
                     pool, company, *records::read_optional_ipc_arg<std::string>(args, "nip", name),
                     arg<std::string>(args, "name", name)));
             });
         }},
        {"list_products", Mode::Async,
         require_all(
             {optional_arg<std::string>("search", "list_products"), optional_arg<bool>("activeOnly", "list_products")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "list_products", [&](const db::Pool& pool, std::int64_t company) {
                 auto search = *records::read_optional_ipc_arg<std::string>(args, "search", "list_products");
                 auto only = *records::read_optional_ipc_arg<bool>(args, "activeOnly", "list_products");
                 return from(as_json(commands::list_products_core(pool, company, search, only.value_or(true))));
             });
         }},
        {"get_product", Mode::Async, require_arg<std::int64_t>("id", "get_product"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "get_product", [&](const db::Pool& pool, std::int64_t company) {
                 return from(
                     as_json(commands::get_product_core(pool, company, arg<std::int64_t>(args, "id", "get_product"))));
             });
         }},
        {"create_product", Mode::Async, require_arg<CreateProductPayload>("payload", "create_product"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "create_product", [&](const db::Pool& pool, std::int64_t company) {
                 return from(as_json(commands::create_product_core(
                     pool, company, arg<CreateProductPayload>(args, "payload", "create_product"))));
             });
         }},
        {"update_product", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_product"),
                      require_arg<CreateProductPayload>("payload", "update_product")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "update_product", [&](const db::Pool& pool, std::int64_t company) {
                 return from(as_json(
                     commands::update_product_core(pool, company, arg<std::int64_t>(args, "id", "update_product"),
                                                   arg<CreateProductPayload>(args, "payload", "update_product"))));
             });
         }},
        {"delete_product", Mode::Async, require_arg<std::int64_t>("id", "delete_product"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "delete_product", [&](const db::Pool& pool, std::int64_t company) {
                 return done(
                     commands::delete_product_core(pool, company, arg<std::int64_t>(args, "id", "delete_product")));
             });
         }},
        {"list_bank_accounts",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_company_pool(state, "list_bank_accounts", [&](const db::Pool& pool, std::int64_t company) {
                 return from(as_json(commands::list_bank_accounts(pool, company)));
             });
         }},
        {"create_bank_account", Mode::Async, require_arg<CreateBankAccountPayload>("payload", "create_bank_account"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "create_bank_account", [&](const db::Pool& pool, std::int64_t company) {
                 return from(as_json(commands::create_bank_account(
                     pool, company, arg<CreateBankAccountPayload>(args, "payload", "create_bank_account"))));
             });
         }},
        {"update_bank_account", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_bank_account"),
                      require_arg<CreateBankAccountPayload>("payload", "update_bank_account")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "update_bank_account", [&](const db::Pool& pool, std::int64_t company) {
                 return from(as_json(commands::update_bank_account(
                     pool, company, arg<std::int64_t>(args, "id", "update_bank_account"),
                     arg<CreateBankAccountPayload>(args, "payload", "update_bank_account"))));
             });
         }},
        {"delete_bank_account", Mode::Async, require_arg<std::int64_t>("id", "delete_bank_account"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(state, "delete_bank_account", [&](const db::Pool& pool, std::int64_t company) {
                 return done(commands::delete_bank_account(pool, company,
                                                           arg<std::int64_t>(args, "id", "delete_bank_account")));
             });
         }},
        {"set_default_bank_account", Mode::Async, require_arg<std::int64_t>("id", "set_default_bank_account"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(
                 state, "set_default_bank_account", [&](const db::Pool& pool, std::int64_t company) {
                     return from(as_json(commands::set_default_bank_account(
                         pool, company, arg<std::int64_t>(args, "id", "set_default_bank_account"))));
                 });
         }},
        {"unset_default_bank_account", Mode::Async, require_arg<std::int64_t>("id", "unset_default_bank_account"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company_pool(
                 state, "unset_default_bank_account", [&](const db::Pool& pool, std::int64_t company) {
                     return from(as_json(commands::unset_default_bank_account(
                         pool, company, arg<std::int64_t>(args, "id", "unset_default_bank_account"))));
                 });
         }},
        {"get_sync_preferences",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_pool(state, "get_sync_preferences", [](const db::Pool& pool) -> CommandResult {
                 auto prefs = db::read_sync_preferences(pool);
                 if (!prefs) return fail(std::move(prefs.error()));
                 return ordered_json{{"auto_sync", prefs->auto_sync},
                                     {"sync_interval_minutes", prefs->sync_interval_minutes}};
             });
         }},
        {"set_sync_preferences", Mode::Async,
         require_all({require_arg<bool>("autoSync", "set_sync_preferences"),
                      require_arg<std::uint32_t>("syncIntervalMinutes", "set_sync_preferences")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_pool(state, "set_sync_preferences", [&](const db::Pool& pool) -> CommandResult {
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
             const auto list = arg<std::string>(args, "currencies", "set_allowed_currencies");
             // A refused list is answered before the database is touched.
             if (auto refused = db::normalise_currency_list(list); !refused) return fail(std::move(refused.error()));
             return with_pool(state, "set_allowed_currencies", [&](const db::Pool& pool) -> CommandResult {
                 return done(db::store_allowed_currencies(pool, list));
             });
         }},
        {"get_invoice_month_date",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_pool(state, "get_invoice_month_date", [](const db::Pool& pool) -> CommandResult {
                 auto mode = db::read_invoice_month_date(pool);
                 if (!mode) return fail(std::move(mode.error()));
                 return json(std::string(records::to_code(*mode)));
             });
         }},
        {"set_invoice_month_date", Mode::Async, require_arg<std::string>("mode", "set_invoice_month_date"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_pool(state, "set_invoice_month_date", [&](const db::Pool& pool) -> CommandResult {
                 return done(
                     db::store_invoice_month_date(pool, arg<std::string>(args, "mode", "set_invoice_month_date")));
             });
         }},
    };
    for (auto& row : more) rows.push_back(std::move(row));
    add_bool_pref_rows(rows, "get_due_date_reminder_dismissed", "set_due_date_reminder_dismissed", "dismissed",
                       db::bool_prefs::due_date_reminder_dismissed);
    add_bool_pref_rows(rows, "get_auto_exchange_rate", "set_auto_exchange_rate", "enabled",
                       db::bool_prefs::auto_exchange_rate);
    std::vector<CommandRow> tools{
        {"get_log_tail", Mode::Async, require_arg<std::uint32_t>("lines", "get_log_tail"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             const auto lines = arg<std::uint32_t>(args, "lines", "get_log_tail");
             if (lines == 0) return json("");
             auto app = need<app_state::AppState>(state, "state", "get_log_tail");
             if (!app) return std::unexpected(app.error());
             return from(get_log_tail((*app)->data_dir() / "logs", lines));
         }},
        {"search_company_by_nip", Mode::Async, require_arg<std::string>("nip", "search_company_by_nip"),
         [](const ManagedState&, const json& args) -> CommandResult {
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
                 return ordered_json{{"production_writes_enabled", *enabled}};
             });
         }},
        {"set_mcp_production_writes", Mode::Async, require_arg<bool>("enabled", "set_mcp_production_writes"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto app = need<app_state::AppState>(state, "state", "set_mcp_production_writes");
             if (!app) return std::unexpected(app.error());
             const auto environment = (*app)->environment.get();
             if (environment != records::KsefEnvironment::production)
                 return fail(
                     fmt::format("Ustawienie dotyczy środowiska produkcyjnego, a aktywne jest {}. Przełącz "
                                 "środowisko na produkcję w zakładce KSeF i spróbuj ponownie.",
                                 records::to_code(environment)));
             const db::Pool pool = (*app)->db();
             return done(
                 db::set_pref_string(pool, db::pref_keys::mcp_production_writes_enabled,
                                     arg<bool>(args, "enabled", "set_mcp_production_writes") ? "true" : "false"));
         }},
    };
    for (auto& row : tools) rows.push_back(std::move(row));
}

// Company profiles, their settings and logos, master data, preferences and the log tail.
void add_master_data_rows(std::vector<CommandRow>& table) {
    using db::models::CreateCompanyPayload;
    using db::models::UpdateCompanyConfigPayload;
    std::vector<CommandRow> rows{
        {"list_companies",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_state(state, "list_companies",
                               [](app_state::AppState& app) { return as_json(app_shell::list_companies(app)); });
         }},
        {"get_active_company",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             auto app = need<app_state::AppState>(state, "state", "get_active_company");
             if (!app) return std::unexpected(app.error());
             return maybe(app_shell::get_active_company(**app));
         }},
        {"create_company", Mode::Async, require_arg<CreateCompanyPayload>("payload", "create_company"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_window(
                 state, "create_company", [&](app_state::AppState& app, core_events::WindowEmitter& w) {
                     return from(as_json(app_shell::create_company(
                         app, w, arg<CreateCompanyPayload>(args, "payload", "create_company"))));
                 });
         }},
        {"update_company", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_company"),
                      require_arg<UpdateCompanyConfigPayload>("payload", "update_company")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "update_company", [&](app_state::AppState& app) {
                 return as_json(
                     app_shell::update_company(app, arg<std::int64_t>(args, "id", "update_company"),
                                               arg<UpdateCompanyConfigPayload>(args, "payload", "update_company")));
             });
         }},
        {"delete_company", Mode::Async, require_arg<std::int64_t>("id", "delete_company"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             auto app = need<app_state::AppState>(state, "state", "delete_company");
             if (!app) return std::unexpected(app.error());
             return done(app_shell::delete_company(**app, arg<std::int64_t>(args, "id", "delete_company")));
         }},
        {"switch_company", Mode::Async, require_arg<std::int64_t>("companyId", "switch_company"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_window(
                 state, "switch_company", [&](app_state::AppState& app, core_events::WindowEmitter& w) {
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
             return done_coded(app_shell::update_payment_qr_on_pdf(**app, arg<std::int64_t>(args, "companyId", name),
                                                                   arg<bool>(args, "enabled", name)));
         }},
        {"update_invoice_extra_text", Mode::Async,
         require_all({require_arg<std::int64_t>("companyId", "update_invoice_extra_text"),
                      require_arg<std::string>("text", "update_invoice_extra_text")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view name = "update_invoice_extra_text";
             return with_state_and_window(state, name, [&](app_state::AppState& app, core_events::WindowEmitter& w) {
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
             return with_state(state, "get_company_config",
                               [](app_state::AppState& app) { return as_json(commands::get_company_config(app)); });
         }},
        {"update_company_config", Mode::Async,
         require_arg<UpdateCompanyConfigPayload>("payload", "update_company_config"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "update_company_config", [&](app_state::AppState& app) {
                 return as_json(app_shell::update_company_config(
                     app, arg<UpdateCompanyConfigPayload>(args, "payload", "update_company_config")));
             });
         }},
    };
    for (auto& row : rows) table.push_back(std::move(row));
    add_register_rows(table);
}

namespace invoice_rows {

// ---- invoice editor, list, read, flag, statistics and rate commands

constexpr std::string_view kList = "list_invoices";
const std::vector<ArgCheck>& list_checks() {
    static const std::vector<ArgCheck> checks{
        optional_arg<records::Direction>("direction", kList),
        optional_arg<std::vector<records::KsefStatus>>("ksefStatuses", kList),
        optional_arg<std::string>("dateFrom", kList),
        optional_arg<std::string>("dateTo", kList),
        optional_arg<std::int64_t>("contractorId", kList),
        optional_arg<std::string>("invoiceNumberSearch", kList),
        optional_arg<std::string>("contractorSearch", kList),
        optional_arg<double>("valueFrom", kList),
        optional_arg<double>("valueTo", kList),
        optional_arg<std::string>("subjectSearch", kList),
        optional_arg<std::string>("freeText", kList),
        optional_arg<bool>("onlyUnpaid", kList),
        optional_arg<bool>("onlyOutsideKsef", kList),
        optional_arg<bool>("showAllUnits", kList),
        optional_arg<bool>("onlyWhitelistAlerts", kList),
    };
    return checks;
}

// The page's filter of the list; the whitelist filter is refused where the service is off.
util::Result<commands::invoices::InvoiceListFilter> list_filter(app_state::AppState& app, const db::Pool& pool,
                                                                std::int64_t company, const json& args) {
    commands::invoices::InvoiceListFilter filter;
    filter.only_whitelist_alerts = opt_arg<bool>(args, "onlyWhitelistAlerts", kList).value_or(false);
    filter.whitelist_enabled = whitelist::availability(app) == whitelist::Availability::available;
    if (filter.only_whitelist_alerts && !filter.whitelist_enabled)
        return std::unexpected(std::string(
            "Filtr \"Spoza białej listy\" jest niedostępny: sprawdzanie białej listy VAT nie działa w tym środowisku"));
    filter.direction = opt_arg<records::Direction>(args, "direction", kList);
    filter.ksef_statuses = opt_arg<std::vector<records::KsefStatus>>(args, "ksefStatuses", kList);
    filter.date_from = opt_arg<std::string>(args, "dateFrom", kList);
    filter.date_to = opt_arg<std::string>(args, "dateTo", kList);
    filter.contractor_id = opt_arg<std::int64_t>(args, "contractorId", kList);
    filter.invoice_number_search = opt_arg<std::string>(args, "invoiceNumberSearch", kList);
    filter.contractor_search = opt_arg<std::string>(args, "contractorSearch", kList);
    filter.value_from = opt_arg<double>(args, "valueFrom", kList);
    filter.value_to = opt_arg<double>(args, "valueTo", kList);
    filter.subject_search = opt_arg<std::string>(args, "subjectSearch", kList);
    filter.free_text = opt_arg<std::string>(args, "freeText", kList);
    filter.only_unpaid = opt_arg<bool>(args, "onlyUnpaid", kList).value_or(false);
    filter.only_outside_ksef = opt_arg<bool>(args, "onlyOutsideKsef", kList).value_or(false);
    if (!opt_arg<bool>(args, "showAllUnits", kList).value_or(false))
        filter.podmiot3_filter = commands::invoices::read_podmiot3_filter(pool, company);
    return filter;
}

util::Result<std::vector<db::models::InvoiceListItem>> list_items(app_state::AppState& app, const json& args) {
    auto company = app.require_company_id();
    if (!company) return std::unexpected(std::move(company.error()));
    const db::Pool pool = app.db();
    auto filter = list_filter(app, pool, *company, args);
    if (!filter) return std::unexpected(std::move(filter.error()));
    return commands::invoices::list_invoices_core(pool, *company, *filter);
}

util::Result<ordered_json> list_invoices(app_state::AppState& app, const json& args) {
    return as_json_list(list_items(app, args));
}

// The window's form: a list of 100,000 rows is tens of megabytes of text, written row by row
// into the one reply text rather than built as a tree and then dumped.
util::Result<std::string> list_invoices_text(app_state::AppState& app, const json& args) {
    auto items = list_items(app, args);
    if (!items) return std::unexpected(std::move(items.error()));
    std::string text;
    // About 600 bytes a row; one reservation spares the copies of a growing text.
    text.reserve(items->size() * 640 + 2);
    records::JsonTextOut out(text);
    out.raw("[");
    for (std::size_t i = 0; i < items->size(); ++i) {
        if (i > 0) out.raw(",");
        records::write_json_text((*items)[i], out);
    }
    out.raw("]");
    return text;
}

util::Result<ordered_json> monthly_amount_summary(app_state::AppState& app, const json& args) {
    constexpr std::string_view command = "get_monthly_amount_summary";
    const auto year = arg<std::int32_t>(args, "year", command);
    const auto month = arg<std::uint32_t>(args, "month", command);
    if (static_cast<std::uint32_t>(year - 1900) >= 201)
        return std::unexpected(fmt::format("Nieprawidłowy rok: {}", year));
    if (month - 1 >= 12) return std::unexpected(fmt::format("Nieprawidłowy miesiąc: {}", month));
    auto company = app.require_company_id();
    if (!company) return std::unexpected(std::move(company.error()));
    return as_json(commands::invoices::query_monthly_amount_summary(app.db(), *company,
                                                                    fmt::format("{:04}-{:02}-%", year, month)));
}

util::Result<ordered_json> dashboard_stats(const db::Pool& pool, std::int64_t company) {
    const auto today = commands::invoices::today_local();
    const auto pattern =
        fmt::format("{:04}-{:02}-%", static_cast<int>(today.year()), static_cast<unsigned>(today.month()));
    return as_json(commands::invoices::query_dashboard_stats(pool, company, pattern));
}

constexpr std::string_view kDuplicate = "check_invoice_duplicate";
util::Result<ordered_json> invoice_duplicate(app_state::AppState& app, const json& args) {
    commands::invoices::DuplicateCheckArgs check{
        .invoice_number = arg<std::string>(args, "invoiceNumber", kDuplicate),
        .contractor_nip = opt_arg<std::string>(args, "contractorNip", kDuplicate),
        .contractor_name = opt_arg<std::string>(args, "contractorName", kDuplicate),
        .direction = arg<records::Direction>(args, "direction", kDuplicate),
        .exclude_id = opt_arg<std::int64_t>(args, "excludeId", kDuplicate),
        .invoice_type = opt_arg<records::InvoiceType>(args, "invoiceType", kDuplicate),
        .issue_date = opt_arg<std::string>(args, "issueDate", kDuplicate),
    };
    return as_json(commands::invoices::check_invoice_duplicate(app, check));
}

// The 21 rows of the invoice editor, lists, reads, flags, statistics and rates.
void add_invoice_rows(std::vector<CommandRow>& table) {
    const auto rows = std::initializer_list<CommandRow>{
        {"create_invoice", Mode::Async, require_arg<db::models::CreateInvoicePayload>("payload", "create_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_sink(state, "create_invoice",
                                        [&](app_state::AppState& app, core_events::EventSink& sink) {
                                            return commands::invoices::create_invoice(app, sink, args);
                                        });
         }},
        {"update_invoice", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_invoice"),
                      require_arg<db::models::CreateInvoicePayload>("payload", "update_invoice")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_sink(state, "update_invoice",
                                        [&](app_state::AppState& app, core_events::EventSink& sink) {
                                            return commands::invoices::update_invoice(app, sink, args);
                                        });
         }},
        {"get_next_invoice_number", Mode::Async,
         optional_arg<records::InvoiceType>("invoiceType", "get_next_invoice_number"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company(
                 state, "get_next_invoice_number",
                 [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) -> util::Result<ordered_json> {
                     auto number = commands::invoices::get_next_invoice_number(
                         pool, company, opt_arg<records::InvoiceType>(args, "invoiceType", "get_next_invoice_number"),
                         commands::invoices::today_local());
                     if (!number) return std::unexpected(std::move(number.error()));
                     return ordered_json(std::move(*number));
                 });
         }},
        {"list_invoices", Mode::Async, require_all(list_checks()),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "list_invoices",
                               [&](app_state::AppState& app) { return list_invoices(app, args); });
         },
         [](const ManagedState& state, const json& args) -> TextResult {
             return with_state_text(state, "list_invoices",
                                    [&](app_state::AppState& app) { return list_invoices_text(app, args); });
         }},
        {"get_monthly_amount_summary", Mode::Async,
         require_all({require_arg<std::int32_t>("year", "get_monthly_amount_summary"),
                      require_arg<std::uint32_t>("month", "get_monthly_amount_summary")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "get_monthly_amount_summary",
                               [&](app_state::AppState& app) { return monthly_amount_summary(app, args); });
         }},
        {"get_dashboard_stats",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_company(state, "get_dashboard_stats",
                                 [](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                                     return dashboard_stats(pool, company);
                                 });
         }},
        {"get_invoice_number_clashes", Mode::Async,
         require_arg<std::int64_t>("invoiceId", "get_invoice_number_clashes"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company(state, "get_invoice_number_clashes",
                                 [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                                     return as_json_list(commands::invoices::get_invoice_number_clashes(
                                         pool, company, invoice_id_arg(args, "get_invoice_number_clashes")));
                                 });
         }},
        {"check_invoice_duplicate", Mode::Async,
         require_all({require_arg<std::string>("invoiceNumber", kDuplicate),
                      require_arg<records::Direction>("direction", kDuplicate),
                      optional_arg<std::string>("contractorNip", kDuplicate),
                      optional_arg<std::string>("contractorName", kDuplicate),
                      optional_arg<std::int64_t>("excludeId", kDuplicate),
                      optional_arg<records::InvoiceType>("invoiceType", kDuplicate),
                      optional_arg<std::string>("issueDate", kDuplicate)}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, kDuplicate,
                               [&](app_state::AppState& app) { return invoice_duplicate(app, args); });
         }},
        {"get_invoice", Mode::Async, require_arg<std::int64_t>("id", "get_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_window(state, "get_invoice",
                                          [&](app_state::AppState& app, core_events::WindowEmitter& window) {
                                              return commands::invoices::get_invoice(app, window, args);
                                          });
         }},
        {"get_invoice_details", Mode::Async, require_arg<std::int64_t>("id", "get_invoice_details"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company(state, "get_invoice_details",
                                 [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                                     return as_json(commands::invoices::fetch_invoice_details(
                                         pool, arg<std::int64_t>(args, "id", "get_invoice_details"), company));
                                 });
         }},
        {"list_payment_adjustment_suggestions", Mode::Async,
         require_all({require_arg<records::PaymentAdjustmentKind>("kind", "list_payment_adjustment_suggestions"),
                      require_arg<std::string>("query", "list_payment_adjustment_suggestions")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view command = "list_payment_adjustment_suggestions";
             return with_company(
                 state, command,
                 [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) -> util::Result<ordered_json> {
                     constexpr std::string_view context = "Nie udało się pobrać podpowiedzi pozycji rozliczenia";
                     auto conn = pool.acquire();
                     if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
                     return as_json_list(db::payment_adjustments::suggestions(
                         **conn, company, arg<records::PaymentAdjustmentKind>(args, "kind", command),
                         arg<std::string>(args, "query", command)));
                 });
         }},
        {"get_correctable_invoices", Mode::Async,
         require_all({optional_arg<std::int64_t>("contractorId", "get_correctable_invoices"),
                      optional_arg<std::string>("contractorNip", "get_correctable_invoices"),
                      optional_arg<records::Direction>("direction", "get_correctable_invoices")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view command = "get_correctable_invoices";
             return with_company(state, command, [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                 return as_json_list(commands::invoices::get_correctable_invoices(
                     pool, company, opt_arg<std::int64_t>(args, "contractorId", command),
                     opt_arg<std::string>(args, "contractorNip", command),
                     opt_arg<records::Direction>(args, "direction", command)));
             });
         }},
        {"get_advance_invoices_for_settlement", Mode::Async,
         require_all({optional_arg<std::int64_t>("contractorId", "get_advance_invoices_for_settlement"),
                      optional_arg<std::string>("contractorNip", "get_advance_invoices_for_settlement"),
                      optional_arg<std::int64_t>("excludeSettlementId", "get_advance_invoices_for_settlement")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view command = "get_advance_invoices_for_settlement";
             return with_company(state, command, [&](app_state::AppState&, const db::Pool& pool, std::int64_t company) {
                 return as_json_list(commands::invoices::get_advance_invoices_for_settlement(
                     pool, company, opt_arg<std::int64_t>(args, "contractorId", command),
                     opt_arg<std::string>(args, "contractorNip", command),
                     opt_arg<std::int64_t>(args, "excludeSettlementId", command)));
             });
         }},
        {"get_unread_count",
         Mode::Async,
         {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_state(state, "get_unread_count",
                               [](app_state::AppState& app) { return commands::invoices::get_unread_count(app); });
         }},
        {"mark_invoice_read", Mode::Async, require_arg<std::int64_t>("id", "mark_invoice_read"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_window(state, "mark_invoice_read",
                                          [&](app_state::AppState& app, core_events::WindowEmitter& window) {
                                              return commands::invoices::mark_invoice_read(app, window, args);
                                          });
         }},
        {"mark_invoices_read", Mode::Async,
         require_all({require_arg<std::vector<std::int64_t>>("ids", "mark_invoices_read"),
                      require_arg<bool>("isRead", "mark_invoices_read")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_window(state, "mark_invoices_read",
                                          [&](app_state::AppState& app, core_events::WindowEmitter& window) {
                                              return commands::invoices::mark_invoices_read(app, window, args);
                                          });
         }},
        {"mark_invoices_paid", Mode::Async,
         require_all({require_arg<std::vector<std::int64_t>>("ids", "mark_invoices_paid"),
                      require_arg<bool>("isPaid", "mark_invoices_paid")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_window(state, "mark_invoices_paid",
                                          [&](app_state::AppState& app, core_events::WindowEmitter& window) {
                                              return commands::invoices::mark_invoices_paid(app, window, args);
                                          });
         }},
        {"set_invoice_paid", Mode::Async,
         require_all(
             {require_arg<std::int64_t>("id", "set_invoice_paid"), require_arg<bool>("isPaid", "set_invoice_paid")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "set_invoice_paid", [&](app_state::AppState& app) {
                 return commands::invoices::set_invoice_paid(app, args);
             });
         }},
        {"fetch_nbp_exchange_rate", Mode::Async,
         require_all({require_arg<std::string>("currencyCode", "fetch_nbp_exchange_rate"),
                      require_arg<std::string>("date", "fetch_nbp_exchange_rate")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "fetch_nbp_exchange_rate", [&](app_state::AppState& app) {
                 return commands::invoices::fetch_nbp_exchange_rate(app, args);
             });
         }},
        {"update_invoice_nbp_rate", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_invoice_nbp_rate"),
                      require_arg<std::string>("currencyCode", "update_invoice_nbp_rate"),
                      require_arg<std::string>("date", "update_invoice_nbp_rate")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "update_invoice_nbp_rate", [&](app_state::AppState& app) {
                 return commands::invoices::update_invoice_nbp_rate(app, args);
             });
         }},
        {"update_invoice_issue_date", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_invoice_issue_date"),
                      require_arg<std::string>("issueDate", "update_invoice_issue_date")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_sink(state, "update_invoice_issue_date",
                                        [&](app_state::AppState& app, core_events::EventSink& sink) {
                                            return commands::invoices::update_invoice_issue_date(app, sink, args);
                                        });
         }},
    };
    table.insert(table.end(), rows.begin(), rows.end());
}

}  // namespace invoice_rows

using invoice_rows::add_invoice_rows;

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
