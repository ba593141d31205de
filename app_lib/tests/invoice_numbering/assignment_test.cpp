/*
 * Runs the numbering functions on a test database and compares numbers, counters, refusals and log
 * lines with values worked out by hand. A test sets a counter, stores invoices, and then either
 * asks for the next number or claims one for a stored invoice. Asking combines the counter with
 * the numbers already stored around the issue date, while a claim is checked by where it leaves
 * the counter. The invoice type decides whether the regular or the correction pool is used. Tables
 * reuse one company, so their rows are deleted before each case.
 */
#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/invoices/numbering.hpp"
#include "ksef_sync/store.hpp"
#include "app_state/app_state.hpp"
#include "numbering_db.hpp"
#include "support/log_capture.hpp"

namespace fakton::numbering_test {
namespace {

using namespace commands::invoices;
using records::InvoiceType;

// The log target the numbering messages are expected under. LogCapture is asked for this target
// together with a piece of the message.
constexpr const char* kTarget = "app_lib::commands::invoices::numbering";
// 9223372036854775807, the largest sequence a counter can hold here. Adding one would overflow, so
// nothing may be derived after it.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Adds nothing to the fixture and only gives these tests a suite name of their own.
class Assignment : public NumberingDb {};

// Proposals for a date: the counter when the date is in its period, else 1; then past every
// stored number of the date's period (all of them for new numbers, committed ones for the
// committed-only proposal). The form offers what a creation would get: drafts count.
TEST_F(Assignment, ProposalsTable) {
    struct Case {
        const char* name;
        const char* pattern;
        // The stored counter before the call, meaning the next number to give and not the last one
        // given.
        std::int64_t next;
        // The period the stored counter belongs to. It is empty for a pattern without a year or
        // month.
        const char* period;
        std::vector<StoredInvoice> stored;
        std::chrono::year_month_day date;
        // Expected from next_available_seq, which also counts drafts and rejected invoices.
        std::int64_t available;
        // Expected from next_prefill_seq, which counts committed invoices only, so it is never
        // above the available one in this table.
        std::int64_t prefill;
    };
    // In the first case the counter 5 belongs to February, so March starts from 1. The stored 001
    // is accepted and 004 is a draft: a new number goes past 4 and gives 5, the committed-only
    // proposal goes past 1 and gives 2. In the case without a period, 41 leads to 42, while x-99
    // does not fit the pattern {N} and is ignored.
    const std::vector<Case> cases{
        {"new month resets; drafts count only for new numbers",
         "FV/{NNN}/{MM}/{YYYY}",
         5,
         "2026-02",
         {{"FV/001/03/2026", "2026-03-02", "accepted"}, {"FV/004/03/2026", "2026-03-09", "draft"}},
         ymd(2026, 3, 10),
         5,
         2},
        {"the counter's own month keeps the counter",
         "FV/{NNN}/{MM}/{YYYY}",
         5,
         "2026-03",
         {{"FV/001/03/2026", "2026-03-02", "accepted"}},
         ymd(2026, 3, 31),
         5,
         5},
        {"a gap is never filled",
         "FV/{NNN}/{MM}/{YYYY}",
         1,
         "2026-03",
         {{"FV/001/03/2026", "2026-03-01"}, {"FV/002/03/2026", "2026-03-02"}, {"FV/005/03/2026", "2026-03-03"}},
         ymd(2026, 3, 4),
         6,
         6},
        {"month boundary: March numbers do not move April",
         "FV/{NNN}/{MM}/{YYYY}",
         9,
         "2026-03",
         {{"FV/008/03/2026", "2026-03-31"}},
         ymd(2026, 4, 1),
         1,
         1},
        {"an earlier month than the counter's starts from its own numbers",
         "FV/{NNN}/{MM}/{YYYY}",
         9,
         "2026-04",
         {{"FV/003/03/2026", "2026-03-31"}, {"FV/008/04/2026", "2026-04-02"}},
         ymd(2026, 3, 31),
         4,
         4},
        {"year boundary of a yearly pattern",
         "FV/{N}/{YYYY}",
         8,
         "2025",
         {{"FV/7/2025", "2025-12-31"}},
         ymd(2026, 1, 1),
         1,
         1},
        {"the last day of the year stays in it",
         "FV/{N}/{YYYY}",
         1,
         "2026",
         {{"FV/7/2025", "2025-12-31"}},
         ymd(2025, 12, 31),
         8,
         8},
        {"rejected numbers count only for new numbers",
         "FV/{N}/{YYYY}",
         1,
         "2026",
         {{"FV/3/2026", "2026-01-10", "synced"}, {"FV/9/2026", "2026-02-10", "rejected"}},
         ymd(2026, 6, 1),
         10,
         4},
        {"no period: never resets, every year counts",
         "{N}",
         3,
         "",
         {{"41", "2019-05-05"}, {"x-99", "2026-01-01"}},
         ymd(2026, 1, 1),
         42,
         42},
        {"a counter of 0 or less resolves as 1", "FV/{N}/{YYYY}", -7, "2026", {}, ymd(2026, 1, 1), 1, 1},
        {"numbers stored with blanks still count",
         "FV/{N}/{YYYY}",
         1,
         "2026",
         {{" FV/6/2026\t", "2026-01-05"}},
         ymd(2026, 1, 6),
         7,
         7},
        {"pro-formas and received invoices do not count",
         "FV/{N}/{YYYY}",
         1,
         "2026",
         {{.number = "FV/6/2026", .issue_date = "2026-01-05", .kind = "proforma"},
          {.number = "FV/7/2026", .issue_date = "2026-01-05", .status = "local", .direction = "received"}},
         ymd(2026, 1, 6),
         1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one company, so rows left from the previous case would move the numbers
        // derived in this one.
        run("DELETE FROM invoices");
        set_regular(c.pattern, c.next, c.period);
        for (const StoredInvoice& invoice : c.stored) add_invoice(invoice);

        auto available = next_available_seq(pool(), company_, InvoiceType::VAT, c.date);
        ASSERT_TRUE(available) << available.error();
        EXPECT_EQ(available->seq, c.available);
        EXPECT_EQ(available->pattern, c.pattern);
        // The answer carries the period of the requested date, not that of the stored counter: in
        // the first case the counter says 2026-02 and the answer must say 2026-03.
        EXPECT_EQ(available->period, current_period(c.pattern, c.date));
        auto prefill = next_prefill_seq(pool(), company_, InvoiceType::VAT, c.date);
        ASSERT_TRUE(prefill) << prefill.error();
        EXPECT_EQ(prefill->seq, c.prefill);

        // No invoice type is given here. The form must still get the number a creation would get,
        // so the first case gives FV/005/03/2026 and not the prefill's 002.
        auto form = get_next_invoice_number(pool(), company_, std::nullopt, c.date);
        ASSERT_TRUE(form) << form.error();
        EXPECT_EQ(*form, format_invoice_number(c.pattern, c.available, c.date));
    }
}

TEST_F(Assignment, OtherCompaniesNumbersDoNotCount) {
    const std::int64_t other = add_company("Druga");
    set_regular("FV/{N}/{YYYY}", 1, "2026");
    // Same pattern and same year, so this row would push the result to 51 if the lookup were not
    // limited to the company.
    add_invoice({.number = "FV/50/2026", .issue_date = "2026-01-05", .company = other});
    auto r = next_available_seq(pool(), company_, InvoiceType::VAT, ymd(2026, 2, 1));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->seq, 1);
}

// Pool choice has three states. With no correction pool, corrections share the regular counter;
// with a complete one, they use it; with a partly filled one, they are refused and do not fall
// back to the regular pool, where they would take numbers from the wrong series.
TEST_F(Assignment, CorrectionPool) {
    set_regular("FV/{N}/{YYYY}", 4, "2026");
    // Without a correction pool, corrections use the regular one.
    auto regular = resolve_next_sequence(pool(), company_, InvoiceType::VAT_CORRECTING, ymd(2026, 5, 5));
    ASSERT_TRUE(regular) << regular.error();
    EXPECT_EQ(regular->pool, NumberPool::regular);
    EXPECT_EQ(regular->seq, 4);

    set_correction("KOR/{N}/{YYYY}", 7, "2026");
    // Each correcting type has to reach the correction pool. The sequence stays 7 through the loop
    // because resolving only reads the counter and claims nothing.
    for (InvoiceType type :
         {InvoiceType::VAT_CORRECTING, InvoiceType::ADVANCE_CORRECTING, InvoiceType::SETTLEMENT_CORRECTING}) {
        auto r = resolve_next_sequence(pool(), company_, type, ymd(2026, 5, 5));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->pool, NumberPool::correction);
        EXPECT_EQ(r->pattern, "KOR/{N}/{YYYY}");
        EXPECT_EQ(r->seq, 7);
    }
    // An advance is not a correcting type, so it stays with the regular pool even though a
    // correction pool is now set.
    auto advance = resolve_next_sequence(pool(), company_, InvoiceType::ADVANCE, ymd(2026, 5, 5));
    ASSERT_TRUE(advance);
    EXPECT_EQ(advance->pool, NumberPool::regular);

