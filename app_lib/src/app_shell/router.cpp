#include "app_shell/router.hpp"

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app_shell/managed_state.hpp"
#include "app_shell/worker_pool.hpp"
#include "app_state/app_state.hpp"
#include "app_state/preferences.hpp"
#include "commands/files.hpp"
#include "commands/invoices/copy.hpp"
#include "commands/invoices/create.hpp"
#include "commands/invoices/duplicates.hpp"
#include "commands/invoices/flags.hpp"
#include "commands/invoices/list.hpp"
#include "commands/invoices/nbp.hpp"
#include "commands/invoices/numbering.hpp"
#include "commands/invoices/read.hpp"
#include "commands/invoices/settlement_links.hpp"
#include "commands/invoices/stats.hpp"
#include "commands/invoices/dock_badge.hpp"
#include "commands/invoices/documents.hpp"
#include "commands/invoices/finalize.hpp"
#include "commands/invoices/import_check.hpp"
#include "commands/invoices/update.hpp"
#include "ksef_send/ksef_upo.hpp"
#include "commands/upo_file.hpp"
#include "core_events/sinks.hpp"
#include "db/payment_adjustments.hpp"
#include "db/pool.hpp"
#include "db/models/json_record.hpp"
#include "invoice_pdf/inputs.hpp"
#include "ksef_sync/failures.hpp"
#include "ksef_sync/manual.hpp"
#include "ksef_sync/passes.hpp"
#include "ksef_sync/refetch.hpp"
#include "startup/data_dir.hpp"
#include "usage/usage.hpp"
#include "whitelist/invoice_states.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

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

std::optional<std::string> check_copy_args(const json& args) {
    constexpr std::string_view command = "copy_invoice";
    if (auto id = db::models::read_ipc_arg<std::int64_t>(args, "invoiceId", command); !id) return id.error();
    for (std::string_view key : {"issueDate", "saleDate", "dueDate"})
        if (auto date = db::models::read_optional_ipc_arg<std::string>(args, key, command); !date) return date.error();
    return std::nullopt;
}

// ---- invoice editor, list, read, flag, statistics and rate commands

// An argument that may be absent or null; only its type is checked.
template <class T>
ArgCheck optional_arg(std::string_view arg, std::string_view command) {
    return [arg, command](const json& args) -> std::optional<std::string> {
        auto value = db::models::read_optional_ipc_arg<T>(args, arg, command);
        if (!value) return value.error();
        return std::nullopt;
    };
}

// An argument the row's check has read already.
template <class T>
T read_arg(const json& args, std::string_view key, std::string_view command) {
    return *db::models::read_ipc_arg<T>(args, key, command);
}
template <class T>
std::optional<T> opt_arg(const json& args, std::string_view key, std::string_view command) {
    return db::models::read_optional_ipc_arg<T>(args, key, command).value_or(std::nullopt);
}

// A body over the active company's pool; the pool handle is held until the body returns.
template <class Body>
CommandResult with_company(const ManagedState& state, std::string_view command, Body body) {
    return with_state(state, command, [&](AppState& app) -> Result<ordered_json> {
        auto company = app.require_company_id();
        if (!company) return std::unexpected(std::move(company.error()));
        return body(app, app.db(), *company);
    });
}

template <class Body>
CommandResult with_state_and_window(const ManagedState& state, std::string_view command, Body body) {
    auto window = need<core_events::WindowEmitter>(state, "app", command);
    if (!window) return std::unexpected(window.error());
    return with_state(state, command, [&](AppState& app) { return body(app, **window); });
}

template <class T>
Result<ordered_json> as_json_list(Result<std::vector<T>> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    ordered_json list = ordered_json::array();
    for (const auto& item : *result) list.push_back(db::models::to_ordered_json(item));
    return list;
}

