/*
 * Prices one invoice line in both directions: calc_line_amounts goes from a unit net price to net,
 * VAT and gross, and back_derive_net finds the unit net price for a wanted gross by running
 * candidates through that same function. checked_line_amounts wraps the forward path in range
 * checks and returns an error, where the plain functions return numbers whatever they are given.
 */
#include "commands/invoices/calc.hpp"

#include <spdlog/fmt/fmt.h>

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "util/money.hpp"

namespace fakton::commands::invoices {

namespace {

using util::round_money;

// The rate codes that carry VAT; every other code has none.
constexpr std::array<std::pair<std::string_view, double>, 7> kVatFractions{{
    {"23", 0.23},
    {"22", 0.22},
    {"8", 0.08},
    {"7", 0.07},
    {"5", 0.05},
    {"4", 0.04},
    {"3", 0.03},
}};

}  // namespace

double vat_fraction(std::string_view vat_rate) {
    for (const auto& [code, fraction] : kVatFractions)
        if (code == vat_rate) return fraction;
    // An unknown code is not an error here: its line simply gets no VAT.
    return 0.0;
}

LineAmounts calc_line_amounts(std::string_view vat_rate, std::optional<double> discount_percent, double quantity,
                              double unit_net_price) {
    // Each step starts from the rounded result of the one before, so the stored amounts add up: 3
    // × 9.99 = 29.97, less 10% = 26.97, VAT at "23" = 6.20, gross = 33.17.
    double net = util::money_product(quantity, unit_net_price);
    if (discount_percent) net = util::money_discounted(net, *discount_percent);
    const double vat = util::money_product(vat_fraction(vat_rate), net);
    const double gross = util::money_sum(net, vat);
    return {.net = net, .vat = vat, .gross = gross};
}

util::Result<void> validate_calc_mode(std::string_view mode) {
    if (mode == kCalcModeFromGross || mode == kCalcModeFromNet) return {};
    return std::unexpected(fmt::format("Niepoprawny calc_mode '{}' — dozwolone: 'od_stu', 'w_stu'", mode));
}

BackDerivedNet back_derive_net(std::string_view vat_rate, std::optional<double> discount_percent,
                               double unit_gross_price, double quantity) {
    const double d = discount_percent.value_or(0.0);
    // `!(quantity > 0)` also catches NaN.
    if (!std::isfinite(unit_gross_price) || !std::isfinite(quantity) || !(quantity > 0.0) || !std::isfinite(d) ||
        d < 0.0 || d >= 100.0)
        return {};

    const double target = util::money_product(unit_gross_price, quantity);
    const double factor = 1.0 + vat_fraction(vat_rate);
    // The unrounded price in grosze, so that floor and ceil land on whole grosze. A discount of
    // 100 would divide by zero here, hence the guard above.
    const double raw = unit_gross_price / factor / (1.0 - d / 100.0) * 100.0;
    const std::array<double, 3> candidates{std::floor(raw) / 100.0, std::round(raw) / 100.0, std::ceil(raw) / 100.0};

    double chosen = candidates[0];
    double chosen_gross = calc_line_amounts(vat_rate, discount_percent, quantity, chosen).gross;
    double chosen_diff = std::fabs(chosen_gross - target);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const double gross = calc_line_amounts(vat_rate, discount_percent, quantity, candidates[i]).gross;
        const double diff = std::fabs(gross - target);
        if (diff < chosen_diff) {  // strictly nearer; a NaN difference never wins
            chosen = candidates[i];
            chosen_gross = gross;
            chosen_diff = diff;
        }
    }
    BackDerivedNet out{.unit_net_price = chosen, .achieved_gross = std::nullopt};
    // With "23", unit gross 1.00 and quantity 3, the candidates 0.81 and 0.82 reach 2.99 and 3.03
    // against 3.00, so 0.81 wins and 2.99 is reported. The negated test also reports a NaN
    // difference.
    if (!(chosen_diff < 0.005)) out.achieved_gross = chosen_gross;
    return out;
}

util::Result<LineAmounts> checked_line_amounts(std::string_view vat_rate, std::optional<double> discount_percent,
                                               double quantity, double unit_net_price) {
    if (auto ok = check_amount(quantity, "Ilość"); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_amount(unit_net_price, "Cena jednostkowa netto"); !ok)
        return std::unexpected(std::move(ok.error()));
    if (discount_percent)
        if (auto ok = check_amount(*discount_percent, "Rabat"); !ok) return std::unexpected(std::move(ok.error()));
    // Inputs within range can still multiply past the limit, such as 1e10 × 1e10 = 1e20, so the
    // results are checked as well.
    const LineAmounts amounts = calc_line_amounts(vat_rate, discount_percent, quantity, unit_net_price);
    if (auto ok = check_amount(amounts.net, "Kwota netto"); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_amount(amounts.vat, "Kwota VAT"); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_amount(amounts.gross, "Kwota brutto"); !ok) return std::unexpected(std::move(ok.error()));
    return amounts;
}

}  // namespace fakton::commands::invoices
