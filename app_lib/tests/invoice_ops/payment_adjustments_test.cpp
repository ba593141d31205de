// Storing an invoice's settlement section: the automatic deposit charge worked out from the
// stored lines, the manual entries after it, the amount due, and a failure that leaves the
// stored section as it was.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "db/pool.hpp"
#include "ops_db.hpp"
#include "db/payment_adjustments.hpp"

namespace fakton::ops_test {
namespace {

using db::models::PaymentAdjustment;
using records::PaymentAdjustmentKind;
using records::PaymentAdjustmentOrigin;

// Invoices and lines are inserted by SQL, so the gross total is whatever the test picks and need
// not agree with the lines. That lets the expected amounts due be worked out by hand.
class RecomputeTest : public OpsDb {
protected:
    // Each a number of its own: two issued invoices of a year never share one.
    std::int64_t invoice(double gross, const std::string& type = "VAT") {
        // The suffix is the number of invoices stored before this insert: the first becomes
        // FV/1/0, the next FV/1/1. It stays unique as long as a test deletes no invoice.
        return run(
            "INSERT INTO invoices (company_id, direction, invoice_number, issue_date, invoice_type, gross_total) "
            "VALUES (?, 'issued', 'FV/1/' || (SELECT count(*) FROM invoices), '2025-03-12', ?, ?)",
            {company_, type, gross});
    }
    // Only the deposit, the quantity and the before-correction flag vary; the net, VAT and gross
    // amounts are constants that do not follow the quantity. The line number runs on across
    // invoices, so it is unique within a test but need not start at 1 for a second invoice.
    void deposit_line(std::int64_t id, double deposit, double quantity, bool before = false) {
        run("INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, net_amount, "
            "vat_rate, vat_amount, gross_amount, deposit_per_unit, is_before_correction) "
            "VALUES (?, ?, 'Butelka', ?, 1, 1, '23', 0.23, 1.23, ?, ?)",
            {id, ++line_number_, quantity, deposit, std::int64_t{before}});
    }
    // Runs the recomputation the way a caller would, inside a transaction of its own, and commits
    // only on success. On failure the transaction is left uncommitted and the error is handed
    // back.
    util::Result<void> recompute(std::int64_t id, const std::vector<PaymentAdjustment>& list) {
        auto conn = pool().acquire();
        if (!conn) return std::unexpected(conn.error());
        auto tx = db::Transaction::immediate(**conn);
        if (!tx) return std::unexpected(tx.error());
        auto done = db::payment_adjustments::recompute_conn(**conn, id, list);
        if (done) {
            if (auto ok = tx->commit(); !ok) return ok;
        }
        return done;
    }
    std::int64_t line_number_ = 0;
    // Puts the stored section in one string, "kind:amount:reason:origin:display_order" per row, in
    // the order of insertion and not of display_order. With no rows group_concat gives NULL, which
    // scalar reports as "NULL".
    std::string rows(std::int64_t id) {
        return scalar(
            "SELECT group_concat(kind || ':' || amount || ':' || reason || ':' || origin || ':' || display_order, "
            "' | ') FROM (SELECT * FROM invoice_payment_adjustments WHERE invoice_id = ? ORDER BY id)",
            {id});
    }
};

PaymentAdjustment manual(PaymentAdjustmentKind kind, double amount, std::string reason) {
    return {kind, amount, std::move(reason), PaymentAdjustmentOrigin::manual};
}

TEST_F(RecomputeTest, DepositChargeComesFirstThenManualEntriesAndTheAmountDue) {
    const auto id = invoice(1000.0);
    // The deposits add up to 0.5 × 3 + 0.1 × 2.5 = 1.5 + 0.25 = 1.75. The 7.0 of the third line
    // would make it 8.75 if it were counted.
    deposit_line(id, 0.5, 3);
    deposit_line(id, 0.1, 2.5);
    deposit_line(id, 7.0, 1, /*before=*/true);  // before-correction lines never count
    const std::vector<PaymentAdjustment> given{
        manual(PaymentAdjustmentKind::charge, 23.45, "  Transport  "),
        manual(PaymentAdjustmentKind::deduction, 100.0, "Zaliczka"),
        // A request cannot set the automatic charge itself.
        {PaymentAdjustmentKind::charge, 99.0, "Kaucja", PaymentAdjustmentOrigin::line_deposits},
    };
    ASSERT_TRUE(recompute(id, given));
    // display_order counts separately for each kind: the charges get 0 and 1, and the deduction
    // starts again at 0. The 99.0 entry given as line_deposits is dropped, and the spaces around
    // "Transport" are trimmed.
    EXPECT_EQ(rows(id),
              "charge:1.75:Kaucja za opakowania objęte systemem kaucyjnym:line_deposits:0 | "
              "charge:23.45:Transport:manual:1 | deduction:100.0:Zaliczka:manual:0");
    // 1000.00 + 1.75 + 23.45 - 100.00 = 925.20.
    EXPECT_EQ(scalar("SELECT amount_due FROM invoices WHERE id = ?", {id}), "925.2");
}

// NULL means that there is no settlement section. It must stay distinct from a stored 0, which
// says that nothing is left to pay.
TEST_F(RecomputeTest, NothingToSettleLeavesTheAmountDueNull) {
    const auto id = invoice(123.0);
    ASSERT_TRUE(recompute(id, {}));
    EXPECT_EQ(rows(id), "NULL");
    EXPECT_EQ(scalar("SELECT amount_due FROM invoices WHERE id = ?", {id}), "NULL");
}

// On an ordinary invoice these lines would give a charge of 0.5 × 3 = 1.50; here the invoice type
// alone suppresses it.
TEST_F(RecomputeTest, CorrectionGetsNoDepositCharge) {
    const auto id = invoice(50.0, "VAT_CORRECTING");
    deposit_line(id, 0.5, 3);
    ASSERT_TRUE(recompute(id, {}));
    EXPECT_EQ(rows(id), "NULL");
}

// The recomputation is called twice inside one outer transaction and fails both times, for
// different reasons. A failed call has to undo its own work without ending the transaction that
// its caller opened.
TEST_F(RecomputeTest, FailureRollsBackItsOwnWritesOnly) {
    const auto id = invoice(200.0);
    // This is the committed state to come back to: one deduction and an amount due of 200 - 50 =
    // 150.
    ASSERT_TRUE(recompute(id, {manual(PaymentAdjustmentKind::deduction, 50.0, "Rabat")}));
    // The amount due cannot be written: the rows already replaced must come back.
    run("CREATE TRIGGER block_amount_due BEFORE UPDATE OF amount_due ON invoices "
        "BEGIN SELECT RAISE(ABORT, 'zablokowane'); END");

    // The trigger above is created before this transaction starts, because an immediate
    // transaction holds SQLite's write lock and a write from another connection would have to wait
    // for it.
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    auto tx = db::Transaction::immediate(**conn);
    ASSERT_TRUE(tx);
    const std::vector<PaymentAdjustment> charge{manual(PaymentAdjustmentKind::charge, 9.0, "X")};
    // The charge of 9.0 would replace the stored deduction and make the amount due 209, but the
    // trigger aborts that update.
    auto failed = db::payment_adjustments::recompute_conn(**conn, id, charge);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Nie udało się zapisać kwoty do zapłaty faktury " + std::to_string(id) + ": zablokowane");
    auto missing = db::payment_adjustments::recompute_conn(**conn, id + 100, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Nie udało się odczytać kwoty brutto (rozliczenie faktury " + std::to_string(id + 100) +
                                   "): brak faktury id=" + std::to_string(id + 100));
    // Both savepoints are gone and the caller's transaction still commits.
    ASSERT_TRUE(tx->commit());
    // Read after the commit, so this shows what the outer transaction really stored: the first
    // deduction, and no trace of the charge.
    EXPECT_EQ(rows(id), "deduction:50.0:Rabat:manual:0");
    EXPECT_EQ(scalar("SELECT amount_due FROM invoices WHERE id = ?", {id}), "150.0");
}

// The settled invoice has 1000 - 1000 = 0 left to pay. A stored 0 must be taken as the amount due;
// treating it like a missing value would fall back to the gross total and ask for 1000 again.
TEST_F(RecomputeTest, AmountToPayIsTheAmountDueWhenStoredElseTheGrossTotal) {
    const auto plain = invoice(1000.0);
    const auto settled = invoice(1000.0);
    ASSERT_TRUE(recompute(settled, {manual(PaymentAdjustmentKind::deduction, 1000.0, "Zaliczka")}));
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    for (const auto& [id, amount, from_due] :
         {std::tuple{plain, 1000.0, false}, std::tuple{settled, 0.0, true}}) {
        auto st = (*conn)->prepare("SELECT * FROM invoices WHERE id = ?");
        st->bind(1, id);
        ASSERT_TRUE(st->executeStep());
        auto to_pay = db::payment_adjustments::amount_to_pay_from_row(*st);
        ASSERT_TRUE(to_pay) << to_pay.error();
        EXPECT_EQ(to_pay->amount, amount);
        EXPECT_EQ(to_pay->from_amount_due, from_due);
    }
}

// The two invoices share one entry, the discount of 10.0, and differ in issue date. The search
// must join the shared entry into one suggestion, yet keep the same reason with 20.0 apart, since
// reason and amount together make a suggestion.
TEST_F(RecomputeTest, SuggestionsAreEarlierManualEntriesOnceEachMostRecentFirst) {
    const auto older = invoice(100.0);
    // Inserted directly because invoice() fixes the issue date at 2025-03-12, and this one has to
    // be later.
    const auto newer = run(
        "INSERT INTO invoices (company_id, direction, invoice_number, issue_date, invoice_type, gross_total) "
        "VALUES (?, 'issued', 'FV/2', '2025-04-01', 'VAT', 100)",
        {company_});
    deposit_line(newer, 0.5, 2);  // the automatic charge is never suggested
    ASSERT_TRUE(recompute(older, {manual(PaymentAdjustmentKind::deduction, 10.0, "Rabat za terminową płatność"),
                                  manual(PaymentAdjustmentKind::deduction, 5.0, "Zwrot ŚRUB"),
                                  manual(PaymentAdjustmentKind::charge, 3.0, "Rabat transportowy")}));
    ASSERT_TRUE(recompute(newer, {manual(PaymentAdjustmentKind::deduction, 10.0, "Rabat za terminową płatność"),
                                  manual(PaymentAdjustmentKind::deduction, 20.0, "Rabat za terminową płatność")}));
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    using db::payment_adjustments::Suggestion;
    // The search text is trimmed and matched without regard to case. "Rabat transportowy" matches
    // it too but is a charge, so it stays out of the deductions. Within the newer invoice the
    // entry stored last, 20.0, comes first.
    auto found = db::payment_adjustments::suggestions(**conn, company_, PaymentAdjustmentKind::deduction, "  RAB ");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, (std::vector<Suggestion>{{"Rabat za terminową płatność", 20.0},
                                               {"Rabat za terminową płatność", 10.0}}));
    // Case-blind beyond ASCII; an empty search keeps everything of the kind.
    found = db::payment_adjustments::suggestions(**conn, company_, PaymentAdjustmentKind::deduction, "śru");
    ASSERT_TRUE(found);
    // The match is found inside the reason, not only at its start. SQLite's built-in LIKE folds
    // the case of ASCII letters only, so by itself it would not match "śru" to "ŚRU".
    EXPECT_EQ(*found, (std::vector<Suggestion>{{"Zwrot ŚRUB", 5.0}}));
    found = db::payment_adjustments::suggestions(**conn, company_, PaymentAdjustmentKind::charge, "");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (std::vector<Suggestion>{{"Rabat transportowy", 3.0}}));
    // Another company sees none of them.
    found = db::payment_adjustments::suggestions(**conn, company_ + 100, PaymentAdjustmentKind::deduction, "");
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
}

// A run may mix spaces, tabs and line ends: " \n " and "\r\n" both become one space. Runs at
// either end vanish, so a reason of white space alone becomes empty.
TEST(SingleLineReason, FoldsEveryRunOfWhiteSpace) {
    EXPECT_EQ(db::payment_adjustments::single_line_reason("  Rabat \n za\t\tterminową\r\npłatność  "),
              "Rabat za terminową płatność");
    EXPECT_EQ(db::payment_adjustments::single_line_reason(" \n "), "");
}

}  // namespace
}  // namespace fakton::ops_test