    // Half set: every correcting number is refused, regular ones are not.
    set_correction("KOR/{N}/{YYYY}", 7, std::nullopt);
    // The capture has to exist before the refused call, whose log line names the parts that are
    // set and the one that is not.
    test::LogCapture logs;
    const std::string half_set =
        "Konfiguracja puli numeracji korygujących jest niespójna — ustaw ponownie wzorzec, numer sekwencyjny i okres "
        "w ustawieniach firmy";
    auto refused = allocate_auto_invoice_number(pool(), company_, InvoiceType::VAT_CORRECTING, ymd(2026, 5, 5));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), half_set);
    EXPECT_TRUE(logs.contains(kTarget, "correction pool half-set (pattern=true, seq=true, period=false)"));
    // The half-set correction pool must not block regular invoices of the same company.
    EXPECT_TRUE(allocate_auto_invoice_number(pool(), company_, InvoiceType::VAT, ymd(2026, 5, 5)));
}

TEST_F(Assignment, MissingCompanyIsAnError) {
    // No company has this id in the test database. Only the beginning of the error is compared,
    // since the text after the colon gives the cause.
    auto r = resolve_next_sequence(pool(), 999, InvoiceType::VAT, ymd(2026, 1, 1));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Nie udało się pobrać konfiguracji numeracji faktur: ")) << r.error();
}

