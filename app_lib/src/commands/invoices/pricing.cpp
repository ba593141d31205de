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

}  // namespace

bool is_margin_request(const db::models::CreateInvoicePayload& request) {
    return db::models::is_margin(request.invoice_type.value_or(db::InvoiceType::VAT), request.margin_procedure_type);
}

Result<PricedLines> price_lines(std::span<const db::models::CreateInvoiceLinePayload> lines, bool margin) {
    using payment_adjustments::format_amount_plain;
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
        if (auto ok = db::vat_rates::validate_vat_rate(line.vat_rate); !ok)
            return std::unexpected(position_error(position, ok.error()));
        // A discount takes a share of the price: below nothing or above all of it is a slip.
        if (line.discount_percent && !(*line.discount_percent >= 0.0 && *line.discount_percent <= 100.0))
            return std::unexpected(position_error(
                position, fmt::format("rabat musi wynosić od 0 do 100% (podano {})",
                                      format_amount_plain(*line.discount_percent))));
        if (!line.unit_gross_price || margin) {
            if (margin && line.unit_gross_price) {
                if (std::fabs(line.unit_net_price) > 0.0001)
                    return std::unexpected(
                        position_error(position, "podaj unit_net_price LUB unit_gross_price, nie oba"));
                out.prices.push_back({*line.unit_gross_price, std::string(kCalcModeFromGross), std::nullopt});
                continue;
            }
            out.prices.push_back(
                {line.unit_net_price, line.calc_mode.value_or(std::string(kCalcModeFromNet)), std::nullopt});
            continue;
        }
        if (std::fabs(line.unit_net_price) > 0.0001)
            return std::unexpected(position_error(position, "podaj unit_net_price LUB unit_gross_price, nie oba"));
        const BackDerivedNet derived =
            back_derive_net(line.vat_rate, line.discount_percent, *line.unit_gross_price, line.quantity);
        if (*line.unit_gross_price != 0.0 && derived.unit_net_price == 0.0)
            return std::unexpected(position_error(
                position, fmt::format("nieprawidłowe dane dla trybu 'w stu' (unit_gross_price={}, quantity={}, "
                                      "discount={})",
                                      format_amount_plain(*line.unit_gross_price), format_amount_plain(line.quantity),
                                      line.discount_percent ? format_amount_plain(*line.discount_percent) : "brak")));
        out.prices.push_back({derived.unit_net_price, std::string(kCalcModeFromGross), derived.achieved_gross});
    }

    double net_sum = 0.0;
    double vat_sum = 0.0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        auto amounts = checked_line_amounts(margin ? std::string_view("zw") : std::string_view(line.vat_rate),
                                            line.discount_percent, line.quantity, out.prices[i].unit_net_price);
        if (!amounts) return std::unexpected(position_error(i + 1, amounts.error()));
        const double sign = line.is_before_correction.value_or(false) ? -1.0 : 1.0;
        LineAmounts& summary = out.vat_summary[line.vat_rate];
        summary.net += sign * amounts->net;
        summary.vat += sign * amounts->vat;
        summary.gross += sign * amounts->gross;
        net_sum += sign * amounts->net;
        vat_sum += sign * amounts->vat;
        out.amounts.push_back(*amounts);
    }
    out.net_total = util::round_money(net_sum);
    out.vat_total = util::round_money(vat_sum);
    out.gross_total = util::round_money(net_sum + vat_sum);
    for (const auto& [value, label] : {std::pair{out.net_total, "Suma netto"}, std::pair{out.vat_total, "Suma VAT"},
                                       std::pair{out.gross_total, "Suma brutto"}}) {
        if (auto ok = check_amount(value, label); !ok) return std::unexpected(std::move(ok.error()));
    }
    return out;
}

}  // namespace fakton::commands::invoices
