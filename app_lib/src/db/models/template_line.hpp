#pragma once

// One line of an invoice template or of a recurring schedule. Both keep their lines as the
// compact JSON text of the whole list in the column `line_items_json`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/invoice_payload_parts.hpp"
#include "records/json_record.hpp"
#include "db/models/line_item.hpp"
#include "util/error.hpp"

namespace fakton::db::models {

// "od_stu": amounts from the net unit price; "w_stu": the net unit price was derived back
// from a gross price. The default calculation mode of template and invoice lines.
std::string default_calc_mode();

struct TemplateLineItem {
    std::string name;
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> unit;
    double quantity = 0.0;
    double unit_net_price = 0.0;
    std::string vat_rate;
    std::optional<double> discount_percent;
    std::optional<std::string> cn_code;
    std::optional<std::string> description;
    std::optional<std::string> vat_exemption_reason_type;
    std::optional<std::string> vat_exemption_reason;
    std::optional<double> deposit_per_unit;
    // Not checked here: invoice creation refuses a code other than the two.
    std::string calc_mode = default_calc_mode();
    // The unit gross price of a line priced from gross; an invoice made from the line is priced
    // from it, and `unit_net_price` holds the net price shown beside it. Absent for lines priced
    // from net and for gross-priced lines saved before, which keep pricing from their net.
    std::optional<double> unit_gross_price;

    bool operator==(const TemplateLineItem&) const = default;

    static const records::RecordSpec<TemplateLineItem>& json_spec();
};

// The fields every kind of line record shares (template, stored and requested lines), copied
// from one kind to another; amounts, numbers, ids, the calculation mode and the gross price are
// left alone.
template <class To, class From>
void assign_common_line_fields(To& to, const From& from) {
    to.name = from.name;
    to.pkwiu = from.pkwiu;
    to.gtu_code = from.gtu_code;
    to.unit = from.unit;
    to.quantity = from.quantity;
    to.unit_net_price = from.unit_net_price;
    to.vat_rate = from.vat_rate;
    to.discount_percent = from.discount_percent;
    to.cn_code = from.cn_code;
    to.description = from.description;
    to.vat_exemption_reason_type = from.vat_exemption_reason_type;
    to.vat_exemption_reason = from.vat_exemption_reason;
    to.deposit_per_unit = from.deposit_per_unit;
}

// The net price a line passed on to be priced again asks for: none for a line priced from gross,
// which brings its gross price instead (a request may give only one), so the new line reaches
// the same gross.
template <class From>
double requested_unit_net_price(const From& from) {
    return from.unit_gross_price ? 0.0 : from.unit_net_price;
}

// Template or schedule lines as invoice line requests: every field, the calculation mode and the
// gross price a line was priced from.
std::vector<CreateInvoiceLinePayload> invoice_line_requests(const std::vector<TemplateLineItem>& lines);

// A stored invoice line as a template line, with the same fields, mode and gross price.
TemplateLineItem template_line_from(const InvoiceLineItem& line);

// The stored text of a line list: the compact JSON array, "[]" when empty.
std::string line_items_to_json(const std::vector<TemplateLineItem>& lines);

// Reads the stored text back; the text must be a JSON array, and one line that does not
// read fails the whole list with that line's error and its position in the text.
util::Result<std::vector<TemplateLineItem>> line_items_from_json(std::string_view text);

}  // namespace fakton::db::models