constexpr std::string_view kList = "list_invoices";
const std::vector<ArgCheck>& list_checks() {
    static const std::vector<ArgCheck> checks{
        optional_arg<db::Direction>("direction", kList),
        optional_arg<std::vector<db::KsefStatus>>("ksefStatuses", kList),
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

Result<ordered_json> list_invoices(AppState& app, const json& args) {
    auto company = app.require_company_id();
    if (!company) return std::unexpected(std::move(company.error()));
    commands::invoices::InvoiceListFilter filter;
    filter.only_whitelist_alerts = opt_arg<bool>(args, "onlyWhitelistAlerts", kList).value_or(false);
    filter.whitelist_enabled = whitelist::availability(app) == whitelist::Availability::available;
    if (filter.only_whitelist_alerts && !filter.whitelist_enabled)
        return std::unexpected(std::string(
            "Filtr \"Spoza białej listy\" jest niedostępny: sprawdzanie białej listy VAT nie działa w tym środowisku"));
    const db::Pool pool = app.db();
    filter.direction = opt_arg<db::Direction>(args, "direction", kList);
    filter.ksef_statuses = opt_arg<std::vector<db::KsefStatus>>(args, "ksefStatuses", kList);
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
        filter.podmiot3_filter = commands::invoices::read_podmiot3_filter(pool, *company);
    return as_json_list(commands::invoices::list_invoices_core(pool, *company, filter));
}

Result<ordered_json> monthly_amount_summary(AppState& app, const json& args) {
    constexpr std::string_view command = "get_monthly_amount_summary";
    const auto year = read_arg<std::int32_t>(args, "year", command);
    const auto month = read_arg<std::uint32_t>(args, "month", command);
    if (static_cast<std::uint32_t>(year - 1900) >= 201) return std::unexpected(fmt::format("Nieprawidłowy rok: {}", year));
    if (month - 1 >= 12) return std::unexpected(fmt::format("Nieprawidłowy miesiąc: {}", month));
    auto company = app.require_company_id();
    if (!company) return std::unexpected(std::move(company.error()));
    return as_json(commands::invoices::query_monthly_amount_summary(app.db(), *company,
                                                                    fmt::format("{:04}-{:02}-%", year, month)));
}

Result<ordered_json> dashboard_stats(const db::Pool& pool, std::int64_t company) {
    const auto today = commands::invoices::today_local();
    const auto pattern = fmt::format("{:04}-{:02}-%", static_cast<int>(today.year()),
                                     static_cast<unsigned>(today.month()));
    return as_json(commands::invoices::query_dashboard_stats(pool, company, pattern));
}

constexpr std::string_view kDuplicate = "check_invoice_duplicate";
Result<ordered_json> invoice_duplicate(AppState& app, const json& args) {
    commands::invoices::DuplicateCheckArgs check{
        .invoice_number = read_arg<std::string>(args, "invoiceNumber", kDuplicate),
        .contractor_nip = opt_arg<std::string>(args, "contractorNip", kDuplicate),
        .contractor_name = opt_arg<std::string>(args, "contractorName", kDuplicate),
        .direction = read_arg<db::Direction>(args, "direction", kDuplicate),
        .exclude_id = opt_arg<std::int64_t>(args, "excludeId", kDuplicate),
        .invoice_type = opt_arg<db::InvoiceType>(args, "invoiceType", kDuplicate),
        .issue_date = opt_arg<std::string>(args, "issueDate", kDuplicate),
    };
    return as_json(commands::invoices::check_invoice_duplicate(app, check));
}

// The 21 rows of the invoice editor, lists, reads, flags, statistics and rates.
void add_invoice_rows(std::vector<CommandRow>& table) {
    const auto rows = std::initializer_list<CommandRow>{
        {"create_invoice", Mode::Async, require_arg<db::models::CreateInvoicePayload>("payload", "create_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_sink(state, "create_invoice", [&](AppState& app, core_events::EventSink& sink) {
                 return commands::invoices::create_invoice(app, sink, args);
             });
         }},
        {"update_invoice", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_invoice"),
                      require_arg<db::models::CreateInvoicePayload>("payload", "update_invoice")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_sink(state, "update_invoice", [&](AppState& app, core_events::EventSink& sink) {
                 return commands::invoices::update_invoice(app, sink, args);
             });
         }},
        {"get_next_invoice_number", Mode::Async, optional_arg<db::InvoiceType>("invoiceType", "get_next_invoice_number"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company(state, "get_next_invoice_number",
                                 [&](AppState&, const db::Pool& pool, std::int64_t company) -> Result<ordered_json> {
                                     auto number = commands::invoices::get_next_invoice_number(
                                         pool, company,
                                         opt_arg<db::InvoiceType>(args, "invoiceType", "get_next_invoice_number"),
                                         commands::invoices::today_local());
                                     if (!number) return std::unexpected(std::move(number.error()));
                                     return ordered_json(std::move(*number));
                                 });
         }},
        {"list_invoices", Mode::Async, require_all(list_checks()),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "list_invoices", [&](AppState& app) { return list_invoices(app, args); });
         }},
        {"get_monthly_amount_summary", Mode::Async,
         require_all({require_arg<std::int32_t>("year", "get_monthly_amount_summary"),
                      require_arg<std::uint32_t>("month", "get_monthly_amount_summary")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "get_monthly_amount_summary",
                               [&](AppState& app) { return monthly_amount_summary(app, args); });
         }},
        {"get_dashboard_stats", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_company(state, "get_dashboard_stats",
                                 [](AppState&, const db::Pool& pool, std::int64_t company) {
                                     return dashboard_stats(pool, company);
                                 });
         }},
        {"get_invoice_number_clashes", Mode::Async,
         require_arg<std::int64_t>("invoiceId", "get_invoice_number_clashes"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company(state, "get_invoice_number_clashes",
                                 [&](AppState&, const db::Pool& pool, std::int64_t company) {
                                     return as_json_list(commands::invoices::get_invoice_number_clashes(
                                         pool, company, invoice_id_arg(args, "get_invoice_number_clashes")));
                                 });
         }},
        {"check_invoice_duplicate", Mode::Async,
         require_all({require_arg<std::string>("invoiceNumber", kDuplicate),
                      require_arg<db::Direction>("direction", kDuplicate),
                      optional_arg<std::string>("contractorNip", kDuplicate),
                      optional_arg<std::string>("contractorName", kDuplicate),
                      optional_arg<std::int64_t>("excludeId", kDuplicate),
                      optional_arg<db::InvoiceType>("invoiceType", kDuplicate),
                      optional_arg<std::string>("issueDate", kDuplicate)}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, kDuplicate, [&](AppState& app) { return invoice_duplicate(app, args); });
         }},
        {"get_invoice", Mode::Async, require_arg<std::int64_t>("id", "get_invoice"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_window(state, "get_invoice",
                                          [&](AppState& app, core_events::WindowEmitter& window) {
                                              return commands::invoices::get_invoice(app, window, args);
                                          });
         }},
        {"get_invoice_details", Mode::Async, require_arg<std::int64_t>("id", "get_invoice_details"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_company(state, "get_invoice_details",
                                 [&](AppState&, const db::Pool& pool, std::int64_t company) {
                                     return as_json(commands::invoices::fetch_invoice_details(
                                         pool, read_arg<std::int64_t>(args, "id", "get_invoice_details"), company));
                                 });
         }},
        {"list_payment_adjustment_suggestions", Mode::Async,
         require_all({require_arg<db::PaymentAdjustmentKind>("kind", "list_payment_adjustment_suggestions"),
                      require_arg<std::string>("query", "list_payment_adjustment_suggestions")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view command = "list_payment_adjustment_suggestions";
             return with_company(
                 state, command, [&](AppState&, const db::Pool& pool, std::int64_t company) -> Result<ordered_json> {
                     constexpr std::string_view context = "Nie udało się pobrać podpowiedzi pozycji rozliczenia";
                     auto conn = pool.acquire();
                     if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
                     return as_json_list(payment_adjustments::suggestions(
                         **conn, company, read_arg<db::PaymentAdjustmentKind>(args, "kind", command),
                         read_arg<std::string>(args, "query", command)));
                 });
         }},
        {"get_correctable_invoices", Mode::Async,
         require_all({optional_arg<std::int64_t>("contractorId", "get_correctable_invoices"),
                      optional_arg<std::string>("contractorNip", "get_correctable_invoices"),
                      optional_arg<db::Direction>("direction", "get_correctable_invoices")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view command = "get_correctable_invoices";
             return with_company(state, command, [&](AppState&, const db::Pool& pool, std::int64_t company) {
                 return as_json_list(commands::invoices::get_correctable_invoices(
                     pool, company, opt_arg<std::int64_t>(args, "contractorId", command),
                     opt_arg<std::string>(args, "contractorNip", command),
                     opt_arg<db::Direction>(args, "direction", command)));
             });
         }},
        {"get_advance_invoices_for_settlement", Mode::Async,
         require_all({optional_arg<std::int64_t>("contractorId", "get_advance_invoices_for_settlement"),
                      optional_arg<std::string>("contractorNip", "get_advance_invoices_for_settlement"),
                      optional_arg<std::int64_t>("excludeSettlementId", "get_advance_invoices_for_settlement")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             constexpr std::string_view command = "get_advance_invoices_for_settlement";
             return with_company(state, command, [&](AppState&, const db::Pool& pool, std::int64_t company) {
                 return as_json_list(commands::invoices::get_advance_invoices_for_settlement(
                     pool, company, opt_arg<std::int64_t>(args, "contractorId", command),
                     opt_arg<std::string>(args, "contractorNip", command),
                     opt_arg<std::int64_t>(args, "excludeSettlementId", command)));
             });
         }},
        {"get_unread_count", Mode::Async, {},
         [](const ManagedState& state, const json&) -> CommandResult {
             return with_state(state, "get_unread_count",
                               [](AppState& app) { return commands::invoices::get_unread_count(app); });
         }},
        {"mark_invoice_read", Mode::Async, require_arg<std::int64_t>("id", "mark_invoice_read"),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_window(state, "mark_invoice_read",
                                          [&](AppState& app, core_events::WindowEmitter& window) {
                                              return commands::invoices::mark_invoice_read(app, window, args);
                                          });
         }},
        {"mark_invoices_read", Mode::Async,
         require_all({require_arg<std::vector<std::int64_t>>("ids", "mark_invoices_read"),
                      require_arg<bool>("isRead", "mark_invoices_read")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_window(state, "mark_invoices_read",
                                          [&](AppState& app, core_events::WindowEmitter& window) {
                                              return commands::invoices::mark_invoices_read(app, window, args);
                                          });
         }},
        {"mark_invoices_paid", Mode::Async,
         require_all({require_arg<std::vector<std::int64_t>>("ids", "mark_invoices_paid"),
                      require_arg<bool>("isPaid", "mark_invoices_paid")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_window(state, "mark_invoices_paid",
                                          [&](AppState& app, core_events::WindowEmitter& window) {
                                              return commands::invoices::mark_invoices_paid(app, window, args);
                                          });
         }},
        {"set_invoice_paid", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "set_invoice_paid"),
                      require_arg<bool>("isPaid", "set_invoice_paid")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "set_invoice_paid",
                               [&](AppState& app) { return commands::invoices::set_invoice_paid(app, args); });
         }},
        {"fetch_nbp_exchange_rate", Mode::Async,
         require_all({require_arg<std::string>("currencyCode", "fetch_nbp_exchange_rate"),
                      require_arg<std::string>("date", "fetch_nbp_exchange_rate")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "fetch_nbp_exchange_rate",
                               [&](AppState& app) { return commands::invoices::fetch_nbp_exchange_rate(app, args); });
         }},
        {"update_invoice_nbp_rate", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_invoice_nbp_rate"),
                      require_arg<std::string>("currencyCode", "update_invoice_nbp_rate"),
                      require_arg<std::string>("date", "update_invoice_nbp_rate")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state(state, "update_invoice_nbp_rate",
                               [&](AppState& app) { return commands::invoices::update_invoice_nbp_rate(app, args); });
         }},
        {"update_invoice_issue_date", Mode::Async,
         require_all({require_arg<std::int64_t>("id", "update_invoice_issue_date"),
                      require_arg<std::string>("issueDate", "update_invoice_issue_date")}),
         [](const ManagedState& state, const json& args) -> CommandResult {
             return with_state_and_sink(state, "update_invoice_issue_date",
                                        [&](AppState& app, core_events::EventSink& sink) {
                                            return commands::invoices::update_invoice_issue_date(app, sink, args);
                                        });
         }},
    };
    table.insert(table.end(), rows.begin(), rows.end());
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

std::span<const CommandRow> command_rows() {
    static const std::vector<CommandRow> table = [] {
        auto all = rows();
        add_invoice_rows(all);
        return all;
    }();
    return table;
}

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
