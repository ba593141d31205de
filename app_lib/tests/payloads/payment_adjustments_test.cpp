/*
 * Checks the rules for invoice payment adjustments: list validation, preparing request input, the
 * amount due and the charge built from stored line deposits. The two builders produce entries that
 * pass validation for positive amounts of up to two decimals, so a case changes just the field it
 * is about. Error texts are compared in full, which makes the Polish wording, the one-based
 * position and the printed amount part of the contract. Validation works on a plain list, while
 * input preparation first filters by origin, then validates, then counts places.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/payment_adjustments.hpp"
#include "support/log_capture.hpp"

namespace fakton::db::payment_adjustments {
namespace {

using db::models::PaymentAdjustment;
using records::PaymentAdjustmentKind;
using records::PaymentAdjustmentOrigin;

// The default reason and the `manual` origin are both acceptable, so a failing case can be blamed
// on the argument it sets.
PaymentAdjustment charge(double amount, std::string reason = "Transport",
                         records::PaymentAdjustmentOrigin origin = records::PaymentAdjustmentOrigin::manual) {
    return {records::PaymentAdjustmentKind::charge, amount, std::move(reason), origin};
}

PaymentAdjustment deduction(double amount, std::string reason = "Rabat") {
    return {records::PaymentAdjustmentKind::deduction, amount, std::move(reason),
            records::PaymentAdjustmentOrigin::manual};
}

TEST(PaymentAdjustmentRules, ValidateTable) {
    struct Case {
        const char* what;
        std::vector<PaymentAdjustment> list;
        std::string error;
    };
    // One character above the limit of 256.
    const std::string long_reason(257, 'x');
    // Each "ż" takes two bytes in UTF-8, so this is 512 bytes but 256 characters. It must pass,
    // which proves the limit counts characters and not bytes.
    const std::string polish_256 = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) s += "ż";
        return s;
    }();
    // An empty `error` means the list must be accepted. Line breaks are refused only inside the
    // reason: "\nRabat\r\n" passes because the breaks sit at its ends. When amount and reason are
    // both bad, the amount is reported.
    const std::vector<Case> cases = {
        {"empty", {}, ""},
        {"valid", {charge(10.10), deduction(100), charge(0.01, "  Rabat  ")}, ""},
        {"256 Polish letters", {charge(1, polish_256)}, ""},
        {"zero", {charge(0)}, "Pozycja rozliczenia 1: kwota musi być większa od zera (jest 0)."},
        {"negative second",
         {charge(1), deduction(-2.5)},
         "Pozycja rozliczenia 2: kwota musi być większa od zera (jest -2.5)."},
        {"three decimals",
         {charge(10.005)},
         "Pozycja rozliczenia 1: kwota może mieć najwyżej dwa miejsca po przecinku (jest 10.005)."},
        {"blank reason", {charge(1, " \t")}, "Pozycja rozliczenia 1: podaj powód."},
        {"long reason", {charge(1, long_reason)}, "Pozycja rozliczenia 1: powód może mieć najwyżej 256 znaków."},
        {"two lines",
         {charge(1, "Rabat\nza terminową płatność")},
         "Pozycja rozliczenia 1: powód musi mieścić się w jednej linii."},
        {"carriage return", {charge(1, "Rabat\rX")}, "Pozycja rozliczenia 1: powód musi mieścić się w jednej linii."},
        {"line break only at the ends", {charge(1, "\nRabat\r\n")}, ""},
        {"amount before reason", {charge(0, "")}, "Pozycja rozliczenia 1: kwota musi być większa od zera (jest 0)."},
    };
    for (const auto& c : cases) {
        auto r = validate(c.list);
        if (c.error.empty()) {
            // `r.error()` may be read only on failure, hence the conditional in the message.
            EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
        }
    }
}

// The limits are counted per kind, so 100 charges and 100 deductions pass together although the
// list holds 200 entries.
TEST(PaymentAdjustmentRules, LimitsPerKind) {
    std::vector<PaymentAdjustment> list(100, charge(1));
    list.insert(list.end(), 100, deduction(1));
    EXPECT_TRUE(validate(list));
    list.push_back(deduction(1));
    EXPECT_EQ(validate(list).error(), "Faktura może mieć najwyżej 100 odliczeń (limit FA(3)).");
    // Both kinds now stand at 101, and the charge limit is the one reported.
    list.push_back(charge(1));
    EXPECT_EQ(validate(list).error(), "Faktura może mieć najwyżej 100 obciążeń (limit FA(3)).");
}

TEST(PaymentAdjustmentRules, PrepareInputDropsWhatIsNotManual) {
    test::LogCapture log;
    // `std::nullopt` means no automatic charge will be added, so no place is reserved for one. The
    // kept entries stay in their original order.
    auto ready = prepare_input(
        {charge(5, "Kaucja", records::PaymentAdjustmentOrigin::line_deposits), deduction(2), charge(3)}, std::nullopt);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(*ready, (std::vector<PaymentAdjustment>{deduction(2), charge(3)}));
    EXPECT_TRUE(
        log.contains("app_lib::payment_adjustments", "Pominięto 1 pozycji rozliczenia spoza `manual` z payloadu"));

    // A dropped entry is not validated: its zero amount does not fail the request.
    test::LogCapture quiet;
    EXPECT_TRUE(prepare_input({charge(0, "", records::PaymentAdjustmentOrigin::line_deposits)}, std::nullopt));
    EXPECT_TRUE(prepare_input({deduction(1)}, std::nullopt));
}

TEST(PaymentAdjustmentRules, AutomaticChargeTakesOneOfTheHundredPlaces) {
    const std::string reason = "Kaucja za opakowania objęte systemem kaucyjnym";
    std::vector<PaymentAdjustment> hundred(100, charge(1));
    EXPECT_TRUE(prepare_input(hundred, std::nullopt));
    // Giving a reason announces one automatic charge: 100 manual charges plus 1 makes 101, and the
    // message quotes that reason.
    auto refused = prepare_input(hundred, reason);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Faktura może mieć najwyżej 100 obciążeń (limit FA(3)), łącznie z automatyczną pozycją "
              "\"Kaucja za opakowania objęte systemem kaucyjnym\".");
    // 99 manual charges plus the automatic one make exactly 100. The 100 deductions take no places
    // from charges.
    hundred.pop_back();
    hundred.insert(hundred.end(), 100, deduction(1));
    EXPECT_TRUE(prepare_input(hundred, reason));
    // Validation comes before the count.
    EXPECT_EQ(prepare_input({charge(-1)}, reason).error(),
              "Pozycja rozliczenia 1: kwota musi być większa od zera (jest -1).");
}

TEST(PaymentAdjustmentRules, AmountDue) {
    // Without adjustments there is no amount at all, which differs from the 0.0 expected when
    // deductions cancel the total.
    EXPECT_FALSE(amount_due({}, 1000));
    EXPECT_EQ(amount_due(std::vector{charge(23.45), deduction(100)}, 1000.00), 923.45);
    EXPECT_EQ(amount_due(std::vector{deduction(1000)}, 1000.00), 0.0);
    // A deduction above the total gives a negative amount; it is not cut off at zero.
    EXPECT_EQ(amount_due(std::vector{deduction(1200.10)}, 1000.00), -200.10);
    // Adding 0.1 and 0.2 as doubles gives slightly more than 0.3, so this exact comparison holds
    // only if the result is rounded to whole grosze.
    EXPECT_EQ(amount_due(std::vector{charge(0.1), charge(0.2)}, 0.0), 0.3);
}

TEST(PaymentAdjustmentRules, LineDepositsChargeOfStoredLines) {
    // 3 × 0.50 is 1.50 and 2.5 × 0.10 is 0.25, together 1.75.
    const std::vector<db::models::LineDeposit> lines = {{0.50, 3}, {0.10, 2.5}};
    auto charge_of = line_deposits_charge(lines);
    ASSERT_TRUE(charge_of);
    EXPECT_EQ(charge_of->amount, 1.75);
    EXPECT_EQ(charge_of->origin, records::PaymentAdjustmentOrigin::line_deposits);
    // The sum is -0.50, and a sum below zero yields no charge instead of a negative one.
    EXPECT_FALSE(line_deposits_charge(std::vector<db::models::LineDeposit>{{0.5, -1}}));
}

}  // namespace
}  // namespace fakton::db::payment_adjustments
