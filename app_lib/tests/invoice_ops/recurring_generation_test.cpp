// Turning a schedule's due date into an invoice: the request it makes, the slot claimed in the
// creation's own transaction (so a failure or a crash between the steps never loses or doubles
// an occurrence), the races between processes, and the run reports.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "commands/recurring.hpp"
#include "ops_db.hpp"
#include "support/log_capture.hpp"

namespace fakton::ops_test {
namespace {

using namespace commands::recurring;

// Works on schedule rows written straight into the database: a test inserts one with schedule(),
// calls generate(), then reads back what was committed through slot() and invoices(). The returned
// outcome alone would not show whether the schedule row and the invoice agree, so most tests check
// both sides.
class GenerationTest : public OpsDb {
protected:
    void SetUp() override {
        // The override hides the base version and the framework calls only the override, so the
        // base set-up has to be called here, before the contractor is added.
        OpsDb::SetUp();
        contractor_ = add_contractor();
    }
    // Inserts an active schedule first due on 2025-01-25 and returns its row id. The text in
    // extra_columns must begin with a comma, and extra must hold one value for each column it
    // names, in the same order. For example ", max_occurrences, occurrences_generated" goes with
    // {3, 2}.
    std::int64_t schedule(const std::string& extra_columns = "", const std::vector<Value>& extra = {}) {
        // The company and the contractor fill the two placeholders that come first in VALUES. The
        // extra values are appended after them because their marks stand at the end of the list.
        std::vector<Value> values{company_, contractor_};
        values.insert(values.end(), extra.begin(), extra.end());
        // 25 January 2025 is a Saturday. With prefer_business_day at 0 the date is not moved, so
        // tests can expect exactly the 25th in both the invoice and the advanced schedule.
        return run("INSERT INTO recurring_invoices (company_id, name, contractor_id, prefer_business_day, "
                   "day_of_month, next_occurrence_date, payment_method, line_items_json" +
                       extra_columns + ") VALUES (?, 'Abonament', ?, 0, 25, '2025-01-25', 'transfer', "
                                       "'[{\"name\":\"Abonament\",\"quantity\":1,\"unit_net_price\":100,"
                                       "\"vat_rate\":\"23\"}]'" +
                       [&] {
                           // One mark per extra value: two values give ", ?, ?", and none gives an
                           // empty string, which leaves the statement with its two fixed
                           // placeholders.
                           std::string marks;
                           for (std::size_t i = 0; i < extra.size(); ++i) marks += ", ?";
                           return marks;
                       }() +
                       ")",
                   values);
    }
    // The expected date is the occurrence the caller believes to be due. When it differs from the
    // stored date the call is skipped; left out, the call takes whatever occurrence the schedule
    // stands at.
    OccurrenceOutcome generate(std::int64_t id, const std::optional<std::string>& expected = std::nullopt) {
        return generate_occurrence(pool(), rates(), id, company_, expected);
    }
    // Puts status, counter and next date into one string, such as "active 1 2025-02-25", so that
    // one comparison covers the whole claim. A NULL operand makes an SQL concatenation NULL, hence
    // the ifnull: a completed schedule has no next date and shows "-" instead of losing the whole
    // string.
    std::string slot(std::int64_t id) {
        return scalar(
            "SELECT status || ' ' || occurrences_generated || ' ' || ifnull(next_occurrence_date, '-') FROM "
            "recurring_invoices WHERE id = ?",
            {id});
    }
    // Counts every invoice in the database without filtering by company or schedule, so a stray or
    // doubled one shows up wherever it was written.
    std::int64_t invoices() { return count("SELECT COUNT(*) FROM invoices"); }
    std::int64_t contractor_ = 0;
};

TEST_F(GenerationTest, GeneratesTheInvoiceOfTheDueDateAndAdvancesTheSchedule) {
    // The payment term gives the due date: 2025-01-25 plus 14 days is 2025-02-08.
    const auto id = schedule(", payment_days", {std::int64_t{14}});
    const auto outcome = generate(id, "2025-01-25");
    const auto* result = std::get_if<RecurringGenerationResult>(&outcome);
    // Asserts rather than expects, because the lines below dereference the pointer, and after it
    // the optional invoice id.
    ASSERT_NE(result, nullptr);
    ASSERT_TRUE(result->invoice_id);
    EXPECT_EQ(result->recurring_name, "Abonament");
    EXPECT_TRUE(result->warnings.empty());
    // Reads the stored row, not the returned record. One unit at 100 net with 23% VAT makes 123,
    // which SQLite renders as 123.0 because the column value is a real number. The number is
    // compared with the one in the result, so the two cannot drift apart.
    EXPECT_EQ(scalar("SELECT issue_date || ' ' || sale_date || ' ' || due_date || ' ' || ksef_status || ' ' || "
                     "gross_total || ' ' || invoice_number FROM invoices WHERE id = ?",
                     {*result->invoice_id}),
              "2025-01-25 2025-01-25 2025-02-08 draft 123.0 " + *result->invoice_number);
    // The counter goes from 0 to 1 and the date moves on by one month, in step with the single
    // invoice.
    EXPECT_EQ(slot(id), "active 1 2025-02-25");
    EXPECT_EQ(scalar("SELECT last_generated_invoice_id FROM recurring_invoices WHERE id = ?", {id}),
              std::to_string(*result->invoice_id));
    // A result without NBP notice and warnings leaves both keys out.
    const auto json = nlohmann::json::parse(records::write_json_compact(*result));
    EXPECT_FALSE(json.contains("nbp_rate_missing"));
    EXPECT_FALSE(json.contains("warnings"));
}

// Separates the two ways of not generating: a skip, when the date is no longer the caller's, and a
// failure with a message, when the schedule cannot run at all.
TEST_F(GenerationTest, SkipsWhatAnotherProcessTookAndRefusesWhatCannotRun) {
    const auto id = schedule();
    // The schedule stands at 2025-01-25, so a caller expecting 2025-03-01 is told the occurrence
    // is not its own. Nothing is claimed: the counter and the date stay as they were.
    EXPECT_TRUE(std::holds_alternative<OccurrenceSkipped>(generate(id, "2025-03-01")));
    EXPECT_EQ(slot(id), "active 0 2025-01-25");

    run("UPDATE recurring_invoices SET status = 'paused' WHERE id = ?", {id});
    // std::get throws when the outcome holds another alternative, so this line checks the kind of
    // outcome as well as its text.
    EXPECT_EQ(std::get<OccurrenceFailed>(generate(id)).error, "Faktura cykliczna nie jest aktywna (status: paused)");
    // No row has this id. The message covers a missing schedule and one of another company alike.
    EXPECT_EQ(std::get<OccurrenceFailed>(generate(id + 100)).error,
              "Faktura cykliczna nie istnieje lub nie należy do aktywnej firmy");

    // A correction cannot be produced from a schedule. The refusal also changes the row:
    // generation sets it to paused, while the counter and the due date stay put.
    const auto correcting = schedule(", invoice_type", {std::string("VAT_CORRECTING")});
    const auto paused = std::get<OccurrenceFailed>(generate(correcting)).error;
    // Only the beginning and the end of the message are fixed here; the wording between them may
    // change without breaking the test.
    EXPECT_TRUE(paused.starts_with("Faktura cykliczna nie obsługuje typu \"Korekta VAT\"")) << paused;
    EXPECT_TRUE(paused.ends_with("Aplikacja wstrzymała harmonogram. Usuń go i utwórz nowy na podstawie faktury VAT, "
                                 "zaliczkowej albo z procedurą marży."));
    EXPECT_EQ(slot(correcting), "paused 0 2025-01-25");
    EXPECT_EQ(invoices(), 0);
}

TEST_F(GenerationTest, LastOccurrenceCompletesTheSchedule) {
    // Two of three occurrences are already used, so one more run reaches the limit. The row then
    // reads "completed 3 -": the final count and no next date.
    const auto id = schedule(", max_occurrences, occurrences_generated", {std::int64_t{3}, std::int64_t{2}});
    ASSERT_TRUE(std::holds_alternative<RecurringGenerationResult>(generate(id)));
    EXPECT_EQ(slot(id), "completed 3 -");
    // The status is what stops a further run, since this call passes no date that could cause a
    // skip.
    EXPECT_EQ(std::get<OccurrenceFailed>(generate(id)).error, "Faktura cykliczna nie jest aktywna (status: completed)");
}

// The claim and the invoice commit together: a creation that fails after the claim (here a
// write refused inside the transaction, as a crash would leave it) leaves the slot untouched,
// and the next run generates the occurrence exactly once.
TEST_F(GenerationTest, FailedCreationLeavesTheSlotAndARetryGeneratesItOnce) {
    const auto id = schedule();
    // RAISE(ABORT) makes the first insert of an invoice line fail with this text. By then the
    // creation is under way, so the checks below can tell whether its earlier writes are rolled
    // back too.
    run("CREATE TRIGGER refuse_lines BEFORE INSERT ON invoice_line_items BEGIN SELECT RAISE(ABORT, 'dysk pełny'); "
        "END");
    const auto failed = generate(id, "2025-01-25");
    ASSERT_TRUE(std::holds_alternative<OccurrenceFailed>(failed));
    // The database's own text must reach the caller inside the error, whatever wording surrounds
    // it.
    EXPECT_NE(std::get<OccurrenceFailed>(failed).error.find("dysk pełny"), std::string::npos);
    EXPECT_EQ(slot(id), "active 0 2025-01-25");
    // No invoice without lines may remain: its header goes away together with the claim.
    EXPECT_EQ(invoices(), 0);

    run("DROP TRIGGER refuse_lines");
    ASSERT_TRUE(std::holds_alternative<RecurringGenerationResult>(generate(id, "2025-01-25")));
    // A second call for the same date finds the schedule at 2025-02-25 and is skipped, which is
    // what makes repeating a run harmless.
    EXPECT_TRUE(std::holds_alternative<OccurrenceSkipped>(generate(id, "2025-01-25")));
    EXPECT_EQ(invoices(), 1);
    EXPECT_EQ(slot(id), "active 1 2025-02-25");
}

// Four threads ask for the same occurrence through the shared pool. Whichever claims it first
// generates the invoice, and the others must see the moved date.
TEST_F(GenerationTest, ConcurrentCallersGenerateOneInvoice) {
    const auto id = schedule();
    std::atomic<int> generated = 0;
    std::atomic<int> skipped = 0;
    std::vector<std::thread> callers;
    callers.reserve(4);
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            // Passing the date is essential here. Without it a late caller would take the next
            // occurrence, 2025-02-25, and a second invoice would be correct behaviour.
            const auto outcome = generate_occurrence(pool(), rates(), id, company_, std::string("2025-01-25"));
            // A failed outcome adds to neither counter, so 1 generated and 3 skipped also prove
            // that no caller ended with an error, for instance over a locked database.
            if (std::holds_alternative<RecurringGenerationResult>(outcome)) ++generated;
            if (std::holds_alternative<OccurrenceSkipped>(outcome)) ++skipped;
        });
    }
    // The threads hold references to the locals above, and destroying a thread that is still
    // joinable ends the process, so all are joined before any result is read.
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(generated.load(), 1);
    EXPECT_EQ(skipped.load(), 3);
    EXPECT_EQ(invoices(), 1);
    EXPECT_EQ(slot(id), "active 1 2025-02-25");
}

