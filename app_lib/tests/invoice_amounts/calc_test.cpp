#include "commands/invoices/calc.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/money.hpp"

namespace fakton::commands::invoices {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The table of cases the front-end's tests read too, so both sides keep one rounding.
const nlohmann::json& rounding_cases() {
    static const nlohmann::json cases =
        nlohmann::json::parse(std::ifstream(std::filesystem::path(FAKTON_TEST_DATA_DIR) / "money" / "rounding.json"));
    return cases;
}

// Amounts round as the decimals they show, whatever their binary neighbour: 1.005 is stored
// as 1.00499999999999989…, yet a person reads and rounds 1.005.
TEST(RoundMoney, HalvesOfTheShownDecimalGoAwayFromZero) {
    for (const auto& c : rounding_cases()["round"]) {
        const double value = c[0].get<double>();
        EXPECT_EQ(util::round_money(value), c[1].get<double>()) << value;
        EXPECT_EQ(util::to_grosze(value), c[2].get<std::int64_t>()) << value;
    }
    EXPECT_TRUE(std::isnan(util::round_money(kNaN)));
    EXPECT_EQ(util::round_money(-kInf), -kInf);
    EXPECT_EQ(util::to_grosze(kNaN), 0);
    EXPECT_EQ(util::to_grosze(kInf), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(util::to_grosze(-1e300), std::numeric_limits<std::int64_t>::min());
}

// Products are formed exactly on the operands' decimals before the one rounding.
TEST(RoundMoney, ProductsAreExactOnTheShownDecimals) {
    for (const auto& c : rounding_cases()["product"])
        EXPECT_EQ(util::money_product(c[0].get<double>(), c[1].get<double>()), c[2].get<double>()) << c;
    EXPECT_EQ(util::product_grosze(3, 0.075), 23);
    EXPECT_TRUE(std::isnan(util::money_product(kNaN, 1)));

    // net × (1 − d/100): 50 % off 0.25 is 0.125, a half.
    for (const auto& c : rounding_cases()["discounted"])
        EXPECT_EQ(util::money_discounted(c[0].get<double>(), c[1].get<double>()), c[2].get<double>()) << c;
}

// The VAT held in a gross amount: gross × r / (100 + r), rounded half away from zero on the
// gross in grosze.
TEST(RoundMoney, VatInsideAGross) {
    struct Case {
        double gross;
        int rate;
        double expected;
    };
    const Case cases[] = {
        {29.97, 23, 5.60},        {4.30, 5, 0.20},     {411500.00, 23, 76947.15}, {1.23, 23, 0.23},
        {-100.00, 23, -18.70},    {0.05, 23, 0.01},    {2.10, 5, 0.10},           {100.00, 0, 0.0},
        {0.41, 5, 0.02},          {0.27, 8, 0.02},
        // Exactly half a grosz (13 × 4 / 104 = 0.5) rounds away from zero.
        {0.13, 4, 0.01},          {-0.13, 4, -0.01},
    };
    for (const Case& c : cases)
        EXPECT_EQ(util::money_vat_in_gross(c.gross, c.rate), c.expected) << c.gross << " at " << c.rate;
    for (const auto& c : rounding_cases()["vat_in_gross"])
        EXPECT_EQ(util::money_vat_in_gross(c[0].get<double>(), c[1].get<int>()), c[2].get<double>()) << c;
    EXPECT_TRUE(std::isnan(util::money_vat_in_gross(kNaN, 23)));
}

// From net ("od_stu"): quantity × price, then the discount, VAT on the rounded net, gross as
// the sum of the two rounded parts.
// What a double carries exactly (up to 15 significant digits of its shortest text) and whole
// grosze as an exact decimal text, the int64 limits included.
// Two amounts held to the grosz add up to the grosz, also where their doubles' sum falls
// between two grosze (49200000000000.125 would round to ...0.13).
TEST(RoundMoney, SumsAreExactOnTheGrosze) {
    const std::array<std::array<double, 3>, 5> cases{{
        {40000000000000.1, 9200000000000.02, 49200000000000.12},
        {0.1, 0.2, 0.3},
        {1.005, 0.0, 1.01},
        {-0.145, -0.145, -0.30},
        {100.0, -0.01, 99.99},
    }};
    for (const auto& [a, b, sum] : cases) EXPECT_EQ(util::money_sum(a, b), sum) << a << " + " << b;
    EXPECT_TRUE(std::isnan(util::money_sum(std::nan(""), 1.0)));
}

TEST(RoundMoney, SignificantDigitsAndGroszeText) {
    const std::pair<double, int> digits[] = {{0.0, 0},
                                             {98765432.10, 9},
                                             {333333333.33, 11},
                                             {-0.0045, 2},
                                             {1e16, 1},
                                             {99999999999999.99, 16},
                                             {0.1 + 0.2, 17},
                                             {73170731707317.07, 16},
                                             {999999999999999.0, 15}};
    for (const auto& [value, expected] : digits) EXPECT_EQ(util::significant_digits(value), expected) << value;
    EXPECT_EQ(util::significant_digits(std::numeric_limits<double>::quiet_NaN()), 0);

    EXPECT_EQ(util::grosze_text(0), "0.00");
    EXPECT_EQ(util::grosze_text(5), "0.05");
    EXPECT_EQ(util::grosze_text(-1205, ','), "-12,05");
    EXPECT_EQ(util::grosze_text(999999999999999900), "9999999999999999.00");
    EXPECT_EQ(util::grosze_text(std::numeric_limits<std::int64_t>::min()), "-92233720368547758.08");
    EXPECT_EQ(util::grosze_text(std::numeric_limits<std::int64_t>::max()), "92233720368547758.07");
}

TEST(CalcLineAmounts, FromNetPricingTable) {
    struct Case {
        const char* rate;
        std::optional<double> discount;
        double quantity;
        double price;
        LineAmounts expected;
    };
    const Case cases[] = {
        {"23", std::nullopt, 3, 33.333, {100.00, 23.00, 123.00}},
        {"23", std::nullopt, 1, 0.125, {0.13, 0.03, 0.16}},
        {"23", std::nullopt, 1, 2.675, {2.68, 0.62, 3.30}},
        {"23", std::nullopt, 1, 1.005, {1.01, 0.23, 1.24}},
        {"23", std::nullopt, 1, 0.145, {0.15, 0.03, 0.18}},
        {"23", std::nullopt, 3, 0.075, {0.23, 0.05, 0.28}},
        {"23", std::nullopt, -1, 0.145, {-0.15, -0.03, -0.18}},
        {"5", std::nullopt, 1, 20.70, {20.70, 1.04, 21.74}},  // 5 % of 20.70 is 1.035
        {"23", 50.0, 1, 0.25, {0.13, 0.03, 0.16}},
        {"23", 10.0, 2, 99.99, {179.98, 41.40, 221.38}},
        {"23", 0.0, 1, 10.0, {10.00, 2.30, 12.30}},
        {"8", std::nullopt, 4, 12.5, {50.00, 4.00, 54.00}},
        {"5", std::nullopt, 1, 0.1, {0.10, 0.01, 0.11}},  // 0.005 VAT rounds up
        {"zw", std::nullopt, 1, 100.0, {100.00, 0.00, 100.00}},
        {"np I", std::nullopt, 1, 100.0, {100.00, 0.00, 100.00}},
        {"0 WDT", std::nullopt, 1, 100.0, {100.00, 0.00, 100.00}},
        {" 23", std::nullopt, 1, 100.0, {100.00, 0.00, 100.00}},  // codes compare as exact text
        {"23", std::nullopt, -2, 10.0, {-20.00, -4.60, -24.60}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(calc_line_amounts(c.rate, c.discount, c.quantity, c.price), c.expected)
            << "'" << c.rate << "' " << c.quantity << " × " << c.price;
    }
}

// From gross ("w_stu"): the grosz price whose line gross lies nearest the requested one;
// ties go to floor, then round, then ceil.
TEST(BackDeriveNet, FromGrossPricingTable) {
    struct Case {
        const char* rate;
        std::optional<double> discount;
        double gross;
        double quantity;
        BackDerivedNet expected;
    };
    const Case cases[] = {
        {"23", std::nullopt, 10.00, 3, {8.13, std::nullopt}},
        {"23", std::nullopt, 0.01, 1, {0.01, std::nullopt}},  // round is strictly nearer than floor
        {"23", std::nullopt, 100.00, 7, {81.30, 699.99}},     // nothing reaches 700.00
        {"8", std::nullopt, 12.34, 3, {11.43, 37.03}},
        {"23", std::nullopt, 0.08, 1, {0.06, 0.07}},             // equal distances: floor wins
        {"23", std::nullopt, -10.00, 3, {-8.13, std::nullopt}},  // negative prices are accepted
        {"23", std::nullopt, 0.125, 1, {0.10, 0.12}},
        {"23", std::nullopt, 2.675, 1, {2.18, std::nullopt}},
        {"23", std::nullopt, 1.005, 1, {0.82, std::nullopt}},  // the target is 1.01
        {"zw", std::nullopt, 50.00, 2, {50.00, std::nullopt}},
        {"23", 10.0, 123.00, 1, {111.11, std::nullopt}},  // the gross is per unit after discount
        {"23", std::nullopt, 0.0, 1, {0.0, std::nullopt}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(back_derive_net(c.rate, c.discount, c.gross, c.quantity), c.expected)
            << "'" << c.rate << "' gross " << c.gross << " × " << c.quantity;
    }
}

TEST(BackDeriveNet, InvalidInputGivesZeroWithoutGross) {
    struct Case {
        std::optional<double> discount;
        double gross;
        double quantity;
    };
    const Case cases[] = {
        {std::nullopt, 10.0, 0.0},  {std::nullopt, 10.0, -1.0}, {std::nullopt, 10.0, kNaN},
        {std::nullopt, 10.0, kInf}, {std::nullopt, kInf, 1.0},  {std::nullopt, kNaN, 1.0},
        {100.0, 10.0, 1.0},         {-1.0, 10.0, 1.0},          {kNaN, 10.0, 1.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(back_derive_net("23", c.discount, c.gross, c.quantity), (BackDerivedNet{0.0, std::nullopt}))
            << c.gross << " × " << c.quantity;
    }
    // However small, a positive quantity is a quantity.
    EXPECT_NE(back_derive_net("23", std::nullopt, 10.0, 1e-9).unit_net_price, 0.0);
}

// The table the editor's tests read too: the page shows the amounts these lines are stored with.
TEST(CalcLineAmounts, SharedTableWithTheEditor) {
    const nlohmann::json table =
        nlohmann::json::parse(std::ifstream(std::filesystem::path(FAKTON_TEST_DATA_DIR) / "invoice_amounts" / "lines.json"));
    const auto discount = [](const nlohmann::json& c) {
        return c["discount"].is_null() ? std::nullopt : std::optional<double>(c["discount"].get<double>());
    };
    for (const auto& c : table["from_net"]) {
        const LineAmounts expected{c["net"].get<double>(), c["vat"].get<double>(), c["gross"].get<double>()};
        EXPECT_EQ(calc_line_amounts(c["rate"].get<std::string>(), discount(c), c["quantity"].get<double>(),
                                    c["price"].get<double>()),
                  expected)
            << c;
    }
    for (const auto& c : table["from_gross"]) {
        const BackDerivedNet expected{c["price"].get<double>(), c["achieved"].is_null()
                                                                    ? std::nullopt
                                                                    : std::optional<double>(c["achieved"].get<double>())};
        EXPECT_EQ(back_derive_net(c["rate"].get<std::string>(), discount(c), c["gross"].get<double>(),
                                  c["quantity"].get<double>()),
                  expected)
            << c;
    }
}

TEST(ValidateCalcMode, AcceptsTheTwoCodesExactly) {
    EXPECT_TRUE(validate_calc_mode("od_stu"));
    EXPECT_TRUE(validate_calc_mode("w_stu"));
    for (const char* mode : {"W_STU", "", " od_stu", "w stu"}) {
        auto refused = validate_calc_mode(mode);
        ASSERT_FALSE(refused) << mode;
        EXPECT_EQ(refused.error(), std::string("Niepoprawny calc_mode '") + mode + "' — dozwolone: 'od_stu', 'w_stu'");
    }
}

// Unchecked, an infinite amount would be stored as NULL; the checked form refuses it and
// anything an FA(3) document cannot carry.
TEST(CheckedLineAmounts, RefusesNonFiniteAndOverflowingAmounts) {
    struct Case {
        double quantity;
        double price;
        std::optional<double> discount;
        const char* label;  // what the refusal names
    };
    const Case cases[] = {
        {kNaN, 10.0, std::nullopt, "Ilość"},
        {1.0, kInf, std::nullopt, "Cena jednostkowa netto"},
        {1.0, 10.0, kNaN, "Rabat"},
        {1e15, 1e15, std::nullopt, "Kwota netto"},  // both inputs fit, their product does not
        {1e300, 1.0, std::nullopt, "Ilość"},
        {1.0, 1e16, std::nullopt, "Cena jednostkowa netto"},
        {1e8, 1e8, std::nullopt, "Kwota netto"},    // 1e16: one digit too many
        {1.0, 9e15, std::nullopt, "Kwota brutto"},  // the net fits, its gross does not
    };
    for (const Case& c : cases) {
        auto refused = checked_line_amounts("23", c.discount, c.quantity, c.price);
        ASSERT_FALSE(refused) << c.quantity << " × " << c.price;
        EXPECT_TRUE(refused.error().starts_with(std::string(c.label) + " ma nieprawidłową wartość")) << refused.error();
    }
    auto within = checked_line_amounts("zw", std::nullopt, 1.0, 9999999999999998.0);
    ASSERT_TRUE(within) << within.error();
    EXPECT_EQ(within->gross, 9999999999999998.0);
    EXPECT_EQ(checked_line_amounts("23", 10.0, 2, 99.99), calc_line_amounts("23", 10.0, 2, 99.99));
}

TEST(CheckAmount, SentenceNamesTheValue) {
    EXPECT_TRUE(check_amount(-9999999999999998.0, "Suma brutto"));
    auto refused = check_amount(kInf, "Suma brutto");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Suma brutto ma nieprawidłową wartość (inf) — dozwolona jest liczba skończona, najwyżej 16 cyfr przed "
              "przecinkiem");
    EXPECT_FALSE(check_amount(-1e16, "Suma brutto"));
}

}  // namespace
}  // namespace fakton::commands::invoices
