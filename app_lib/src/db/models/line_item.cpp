/*
 * Reads invoice lines and VAT summaries from database rows and describes both for JSON. Most
 * columns of a line are read through RowReader, where an exception rejects the whole row. Two
 * columns, is_before_correction and calc_mode, go through the local helpers instead: these report
 * failure as a value, so the row function can log a warning, put in a default and keep the line.
 * The JSON spec of a line uses the same default for calc_mode.
 */
#include "db/models/line_item.hpp"

#include <exception>

#include <SQLiteCpp/Statement.h>

#include "db/models/column_read.hpp"
#include "db/models/row_reader.hpp"
#include "util/log.hpp"

namespace fakton::db::models {

namespace {

constexpr std::string_view kLogTarget = "app_lib::db::models";

// A missing value counts as unreadable: both columns are NOT NULL.
util::Result<bool> read_flag(SQLite::Statement& row, const char* column) {
    auto value = read_integer_column(row, column);
    if (!value) return std::unexpected(std::move(value.error()));
    // Two layers are unwrapped in turn: the result says whether the column could be read, the
    // optional inside it whether it held a value. Testing only the outer one would let NULL
    // through to the dereference below.
    const auto& number = *value;
    if (!number) return std::unexpected(std::string("unexpected NULL, expected INTEGER"));
    // Any non-zero number counts as true, so 2 reads the same as 1.
    return *number != 0;
}

util::Result<std::string> read_text(SQLite::Statement& row, const char* column) {
    auto value = read_text_column(row, column);
    if (!value) return std::unexpected(std::move(value.error()));
    auto& text = *value;
    if (!text) return std::unexpected(std::string("unexpected NULL, expected TEXT"));
    // The text is a reference into the local result, so without the move the string would be
    // copied.
    return std::move(*text);
}

}  // namespace

// Needs a statement already stepped to a row. The amounts are taken as stored; nothing is
// recalculated or compared, so a line whose net, VAT and gross do not add up passes unchanged.
util::Result<InvoiceLineItem> row_to_line_item(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        InvoiceLineItem item;
        item.id = r.i64("id");
        item.invoice_id = r.i64("invoice_id");
        item.line_number = r.i64("line_number");
        // An unreadable flag must not cost the whole invoice line, so the failure is logged and
        // the line counts as an ordinary one, not as the state before a correction.
        if (auto flag = read_flag(row, "is_before_correction")) {
            item.is_before_correction = *flag;
        } else {
            util::log::get(kLogTarget)
                ->warn("Failed to read is_before_correction from line_item row: {}", flag.error());
            item.is_before_correction = false;
        }
        item.name = r.text("name");
        item.pkwiu = r.opt_text("pkwiu");
        item.gtu_code = r.opt_text("gtu_code");
        item.unit = r.opt_text("unit");
        item.quantity = r.f64("quantity");
        item.unit_net_price = r.f64("unit_net_price");
        item.net_amount = r.f64("net_amount");
        item.vat_rate = r.text("vat_rate");
        item.vat_amount = r.f64("vat_amount");
        item.gross_amount = r.f64("gross_amount");
        item.discount_percent = r.opt_f64("discount_percent");
        item.cn_code = r.opt_text("cn_code");
        item.description = r.opt_text("description");
        item.vat_exemption_reason_type = r.opt_text("vat_exemption_reason_type");
        item.vat_exemption_reason = r.opt_text("vat_exemption_reason");
        item.deposit_per_unit = r.opt_f64("deposit_per_unit");
        item.unit_gross_price = r.opt_f64("unit_gross_price");
        // Falls back in the same way, to calculation from the net price. For a NULL the log shows
        // "unexpected NULL, expected TEXT". Text that can be read is kept as it is, without a
        // check that it names a known mode.
        if (auto mode = read_text(row, "calc_mode")) {
            item.calc_mode = std::move(*mode);
        } else {
            util::log::get(kLogTarget)->warn("Failed to read calc_mode from line_item row: {}", mode.error());
            item.calc_mode = std::string(kCalcModeFromNet);
        }
        return item;
    } catch (const std::exception& e) {
        // Reached by exceptions from the columns that have no fallback; the fields filled so far
        // are discarded with the item.
        return std::unexpected(std::string(e.what()));
    }
}

// Has no fallbacks, unlike the line above: all six columns are required, and an exception while
// reading one rejects the summary.
util::Result<InvoiceVatSummary> row_to_vat_summary(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        return InvoiceVatSummary{
            .id = r.i64("id"),
            .invoice_id = r.i64("invoice_id"),
            .vat_rate = r.text("vat_rate"),
            .net_amount = r.f64("net_amount"),
            .vat_amount = r.f64("vat_amount"),
            .gross_amount = r.f64("gross_amount"),
        };
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

const records::RecordSpec<InvoiceLineItem>& InvoiceLineItem::json_spec() {
    using L = InvoiceLineItem;
    // Since lines may also come as arrays, where a value is known only by its place, the order of
    // this list is part of the format. A new field belongs at the end, with a default, so that
    // shorter stored arrays still match. A line stored without a mode gets kCalcModeFromNet, as an
    // unreadable database column does.
    static const auto spec = records::record_spec<L>(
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

const records::RecordSpec<InvoiceVatSummary>& InvoiceVatSummary::json_spec() {
    using S = InvoiceVatSummary;
    // No field has a default here, in contrast to the three newest fields of a line.
    static const auto spec = records::record_spec<S>(  //
        "InvoiceVatSummary",                           //
        records::field("id", &S::id),                  //
        records::field("invoice_id", &S::invoice_id),  //
        records::field("vat_rate", &S::vat_rate),      //
        records::field("net_amount", &S::net_amount),  //
        records::field("vat_amount", &S::vat_amount),  //
        records::field("gross_amount", &S::gross_amount));
    return spec;
}

}  // namespace fakton::db::models
