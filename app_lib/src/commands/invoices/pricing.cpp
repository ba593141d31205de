/*
 * Turns request lines into stored prices, signed VAT sums and document totals, and refuses a
 * request at the first bad line. price_lines makes two passes: the first validates each line and
 * settles its unit price, the second computes amounts from those prices and adds them up. The link
 * between the passes is the stored unit gross price: when set, amounts are worked back from gross,
 * otherwise forward from net. Rounding and summing go through the util money helpers, so the sums
 * do not gather binary noise.
 */
#include "commands/invoices/pricing.hpp"

#include <cmath>

#include <spdlog/fmt/fmt.h>

#include "db/vat_rates.hpp"
#include "db/payment_adjustments.hpp"
#include "util/money.hpp"

namespace fakton::commands::invoices {

namespace {

std::string position_error(std::size_t position, std::string_view text) {
    return fmt::format("pozycja {}: {}", position, text);
}

constexpr std::string_view kBothPrices = "podaj cenę jednostkową netto albo brutto, nie obie";

// The inputs are checked before they are multiplied, so the error names the field at fault. The
// product needs its own check, because two acceptable factors can still give too large a gross.
// VAT and net are parts of that gross and are not checked apart.
util::Result<LineAmounts> checked_gross_line_amounts(std::string_view vat_rate, double quantity,
                                                     double unit_gross_price) {
    if (auto ok = check_amount(quantity, "Ilość"); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_amount(unit_gross_price, "Cena jednostkowa brutto"); !ok)
        return std::unexpected(std::move(ok.error()));
    const LineAmounts amounts = gross_line_amounts(vat_rate, quantity, unit_gross_price);
    if (auto ok = check_amount(amounts.gross, "Kwota brutto"); !ok) return std::unexpected(std::move(ok.error()));
    return amounts;
}

}  // namespace

LineAmounts gross_line_amounts(std::string_view vat_rate, double quantity, double unit_gross_price) {
    const double gross = util::money_product(quantity, unit_gross_price);
    // Rounded rather than cut: a fraction such as 0.07 times 100 is not exactly 7 in binary, and
    // truncation could lose a whole percent.
    const int percent = static_cast<int>(std::lround(vat_fraction(vat_rate) * 100.0));
    const double vat = util::money_vat_in_gross(gross, percent);
    // Net is the remainder, never computed on its own, so net plus VAT gives the typed gross. Two
    // units at 61.50 with 23% give gross 123.00, VAT 123 × 23 / 123 = 23.00 and net 100.00.
    return {.net = util::money_sum(gross, -vat), .vat = vat, .gross = gross};
}

bool is_margin_request(const db::models::CreateInvoicePayload& request) {
    return db::models::is_margin(request.invoice_type.value_or(records::InvoiceType::VAT),
                                 request.margin_procedure_type);
}

util::Result<PricedLines> price_lines(std::span<const db::models::CreateInvoiceLinePayload> lines, bool margin) {
    using db::payment_adjustments::format_amount_plain;
    PricedLines out;
    out.prices.reserve(lines.size());
    out.amounts.reserve(lines.size());

    // Prices first, so that the first refused line is reported whatever follows it.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        const std::size_t position = i + 1;
        if (line.calc_mode) {
            if (auto ok = validate_calc_mode(*line.calc_mode); !ok)
                return std::unexpected(position_error(position, ok.error()));
        }
        // Checked under the margin procedure too, since the rate as written stays the key of the
        // VAT summary there.
        if (auto ok = db::vat_rates::validate_vat_rate(line.vat_rate); !ok)
            return std::unexpected(position_error(position, ok.error()));
        // A discount takes a share of the price: below nothing or above all of it is a slip.
        if (line.discount_percent && !(*line.discount_percent >= 0.0 && *line.discount_percent <= 100.0))
            return std::unexpected(position_error(
                position, fmt::format("rabat musi wynosić od 0 do 100% (podano {})",
                                      format_amount_plain(*line.discount_percent))));
        // Margin lines take this branch even when priced from gross. Their gross price is put in
        // the net slot and the unit gross price is left empty, which sends them through the net
        // calculation in the second pass, discount included.
        if (!line.unit_gross_price || margin) {
            if (margin && line.unit_gross_price) {
                if (std::fabs(line.unit_net_price) > 0.0001)
                    return std::unexpected(position_error(position, kBothPrices));
                out.prices.push_back({*line.unit_gross_price, std::string(kCalcModeFromGross), std::nullopt, {}});
                continue;
            }
            out.prices.push_back(
                {line.unit_net_price, line.calc_mode.value_or(std::string(kCalcModeFromNet)), std::nullopt, {}});
            continue;
        }
        // Anything within 0.0001 of zero counts as no net price given: 0.00005 passes, 0.01 beside
        // a gross price is refused.
        if (std::fabs(line.unit_net_price) > 0.0001) return std::unexpected(position_error(position, kBothPrices));
        // The unit net price shown beside the gross one: the grosz-exact price nearest it, of
        // the same sign (a correction's line may be negative).
        // A line of quantity 0 (a correction's after-state that withdraws a line) comes to nothing;
        // the unit net price beside it is that of one unit, as for a line priced from net.
        const double gross_price = *line.unit_gross_price;
        const double quantity = line.quantity == 0.0 ? 1.0 : std::fabs(line.quantity);
        // The derivation works on magnitudes only; the sign of the gross price is put back when
        // the price is stored, so a derived 100.00 for a gross of −123.00 becomes −100.00.
        const BackDerivedNet derived =
            back_derive_net(line.vat_rate, line.discount_percent, std::fabs(gross_price), quantity);
        // A zero net is acceptable only for a zero gross price; for any other it means that no net
        // price could be derived.
        if (gross_price != 0.0 && derived.unit_net_price == 0.0)
            return std::unexpected(position_error(
                position, fmt::format("nieprawidłowe dane pozycji liczonej od ceny brutto (cena jednostkowa brutto {}, "
                                      "ilość {}, rabat {})",
                                      format_amount_plain(gross_price), format_amount_plain(line.quantity),
                                      line.discount_percent ? format_amount_plain(*line.discount_percent) + "%"
                                                            : std::string("brak"))));
        out.prices.push_back({gross_price < 0.0 ? -derived.unit_net_price : derived.unit_net_price,
                              std::string(kCalcModeFromGross), std::nullopt, gross_price});
    }

