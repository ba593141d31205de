/*
 * Answers two monthly questions about a company's invoices with one aggregate query apiece: money
 * totals per direction and currency, and the counts for the dashboard. Both start from
 * month_scope, which supplies the SQL expression for the month date and an optional filter clause;
 * these are pasted into the statement text, while the company, the month pattern and the unit are
 * bound as parameters. Because placeholders are positional, the SQL text and the bind calls must
 * change together. A failure to get a connection or to run the query comes back as a logged error
 * under a Polish context text.
 */
#include "commands/invoices/stats.hpp"

#include <SQLiteCpp/Statement.h>
#include <spdlog/fmt/fmt.h>

#include <exception>

#include "commands/invoices/list.hpp"
#include "db/pool.hpp"
#include "db/prefs.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/util.hpp"

namespace fakton::commands::invoices {

namespace {

constexpr const char* kStatsLogTarget = "app_lib::commands::invoices::stats";

// Which date puts an invoice into a month, and the internal-unit clause (bound twice with
// `unit`) when the company filters by one.
struct MonthScope {
    // An SQL expression that becomes part of the query text, not a bound value; the dashboard
    // query repeats it four times.
    std::string date_expr;
    std::optional<std::string> unit;
    // Empty without a unit; otherwise it begins with " AND " so that it can directly follow the
    // last WHERE condition.
    std::string restriction;
};

// Clause and value come as a pair: the restriction is filled exactly when the unit is, so the
// callers may test the unit alone to decide whether two more parameters must be bound.
util::Result<MonthScope> month_scope(const db::Pool& pool, std::int64_t company_id) {
    auto mode = db::read_invoice_month_date(pool);
    if (!mode) return std::unexpected(std::move(mode.error()));
    MonthScope scope{db::date_expr(*mode, ""), read_podmiot3_filter(pool, company_id), {}};
    if (scope.unit) scope.restriction = " AND " + podmiot3_condition(false);
    return scope;
}

}  // namespace

util::Result<db::models::MonthlyAmountSummary> query_monthly_amount_summary(const db::Pool& pool,
                                                                            std::int64_t company_id,
                                                                            const std::string& month_pattern) {
    auto scope = month_scope(pool, company_id);
    if (!scope) return std::unexpected(std::move(scope.error()));
    const std::string& expr = scope->date_expr;
    const std::optional<std::string>& unit = scope->unit;
    const std::string& restriction = scope->restriction;

    // A PLN group is its own złoty total. A foreign group gets one only when each invoice in it
    // has a rate, because COUNT(nbp_rate) skips NULLs: for three EUR invoices with two rates the
    // counts are 3 and 2, so gross_pln is NULL and missing_rate_count is 1.
    const std::string sql = fmt::format(
        "SELECT direction, currency_code, SUM(net_total) as net_total, SUM(vat_total) as vat_total, SUM(gross_total) "
        "as gross_total, CASE WHEN currency_code = 'PLN' THEN SUM(gross_total) WHEN COUNT(*) = COUNT(nbp_rate) THEN "
        "ROUND(SUM(gross_total * nbp_rate) * 100) / 100.0 ELSE NULL END as gross_pln, CASE WHEN currency_code = "
        "'PLN' THEN 0 ELSE COUNT(*) - COUNT(nbp_rate) END as missing_rate_count FROM invoices WHERE company_id = ? "
        "AND {} LIKE ? AND document_kind = 'invoice' AND (ksef_status IN ('accepted', 'synced') OR (ksef_status = "
        "'local' AND direction = 'received')){} GROUP BY direction, currency_code ORDER BY direction, currency_code",
        expr, restriction);

    constexpr const char* context = "Nie udało się pobrać podsumowania kwotowego";
    db::models::MonthlyAmountSummary summary;
    double issued_pln = 0.0;
    double received_pln = 0.0;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
    try {
        auto st = (*conn)->prepare(sql);
        st->bind(1, company_id);
        st->bind(2, month_pattern);
        // The two extra placeholders exist only when the restriction was added; binding them
        // without it would throw for an index out of range.
        if (unit) {
            st->bind(3, *unit);
            st->bind(4, *unit);
        }
        while (st->executeStep()) {
            const std::string direction = st->getColumn(0).getString();
            const SQLite::Column gross_pln = st->getColumn(5);
            const bool has_pln = !gross_pln.isNull();
            // A group without a złoty total adds 0 to its direction's sum; the missing-rate count
            // kept beside the sum shows that it is incomplete.
            const double pln = has_pln ? gross_pln.getDouble() : 0.0;
            db::models::CurrencyBreakdown row{
                .currency_code = st->getColumn(1).getString(),
                .net_total = util::round_money(st->getColumn(2).getDouble()),
                .vat_total = util::round_money(st->getColumn(3).getDouble()),
                .gross_total = util::round_money(st->getColumn(4).getDouble()),
                .gross_pln = has_pln ? std::optional<double>(util::round_money(pln)) : std::nullopt,
                .missing_rate_count = st->getColumn(6).getInt64(),
            };
            if (direction == "issued") {
                issued_pln += pln;
                summary.issued_missing_rate_count += row.missing_rate_count;
                summary.issued_by_currency.push_back(std::move(row));
            } else if (direction == "received") {
                received_pln += pln;
                summary.received_missing_rate_count += row.missing_rate_count;
                summary.received_by_currency.push_back(std::move(row));
            } else {
                // Such a group enters neither direction's totals, and the rest of the summary is
                // still returned.
                util::log::get(kStatsLogTarget)->warn("Unexpected direction in monthly summary: {}", direction);
            }
        }
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
    // Rounded again after the adding, since a sum of binary fractions can drift slightly even when
    // its parts were rounded.
    summary.issued_gross_pln = util::round_money(issued_pln);
    summary.received_gross_pln = util::round_money(received_pln);
    return summary;
}

util::Result<db::models::DashboardStats> query_dashboard_stats(const db::Pool& pool, std::int64_t company_id,
                                                               const std::string& month_pattern) {
    auto scope = month_scope(pool, company_id);
    if (!scope) return std::unexpected(std::move(scope.error()));
    const std::string& expr = scope->date_expr;
    const std::optional<std::string>& unit = scope->unit;
    const std::string& restriction = scope->restriction;
    // Four conditional sums share a single pass over the company's invoices. The date expression
    // {0} occurs four times, each with its own pattern parameter, so the company is parameter 5
    // and the unit 6 and 7. SUM over no rows is NULL, which COALESCE turns into 0.
    const std::string sql = fmt::format(
        "SELECT COALESCE(SUM(CASE WHEN direction = 'issued' AND {0} LIKE ? THEN 1 ELSE 0 END), 0) AS "
        "issued_this_month, COALESCE(SUM(CASE WHEN direction = 'received' AND {0} LIKE ? THEN 1 ELSE 0 END), 0) AS "
        "received_this_month, COALESCE(SUM(CASE WHEN direction = 'issued' AND ksef_status = 'draft' AND {0} LIKE ? "
        "THEN 1 ELSE 0 END), 0) AS drafts, COALESCE(SUM(CASE WHEN ksef_status = 'ready_to_send' AND {0} LIKE ? THEN "
        "1 ELSE 0 END), 0) AS ready_to_send FROM invoices WHERE company_id = ? AND document_kind = 'invoice'{1}",
        expr, restriction);
    constexpr const char* context = "Nie udało się pobrać statystyk pulpitu";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(util::log_and_err(context, conn.error()));
    db::models::DashboardStats stats;
    try {
        auto st = (*conn)->prepare(sql);
        for (int i = 1; i <= 4; ++i) st->bind(i, month_pattern);
        st->bind(5, company_id);
        if (unit) {
            st->bind(6, *unit);
            st->bind(7, *unit);
        }
        // An aggregate without GROUP BY gives one row even when no invoice matches.
        if (st->executeStep()) {
            // Follows the order of the SELECT list: column i goes to targets[i], so a new count
            // needs the same place in both.
            std::int64_t* targets[] = {&stats.issued_this_month, &stats.received_this_month, &stats.drafts,
                                       &stats.ready_to_send};
            for (int i = 0; i < 4; ++i) {
                const SQLite::Column column = st->getColumn(i);
                // A value of another type leaves its field untouched and is logged; the remaining
                // counts are still read.
                if (column.isInteger()) {
                    *targets[i] = column.getInt64();
                } else {
                    util::log::get(kStatsLogTarget)
                        ->warn("Unexpected dashboard stat deserialization for {}: {}", column.getName(),
                               "not an integer");
                }
            }
        }
    } catch (const std::exception& e) {
        return std::unexpected(util::log_and_err(context, e.what()));
    }
    return stats;
}

}  // namespace fakton::commands::invoices
