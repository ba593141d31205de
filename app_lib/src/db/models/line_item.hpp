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

    static const auto& json_spec() {
        using L = InvoiceLineItem;
        static const auto spec = records::json_record<L>(
            "InvoiceLineItem",                                                           //
            records::field("id", &L::id),                                                //
            records::field("invoice_id", &L::invoice_id),                                //
            records::field("line_number", &L::line_number),                              //
            records::field("is_before_correction", &L::is_before_correction),            //
            records::field("name", &L::name),                                            //
            records::field("pkwiu", &L::pkwiu),                                          //
            records::field("gtu_code", &L::gtu_code),                                    //
            records::field("unit", &L::unit),                                            //
            records::field("quantity", &L::quantity),                                    //
            records::field("unit_net_price", &L::unit_net_price),                        //
            records::field("net_amount", &L::net_amount),                                //
            records::field("vat_rate", &L::vat_rate),                                    //
            records::field("vat_amount", &L::vat_amount),                                //
            records::field("gross_amount", &L::gross_amount),                            //
            records::field("discount_percent", &L::discount_percent),                    //
            records::field("cn_code", &L::cn_code),                                      //
            records::field("description", &L::description),                              //
            records::field("vat_exemption_reason_type", &L::vat_exemption_reason_type),  //
            records::field("vat_exemption_reason", &L::vat_exemption_reason),            //
            // The newest fields may be missing from older arrays as well as objects.
            records::field("deposit_per_unit", &L::deposit_per_unit).or_default(),
            records::field("calc_mode", &L::calc_mode).or_default(std::string(kCalcModeFromNet)),
            records::field("unit_gross_price", &L::unit_gross_price).or_default());
        return spec;
    }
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

    static const auto& json_spec() {
        using S = InvoiceVatSummary;
        static const auto spec = records::json_record<S>(  //
            "InvoiceVatSummary",                           //
            records::field("id", &S::id),                  //
            records::field("invoice_id", &S::invoice_id),  //
            records::field("vat_rate", &S::vat_rate),      //
            records::field("net_amount", &S::net_amount),  //
            records::field("vat_amount", &S::vat_amount),  //
            records::field("gross_amount", &S::gross_amount));
        return spec;
    }
};

// An `invoice_line_items` row. An unreadable `is_before_correction` or `calc_mode` is
// logged and read as false or "od_stu"; any other unreadable column fails the row.
util::Result<InvoiceLineItem> row_to_line_item(SQLite::Statement& row);

// An `invoice_vat_summary` row.
util::Result<InvoiceVatSummary> row_to_vat_summary(SQLite::Statement& row);

}  // namespace fakton::db::models