TEST_F(GenerationTest, ReadyToSendGoesThroughTheFinalisationChecks) {
    const auto id = schedule(", mode", {std::string("ready_to_send")});
    // Without an offline certificate the invoice cannot be finalised: it stays a draft.
    auto outcome = generate(id);
    // This refers into outcome, which is assigned again further down. Everything about the draft
    // has to be checked before that second call.
    const auto& draft = std::get<RecurringGenerationResult>(outcome);
    // Asserts the size because the next line reads the first warning.
    ASSERT_EQ(draft.warnings.size(), 1U);
    EXPECT_TRUE(draft.warnings[0].starts_with("Faktura powstała jako szkic")) << draft.warnings[0];
    EXPECT_EQ(status_of(*draft.invoice_id), "draft");

    add_offline_certificate(company_);
    // With no date given, this run takes the following occurrence and creates a second invoice.
    // The earlier draft is not finalised by adding the certificate.
    outcome = generate(id);
    const auto& queued = std::get<RecurringGenerationResult>(outcome);
    // The streamed text is evaluated only when the expectation fails, that is when there is a
    // warning, so indexing an empty list does not happen.
    EXPECT_TRUE(queued.warnings.empty()) << queued.warnings[0];
    EXPECT_EQ(status_of(*queued.invoice_id), "ready_to_send");
}