TEST_F(Assignment, AllocationTakesTheIssueDateAndSkipsNumbersTakenThisYear) {
    // The counter already stands in April. A date in March therefore ignores it and starts from
    // March's own numbers, where 001 is taken, so the result is 002.
    set_regular("FV/{NNN}/{MM}/{YYYY}", 1, "2026-04");
    add_invoice({"FV/001/03/2026", "2026-03-30", "accepted"});
    // Back-dated into March: March's tokens, period and numbers, not today's.
    auto march = allocate_auto_invoice_number(pool(), company_, InvoiceType::VAT, ymd(2026, 3, 31));
    ASSERT_TRUE(march) << march.error();
    EXPECT_EQ(*march, "FV/002/03/2026");

    // A number typed by hand on an April invoice is taken for the whole year: the allocation
    // moves past it although March's numbers do not show it.
    set_regular("A/{N}/{MM}", 1, "2026-03");
    // For March the derivation sees A/1/03 only and proposes 2. A/2/03 is held by an invoice dated
    // in April of the same year, so the allocation steps on to 3. A/3/03 exists only in 2025,
    // which makes it free in 2026.
    add_invoice({"A/1/03", "2026-03-02", "draft"});
    add_invoice({"A/2/03", "2026-04-15", "draft"});
    add_invoice({"A/3/03", "2025-03-15", "accepted"});  // another year is no clash
    auto skipped = allocate_auto_invoice_number(pool(), company_, InvoiceType::VAT, ymd(2026, 3, 20));
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(*skipped, "A/3/03");
}

