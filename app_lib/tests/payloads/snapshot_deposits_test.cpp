/*
 * Covers two steps that turn an invoice payload into stored data: building the contractor snapshot
 * and computing the charge for line deposits. The snapshot trims text, drops blank fields, fills
 * in defaults and reconciles the two tax identifier fields. The deposit step rounds line by line
 * to whole grosze before summing, and on correcting invoices it clears the deposits in the payload
 * itself. The last test pins the integer arithmetic under that sum, where overflow must stop at
 * the limit instead of wrapping.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/models/invoice_payload.hpp"
#include "db/models/line_deposits.hpp"
#include "support/log_capture.hpp"
#include "util/money.hpp"

namespace fakton::db::models {
namespace {

using Opt = std::optional<std::string>;

constexpr const char* kTarget = "app_lib::db::models";

TEST(ContractorSnapshotFromPayload, NoSnapshotWithoutAName) {
    // The last value ends in a no-break space, so blankness is judged by Unicode whitespace and
    // not just ASCII. The other contractor fields are filled to show that they cannot replace a
    // name.
    for (const Opt& name : {Opt{}, Opt{""}, Opt{" \t\u00a0"}}) {
        CreateInvoicePayload p;
        p.contractor_name = name;
        p.contractor_nip = "5260250995";
        p.contractor_city = "Kraków";
        p.contractor_short_name = "A";
        EXPECT_FALSE(p.to_contractor_snapshot()) << name.value_or("<absent>");
    }
}

TEST(ContractorSnapshotFromPayload, FieldsAreTrimmedAndDefaulted) {
    // Only the ends are trimmed; the three spaces inside the name survive.
    CreateInvoicePayload p{.contractor_name = "  ACME   Polska \n"};
    auto only_name = p.to_contractor_snapshot();
    ASSERT_TRUE(only_name);
    EXPECT_EQ(*only_name, (ContractorSnapshot{.name = "ACME   Polska", .tax_id_type = "NIP", .country_code = "PL"}));

    // Blank optional fields become absent, whereas a blank identifier type or country code falls
    // back to its default, "NIP" or "PL".
    p.contractor_short_name = " ";
    p.contractor_tax_id_type = "  ";
    p.contractor_street = " Długa ";
    p.contractor_building_number = "1";
    p.contractor_apartment_number = "";
    p.contractor_postal_code = " 00-001";
    p.contractor_city = "Warszawa ";
    p.contractor_country_code = " de ";
    p.contractor_is_jst = true;
    p.contractor_address_line1 = " Hauptstraße 1 ";
    p.contractor_address_line2 = " ";
    auto full = p.to_contractor_snapshot();
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (ContractorSnapshot{.name = "ACME   Polska",
                                         .tax_id_type = "NIP",
                                         .street = "Długa",
                                         .building_number = "1",
                                         .postal_code = "00-001",
                                         .city = "Warszawa",
                                         .country_code = "de",  // case stays here
                                         .is_jst = true,
                                         .address_line1 = "Hauptstraße 1"}));
    p.contractor_country_code = "   ";
    EXPECT_EQ(p.to_contractor_snapshot()->country_code, "PL");
}

TEST(ContractorSnapshotFromPayload, IdentifierIsNormalised) {
    struct Case {
        Opt type, nip, value;
        Opt want_nip, want_value;
        bool warns;
    };
    // For kind NIP both output fields end up equal: a lone value is copied to the other, and when
    // they differ `tax_id_value` wins with a warning. For another kind `nip` is dropped without a
    // warning, even if it differs, as with "DE811907980". The comparison is case-sensitive after
    // trimming, so "nip" counts as another kind.
    const std::vector<Case> cases = {
        {std::nullopt, " 5260250995 ", std::nullopt, "5260250995", "5260250995", false},
        {"NIP", "1111111111", "2222222222", "2222222222", "2222222222", true},
        {" NIP ", std::nullopt, "5260250995", "5260250995", "5260250995", false},
        // Set in memory, so the JSON reader's kind mapping has not run.
        {"nip", "5260250995", "5260250995", std::nullopt, "5260250995", false},
        {"VAT_EU", "5260250995", "DE811907980", std::nullopt, "DE811907980", false},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        CreateInvoicePayload p;
        p.contractor_name = "ACME";
        p.contractor_tax_id_type = c.type;
        p.contractor_nip = c.nip;
        p.contractor_tax_id_value = c.value;
        auto s = p.to_contractor_snapshot();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->nip, c.want_nip) << c.type.value_or("-");
        EXPECT_EQ(s->tax_id_value, c.want_value) << c.type.value_or("-");
        EXPECT_EQ(log.contains(kTarget, "using tax_id_value as canonical"), c.warns) << c.type.value_or("-");
    }
}

// With `before` false the flag stays absent instead of being set to false.
CreateInvoiceLinePayload line(std::optional<double> deposit, double quantity, bool before = false) {
    return CreateInvoiceLinePayload{.name = "Woda",
                                    .quantity = quantity,
                                    .unit_net_price = 1,
                                    .vat_rate = "5",
                                    .deposit_per_unit = deposit,
                                    .is_before_correction = before ? std::optional<bool>(true) : std::nullopt};
}

TEST(LineDeposits, ChargeIsTheSumOfLinesRoundedOneByOne) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<CreateInvoiceLinePayload> lines;
        std::optional<double> amount;
    };
    // Rounding goes per line, halves away from zero: 0.05 × 0.5 is 0.025, which becomes 0.03, so
    // two such lines give 0.06 where rounding the sum would give 0.05. In the first case 1.50 +
    // 0.03 is 1.53. A line of -0.125 becomes -0.13, and a sum of zero or less gives no charge.
    // Lines with a NaN or infinite operand are skipped, leaving 0.20 from the valid one.
    const std::vector<Case> cases = {
        {"two lines", {line(0.50, 3), line(0.05, 0.5)}, 1.53},
        {"each rounded before the sum", {line(0.05, 0.5), line(0.05, 0.5)}, 0.06},
        {"0.50 × 2.01 is exactly 1.005: a half", {line(0.50, 2.01)}, 1.01},
        {"negative quantity lowers the sum", {line(1, 3), line(0.5, -2)}, 2.00},
        {"sum zero or below", {line(1, 1), line(1, -1)}, std::nullopt},
        {"half away from zero going down", {line(0.125, -1)}, std::nullopt},
        {"before-correction line adds nothing", {line(0.5, 2, true)}, std::nullopt},
        {"no deposits", {line(std::nullopt, 5)}, std::nullopt},
        {"not finite adds nothing", {line(nan, 1), line(0.1, inf), line(inf, 1), line(0.2, 1)}, 0.20},
        {"no lines", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        CreateInvoicePayload p;
        p.invoice_type = records::InvoiceType::VAT;
        p.line_items = c.lines;
        const auto charge = p.prepare_line_deposits();
        // Must stop the test on a mismatch, because `*c.amount` is read below whenever a charge
        // exists.
        ASSERT_EQ(charge.has_value(), c.amount.has_value()) << c.what;
        if (charge) {
            EXPECT_EQ(charge->amount, *c.amount) << c.what;
            EXPECT_EQ(charge->kind, records::PaymentAdjustmentKind::charge);
            EXPECT_EQ(charge->origin, records::PaymentAdjustmentOrigin::line_deposits);
            EXPECT_EQ(charge->reason, "Kaucja za opakowania objęte systemem kaucyjnym");
        }
        // Compared in their written form, where a NaN equals itself.
        EXPECT_EQ(nlohmann::json(p.line_items.size()), nlohmann::json(c.lines.size()));
        // On an invoice that is not correcting the step only reads the lines; their deposits must
        // remain in the payload.
        for (std::size_t i = 0; i < c.lines.size() && i < p.line_items.size(); ++i)
            EXPECT_EQ(records::write_json_compact(p.line_items[i]), records::write_json_compact(c.lines[i])) << c.what;
        EXPECT_TRUE(log.lines(kTarget).empty()) << c.what;
    }
    // No kind counts as not correcting.
    CreateInvoicePayload untyped;
    untyped.line_items = {line(0.5, 2)};
    EXPECT_EQ(untyped.prepare_line_deposits()->amount, 1.0);
}

TEST(LineDeposits, CorrectionClearsEveryDepositAndLogsHowMany) {
    for (records::InvoiceType type : {records::InvoiceType::VAT_CORRECTING, records::InvoiceType::ADVANCE_CORRECTING,
                                      records::InvoiceType::SETTLEMENT_CORRECTING}) {
        test::LogCapture log;
        CreateInvoicePayload p;
        p.invoice_type = type;
        // Three of the five lines carry a deposit: 0.5, 0 and 0.1. The zero one counts because it
        // is present, and so does a before-correction line, hence the 3 in the message.
        p.line_items = {line(0.5, 1), line(std::nullopt, 1), line(0, 2, true), line(std::nullopt, 1), line(0.1, 4)};
        EXPECT_FALSE(p.prepare_line_deposits());
        for (const auto& l : p.line_items) EXPECT_FALSE(l.deposit_per_unit);
        // Only the deposit is cleared; the line and its before-correction flag remain.
        EXPECT_EQ(p.line_items[2].is_before_correction, true);
        const auto lines = log.lines(kTarget);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, spdlog::level::info);
        EXPECT_EQ(lines[0].message,
                  "Korekta: pominięto kaucję za sztukę w 3 pozycjach (design D9, zwrot opakowań to ręczne odliczenie)");
    }
    test::LogCapture log;
    CreateInvoicePayload p;
    p.invoice_type = records::InvoiceType::VAT_CORRECTING;
    // With nothing to clear, the step stays silent instead of logging a count of zero.
    p.line_items = {line(std::nullopt, 1)};
    EXPECT_FALSE(p.prepare_line_deposits());
    EXPECT_TRUE(log.lines(kTarget).empty());
}

TEST(LineDeposits, SumsSaturateAtTheInt64Limits) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(util::add_saturating(max, 1), max);
    EXPECT_EQ(util::add_saturating(max, max), max);
    EXPECT_EQ(util::add_saturating(min, -1), min);
    // Operands of opposite signs cannot overflow, so the result is the ordinary sum, -1.
    EXPECT_EQ(util::add_saturating(min, max), -1);
    EXPECT_EQ(util::add_saturating(40, 2), 42);

    EXPECT_EQ(util::to_grosze(1e300), max);  // product overflows the int64 range
    EXPECT_EQ(util::to_grosze(-1e300), min);
    // The argument is already infinite, since 1e309 exceeds the largest double. It gives the
    // limit, while NaN below gives 0.
    EXPECT_EQ(util::to_grosze(1e307 * 100), max);  // infinity after scaling
    EXPECT_EQ(util::to_grosze(std::numeric_limits<double>::quiet_NaN()), 0);
    // 0.125 scales to exactly 12.5, and the half goes away from zero in both directions: 13 and
    // -13.
    EXPECT_EQ(util::to_grosze(0.125), 13);
    EXPECT_EQ(util::to_grosze(-0.125), -13);

    // Two huge lines: the total holds at the limit instead of wrapping to a negative sum,
    // which would silently drop the charge.
    CreateInvoicePayload p;
    // The first two lines reach the limit and the third would add 50 grosze more. The total stays
    // at the maximum and is then divided by 100 to give the amount.
    p.line_items = {line(1e300, 1), line(1e300, 1), line(0.5, 1)};
    auto charge = p.prepare_line_deposits();
    ASSERT_TRUE(charge);
    EXPECT_EQ(charge->amount, static_cast<double>(max) / 100.0);
    // A product that overflows to infinity counts as the largest value, not as nothing.
    p.line_items = {line(1e200, 1e200)};
    ASSERT_TRUE(p.prepare_line_deposits());
    // Limits of both signs meet without overflow.
    p.line_items = {line(1e300, 1), line(1e300, -1)};
    EXPECT_FALSE(p.prepare_line_deposits());
}

}  // namespace
}  // namespace fakton::db::models