TEST(RecurringReports, SplitAndLabel) {
    // A name made only of spaces counts as no name, so the label below falls back to the number
    // alone: "Harmonogram #7".
    const RecurringGenerationResult ok{.recurring_id = 7, .recurring_name = "  ", .invoice_id = 1};
    const RecurringGenerationResult bad{.recurring_id = 8, .recurring_name = "Abonament", .error = "x"};
    const RecurringGenerationResult ok2{.recurring_id = 9, .recurring_name = "B", .invoice_id = 2};
    const auto report = RecurringRunReport::from_results(3, {ok, bad, ok2});
    // The failed result sits between the two good ones on purpose: the split must keep the order
    // of the input within each list.
    EXPECT_EQ(report.generated, (std::vector{ok, ok2}));
    EXPECT_EQ(report.failed, (std::vector{bad}));
    EXPECT_EQ(recurring_result_label(ok), "Harmonogram #7");
    EXPECT_EQ(recurring_result_label(bad), "Harmonogram \"Abonament\" (#8)");
}

}  // namespace
}  // namespace fakton::ops_test

namespace fakton::ops_test {
namespace {

using namespace commands::recurring;

// Covers the other direction, making a schedule from an existing invoice. Tests create the source
// through the normal invoice path, then call from() and look at either the schedule or the error
// text.
class FromInvoiceTest : public OpsDb {
protected:
    std::int64_t bank_account(const std::string& number) {
        return run("INSERT INTO bank_accounts (company_id, kind, account_name, account_number, iban, currency_code, "
                   "is_active) VALUES (?, 'bank', 'Konto', ?, '', 'PLN', 1)",
                   {company_, number});
    }
    // Today is passed in as a fixed 2026-04-10, so the computed first occurrence does not depend
    // on the day the tests run.
    util::Result<db::models::RecurringInvoice> from(std::int64_t invoice_id,
                                                    const CreateRecurringFromInvoiceParams& params) {
        return create_recurring_from_invoice_core(pool(), company_, invoice_id, params,
                                                  *parse_schedule_date("2026-04-10"));
    }
};

TEST_F(FromInvoiceTest, TakesLinesTermsAndTheFirstAccount) {
    const auto first = bank_account("61109010140000071219812874");
    const auto second = bank_account("60102010260000042270201111");
    auto source = request("FV/1/2026");
    // Three different lines, with a deposit on the second and another rate on the third, so a
    // lost, reordered or flattened line is noticed.
    source.line_items = {line("A", 1, 10), line("B", 2, 20), line("C", 3, 30, "8")};
    source.line_items[1].deposit_per_unit = 0.5;
    source.bank_accounts = {{.bank_account_id = first}, {.bank_account_id = second}};
    source.notes = "Uwagi";
    const auto invoice = create(source);
    const auto schedule = from(invoice.invoice.id, {.name = "Abonament"});
    ASSERT_TRUE(schedule) << schedule.error();
    ASSERT_EQ(schedule->line_items.size(), 3U);
    EXPECT_EQ(schedule->line_items[1].name, "B");
    EXPECT_EQ(schedule->line_items[1].deposit_per_unit, 0.5);
    EXPECT_EQ(schedule->line_items[2].vat_rate, "8");
    // The invoice lists two accounts but a schedule holds a single one, and the order on the
    // invoice decides which.
    EXPECT_EQ(schedule->bank_account_id, first);
    EXPECT_EQ(schedule->notes, "Uwagi");
    // Only the name given: the create defaults, no payment term.
    EXPECT_EQ(schedule->interval_type, records::RecurrenceIntervalType::monthly);
    // Day 1 of April has already passed on 2026-04-10, so the first candidate is 1 May, which the
    // business day preference then moves forward.
    EXPECT_EQ(schedule->day_of_month, 1);
    EXPECT_TRUE(schedule->prefer_business_day);
    EXPECT_EQ(schedule->mode, records::RecurringMode::draft);
    EXPECT_FALSE(schedule->payment_days);
    EXPECT_EQ(schedule->next_occurrence_date, "2026-05-04");  // 1 May a holiday, then a weekend
}

TEST_F(FromInvoiceTest, RefusesProformasCorrectionsAndBadRules) {
    auto proforma = request();
    proforma.is_proforma = true;
    const auto pf = create(proforma);
    EXPECT_EQ(from(pf.invoice.id, {.name = "X"}).error(),
              "Nie można utworzyć dokumentu na podstawie pro-formy. Użyj akcji \"Otrzymano wpłatę\", aby przekształcić "
              "ją w fakturę VAT lub zaliczkową.");
    const auto invoice = create(request("FV/2/2026"));
    // Only the type in the stored row is changed, which is enough to reach the refusal without
    // building a real correction.
    run("UPDATE invoices SET invoice_type = 'VAT_CORRECTING' WHERE id = ?", {invoice.invoice.id});
    const auto corrected = from(invoice.invoice.id, {.name = "X"});
    ASSERT_FALSE(corrected);
    EXPECT_TRUE(corrected.error().ends_with(
        "Utwórz harmonogram na podstawie faktury VAT, zaliczkowej albo z procedurą marży."));
    // The type is put back so that the next refusal can come only from the parameters.
    run("UPDATE invoices SET invoice_type = 'VAT' WHERE id = ?", {invoice.invoice.id});
    // An end date and a limit on the number of occurrences exclude each other, although each value
    // is acceptable by itself.
    EXPECT_EQ(from(invoice.invoice.id, {.name = "X", .end_date = "2026-12-31", .max_occurrences = 3}).error(),
              "Data końcowa i maksymalna liczba cykli nie mogą być ustawione jednocześnie");
    // Checked once at the end, for all three refusals: none of them may leave a schedule behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM recurring_invoices"), 0);
}

TEST(FromInvoiceParams, ArrayFormHoldsExactlyTenValues) {
    // In this form the position alone identifies a value. The comparison below shows that the
    // eighth is max_occurrences and the tenth payment_days, and that the nulls stand for keys the
    // object leaves out.
    const auto array = records::read_json_text<CreateRecurringFromInvoiceParams>(
        R"(["Abonament", "monthly", 1, 10, null, true, null, 12, "draft", 14])");
    // The object form is more lenient: absent optional keys take their defaults and the unknown
    // key "x" is ignored.
    const auto object = records::read_json_text<CreateRecurringFromInvoiceParams>(
        R"({"name": "Abonament", "interval_type": "monthly", "interval_value": 1, "day_of_month": 10,
            "prefer_business_day": true, "max_occurrences": 12, "mode": "draft", "payment_days": 14, "x": 1})");
    ASSERT_TRUE(array) << array.error();
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(*array, *object);
    // Nine values are an error even though the missing last one, payment_days, is optional in the
    // object form.
    EXPECT_FALSE(records::read_json_text<CreateRecurringFromInvoiceParams>(
        R"(["Abonament", "monthly", 1, 10, null, true, null, 12, "draft"])"));
    // The name has no default, so an object without it is rejected.
    EXPECT_FALSE(records::read_json_text<CreateRecurringFromInvoiceParams>(R"({"interval_value": 1})"));
}

}  // namespace
}  // namespace fakton::ops_test