TEST_F(Assignment, AllocationGivesUp) {
    // A pattern without a sequence has one number; once taken, nothing can follow.
    set_regular("FV/{YYYY}", 1, "2026");
    // The id is kept because the refusal names the invoice that holds the number.
    const std::int64_t holder = add_invoice({"FV/2026", "2026-01-05", "draft"});
    auto fixed = allocate_auto_invoice_number(pool(), company_, InvoiceType::VAT, ymd(2026, 6, 1));
    ASSERT_FALSE(fixed);
    EXPECT_EQ(fixed.error(),
              "Nie można nadać numeru: wzorzec \"FV/{YYYY}\" daje zawsze numer FV/2026, który ma już "
              "faktura id " +
                  std::to_string(holder) +
                  ". Dodaj do wzorca numer kolejny ({NNN}, {NN} lub {N}) w ustawieniach firmy.");

    // 1000 taken numbers that the period's derivation cannot see (dated in another month).
    run("DELETE FROM invoices");
    // March's derivation finds no row, since all of them are dated in April, and starts at 1.
    // Every candidate from B/1/03 to B/1000/03 is then found taken within the year.
    set_regular("B/{N}/{MM}", 1, "2026-03");
    {
        // The block ends before the allocation runs, so the statement, the transaction and the
        // connection are released before the pool is used again.
        auto conn = pool().acquire();
        ASSERT_TRUE(conn);
        // One transaction around the thousand inserts saves a separate commit for each row.
        SQLite::Transaction tx(conn->db());
        SQLite::Statement st(conn->db(),
                             "INSERT INTO invoices (company_id, direction, invoice_number, issue_date, ksef_status) "
                             "VALUES (?, 'issued', ?, '2026-04-01', 'draft')");
        for (int i = 1; i <= 1000; ++i) {
            st.bind(1, company_);
            st.bind(2, "B/" + std::to_string(i) + "/03");
            st.exec();
            // A statement that has been run must be reset before its parameters can be bound again
            // for the next row.
            st.reset();
        }
        // Without the commit the transaction would roll back at the end of the block, and the
        // allocation would simply find B/1/03 free.
        tx.commit();
    }
    test::LogCapture logs;
    auto exhausted = allocate_auto_invoice_number(pool(), company_, InvoiceType::VAT, ymd(2026, 3, 2));
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error(),
              "Nie udało się znaleźć wolnego numeru faktury — sprawdź licznik numeracji w ustawieniach firmy");
    // The message gives the last number tried. It ends at 1000 because the first step already
    // tries the starting number 1.
    EXPECT_TRUE(logs.contains(kTarget, "brak wolnego numeru w 1000 krokach dla firmy " + std::to_string(company_) +
                                           " (ostatni sprawdzony 'B/1000/03')"));
}

// A number past the maximum must be refused with a message of its own and must not wrap around to
// a negative sequence.
TEST_F(Assignment, SequenceAtTheMaximumDerivesNothing) {
    const std::string max_text = std::to_string(kMax);
    const std::string at_max =
        "Numer kolejny faktury osiągnął największą możliwą wartość — zmień wzorzec numeracji albo numer faktury o tej "
        "wartości";
    set_regular("FV/{N}", 1, "");
    // The invoice is accepted, so the proposal for new numbers and the committed-only one both
    // meet it and both have to refuse.
    add_invoice({"FV/" + max_text, "2026-01-05", "accepted"});
    for (auto result : {next_available_seq(pool(), company_, InvoiceType::VAT, ymd(2026, 1, 6)),
                        next_prefill_seq(pool(), company_, InvoiceType::VAT, ymd(2026, 1, 6))}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), at_max);
    }
    auto allocated = allocate_auto_invoice_number(pool(), company_, InvoiceType::VAT, ymd(2026, 1, 6));
    ASSERT_FALSE(allocated);
    EXPECT_EQ(allocated.error(), at_max);

    // A counter at the maximum still gives its own number, but nothing after it.
    run("DELETE FROM invoices");
    // No invoice holds a C number yet, so the counter's own value can still be given although it
    // has no successor.
    set_regular("C/{N}/{MM}", kMax, "2026-03");
    auto last = allocate_auto_invoice_number(pool(), company_, InvoiceType::VAT, ymd(2026, 3, 3));
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(*last, "C/" + max_text + "/03");
    // Now the derivation proposes the maximum again, the check over the whole year finds it taken,
    // and the step to the next number is impossible. The refusal must be the one about the
    // maximum, not the one for running out of steps.
    add_invoice({"C/" + max_text + "/03", "2026-04-01", "draft"});  // taken, but outside March's numbers
    auto none = allocate_auto_invoice_number(pool(), company_, InvoiceType::VAT, ymd(2026, 3, 3));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), at_max);
}

// ---------------------------------------------------------------- claims

struct ClaimCase {
    const char* name;
    const char* pattern;
    // The counter and, below it, its period as they stand before the claim.
    std::int64_t next;
    const char* period;
    const char* number;      // the claimed invoice's number
    const char* issue_date;  // and its issue date
    // The whole counter after the claim: the next number to give and the period it belongs to.
    Counter expected;
};

