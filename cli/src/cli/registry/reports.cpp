/*
 * Describes and answers the read-only report tools. Each Spec near the end ties a name, an
 * exposure and a handler together, and entries() hands out pointers to them. A handler takes the
 * shared Ctx and its parameters, asks a query function or the rate client, and returns either JSON
 * or the error it was given. The parameter tables come first because their return types are
 * deduced: a params() body must be seen before json_spec() or a Spec can use it.
 */
#include "cli/registry/reports.hpp"

#include <ctime>

#include <spdlog/fmt/fmt.h>

#include "cli/output.hpp"
#include "commands/companies.hpp"
#include "nbp/rates.hpp"
#include "commands/invoices/stats.hpp"
#include "commands/templates.hpp"
#include "db/pool.hpp"

namespace fakton::cli::registry::reports {

const auto& MonthlySummaryParams::params() {
    using P = MonthlySummaryParams;
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. Being local to the function, the table is also ready when another static object
    // asks for it during start-up.
    static const auto table = param_table<P>(
        "MonthlySummaryParams", "", param("year", &P::year).option("YEAR").required().help("Year, e.g. 2026 (Rok)"),
        param("month", &P::month).option("MONTH").required().help("Month 1-12 (Miesiąc)"));
    return table;
}
const auto& MonthlySummaryParams::json_spec() { return params().json(); }

const auto& MonthlySummaryCliParams::params() {
    using P = MonthlySummaryCliParams;
    // Here the month is one text value, such as "2026-03", where the table above takes year and
    // month as two numbers.
    static const auto table = param_table<P>(
        "MonthlySummaryCliParams", "",
        param("month", &P::month).option("MONTH").required().help("Miesiąc w formacie YYYY-MM"));
    return table;
}
const auto& MonthlySummaryCliParams::json_spec() { return params().json(); }

const auto& FetchNbpRateParams::params() {
    using P = FetchNbpRateParams;
    // Both values stay text; the handler passes them on without parsing them.
    static const auto table = param_table<P>(
        "FetchNbpRateParams", "",
        param("currency_code", &P::currency_code)
            .option("CURRENCY_CODE")
            .required()
            .help("Currency code, e.g. \"USD\", \"EUR\", \"GBP\" (not \"PLN\")"),
        param("date", &P::date)
            .option("DATE")
            .required()
            .help("Date for rate lookup (YYYY-MM-DD). The NBP rate from the last business day before this date is "
                  "returned (per Polish VAT law art. 31a)."));
    return table;
}
const auto& FetchNbpRateParams::json_spec() { return params().json(); }

namespace {

// The shared end of both monthly summaries. The pattern is a month followed by "-%", for example
// "2026-03-%", and the callers check the month before they build it.
util::Result<nlohmann::json> summary_of(Ctx& ctx, const std::string& pattern) {
    auto summary = commands::invoices::query_monthly_amount_summary(ctx.pool, ctx.company_id, pattern);
    if (!summary) return std::unexpected(std::move(summary.error()));
    return reply_json(*summary);
}

}  // namespace

util::Result<nlohmann::json> list_templates(Ctx& ctx, const NoParams&) {
    auto templates = commands::list_invoice_templates_core(ctx.pool, ctx.company_id);
    if (!templates) return std::unexpected(std::move(templates.error()));
    return reply_json(*templates);
}

// Takes the month from the machine's local time zone, so around midnight at a month's end the
// result can differ from the UTC month.
util::Result<nlohmann::json> dashboard_stats(Ctx& ctx, const NoParams&) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0: March 2026 arrives as 126 and 2 and becomes
    // "2026-03-%".
    const std::string pattern = fmt::format("{:04}-{:02}-%", local.tm_year + 1900, local.tm_mon + 1);
    auto stats = commands::invoices::query_dashboard_stats(ctx.pool, ctx.company_id, pattern);
    if (!stats) return std::unexpected(std::move(stats.error()));
    return reply_json(*stats);
}

util::Result<nlohmann::json> monthly_summary(Ctx& ctx, const MonthlySummaryParams& p) {
    // The month is tested first, so when both numbers are out of range only the month is reported.
    // Both limits are inclusive.
    if (p.month < 1 || p.month > 12)
        return std::unexpected(fmt::format("Niepoprawny miesiąc: {}. Oczekiwana wartość 1-12.", p.month));
    if (p.year < 2000 || p.year > 2100)
        return std::unexpected(fmt::format("Niepoprawny rok: {}. Oczekiwana wartość 2000-2100.", p.year));
    // The zero padding is needed to get a two-digit month: month 3 gives "03", where a bare 3
    // would give "2026-3-%".
    return summary_of(ctx, fmt::format("{:04}-{:02}-%", p.year, p.month));
}

util::Result<nlohmann::json> monthly_summary_cli(Ctx& ctx, const MonthlySummaryCliParams& p) {
    // The same month check as list-invoices --month.
    if (auto range = month_to_date_range(p.month); !range) return std::unexpected(std::move(range.error()));
    // The text goes in as typed, so "2026-03" yields the same pattern as year 2026 and month 3 do
    // in monthly_summary. The range computed above serves only as the check.
    return summary_of(ctx, p.month + "-%");
}

