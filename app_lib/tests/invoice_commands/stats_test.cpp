// The dashboard, the unread count, the monthly summary's argument checks and the list row,
// counted by hand over the two-company fixture: this month's invoices by issue or sale date,
// within the company's internal unit.

#include <gtest/gtest.h>

#include "support/command_db.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class StatsTest : public CommandDb {
protected:
    void SetUp() override {
        CommandDb::SetUp();
        this_month_ = scalar("SELECT strftime('%Y-%m', 'now', 'localtime')");
        const std::string next_month = scalar("SELECT strftime('%Y-%m', 'now', 'localtime', 'start of month', "
                                              "'+1 month')");
        run("UPDATE invoices SET is_read = 1, sale_date = NULL, period_end = NULL");
        // Company A this month: a draft, a queued and an accepted issued invoice, a received one
        // still in draft, a pro-forma; the sending one is issued next month for a sale of this
        // month. Company B has the same month, to be left out.
        for (const char* status : {"draft", "ready_to_send", "accepted"})
            for (const Company* c : {&a_, &b_}) set_date(c->issued.at(status), this_month_ + "-15");
        for (const Company* c : {&a_, &b_}) {
            set_date(c->received, this_month_ + "-03");
            set_date(c->proforma, this_month_ + "-03");
            run("UPDATE invoices SET issue_date = ?, sale_date = ? WHERE id = ?",
                {next_month + "-01", this_month_ + "-28", c->issued.at("sending")});
        }
        run("UPDATE invoices SET ksef_status = 'draft' WHERE id = ?", {a_.received});
        run("UPDATE invoices SET is_read = 0 WHERE company_id = ? AND id IN (?, ?, ?, ?)",
            {a_.id, a_.received, a_.proforma, a_.issued.at("accepted"), a_.issued.at("pending")});
    }
    void set_date(std::int64_t id, const std::string& date) {
        run("UPDATE invoices SET issue_date = ? WHERE id = ?", {date, id});
    }
    ordered_json dashboard(std::int64_t issued, std::int64_t received, std::int64_t drafts, std::int64_t ready) {
        return {{"issued_this_month", issued},
                {"received_this_month", received},
                {"drafts", drafts},
                {"ready_to_send", ready}};
    }
    void subject(std::int64_t invoice, const std::string& unit, int role) {
        run("INSERT INTO invoice_additional_subjects (invoice_id, name, tax_id_type, tax_id_value, rola) VALUES (?, "
            "'Oddział', 'IDWEW', ?, ?)",
            {invoice, unit, std::int64_t{role}});
    }

    std::string this_month_;
};

TEST_F(StatsTest, CountsByIssueOrSaleMonthWithinTheUnit) {
    EXPECT_EQ(*call("get_dashboard_stats"), dashboard(3, 1, 1, 1));
    EXPECT_EQ(*call("get_unread_count"), 3);  // received, accepted, pending; not the pro-forma

    run("INSERT INTO app_preferences (key, value) VALUES ('invoice_month_date', 'sale')");
    EXPECT_EQ(*call("get_dashboard_stats"), dashboard(4, 1, 1, 1));

    // Unit U1: the received invoice names it as recipient, the accepted issued one names
    // another unit as issuer (so it drops out), the others name none.
    run("UPDATE company_config SET podmiot3_filter = 'U1' WHERE id = ?", {a_.id});
    subject(a_.received, "U1", 2);
    subject(a_.issued.at("accepted"), "U2", 5);
    EXPECT_EQ(*call("get_dashboard_stats"), dashboard(3, 1, 1, 1));
    EXPECT_EQ(*call("get_unread_count"), 2);
    // A received invoice naming the unit in an issuer role does not count for it.
    run("UPDATE invoice_additional_subjects SET rola = 5 WHERE invoice_id = ?", {a_.received});
    EXPECT_EQ(*call("get_dashboard_stats"), dashboard(3, 0, 1, 1));
    EXPECT_EQ(*call("get_unread_count"), 1);

    // The list honours the unit unless asked for all of them.
    auto listed = call("list_invoices", {{"direction", "received"}});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(listed->size(), 0u);
    auto all = call("list_invoices", {{"direction", "received"}, {"showAllUnits", true}});
    ASSERT_TRUE(all.has_value()) << all.error();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0]["id"], a_.received);
}

TEST_F(StatsTest, ListRowReadsItsFilterAndRefusesWhitelistAlertsOutsideProduction) {
    auto refused = call("list_invoices", {{"onlyWhitelistAlerts", true}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Filtr \"Spoza białej listy\" jest niedostępny: sprawdzanie białej listy VAT nie "
                               "działa w tym środowisku");
    auto every = call("list_invoices");
    ASSERT_TRUE(every.has_value()) << every.error();
    EXPECT_EQ(every->size(), 9u);  // company A's invoices, not its pro-forma
    auto none_filtered = call("list_invoices", {{"ksefStatuses", json::array()}});
    EXPECT_EQ(none_filtered->size(), 9u);
    auto two = call("list_invoices", {{"ksefStatuses", {"draft", "synced"}}, {"direction", "issued"}});
    EXPECT_EQ(two->size(), 2u);
    for (const auto& row : *every) {
        EXPECT_EQ(row["has_whitelist_alert"], false);
        EXPECT_NE(row["id"], a_.proforma);
    }
    auto month = call("list_invoices", {{"dateFrom", this_month_ + "-01"}, {"dateTo", this_month_ + "-31"}});
    EXPECT_EQ(month->size(), 4u);
    auto bad = call("list_invoices", {{"direction", "both"}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().get<std::string>().find("`direction`"), std::string::npos) << bad.error();
}

TEST_F(StatsTest, MonthlySummaryChecksYearAndMonthFirst) {
    struct Case {
        std::int64_t year;
        std::int64_t month;
        const char* error;
    };
    for (const Case& c : {Case{1899, 5, "Nieprawidłowy rok: 1899"}, Case{2101, 5, "Nieprawidłowy rok: 2101"},
                          Case{2025, 0, "Nieprawidłowy miesiąc: 0"}, Case{2025, 13, "Nieprawidłowy miesiąc: 13"},
                          Case{1900, 1, nullptr}, Case{2100, 12, nullptr}}) {
        auto answer = call("get_monthly_amount_summary", {{"year", c.year}, {"month", c.month}});
        if (c.error) {
            ASSERT_FALSE(answer.has_value()) << c.year << "-" << c.month;
            EXPECT_EQ(answer.error(), c.error);
        } else {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ((*answer)["issued_by_currency"], ordered_json::array());
        }
    }
    auto march = call("get_monthly_amount_summary", {{"year", 2025}, {"month", 3}});
    ASSERT_TRUE(march.has_value()) << march.error();
    // Of March's company A invoices only the synced issued one counts (the others moved or
    // are not in KSeF).
    ASSERT_EQ((*march)["issued_by_currency"].size(), 1u);
    EXPECT_EQ((*march)["issued_by_currency"][0]["gross_total"], 123.0);
}

}  // namespace
}  // namespace fakton::test
