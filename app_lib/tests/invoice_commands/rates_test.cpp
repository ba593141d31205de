// Exchange rates and the issue date: the rate of another company's invoice is looked up but
// never stored; the issue date changes only before KSeF, stored without blanks.

#include <gtest/gtest.h>

#include <cstdlib>

#include "nbp/rates.hpp"
#include "support/command_db.hpp"
#include "support/fake_nbp.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class RatesTest : public CommandDb {
protected:
    void SetUp() override {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): before the code under test starts; the fake's thread reads none
        ::setenv(nbp::nbp_base_address_env, nbp_.base_address().c_str(), 1);
        CommandDb::SetUp();
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's threads have ended
    void TearDown() override { ::unsetenv(nbp::nbp_base_address_env); }

    std::string dates_and_rates() const {
        return scalar("SELECT group_concat(id || ':' || issue_date || ':' || coalesce(nbp_rate, '-') || ':' || "
                      "updated_at, ',') FROM invoices");
    }

    FakeNbp nbp_;
};

TEST_F(RatesTest, RateIsLookedUpBeforeTheCompanyAndStoredOnlyOnItsOwnInvoice) {
    const ordered_json expected{{"rate", 4.2652}, {"date", "2024-12-24"}, {"table_no", "248/A/NBP/2024"}};
    const json args{{"currencyCode", "eur"}, {"date", "2024-12-27"}};
    auto looked_up = call("fetch_nbp_exchange_rate", args);
    ASSERT_TRUE(looked_up.has_value()) << looked_up.error();
    EXPECT_EQ(*looked_up, expected);

    const std::string before = dates_and_rates();
    const auto asked = nbp_.request_count();
    const auto other = b_.issued.at("accepted");
    auto refused = call("update_invoice_nbp_rate", {{"id", other}, {"currencyCode", "EUR"}, {"date", "2025-01-02"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Nie znaleziono faktury o id=" + std::to_string(other));
    EXPECT_EQ(dates_and_rates(), before);
    EXPECT_GT(nbp_.request_count(), asked) << "the lookup runs before the invoice is checked";

    // An accepted invoice of the company takes it.
    const auto own = a_.issued.at("accepted");
    auto stored = call("update_invoice_nbp_rate", {{"id", own}, {"currencyCode", "EUR"}, {"date", "2024-12-27"}});
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(*stored, expected);
    EXPECT_EQ(scalar("SELECT nbp_rate || ' ' || nbp_rate_date || ' ' || nbp_rate_table_no FROM invoices WHERE id = ?",
                     {own}),
              "4.2652 2024-12-24 248/A/NBP/2024");
}

TEST_F(RatesTest, IssueDateChangesOnlyBeforeKsef) {
    const std::string refusal = "Można zmienić datę tylko na fakturach w statusie szkic, zewnętrzna lub odrzucone.";
    // Every status, and the pro-forma in whatever status it is stored.
    std::vector<std::pair<std::string, std::int64_t>> cases;
    cases.reserve(std::size(kStatuses) + 1);
    for (std::string_view status : kStatuses) cases.emplace_back(std::string(status), a_.issued.at(std::string(status)));
    cases.emplace_back(status_of(a_.proforma), a_.proforma);
    std::vector<json> expected_events;
    for (const auto& [status, id] : cases) {
        run("UPDATE invoices SET updated_at = '2000-01-01 00:00:00' WHERE id = ?", {id});
        const bool editable = status == "draft" || status == "local" || status == "rejected";
        auto answer = call("update_invoice_issue_date", {{"id", id}, {"issueDate", " 2025-01-05 "}});
        if (editable) {
            ASSERT_TRUE(answer.has_value()) << status << ": " << answer.error();
            EXPECT_EQ(*answer, ordered_json(nullptr));
            EXPECT_EQ(scalar("SELECT issue_date FROM invoices WHERE id = ?", {id}), "2025-01-05") << status;
            expected_events.push_back(id);
        } else {
            ASSERT_FALSE(answer.has_value()) << status;
            EXPECT_EQ(answer.error(), refusal) << status;
            EXPECT_EQ(scalar("SELECT issue_date || ' ' || updated_at FROM invoices WHERE id = ?", {id}),
                      "2025-03-12 2000-01-01 00:00:00")
                << status;
        }
    }
    std::vector<json> updated;
    for (const auto& e : sink_->named("invoice:updated")) updated.push_back(e.payload);
    EXPECT_EQ(updated, expected_events);
    EXPECT_GE(expected_events.size(), 3u);

    // Another company's invoice is missing.
    const std::string before = dates_and_rates();
    auto other = call("update_invoice_issue_date", {{"id", b_.issued.at("draft")}, {"issueDate", "2025-01-05"}});
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().get<std::string>().rfind("Nie znaleziono faktury: ", 0), 0u) << other.error();
    EXPECT_EQ(dates_and_rates(), before);

    for (const char* bad : {"2025-02-30", "05.01.2025", ""}) {
        auto answer = call("update_invoice_issue_date", {{"id", a_.issued.at("draft")}, {"issueDate", bad}});
        ASSERT_FALSE(answer.has_value()) << bad;
        EXPECT_EQ(answer.error(), std::string("Nieprawidłowy format daty: ") + bad);
    }
    EXPECT_EQ(dates_and_rates(), before);
}

// An invoice issued before its sale takes NBP's rate of the day before its issue date: a new
// issue date moves that day. A rate NBP gave for the old day is taken again for the new one (a
// draft whose new rate NBP cannot give now owes it, and gets it before its document is made);
// a typed rate stays; NBP's rate of the old issue date gives way to that of the new one.
TEST_F(RatesTest, ANewIssueDateTakesTheRateChosenForTheOldOneAgain) {
    struct Case {
        const char* name;
        const char* rate;      // exchange rate and VAT rate stored
        const char* table_no;  // NULL for a typed rate
        const char* new_issue_date;
        bool nbp_down;
        const char* after;  // exchange rate, its date and table, VAT rate, NBP rate of the issue date
    };
    const Case cases[] = {
        {"rate NBP gave", "4.268", "'249/A/NBP/2024'", "2025-01-03", false, "4.2747 2025-01-02 001/A/NBP/2025 4.2747 4.2747"},
        {"rate typed", "4.3", "NULL", "2025-01-03", false, "4.3 2024-12-27 - 4.3 4.2747"},
        {"rate NBP gave, NBP away now", "4.268", "'249/A/NBP/2024'", "2025-01-02", true, "- - - - -"},
    };
    const auto id = a_.issued.at("draft");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run(std::string("UPDATE invoices SET currency_code = 'EUR', issue_date = '2024-12-30', sale_date = "
                        "'2025-01-03', nbp_rate = 4.268, xml_content = '<Faktura/>', exchange_rate = ") +
                c.rate + ", exchange_rate_date = '2024-12-27', exchange_rate_table_no = " + c.table_no +
                ", vat_exchange_rate = " + c.rate + " WHERE id = ?",
            {id});
        if (c.nbp_down) nbp_.go_down(400);
        auto answer = call("update_invoice_issue_date", {{"id", id}, {"issueDate", c.new_issue_date}});
        nbp_.come_back();
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(scalar("SELECT coalesce(exchange_rate, '-') || ' ' || coalesce(exchange_rate_date, '-') || ' ' || "
                         "coalesce(exchange_rate_table_no, '-') || ' ' || coalesce(vat_exchange_rate, '-') || ' ' || "
                         "coalesce(nbp_rate, '-') FROM invoices WHERE id = ?",
                         {id}),
                  c.after);
        // The document stored with the old date is not the invoice's any more.
        EXPECT_EQ(scalar("SELECT ifnull(xml_content, 'NULL') FROM invoices WHERE id = ?", {id}), "NULL");
    }
}

}  // namespace
}  // namespace fakton::test
