#pragma once

// The body of a stored invoice: its lines and its totals per VAT rate, each the image of
// one row, with JSON keys equal to the column names.

#include <cstdint>
#include <optional>
#include <string>

#include "records/json_record.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db::models {

// How a line's amounts were computed: from the net unit price, or net derived back from a
// gross price. Every line stored before the mode existed has the first.
inline constexpr std::string_view kCalcModeFromNet = "od_stu";
inline constexpr std::string_view kCalcModeFromGross = "w_stu";

struct InvoiceLineItem {
    std::int64_t id = 0;
    std::int64_t invoice_id = 0;
    std::int64_t line_number = 0;
    // The row shows the line as it stood before the correction (FA(3) StanPrzed).
    bool is_before_correction = false;
    std::string name;
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> unit;
    double quantity = 0.0;
    double unit_net_price = 0.0;
    double net_amount = 0.0;
    std::string vat_rate;
    double vat_amount = 0.0;
    double gross_amount = 0.0;
    std::optional<double> discount_percent;
    std::optional<std::string> cn_code;
    std::optional<std::string> description;
    std::optional<std::string> vat_exemption_reason_type;  // "statute", "directive", "other"
    std::optional<std::string> vat_exemption_reason;
    // Returnable deposit per unit; not part of the line's amounts.
    std::optional<double> deposit_per_unit;
    std::string calc_mode = std::string(kCalcModeFromNet);
    // The unit gross price of a line priced from gross: its gross is quantity × this price and
    // its net what remains after the VAT inside it. Absent for lines priced from net and for
    // gross-priced lines stored before, whose amounts came from a derived unit net price.
    std::optional<double> unit_gross_price;

    bool operator==(const InvoiceLineItem&) const = default;

    static const records::RecordSpec<InvoiceLineItem>& json_spec();
};

// The totals of one VAT rate of an invoice.
struct InvoiceVatSummary {
    std::int64_t id = 0;
    std::int64_t invoice_id = 0;
    std::string vat_rate;
    double net_amount = 0.0;
    double vat_amount = 0.0;
    double gross_amount = 0.0;

    bool operator==(const InvoiceVatSummary&) const = default;

    static const records::RecordSpec<InvoiceVatSummary>& json_spec();
};

// An `invoice_line_items` row. An unreadable `is_before_correction` or `calc_mode` is
// logged and read as false or "od_stu"; any other unreadable column fails the row.
util::Result<InvoiceLineItem> row_to_line_item(SQLite::Statement& row);

// An `invoice_vat_summary` row.
util::Result<InvoiceVatSummary> row_to_vat_summary(SQLite::Statement& row);

}  // namespace fakton::db::models
