#include "background/nbp_backfill.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "bg_db.hpp"
#include "support/fake_nbp.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace fakton::background {
namespace {

using namespace std::chrono_literals;
constexpr const char* kTarget = "app_lib::background::nbp_backfill";

struct BackfillDb : BgDb {
    test::FakeNbp nbp;
    std::shared_ptr<test_support::ManualClock> clock = std::make_shared<test_support::ManualClock>();
    std::stop_source stop;

    BackfillDb() {
        company(1);
        // NOLINTNEXTLINE(concurrency-mt-unsafe): before the code under test starts; the fake's thread reads none
        ::setenv("FAKTON_NBP_BASE_URL", nbp.base_address().c_str(), 1);
    }
    ~BackfillDb() { ::unsetenv("FAKTON_NBP_BASE_URL"); }  // NOLINT(concurrency-mt-unsafe): as above, once it ended
    // A complete invoice: its own exchange rate is there, only the NBP rate may be missing.
    void invoice(int id, const std::string& currency, const std::string& date, const std::string& rate = "NULL") {
        exec("INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, currency_code, nbp_rate, "
             "exchange_rate) VALUES (" + std::to_string(id) + ", 1, 'issued', 'F/" + std::to_string(id) + "', '" +
             date + "', '" + currency + "', " + rate + ", " + (currency == "PLN" ? "NULL" : "4") + ")");
    }
    std::optional<std::string> rate(int id) const {
        return text("SELECT nbp_rate || ' ' || nbp_rate_table_no FROM invoices WHERE id = " + std::to_string(id));
    }
    void run(app_state::AppState& state) { run_nbp_backfill(state, Stop(stop.get_token(), clock)); }
};

TEST(NbpBackfillTest, FillsWhatItCanAndReportsTheCount) {
    BackfillDb db;
    db.invoice(1, "EUR", "2024-12-27");
    db.invoice(2, "XYZ", "2024-12-27");
    db.invoice(3, "USD", "2024-12-27");
    db.invoice(4, "PLN", "2024-12-27");
    db.invoice(5, "EUR", "2024-12-27", "4.5");
    auto state = db.state();
    test::LogCapture capture;
    db.run(*state);

    EXPECT_EQ(db.rate(1), "4.2652 248/A/NBP/2024");
    EXPECT_EQ(db.rate(2), std::nullopt);
    EXPECT_EQ(db.rate(3), "4.0918 248/A/NBP/2024");
    EXPECT_EQ(db.text("SELECT nbp_rate FROM invoices WHERE id = 4"), std::nullopt);
    EXPECT_EQ(db.text("SELECT nbp_rate FROM invoices WHERE id = 5"), "4.5");
    EXPECT_TRUE(capture.contains(kTarget, "NBP backfill: 3 invoices need rates"));
    EXPECT_TRUE(capture.contains(kTarget, "failed to fetch rate for invoice 2 (XYZ 2024-12-27)"));
    EXPECT_TRUE(capture.contains(kTarget, "NBP backfill: completed — 2/3 rates populated"));
    // 5 s before the pass, 200 ms after each of the three fetches.
    EXPECT_EQ(db.clock->slept(), 5s + 3 * 200ms);

    // Nothing left to do: silent after the query.
    db.exec("UPDATE invoices SET nbp_rate = 1 WHERE id = 2");
    test::LogCapture quiet;
    db.run(*state);
    EXPECT_TRUE(quiet.lines(kTarget).empty());
}

// A draft saved while NBP was away gets its exchange rate (of its sale date) and the VAT rate;
// an invoice already queued, or one that has its rate, is left as it is.
TEST(NbpBackfillTest, DraftsSavedWithoutTheirExchangeRateGetIt) {
    BackfillDb db;
    db.exec("INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, sale_date, currency_code, "
            "ksef_status, nbp_rate) VALUES (1, 1, 'issued', 'F/1', '2024-12-30', '2024-12-28', 'EUR', 'draft', 1), "
            "(2, 1, 'issued', 'F/2', '2024-12-30', NULL, 'EUR', 'ready_to_send', 1)");
    db.exec("INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, net_amount, "
            "vat_rate, vat_amount, gross_amount) VALUES (1, 1, 'A', 1, 100, 100, '23', 23, 123)");
    auto state = db.state();
    db.run(*state);
    EXPECT_EQ(db.text("SELECT exchange_rate || ' ' || exchange_rate_date || ' ' || exchange_rate_table_no || ' ' || "
                      "vat_exchange_rate FROM invoices WHERE id = 1"),
              "4.268 2024-12-27 249/A/NBP/2024 4.268");
    EXPECT_EQ(db.text("SELECT exchange_rate FROM invoices WHERE id = 2"), std::nullopt);
}

// A draft saved with the agreed rate while NBP was away owes only the rate its VAT is stated in
// PLN at: the pass takes NBP's and keeps the agreed rate. A draft without VAT to state owes none.
TEST(NbpBackfillTest, ADraftWithTheAgreedRateOnlyGetsItsVatRate) {
    BackfillDb db;
    db.exec("INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, sale_date, currency_code, "
            "ksef_status, nbp_rate, exchange_rate, exchange_rate_date, exchange_rate_table_no) VALUES "
            "(1, 1, 'issued', 'F/1', '2024-12-30', '2024-12-28', 'EUR', 'draft', 1, 4.3, '2024-12-27', 'umowa'), "
            "(2, 1, 'issued', 'F/2', '2024-12-30', '2024-12-28', 'EUR', 'draft', 1, 4.3, '2024-12-27', 'umowa')");
    db.exec("INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, net_amount, "
            "vat_rate, vat_amount, gross_amount) VALUES (1, 1, 'A', 1, 100, 100, '23', 23, 123), "
            "(2, 1, 'B', 1, 100, 100, 'zw', 0, 100)");
    auto state = db.state();
    db.run(*state);
    EXPECT_EQ(db.text("SELECT exchange_rate || ' ' || exchange_rate_date || ' ' || exchange_rate_table_no || ' ' || "
                      "vat_exchange_rate FROM invoices WHERE id = 1"),
              "4.3 2024-12-27 umowa 4.268");
    EXPECT_EQ(db.text("SELECT vat_exchange_rate FROM invoices WHERE id = 2"), std::nullopt);
}

// The rates drafts owe are asked for again while the program runs: a draft saved during an
// outage that outlasts the pass at the start gets its rate at a later pass, not at the next
// start.
TEST(NbpBackfillTest, TheFillRunsAgainWhileTheProgramRuns) {
    BackfillDb db;
    db.exec("INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, currency_code, "
            "ksef_status) VALUES (1, 1, 'issued', 'F/1', '2024-12-30', 'EUR', 'draft')");
    db.exec("INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, net_amount, "
            "vat_rate, vat_amount, gross_amount) VALUES (1, 1, 'A', 1, 100, 100, '23', 23, 123)");
    auto state = db.state();
    db.nbp.go_down(400);
    const auto filled = [&] { return db.text("SELECT exchange_rate FROM invoices WHERE id = 1").has_value(); };
    // NBP answers again once the first interval is under way; the task stops once the rate is
    // there (or, should it never come, after a day of virtual time).
    db.clock->set_on_sleep([&](auto) {
        if (db.clock->slept() > nbp_backfill_delay + nbp_refill_interval / 2) db.nbp.come_back();
        if (filled() || db.clock->slept() > std::chrono::hours(24)) db.stop.request_stop();
    });
    run_nbp_backfill_loop(*state, Stop(db.stop.get_token(), db.clock));
    ASSERT_TRUE(filled());
    EXPECT_EQ(db.text("SELECT exchange_rate || ' ' || exchange_rate_table_no || ' ' || vat_exchange_rate || ' ' || "
                      "nbp_rate FROM invoices WHERE id = 1"),
              "4.268 249/A/NBP/2024 4.268 4.268");
    // Filled at the pass after the first interval, not at the start.
    EXPECT_GE(db.clock->slept(), nbp_backfill_delay + nbp_refill_interval);
    EXPECT_LT(db.clock->slept(), nbp_backfill_delay + 2 * nbp_refill_interval);
}

TEST(NbpBackfillTest, StopAndEnvironmentSwitchEndThePass) {
    {
        BackfillDb db;
        db.invoice(1, "EUR", "2024-12-27");
        auto state = db.state();
        db.stop.request_stop();
        test::LogCapture capture;
        db.run(*state);
        EXPECT_TRUE(capture.lines(kTarget).empty());
        EXPECT_EQ(db.nbp.request_count(), 0u);
    }
    {
        BackfillDb db;
        db.invoice(1, "EUR", "2024-12-27");
        db.invoice(2, "USD", "2024-12-27");
        auto state = db.state();
        // The first pause after a fetch brings the stop signal.
        db.clock->set_on_sleep([&](auto) {
            if (db.clock->sleeps() == 2) db.stop.request_stop();
        });
        test::LogCapture capture;
        db.run(*state);
        EXPECT_TRUE(capture.contains(kTarget, "NBP backfill: stopped after 1 rates"));
        EXPECT_EQ(db.text("SELECT COUNT(*) FROM invoices WHERE nbp_rate IS NULL"), "1");
    }
    {
        BackfillDb db;
        BgDb other;
        db.invoice(1, "EUR", "2024-12-27");
        db.invoice(2, "USD", "2024-12-27");
        auto state = db.state();
        // A switch during the first pause: the second rate is not written anywhere.
        db.clock->set_on_sleep([&](auto) {
            if (db.clock->sleeps() == 2)
                state->replace_environment(other.pool, records::KsefEnvironment::demo, state->company_id());
        });
        test::LogCapture capture;
        db.run(*state);
        EXPECT_TRUE(capture.contains(kTarget, "NBP backfill: environment switched — stopped after 1 rates"));
        EXPECT_EQ(db.rate(2), std::nullopt);
    }
}

}  // namespace
}  // namespace fakton::background
