// The background task that generates the active company's due recurring invoices.
#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "background/recurring.hpp"
#include "ops_db.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_sink.hpp"

namespace fakton::ops_test {
namespace {

using namespace std::chrono_literals;

// Runs the task against a real database with a recording sink and a manual clock. Tests insert
// schedules around the clock's date, run a tick, then compare the emitted events with the rows
// written. Since the clock is manual, the hourly wait takes no real time.
class RecurringTaskTest : public OpsDb {
protected:
    void SetUp() override {
        OpsDb::SetUp();
        contractor_ = add_contractor();
        state_ = std::shared_ptr<app_state::AppState>(
            app_state::AppState::create(pool(), records::KsefEnvironment::test, dir_.path(), company_));
        clock_->advance(5h);  // 2026-03-05 12:00 UTC: the same local date in any zone of the country
        // Must be set before a tick runs: the schedules below count as due relative to this
        // clock's 2026-03-05, not the machine's date.
        state_->set_clock(clock_);
    }
    // The status and is_active are separate columns and either can keep a schedule from running,
    // so both can be set. The lines are stored as raw text, which lets a test save a row that is
    // not valid JSON.
    std::int64_t schedule(const std::string& name, const std::string& next, const std::string& status = "active",
                          int is_active = 1, const std::string& lines = R"([{"name":"Abonament","quantity":1,"unit_net_price":100,"vat_rate":"23"}])") {
        return run("INSERT INTO recurring_invoices (company_id, name, contractor_id, prefer_business_day, day_of_month, "
                   "next_occurrence_date, payment_method, line_items_json, status, is_active) VALUES (?, ?, ?, 0, 25, "
                   "?, 'transfer', ?, ?, ?)",
                   {company_, name, contractor_, next, lines, status, std::int64_t{is_active}});
    }
    // Keeps the order of the report, so comparing the result with a vector checks the sequence as
    // well as the members.
    std::vector<std::int64_t> ids(const nlohmann::json& list) {
        std::vector<std::int64_t> out;
        for (const auto& r : list) out.push_back(r["recurring_id"].get<std::int64_t>());
        return out;
    }

    std::shared_ptr<app_state::AppState> state_;
    std::shared_ptr<test_support::ManualClock> clock_ = std::make_shared<test_support::ManualClock>();
    test_support::RecordingSink sink_;
    std::int64_t contractor_ = 0;
};

TEST_F(RecurringTaskTest, GeneratesDueSchedulesOldestFirstAndReportsFailures) {
    // Inserted out of date order: B gets a lower id than A but is due a day later, so sorting by
    // id would give a different list than the one expected.
    const auto yesterday = schedule("B", "2026-03-04");
    const auto older = schedule("A", "2026-03-03");
    const auto today = schedule("C", "2026-03-05");
    // These three must stay out: D is due only tomorrow, E is paused and F is inactive, although E
    // and F have dates long past.
    schedule("D", "2026-03-06");
    schedule("E", "2026-03-01", "paused");
    schedule("F", "2026-03-01", "active", 0);
    // Its date is the earliest due, so it comes first in the run, and its failure must not stop
    // the three schedules after it.
    const auto broken = schedule("G", "2026-03-02", "active", 1, "not json");

    // Has to exist before the tick, otherwise the messages checked below would not be caught.
    test::LogCapture capture;
    background::run_recurring_tick(*state_, sink_);
    auto events = sink_.named("recurring:invoices-generated");
    ASSERT_EQ(events.size(), 1u);
    const auto& report = events[0].payload;
    EXPECT_EQ(report["company_id"], company_);
    EXPECT_EQ(ids(report["generated"]), (std::vector<std::int64_t>{older, yesterday, today}));
    ASSERT_EQ(ids(report["failed"]), (std::vector<std::int64_t>{broken}));
    EXPECT_EQ(report["failed"][0]["recurring_name"], "G");
    EXPECT_FALSE(report["failed"][0]["error"].get<std::string>().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 3);
    // Each invoice carries its schedule's own due date, not the day of the run, and the ids show
    // they were created oldest first.
    EXPECT_EQ(scalar("SELECT group_concat(issue_date, ' ') FROM (SELECT issue_date FROM invoices ORDER BY id)"),
              "2026-03-03 2026-03-04 2026-03-05");
    EXPECT_TRUE(capture.contains("app_lib::commands::recurring", "Błąd generowania faktury cyklicznej #" +
                                                                   std::to_string(broken)));
    EXPECT_TRUE(capture.contains("app_lib::background::recurring", "Wygenerowano 3 faktur cyklicznych"));

    // Nothing due any more: the report still goes out, empty.
    run("UPDATE recurring_invoices SET status = 'paused' WHERE id = ?", {broken});
    // The broken schedule had to be paused by hand because a failure leaves it due and it would be
    // reported again. The three others have moved on past today.
    background::run_recurring_tick(*state_, sink_);
    events = sink_.named("recurring:invoices-generated");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1].payload["generated"].empty());
    EXPECT_TRUE(events[1].payload["failed"].empty());
}

TEST_F(RecurringTaskTest, ListingFailureAndNoActiveCompany) {
    // With the table gone the listing query itself fails, which is different from one schedule
    // failing: the tick emits an error event and no report.
    run("ALTER TABLE recurring_invoices RENAME TO gone");
    background::run_recurring_tick(*state_, sink_);
    auto errors = sink_.named("recurring:processing-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["company_id"], company_);
    EXPECT_NE(errors[0].payload["details"].get<std::string>().find("no such table"), std::string::npos);
    EXPECT_TRUE(sink_.named("recurring:invoices-generated").empty());

    state_->active_company_id.set(std::nullopt);
    // The table is still missing, so any attempt to list schedules would add a second error. The
    // unchanged count shows that a tick without an active company ends before that.
    background::run_recurring_tick(*state_, sink_);
    EXPECT_EQ(sink_.events().size(), 1u);
}

TEST_F(RecurringTaskTest, TaskRunsAfterTheDelayAndEndsAtTheStopInItsHourlyWait) {
    std::stop_source stop;
    // The first sleep is the 5 second start delay and the second is the hourly wait. Stopping in
    // the second lets exactly one tick run between them.
    clock_->set_on_sleep([&](auto) {
        if (clock_->sleeps() == 2) stop.request_stop();  // during the first hourly wait
    });
    background::run_recurring_task(state_, sink_, background::Stop(stop.get_token(), clock_));
    EXPECT_EQ(sink_.named("recurring:invoices-generated").size(), 1u);
    EXPECT_EQ(clock_->slept(), 5s + 3600s);

    std::stop_source early;
    early.request_stop();
    // A stop requested beforehand ends the task before its first tick, so the number of reports
    // stays at one.
    background::run_recurring_task(state_, sink_, background::Stop(early.get_token(), clock_));
    EXPECT_EQ(sink_.named("recurring:invoices-generated").size(), 1u);
}

}  // namespace
}  // namespace fakton::ops_test
