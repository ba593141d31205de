#pragma once

// The arithmetic of one invoice line: its net, VAT and gross amounts from a unit net price,
// the unit net price that reproduces a requested unit gross price ("w stu"), and the check
// of a line's calculation mode. Pure functions: no storage, no shared state.

#include <optional>
#include <string_view>

#include "util/amount_range.hpp"
#include "util/error.hpp"

namespace fakton::commands::invoices {

// Calculation modes of a line: priced from net (the default wherever a mode is absent) or
// from gross.
inline constexpr std::string_view kCalcModeFromNet = "od_stu";
inline constexpr std::string_view kCalcModeFromGross = "w_stu";

// Amounts of one line, each rounded to the grosz.
struct LineAmounts {
    double net = 0.0;
    double vat = 0.0;
    double gross = 0.0;
    bool operator==(const LineAmounts&) const = default;
};

// The unit net price found for a unit gross price, and the line gross it really reaches when
// that misses the requested line gross by 0.005 or more.
struct BackDerivedNet {
    double unit_net_price = 0.0;
    std::optional<double> achieved_gross;
    bool operator==(const BackDerivedNet&) const = default;
};

// The VAT fraction of a rate code compared as exact text: 0.23 for "23" … 0.03 for "3"; 0 for
// every other code ("0", "zw", "np I", unknown ones).
double vat_fraction(std::string_view vat_rate);

// net = round(quantity × price); with a discount (any value) net = round(net × (1 − d/100));
// vat = round(fraction × net); gross = round(net + vat). No range checks: a non-finite or
// huge input gives a non-finite or huge result (see `checked_line_amounts`).
LineAmounts calc_line_amounts(std::string_view vat_rate, std::optional<double> discount_percent, double quantity,
                              double unit_net_price);

// Accepts exactly "od_stu" and "w_stu"; else "Niepoprawny calc_mode '<mode>' — dozwolone:
// 'od_stu', 'w_stu'". Callers put the line position in front.
util::Result<void> validate_calc_mode(std::string_view mode);

// The grosz-exact unit net price whose line gross lies nearest round(gross × quantity):
// floor, round and ceil of the exact quotient are tried in that order, ties keep the earlier.
// Invalid input (non-finite gross or discount, quantity not above 0, discount outside
// [0, 100)) gives (0.0, none).
BackDerivedNet back_derive_net(std::string_view vat_rate, std::optional<double> discount_percent,
                               double unit_gross_price, double quantity);

// ---------------------------------------------------------------- range checks

// See util/amount_range.hpp: a stored amount is finite and below 1e16.
inline constexpr double kAmountLimit = util::amount_limit;
using util::check_amount;

// `calc_line_amounts` with its inputs and results checked by `check_amount` (quantity, unit
// net price, discount, then net, VAT and gross); the first refusal is the error. Callers put
// the line position in front, as for `validate_calc_mode`.
util::Result<LineAmounts> checked_line_amounts(std::string_view vat_rate, std::optional<double> discount_percent,
                                               double quantity, double unit_net_price);

}  // namespace fakton::commands::invoices