    double net_sum = 0.0;
    double vat_sum = 0.0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        // Margin amounts are computed as exempt whatever rate the line names, but are still summed
        // under the line's own rate.
        const std::string_view rate = margin ? std::string_view("zw") : std::string_view(line.vat_rate);
        const auto& gross_price = out.prices[i].unit_gross_price;
        auto amounts = gross_price ? checked_gross_line_amounts(rate, line.quantity, *gross_price)
                                   : checked_line_amounts(rate, line.discount_percent, line.quantity,
                                                          out.prices[i].unit_net_price);
        if (!amounts) return std::unexpected(position_error(i + 1, amounts.error()));
        // The sign touches the sums only. A before-correction line of net 100.00 and its after
        // line of net 80.00 leave −20.00 in the totals, while both entries in amounts stay
        // positive.
        const double sign = line.is_before_correction.value_or(false) ? -1.0 : 1.0;
        LineAmounts& summary = out.vat_summary[line.vat_rate];
        summary.net = util::money_sum(summary.net, sign * amounts->net);
        summary.vat = util::money_sum(summary.vat, sign * amounts->vat);
        summary.gross = util::money_sum(summary.gross, sign * amounts->gross);
        net_sum = util::money_sum(net_sum, sign * amounts->net);
        vat_sum = util::money_sum(vat_sum, sign * amounts->vat);
        out.amounts.push_back(*amounts);
    }
    out.net_total = net_sum;
    out.vat_total = vat_sum;
    out.gross_total = util::money_sum(net_sum, vat_sum);
    for (const auto& [value, label] : {std::pair{out.net_total, "Suma netto"}, std::pair{out.vat_total, "Suma VAT"},
                                       std::pair{out.gross_total, "Suma brutto"}}) {
        // Checked again because lines that each pass can still add up to more than a document can
        // carry.
        if (auto ok = check_amount(value, label); !ok) return std::unexpected(std::move(ok.error()));
    }
    return out;
}

}  // namespace fakton::commands::invoices