// A claim may move the counter forward within its period or into a later one, never back. Claiming
// 7 with the counter at 5 gives 8, while claiming 3 with the counter at 8 leaves 8. Claiming 001
// of April with the counter at 9 in March gives 2 in April, because a new period forgets the old
// count.
TEST_F(Assignment, ClaimsTable) {
    const ClaimCase cases[] = {
        {"same period moves forward",
         "FV/{NNN}/{MM}/{YYYY}",
         5,
         "2026-03",
         "FV/007/03/2026",
         "2026-03-20",
         {8, "2026-03"}},
        {"same period never moves back",
         "FV/{NNN}/{MM}/{YYYY}",
         8,
         "2026-03",
         "FV/003/03/2026",
         "2026-03-20",
         {8, "2026-03"}},
        {"a later period restarts past the number",
         "FV/{NNN}/{MM}/{YYYY}",
         9,
         "2026-03",
         "FV/001/04/2026",
         "2026-04-01",
         {2, "2026-04"}},
        {"an earlier period leaves the counter",
         "FV/{NNN}/{MM}/{YYYY}",
         3,
         "2026-04",
         "FV/007/03/2026",
         "2026-03-31",
         {3, "2026-04"}},
        {"a later year restarts", "FV/{N}/{YYYY}", 40, "2025", "FV/2/2026", "2026-01-02", {3, "2026"}},
        {"an earlier year leaves it", "FV/{N}/{YYYY}", 4, "2026", "FV/70/2025", "2025-12-31", {4, "2026"}},
        {"unknown period keeps the larger and records it",
         "FV/{NNN}/{MM}/{YYYY}",
         5,
         "",
         "FV/009/03/2026",
         "2026-03-05",
         {10, "2026-03"}},
        {"unknown period, larger counter",
         "FV/{NNN}/{MM}/{YYYY}",
         12,
         "",
         "FV/009/03/2026",
         "2026-03-05",
         {12, "2026-03"}},
        {"no period never resets", "{N}", 5, "", "40", "2031-07-07", {41, ""}},
        {"blanks around the stored number", "FV/{N}/{YYYY}", 1, "2026", " FV/6/2026 ", "2026-02-02", {7, "2026"}},
        {"a number outside the pattern leaves it", "FV/{N}/{YYYY}", 4, "2026", "RECZNY-1", "2026-02-02", {4, "2026"}},
        {"the largest sequence leaves it", "FV/{N}", 4, "", "FV/9223372036854775807", "2026-02-02", {4, ""}},
    };
    for (const ClaimCase& c : cases) {
        SCOPED_TRACE(c.name);
        run("DELETE FROM invoices");
        set_regular(c.pattern, c.next, c.period);
        // The claim is handed a number and an id but no date, so the period has to come from the
        // stored row. The invoice must therefore exist before the claim.
        const std::int64_t id = add_invoice({c.number, c.issue_date, "ready_to_send"});
        try_claim_invoice_number(pool(), c.number, kClaimFinalize, company_, id);
        EXPECT_EQ(regular_counter(), c.expected);
    }
}

