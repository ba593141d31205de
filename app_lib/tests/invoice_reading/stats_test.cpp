// Monthly money totals: currencies, NBP rates, counted statuses, month modes, internal units.

#include "commands/invoices/stats.hpp"

#include <gtest/gtest.h>

#include "reading_db.hpp"

namespace fakton::reading_test {
namespace {

using commands::invoices::query_monthly_amount_summary;
using db::models::CurrencyBreakdown;
using db::models::MonthlyAmountSummary;

// Each test stores invoice rows, asks for the March 2025 summary and compares the totals per
// currency and the PLN sums. The fixture adds one shortcut for that query, and all totals are read
// back from the database after the rows, the preference or the company setting have been written.
// The order matters in two tests: a setting changed after the inserts must affect the very next
// query. Amounts are chosen so that a wrongly counted row shows in the sum.
class MonthlySummary : public ReadingDb {
protected:
    // A failed query is recorded as a test failure and yields an empty summary, so the calling
    // test goes on without dereferencing an error. The pattern matches on the text of an ISO date,
    // with % covering the day.
    MonthlyAmountSummary march() {
        auto summary = query_monthly_amount_summary(pool(), company_, "2025-03-%");
        EXPECT_TRUE(summary) << summary.error();
        return summary ? *summary : MonthlyAmountSummary{};
    }
};

// With no rows the currency lists stay empty; no zero entry for PLN is expected.
TEST_F(MonthlySummary, EmptyMonth) { EXPECT_EQ(march(), MonthlyAmountSummary{}); }

TEST_F(MonthlySummary, MixedCurrenciesAndMissingRates) {
    // Issued: PLN twice, EUR with both rates, USD with one rate missing.
    add_invoice({.number = "P1", .net = 100, .vat = 23, .gross = 123});
    // Fractions of a grosz test the rounding. The PLN gross is 123 + 12.304 = 135.304 and is
    // reported as 135.3, and the net 110.004 becomes 110.
    add_invoice({.number = "P2", .status = "synced", .net = 10.004, .vat = 2.3, .gross = 12.304});
    add_invoice({.number = "E1", .currency = "EUR", .net = 100, .vat = 23, .gross = 123, .nbp_rate = 4.3});
    // Each invoice is converted at its own rate before summing: 123 * 4.3 + 50 * 4.2 = 528.9 + 210
    // = 738.9.
    add_invoice({.number = "E2", .currency = "EUR", .net = 50, .vat = 0, .gross = 50, .nbp_rate = 4.2});
    add_invoice({.number = "U1", .currency = "USD", .net = 10, .vat = 0, .gross = 10, .nbp_rate = 3.9});
    // One missing rate leaves the whole currency without a PLN value. The 39 PLN that U1 alone
    // would give must not appear, neither in the USD entry nor in the PLN total.
    add_invoice({.number = "U2", .currency = "USD", .net = 20, .vat = 0, .gross = 20});
    // Received: a local one counts, a local issued one and every other status do not.
    add_invoice({.direction = "received", .number = "R1", .status = "local", .gross = 99.99});
    // Only gross is set here, so net and vat keep the row defaults of 100 and 23. That is why the
    // expected totals do not add up to the gross.
    add_invoice({.direction = "received", .number = "R2", .currency = "EUR", .gross = 10});
    add_invoice({.number = "L", .status = "local", .gross = 1000});
    // The status doubles as the invoice number, which keeps the numbers distinct. One counted row
    // would lift the PLN gross by 1000.
    for (const char* status : {"draft", "ready_to_send", "sending", "pending", "rejected"})
        add_invoice({.number = status, .status = status, .gross = 1000});
    // The accepted status is given on purpose: the row has to be left out because of its kind.
    add_invoice({.number = "PF", .status = "accepted", .kind = "proforma", .gross = 1000});
    add_invoice({.number = "APR", .issue_date = "2025-04-01", .gross = 1000});

    const MonthlyAmountSummary s = march();
    // The expected lists are in order of currency code, not of insertion.
    EXPECT_EQ(s.issued_by_currency, (std::vector<CurrencyBreakdown>{
                                        {.currency_code = "EUR",
                                         .net_total = 150,
                                         .vat_total = 23,
                                         .gross_total = 173,
                                         .gross_pln = 738.9,
                                         .missing_rate_count = 0},
                                        {.currency_code = "PLN",
                                         .net_total = 110,
                                         .vat_total = 25.3,
                                         .gross_total = 135.3,
                                         .gross_pln = 135.3,
                                         .missing_rate_count = 0},
                                        {.currency_code = "USD",
                                         .net_total = 30,
                                         .vat_total = 0,
                                         .gross_total = 30,
                                         .gross_pln = std::nullopt,
                                         .missing_rate_count = 1},
                                    }));
    EXPECT_DOUBLE_EQ(s.issued_gross_pln, 874.2);  // 738.9 + 135.304; USD adds nothing
    EXPECT_EQ(s.issued_missing_rate_count, 1);
    EXPECT_EQ(s.received_by_currency, (std::vector<CurrencyBreakdown>{
                                          {.currency_code = "EUR",
                                           .net_total = 100,
                                           .vat_total = 23,
                                           .gross_total = 10,
                                           .gross_pln = std::nullopt,
                                           .missing_rate_count = 1},
                                          {.currency_code = "PLN",
                                           .net_total = 100,
                                           .vat_total = 23,
                                           .gross_total = 99.99,
                                           .gross_pln = 99.99,
                                           .missing_rate_count = 0},
                                      }));
    EXPECT_DOUBLE_EQ(s.received_gross_pln, 99.99);
    EXPECT_EQ(s.received_missing_rate_count, 1);
}

TEST_F(MonthlySummary, SaleModeCountsTheMonthOfTheSale) {
    add_invoice({.number = "S", .issue_date = "2025-04-02", .sale_date = "2025-03-31", .gross = 10});
    // This row has no sale date, so the end of its period places it in March.
    add_invoice({.number = "D", .issue_date = "2025-04-10", .period_end = "2025-03-20", .gross = 20});
    // Without the preference the issue date decides, and both invoices belong to April.
    EXPECT_TRUE(march().issued_by_currency.empty());
    set_pref("invoice_month_date", "sale");
    const MonthlyAmountSummary s = march();
    ASSERT_EQ(s.issued_by_currency.size(), 1u);
    EXPECT_DOUBLE_EQ(s.issued_by_currency[0].gross_total, 30);
    // April must now be empty, otherwise an invoice would count in both months.
    auto april = query_monthly_amount_summary(pool(), company_, "2025-04-%");
    ASSERT_TRUE(april);
    EXPECT_TRUE(april->issued_by_currency.empty());
}

// The gross amounts are powers of two, so a wrong sum tells which rows got in: a received total of
// 5 would mean MINE and NONE.
TEST_F(MonthlySummary, InternalUnitNarrowsTheTotals) {
    const std::int64_t mine = add_invoice({.direction = "received", .number = "MINE", .gross = 1});
    add_subject(mine, "IDWEW", "U1", 8);
    const std::int64_t theirs = add_invoice({.direction = "received", .number = "THEIRS", .gross = 2});
    add_subject(theirs, "IDWEW", "U2", 8);
    // A received invoice that names no unit is left out once the filter is set, while the issued
    // PLAIN below, equally without a unit, still counts.
    add_invoice({.direction = "received", .number = "NONE", .gross = 4});
    add_invoice({.number = "PLAIN", .gross = 8});
    // An issued invoice drops out when it names another unit, so the issued total is 8 and not 24.
    const std::int64_t other_issuer = add_invoice({.number = "OTHER", .gross = 16});
    add_subject(other_issuer, "IDWEW", "U2", 9);
    run("UPDATE company_config SET podmiot3_filter = 'U1' WHERE id = ?", {company_});

    const MonthlyAmountSummary s = march();
    EXPECT_DOUBLE_EQ(s.received_gross_pln, 1);
    EXPECT_DOUBLE_EQ(s.issued_gross_pln, 8);
}

TEST_F(MonthlySummary, OtherCompaniesDoNotCount) {
    const std::int64_t other = add_company("Inna");
    // The row would count in March for its own company; only the company differs.
    add_invoice({.company = other, .number = "X", .gross = 5});
    EXPECT_EQ(march(), MonthlyAmountSummary{});
}

}  // namespace
}  // namespace fakton::reading_test