// Gathers the company first, then the count, and builds the reply last; the first step that fails
// ends the call with its error.
util::Result<nlohmann::json> status(Ctx& ctx, const NoParams&) {
    auto company = commands::get_company_config_core(ctx.pool, ctx.company_id);
    if (!company) return std::unexpected(std::move(company.error()));
    std::int64_t count = 0;
    {
        // The inner block ends the connection's life before the JSON is built, so it is not held
        // longer than the count needs.
        auto conn = ctx.pool.acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        try {
            // Rows of any other document_kind are left out of the count.
            auto st = (*conn)->prepare(
                "SELECT COUNT(*) FROM invoices WHERE company_id = ? AND document_kind = 'invoice'");
            st->bind(1, ctx.company_id);
            // COUNT(*) yields one row even when nothing matches, so a company without invoices
            // gets 0. Columns are numbered from 0, bound parameters from 1.
            if (st->executeStep()) count = st->getColumn(0).getInt64();
        } catch (const std::exception& e) {
            // Copies the text, since the exception object ends with this handler.
            return std::unexpected(std::string(e.what()));
        }
    }
    auto company_json = reply_json(*company);
    // Already the function's own return type, so the error can go back as it is, without
    // std::unexpected.
    if (!company_json) return company_json;
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    return nlohmann::json{{"company", std::move(*company_json)},
                          {"db_path", db::db_path_for_env(ctx.data_dir, ctx.env).string()},
                          {"environment", std::string(records::to_code(ctx.env))},
                          {"invoice_count", count}};
}

util::Result<nlohmann::json> fetch_nbp_rate(Ctx& ctx, const FetchNbpRateParams& p) {
    auto rate = ctx.nbp.fetch(p.currency_code, p.date);
    if (!rate) return std::unexpected(std::move(rate.error()));
    return reply_json(*rate);
}

namespace {

// Shared by the two monthly_summary entries below, so their wording cannot drift apart.
constexpr std::string_view kSummaryDescription =
    "Monthly invoice totals: revenue, expenses, VAT (Podsumowanie miesięczne — ile zarobiłem, ile wydałem, przychody "
    "i koszty miesiąca, suma faktur za miesiąc, podatek VAT)";

const Spec<NoParams> kListTemplates(
    {.name = "list_templates",
     .description = "List invoice templates (Lista szablonów faktur).",
     .description_extra =
         " Each template carries `payment_method` and `payment_description` (manual FA(3) OpisPlatnosci for "
         "\"other\"; null means \"derive from the template's first kind = other bank-account position when creating "
         "the invoice\", issue #1220) and `payment_days` (default payment term in days, from 0 up to the \"Maksymalny "
         "termin płatności w szablonie\" setting, default 120, no fixed ceiling: an invoice created from the template "
         "gets `due_date = issue_date + payment_days`; null means no default due date, issue #1197).",
     .exposure = Exposure::both,
     .read_only = true,
     .idempotent = true},
    &list_templates);

const Spec<NoParams> kDashboard(
    {.name = "dashboard_stats",
     .aliases = {"dashboard"},
     .description = "Dashboard statistics: invoice counts and amounts for current month (Statystyki bieżącego "
                    "miesiąca — ile faktur w tym miesiącu, podsumowanie miesiąca, stan bieżącego miesiąca, ile "
                    "zarobiłem w tym miesiącu)",
     .exposure = Exposure::both,
     .read_only = true,
     .idempotent = true},
    &dashboard_stats);

// Same name as the next entry but another exposure and parameter type: this one takes two numbers,
// the other a single YYYY-MM text.
const Spec<MonthlySummaryParams> kSummaryMcp({.name = "monthly_summary",
                                              .description = kSummaryDescription,
                                              .exposure = Exposure::mcp_only,
                                              .read_only = true,
                                              .idempotent = true},
                                             &monthly_summary);

const Spec<MonthlySummaryCliParams> kSummaryCli({.name = "monthly_summary",
                                                 .aliases = {"summary"},
                                                 .description = kSummaryDescription,
                                                 .exposure = Exposure::cli_only,
                                                 .read_only = true,
                                                 .idempotent = true},
                                                &monthly_summary_cli);

const Spec<NoParams> kStatus({.name = "status",
                              .description = "Show environment, company and invoice count (Status: środowisko, firma, "
                                             "liczba faktur)",
                              .exposure = Exposure::cli_only,
                              .read_only = true,
                              .idempotent = true},
                             &status);

// The one entry marked open_world: its handler asks ctx.nbp, while the other handlers query the
// pool.
const Spec<FetchNbpRateParams> kFetchNbpRate(
    {.name = "fetch_nbp_rate",
     .description = "Fetch NBP mid exchange rate for a currency on a given date (Kurs średni NBP dla waluty na dany "
                    "dzień — kurs dolara, kurs euro, przelicznik walut, kurs NBP).",
     .description_extra = " Returns the rate from the last business day before the specified date, per Polish VAT law "
                          "(art. 31a). Useful for previewing rates before creating invoices.",
     .exposure = Exposure::mcp_only,
     .read_only = true,
     .idempotent = true,
     .open_world = true},
    &fetch_nbp_rate);

}  // namespace

// The pointers stay valid because the entries are namespace-scope constants. A new Spec must be
// added here and the array size raised in the header too; a size larger than the list would leave
// null pointers at the end.
std::array<const Entry*, 6> entries() {
    return {&kListTemplates, &kSummaryMcp, &kSummaryCli, &kDashboard, &kFetchNbpRate, &kStatus};
}

}  // namespace fakton::cli::registry::reports