// Each claim here leaves the counter alone for a different reason, and the log is the place where
// the reason shows.
TEST_F(Assignment, ClaimsTellWhyTheCounterStayed) {
    set_regular("FV/{NNN}/{MM}/{YYYY}", 3, "2026-04");
    test::LogCapture logs;
    // The date lies in March and the counter in April, so 7 may not raise the counter although it
    // is larger than 3.
    const std::int64_t march = add_invoice({"FV/007/03/2026", "2026-03-31", "accepted"});
    try_claim_invoice_number(pool(), "FV/007/03/2026", kClaimKsefAccepted, company_, march);
    EXPECT_TRUE(logs.contains(kTarget, "is older than the regular counter of company " + std::to_string(company_) +
                                           " (period 2026-04) — counter left as it is"));

    const std::int64_t typed = add_invoice({"RECZNY/1", "2026-04-02", "accepted"});
    try_claim_invoice_number(pool(), "RECZNY/1", kClaimFinalize, company_, typed);
    EXPECT_TRUE(logs.contains(kTarget,
                              "claim_invoice_number: invoice number 'RECZNY/1' does not match pattern "
                              "'FV/{NNN}/{MM}/{YYYY}' for company " +
                                  std::to_string(company_) + " — counter NOT advanced"));

    // The row is stored and then deleted, which gives an id that was valid once and no longer
    // leads to an invoice.
    const std::int64_t gone = add_invoice({"FV/009/04/2026", "2026-04-02", "accepted"});
    run("DELETE FROM invoices WHERE id = ?", {gone});
    try_claim_invoice_number(pool(), "FV/009/04/2026", kClaimRecurring, company_, gone);
    EXPECT_TRUE(logs.contains(kTarget, "Invoice " + std::to_string(gone) + ": not found at recurring"));

    // An invoice of another company is not this company's to claim.
    const std::int64_t other = add_company("Druga");
    const std::int64_t foreign =
        add_invoice({.number = "FV/020/04/2026", .issue_date = "2026-04-02", .company = other});
    try_claim_invoice_number(pool(), "FV/020/04/2026", kClaimFinalize, company_, foreign);
    EXPECT_TRUE(logs.contains(kTarget, "Invoice " + std::to_string(foreign) + ": not found at finalize"));
    // Checked once after all the claims: 9 and 20 belong to the counter's own period and would
    // have moved it to 10 or 21 had either been accepted.
    EXPECT_EQ(regular_counter(), (Counter{3, "2026-04"}));
}

TEST_F(Assignment, CorrectionClaimsMoveTheCorrectionPoolOnly) {
    set_regular("FV/{N}/{YYYY}", 4, "2026");
    set_correction("KOR/{N}/{YYYY}", 2, "2026");
    // The stored type sends the claim to the correction pool, where 5 moves the counter from 2 to
    // 6. The regular counter has the same period and must still read 4.
    const std::int64_t id = add_invoice({.number = "KOR/5/2026", .issue_date = "2026-03-03", .type = "VAT_CORRECTING"});
    try_claim_invoice_number(pool(), "KOR/5/2026", kClaimFinalize, company_, id);
    EXPECT_EQ(correction_counter(), (Counter{6, "2026"}));
    EXPECT_EQ(regular_counter(), (Counter{4, "2026"}));

    // Half set: the claim is refused and nothing moves.
    set_correction("KOR/{N}/{YYYY}", std::nullopt, "2026");
    try_claim_invoice_number(pool(), "KOR/5/2026", kClaimFinalize, company_, id);
    // The missing sequence stays missing: a refused claim must not complete the pool from the
    // claimed number.
    EXPECT_EQ(correction_counter(), (Counter{std::nullopt, "2026"}));
}

// The claim runs in a task of its own, so the test needs a sign that it has finished before it
// reads the counter. The lifetime of the shared state serves as that sign.
TEST_F(Assignment, ClaimAfterSyncRunsOnItsOwn) {
    set_regular("FV/{N}/{YYYY}", 2, "2026");
    const std::int64_t id = add_invoice({"FV/11/2026", "2026-05-05", "synced"});
    std::shared_ptr<app_state::AppState> state =
        app_state::AppState::create(pool(), records::KsefEnvironment::test, dir_.path(), company_);
    dispatch_claim_after_sync(state, ksef::IssuedSyncedPayload{
                                         .invoice_id = id,
                                         .company_id = company_,
                                         .invoice_number = "FV/11/2026",
                                         .ksef_reference_number = "5260250274-20260505-ABCDEF-01",
                                     });
    // Watches the state without keeping it alive. Once the test drops its own reference below, the
    // state lives only as long as the task holds it.
    const std::weak_ptr<app_state::AppState> held = state;
    state.reset();  // the task keeps its own reference until the claim is done
    // The wait is limited to ten seconds, so a task that never ends fails the test and does not
    // hang it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!held.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Stops the test here if the state is still held, because the counter could otherwise be read
    // in the middle of the claim.
    ASSERT_TRUE(held.expired());
    // The claimed 11 is past the counter's 2 in the same year, so the next number is 12.
    EXPECT_EQ(regular_counter(), (Counter{12, "2026"}));
    EXPECT_EQ(sync_claim_context("REF-1"), "KSeF sync (ksef_ref=REF-1)");
}

}  // namespace
}  // namespace fakton::numbering_test
