#pragma once

// Pricing the lines of a create or update request: the stored unit net price and mode of each
// line (a gross price is derived back to net), the line amounts, the VAT summary by rate and
// the document totals. Lines showing the state before a correction count negatively.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/invoices/calc.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/models/invoice_payload_parts.hpp"
#include "util/error.hpp"

namespace fakton::commands::invoices {

// The price a line is stored with: the given unit net price (or, for a gross-priced line, the
// grosz-exact unit net price nearest its gross price, shown beside it), its mode, the line
// gross it really reaches when that misses the requested one (a gross-priced line reaches
// it by construction), and the unit gross price a gross-priced line was priced from.
struct LinePrice {
    double unit_net_price = 0.0;
    std::string calc_mode;
    std::optional<double> achieved_gross;
    std::optional<double> unit_gross_price;
    bool operator==(const LinePrice&) const = default;
};

// Keyed by the line's VAT-rate code exactly as written; the sums are signed and unrounded.
using VatSummaryMap = std::map<std::string, LineAmounts, std::less<>>;

// Everything the lines of a request turn into, one entry per line in line order.
struct PricedLines {
    std::vector<LinePrice> prices;
    std::vector<LineAmounts> amounts;  // rounded, without the before-correction sign
    VatSummaryMap vat_summary;
    double net_total = 0.0;
    double vat_total = 0.0;
    double gross_total = 0.0;

    // The achieved gross of every line, absent for those that reach their target.
    [[nodiscard]] std::vector<std::optional<double>> snap_info() const {
        std::vector<std::optional<double>> out;
        out.reserve(prices.size());
        for (const LinePrice& price : prices) out.push_back(price.achieved_gross);
        return out;
    }
};

// A line priced from gross keeps the gross typed: gross = round(quantity × unit gross), its
// VAT is the part of that gross the rate holds (gross × r / (100 + r), rounded) and its net
// the rest. The unit gross price is the price after any discount.
LineAmounts gross_line_amounts(std::string_view vat_rate, double quantity, double unit_gross_price);

// Checks and prices every line in order; the first refused line ends it with
// "pozycja <n>: …". An amount no FA(3) document can carry (not finite, 17 digits or more
// before the point) is refused, for a line and for the totals.
// Under the margin procedure the price is the whole sale value: the VAT inside the margin is the
// seller's own reckoning and never shown, so such lines carry no VAT and their gross is the net.
util::Result<PricedLines> price_lines(std::span<const db::models::CreateInvoiceLinePayload> lines, bool margin = false);

// An invoice under the margin procedure: of that type, or naming a margin procedure.
bool is_margin_request(const db::models::CreateInvoicePayload& request);

}  // namespace fakton::commands::invoices
