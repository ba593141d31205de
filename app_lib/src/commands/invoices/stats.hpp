#pragma once

// Money totals of one calendar month of a company: per direction and currency the net, VAT
// and gross sums, the gross sum in złoty by the NBP rates stored on the invoices, and how
// many foreign-currency invoices lack a rate.

#include <cstdint>
#include <string>

#include "db/models/invoice_details.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::commands::invoices {

// `month_pattern` is "YYYY-MM-%", matched with LIKE against the month-assignment date; the
// callers build it after checking year and month. Only invoices accepted by KSeF or
// synchronised from it count, and received ones entered locally.
util::Result<db::models::MonthlyAmountSummary> query_monthly_amount_summary(const db::Pool& pool,
                                                                            std::int64_t company_id,
                                                                            const std::string& month_pattern);

// The counts of one month (`month_pattern` as above, any status): issued and received
// invoices, issued drafts, and invoices of either direction waiting in the send queue.
util::Result<db::models::DashboardStats> query_dashboard_stats(const db::Pool& pool, std::int64_t company_id,
                                                               const std::string& month_pattern);

}  // namespace fakton::commands::invoices
